function results = octave_bench(mexdir, smoke, outfile)
% OCTAVE_BENCH  Time per call of nubrel_store in GNU Octave, side by side.
%
%   octave_bench(MEXDIR)          MEXDIR holds nubrel_store.mex (the Octave
%                                 build's folder, e.g. build/release/octave)
%   octave_bench(MEXDIR, true)    smoke mode: a few calls of each kind
%   octave_bench(MEXDIR, S, FILE) also appends the table to FILE
%   R = octave_bench(...)         returns the figures as a struct array
%
%   For a scalar and for a 1 MiB double array (131072x1) it times, in
%   microseconds per call:
%     - nubrel_store(1, x) and x = nubrel_store(0) (MB_AIO, buffered), and
%       nubrel_store(1, x) on a stack of type nullstream, which stores
%       nothing (the gateway, the record writer and the matrix API alone);
%     - a cell-array stack: s{end+1} = x and x = s{end}; s(end) = [];
%     - save and load of each value to its own file (Octave's binary format);
%     - a MEX file that does nothing, called as empty_mex(1, x) and
%       empty_mex(0): the host's own cost of one call; and called as
%       c = empty_mex(1, x) and y = empty_mex(0), when it hands back a
%       scalar: the host's cost of a call with one output, as every call of
%       nubrel_store has one (a push gives the count);
%     - the loop alone, which every other figure contains.
%   Each figure is the median of five rounds (one in smoke mode).
%   Before each push the value is changed (x(1) = k), so that no method can
%   keep a reference to one shared array instead of storing the value.
%   The MEX file that does nothing is built from empty_mex.cpp beside this
%   file with mkoctfile --mex, into a temporary folder.
%
%   The host's cost of a call is the empty MEX file's figure minus the loop
%   alone. The stack's own cost of a call is the nubrel_store figure minus
%   the empty MEX file's, with or without its output; the second table gives
%   both and their ratios to the host's cost of a call.

  if nargin < 1 || isempty(mexdir)
    error('octave_bench: give the folder that holds nubrel_store.mex');
  end
  if nargin < 2 || isempty(smoke)
    smoke = false;
  end
  if nargin < 3
    outfile = '';
  end
  mexfile = fullfile(mexdir, 'nubrel_store.mex');
  if ~exist(mexfile, 'file')
    error('octave_bench: %s does not exist (build the Octave MEX file first)', mexfile);
  end

  here = fileparts(mfilename('fullpath'));
  work = tempname();
  mkdir(work);
  cleanup = onCleanup(@() remove_tree(work));

  % The MEX file that does nothing.
  emptydir = fullfile(work, 'empty');
  mkdir(emptydir);
  [status, text] = system(sprintf('mkoctfile --mex -o "%s" "%s" 2>&1', ...
                                  fullfile(emptydir, 'empty_mex.mex'), ...
                                  fullfile(here, 'empty_mex.cpp')));
  if status ~= 0
    error('octave_bench: building the empty MEX file failed:\n%s', text);
  end

  % The stack: MB_AIO with its default pool, the stack file in the work folder.
  setenv('NUBREL_ASYNC_IO_TYPE', 'MB_AIO');
  setenv('NUBREL_STACK_FILE', fullfile(work, 'stack.nbk'));
  setenv('NUBREL_STACK_VERBOSITY', '0');
  addpath(mexdir);
  addpath(emptydir);
  clear nubrel_store empty_mex;

  if smoke
    counts = struct('scalar', 2000, 'array', 20, 'files_scalar', 50, 'files_array', 5);
  else
    counts = struct('scalar', 100000, 'array', 1000, 'files_scalar', 2000, 'files_array', 200);
  end

  % Each figure is the median of several rounds, the rounds interleaved, so
  % that a slow moment of the machine does not decide a figure.
  if smoke
    rounds = 1;
  else
    rounds = 5;
  end
  kinds = {'scalar', 'array'};
  runs = struct('value', {}, 'method', {}, 'push_us', {}, 'pop_us', {}, 'calls', {});
  for round = 1:rounds
    for kk = 1:numel(kinds)
      kind = kinds{kk};
      if strcmp(kind, 'scalar')
        x = 3;
        n = counts.scalar;
        nfiles = counts.files_scalar;
      else
        x = zeros(131072, 1) + 0.25;
        n = counts.array;
        nfiles = counts.files_array;
      end
      runs(end+1) = time_loop(kind, x, n);
      runs(end+1) = time_nubrel(kind, x, n);
      runs(end+1) = time_nubrel_null(kind, x, n);
      runs(end+1) = time_cell(kind, x, n);
      runs(end+1) = time_files(kind, x, nfiles, work);
      runs(end+1) = time_empty(kind, x, n);
      runs(end+1) = time_empty_output(kind, x, n);
    end
  end
  results = runs(1:numel(runs) / rounds);
  for k = 1:numel(results)
    same = strcmp({runs.value}, results(k).value) & strcmp({runs.method}, results(k).method);
    results(k).push_us = median([runs(same).push_us]);
    results(k).pop_us = median([runs(same).pop_us]);
  end
  clear nubrel_store empty_mex;
  rmpath(emptydir);

  lines = format_table(results);
  fprintf('%s', lines);
  if ~isempty(outfile)
    fid = fopen(outfile, 'a');
    if fid < 0
      error('octave_bench: cannot open %s', outfile);
    end
    fprintf(fid, '%s', lines);
    fclose(fid);
  end
end

function r = row(kind, method, push, pop, n)
  r = struct('value', kind, 'method', method, 'push_us', push * 1e6 / n, ...
             'pop_us', pop * 1e6 / n, 'calls', n);
end

function r = time_loop(kind, x, n)
  t = tic();
  for k = 1:n
    x(1) = k;
  end
  push = toc(t);
  t = tic();
  for k = 1:n
    y = x;
  end
  pop = toc(t);
  r = row(kind, 'loop alone', push, pop, n);
end

function r = time_nubrel(kind, x, n)
  if nubrel_store(3) ~= 0
    error('octave_bench: the stack is not empty');
  end
  t = tic();
  for k = 1:n
    x(1) = k;
    nubrel_store(1, x);
  end
  push = toc(t);
  t = tic();
  for k = n:-1:1
    y = nubrel_store(0);
  end
  pop = toc(t);
  if y(1) ~= 1 || nubrel_store(3) ~= 0
    error('octave_bench: nubrel_store gave back the wrong value');
  end
  r = row(kind, 'nubrel_store MB_AIO', push, pop, n);
end

% Pushes onto a stack of type nullstream, which keeps nothing: the gateway,
% the record writer and the host's matrix API without any storage. There is
% nothing to pop.
function r = time_nubrel_null(kind, x, n)
  setenv('NUBREL_ASYNC_IO_TYPE', 'nullstream');
  clear nubrel_store;
  nubrel_store(3);
  t = tic();
  for k = 1:n
    x(1) = k;
    nubrel_store(1, x);
  end
  push = toc(t);
  nubrel_store(2);
  setenv('NUBREL_ASYNC_IO_TYPE', 'MB_AIO');
  clear nubrel_store;
  r = row(kind, 'nubrel_store nullstream (push only)', push, NaN, n);
end

function r = time_cell(kind, x, n)
  s = {};
  t = tic();
  for k = 1:n
    x(1) = k;
    s{end+1} = x;
  end
  push = toc(t);
  t = tic();
  for k = n:-1:1
    y = s{end};
    s(end) = [];
  end
  pop = toc(t);
  if y(1) ~= 1 || ~isempty(s)
    error('octave_bench: the cell stack gave back the wrong value');
  end
  r = row(kind, 'cell array s{end+1}', push, pop, n);
end

function r = time_files(kind, x, n, work)
  names = cell(1, n);
  for k = 1:n
    names{k} = fullfile(work, sprintf('v%d.bin', k));
  end
  t = tic();
  for k = 1:n
    x(1) = k;
    save('-binary', names{k}, 'x');
  end
  push = toc(t);
  t = tic();
  for k = n:-1:1
    loaded = load(names{k});
    y = loaded.x;
    delete(names{k});
  end
  pop = toc(t);
  if y(1) ~= 1
    error('octave_bench: save/load gave back the wrong value');
  end
  r = row(kind, 'save/load per value', push, pop, n);
end

function r = time_empty(kind, x, n)
  empty_mex(3);  % loaded before the clock starts
  t = tic();
  for k = 1:n
    x(1) = k;
    empty_mex(1, x);
  end
  push = toc(t);
  t = tic();
  for k = n:-1:1
    empty_mex(0);
  end
  pop = toc(t);
  r = row(kind, 'empty MEX file', push, pop, n);
end

function r = time_empty_output(kind, x, n)
  empty_mex(3);
  t = tic();
  for k = 1:n
    x(1) = k;
    c = empty_mex(1, x);
  end
  push = toc(t);
  t = tic();
  for k = n:-1:1
    y = empty_mex(0);
  end
  pop = toc(t);
  r = row(kind, 'empty MEX file, one output', push, pop, n);
end

function lines = format_table(results)
  lines = sprintf('\n### Octave %s: microseconds per call (median of the rounds)\n\n', OCTAVE_VERSION());
  lines = [lines sprintf('| value | method | calls | push us | pop us |\n')];
  lines = [lines sprintf('|:------|:-------|------:|--------:|-------:|\n')];
  for k = 1:numel(results)
    r = results(k);
    lines = [lines sprintf('| %s | %s | %d | %.3f | %.3f |\n', r.value, r.method, ...
                           r.calls, r.push_us, r.pop_us)];
  end
  lines = [lines sprintf(['\n| value | host call push us | host call pop us | own push us | own pop us ' ...
                          '| own push / host call | own pop / host call | own push beyond a one-output call us ' ...
                          '| own pop beyond a one-output call us | (that push) / host call | (that pop) / host call |\n'])];
  lines = [lines sprintf('|:------|------:|------:|------:|------:|------:|------:|------:|------:|------:|------:|\n')];
  values = unique({results.value}, 'stable');
  for k = 1:numel(values)
    v = values{k};
    pick = @(m) results(strcmp({results.value}, v) & strcmp({results.method}, m));
    loop = pick('loop alone');
    nub = pick('nubrel_store MB_AIO');
    emp = pick('empty MEX file');
    out = pick('empty MEX file, one output');
    host_push = emp.push_us - loop.push_us;
    host_pop = emp.pop_us - loop.pop_us;
    own_push = nub.push_us - emp.push_us;
    own_pop = nub.pop_us - emp.pop_us;
    own_push_out = nub.push_us - out.push_us;
    own_pop_out = nub.pop_us - out.pop_us;
    lines = [lines sprintf('| %s | %.3f | %.3f | %.3f | %.3f | %.2f | %.2f | %.3f | %.3f | %.2f | %.2f |\n', ...
                           v, host_push, host_pop, own_push, own_pop, own_push / host_push, ...
                           own_pop / host_pop, own_push_out, own_pop_out, ...
                           own_push_out / host_push, own_pop_out / host_pop)];
  end
  lines = [lines sprintf(['\nEvery figure includes the loop (row "loop alone"); the value is changed ' ...
                          'before each push. Host call: the empty MEX file minus the loop. Own: ' ...
                          'nubrel_store minus the empty MEX file (without an output, or with one).\n'])];
end

function remove_tree(dir)
  if exist(dir, 'dir')
    confirm_recursive_rmdir(false, 'local');
    rmdir(dir, 's');
  end
end
