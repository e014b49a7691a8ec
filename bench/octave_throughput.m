function r = octave_throughput(mexdir, stackdir, gib)
% OCTAVE_THROUGHPUT  Push then pop GIB GiB of 1 MiB double arrays through
% nubrel_store in this Octave process, in its default configuration (MB_AIO,
% 1 GiB pool in 8 buffers), the stack file in STACKDIR.
%
%   r = octave_throughput(MEXDIR, STACKDIR, GIB)
%
% Prints one line "push_gbps <x> pop_gbps <y> values <n>" (GB = 10^9 bytes of
% values). The array is made before the timing; before each push one element
% changes, so that every value is a new one. Push time ends when the flush
% (nubrel_store(5)) has returned; every popped value is checked. Run it in a
% fresh octave-cli per round: the first push is the one that matters here.

  if nargin < 3 || isempty(gib)
    gib = 2;
  end
  addpath(mexdir);
  setenv('NUBREL_STACK_DIR', stackdir);
  setenv('NUBREL_STACK_VERBOSITY', '0');
  n = round(gib * 1024);
  x = rand(131072, 1);
  bytes = n * numel(x) * 8;

  t0 = tic();
  for k = 1:n
    x(1) = k;
    nubrel_store(1, x);
  end
  nubrel_store(5);
  tpush = toc(t0);

  bad = 0;
  t0 = tic();
  for k = n:-1:1
    y = nubrel_store(0);
    if y(1) ~= k || y(2) ~= x(2)
      bad = bad + 1;
    end
  end
  tpop = toc(t0);
  clear nubrel_store;
  if bad > 0 || ~isequal(size(y), size(x))
    error('octave_throughput: %d popped values differ', bad);
  end
  r = struct('push_gbps', bytes / tpush / 1e9, 'pop_gbps', bytes / tpop / 1e9, 'values', n);
  printf('push_gbps %.4f pop_gbps %.4f values %d\n', r.push_gbps, r.pop_gbps, n);
end
