function ok = nubrel_store_demo(volume_mib, stack_dir)
% NUBREL_STORE_DEMO  Push and pop a mix of values through a small pool.
%
%   nubrel_store_demo              pushes about 512 MiB of values
%   nubrel_store_demo(MIB)         pushes about MIB MiB
%   nubrel_store_demo(MIB, DIR)    keeps the stack file in DIR (default:
%                                  tempdir)
%   OK = nubrel_store_demo(...)    true when every value came back equal
%
%   The pool is set to 32 MiB in 4 buffers, far less than the data, so the
%   values live in the stack file: pushes are written behind the loop, pops
%   read the blocks below them ahead. Every popped value is compared with
%   the value pushed (rebuilt from its index, so the demo itself holds
%   nothing), and the time spent inside nubrel_store gives the throughput.
%   While pushing, one line rewritten in place shows the volume stored and
%   how many times the pool it is.
%   The MEX file is cleared before and after, so this takes effect on a
%   fresh stack and removes its file at the end.
  if nargin < 1 || isempty(volume_mib)
    volume_mib = 512;
  end
  if nargin < 2 || isempty(stack_dir)
    stack_dir = tempdir();
  end
  pool = 32 * 2^20;
  setenv('NUBREL_STACK_DIR', stack_dir);
  setenv('NUBREL_STACK_BUFFER_SIZE', sprintf('%d', pool));
  setenv('NUBREL_STACK_NUM_BUFFERS', '4');
  setenv('NUBREL_STACK_VERBOSITY', '1');
  clear nubrel_store
  printf('nubrel_store demo: %d MiB of mixed values through a %d MiB pool\n', ...
         volume_mib, pool / 2^20);

  % Push until the stack holds the volume, on one line that shows how far
  % the stack has grown past the pool (rewritten every 5 % of the volume).
  n = 0;
  push_time = 0;
  volume = volume_mib * 2^20;
  top = 0;
  next_report = volume / 20;
  while top < volume
    n = n + 1;
    v = demo_value(n);
    t = tic();
    count = nubrel_store(1, v);
    push_time = push_time + toc(t);
    if count ~= n && ~isobject(v)
      printf('push %d: count %d\n', n, count);
    end
    top = nubrel_store(4);
    if top >= next_report || top >= volume
      printf('\rpushing: %4.0f of %d MiB (%3.0f %%), %.1f times the pool, %d values', ...
             top / 2^20, volume_mib, min(100, 100 * top / volume), top / pool, n);
      fflush(stdout);
      next_report = next_report + volume / 20;
    end
  end
  printf('\n');
  bytes = nubrel_store(4);
  nubrel_store(5);
  file_bytes = nubrel_store(6);
  printf('pushed %d values, %.1f MiB on the stack, stack file %.1f MiB\n', ...
         nubrel_store(3), bytes / 2^20, file_bytes / 2^20);

  % Pop everything back, newest first, and compare.
  bad = 0;
  pop_time = 0;
  for k = n:-1:1
    t = tic();
    v = nubrel_store(0);
    pop_time = pop_time + toc(t);
    expected = demo_value(k);
    if ~same_value(v, expected)
      bad = bad + 1;
      if bad <= 5
        printf('value %d (%s) came back different\n', k, class(expected));
      end
    end
  end
  left = nubrel_store(3);
  left_bytes = nubrel_store(4);
  printf('popped %d values: %d equal, %d different; %d values and %d bytes left\n', ...
         n, n - bad, bad, left, left_bytes);
  printf('push %.0f MiB/s, pop %.0f MiB/s (time inside nubrel_store: %.2f s + %.2f s)\n', ...
         bytes / 2^20 / push_time, bytes / 2^20 / pop_time, push_time, pop_time);
  peak = peak_memory_mib();
  if peak > 0
    printf('peak resident memory of this Octave process: %.0f MiB\n', peak);
  end
  clear nubrel_store
  ok = bad == 0 && left == 0 && left_bytes == 0;
  if ok
    printf('round trip: all %d values equal\n', n);
  else
    printf('round trip: FAILED\n');
  end
end

function mib = peak_memory_mib()
% VmHWM of /proc/self/status, or 0 where there is none.
  mib = 0;
  if exist('/proc/self/status', 'file')
    tok = regexp(fileread('/proc/self/status'), 'VmHWM:\s*(\d+) kB', 'tokens', 'once');
    if ~isempty(tok)
      mib = str2double(tok{1}) / 1024;
    end
  end
end

function v = demo_value(k)
% Value number k of the demo, rebuilt identically on every call.
  switch mod(k, 8)
    case {0, 4}
      v = reshape((1:2^17) / 7 + k, 512, 256);                 % 1 MiB double
    case 1
      v = {int16(mod((1:1000) * k, 30000)), sprintf('step %d', k), ...
           struct('step', k, 'tags', {{'a', 'bc'}})};
    case 2
      x = single(reshape(1:65536, 256, 256));
      v = complex(x / k, -x);                                 % 512 KiB single complex
    case 3
      v = sparse(mod((1:2000) * k, 1000) + 1, mod((1:2000) * 7, 1000) + 1, (1:2000) + k, 1000, 1000);
    case 5
      v = struct('id', {k, k + 1}, 'mask', {mod(1:100, 3) == 0, sparse(logical(eye(10)))});
    case 6
      v = uint8(mod(reshape(1:2^18, 64, 64, 64) + k, 256));    % 256 KiB 3-d
    case 7
      v = {@(x) x.^2 + 1, @sin, true(3, 3, 2), 'ünïcödé', zeros(0, 3)};
  end
end

function same = same_value(a, b)
  same = strcmp(class(a), class(b)) && isequal(size(a), size(b));
  if ~same
    return;
  end
  if iscell(a)
    for k = 1:numel(a)
      if ~same_value(a{k}, b{k})
        same = false;
        return;
      end
    end
  elseif is_function_handle(a)
    same = strcmp(func2str(a), func2str(b));
  else
    same = isequal(a, b) && issparse(a) == issparse(b);
  end
end
