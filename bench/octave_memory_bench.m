function results = octave_memory_bench(mexdir, pairs, outfile)
% OCTAVE_MEMORY_BENCH  Memory that push+pop pairs leave behind in GNU Octave.
%
%   octave_memory_bench(MEXDIR)           MEXDIR holds nubrel_store.mex
%   octave_memory_bench(MEXDIR, N)        N push+pop pairs of each value
%                                         (default 1e6)
%   octave_memory_bench(MEXDIR, N, FILE)  also appends the table to FILE
%   R = octave_memory_bench(...)          the figures as a struct array
%
%   For every row of the suite's value table (octave/tests/
%   nubrel_value_table.m: every class, nested cells and struct arrays
%   included) and for an object stored through toStruct, it pushes and pops
%   the value 1000 times (warming up), reads the resident memory (VmRSS),
%   runs N pairs, and reads it again: the growth divided by N is the memory
%   that one pair leaves behind. The stack is empty after every pair, so
%   any growth is memory that neither the stack nor Octave gives back.

  if nargin < 2 || isempty(pairs)
    pairs = 1e6;
  end
  if nargin < 3
    outfile = '';
  end
  here = fileparts(mfilename('fullpath'));
  addpath(mexdir);
  addpath(fullfile(here, '..', 'octave', 'tests'));
  setenv('NUBREL_STACK_VERBOSITY', '0');
  clear nubrel_store
  rows_ = [nubrel_value_table(); {'object through toStruct', NubrelTestPoint([1 2], 'p')}];
  results = struct('label', {}, 'bytes_per_pair', {}, 'seconds', {});
  lines = {sprintf('| value | bytes per push+pop (%g pairs) | us per pair |', pairs), '|---|---|---|'};
  for k = 1:rows(rows_)
    v = rows_{k, 2};
    for w = 1:1000
      nubrel_store(1, v);
      nubrel_store(0);
    end
    before = nubrel_resident_bytes();
    tic;
    for w = 1:pairs
      nubrel_store(1, v);
      nubrel_store(0);
    end
    seconds = toc;
    grown = nubrel_resident_bytes() - before;
    results(end + 1) = struct('label', rows_{k, 1}, 'bytes_per_pair', grown / pairs, ...
                              'seconds', seconds); %#ok<AGROW>
    lines{end + 1} = sprintf('| %s | %.1f | %.1f |', rows_{k, 1}, grown / pairs, seconds / pairs * 1e6); %#ok<AGROW>
    printf('%s\n', lines{end});
    fflush(stdout);
  end
  if ~isempty(outfile)
    fid = fopen(outfile, 'a');
    fprintf(fid, '%s\n', lines{:});
    fclose(fid);
  end
end
