function nubrel_run_tests(suite, mexdir, srcroot, octave_cli)
% NUBREL_RUN_TESTS  Run the cases of one suite file and exit with its result.
%
%   nubrel_run_tests(SUITE, MEXDIR, SRCROOT, OCTAVE_CLI) puts MEXDIR (the
%   folder of nubrel_store.mex and its help file) in front of the path,
%   calls SUITE to get its cases (a cell of function handles) and runs each
%   one in a fresh stack: the default test environment is set, the MEX file
%   is cleared before and after the case, and each case gets an empty
%   stack directory of its own. A case fails by raising an error, and skips
%   itself with nubrel_skip. Exits with 0 when every case passed or
%   skipped, 77 when all were skipped, 1 otherwise.

  addpath(mexdir);
  nubrel_test_config('set', struct('mexdir', mexdir, 'srcroot', srcroot, ...
                                   'octave_cli', octave_cli, 'tmproot', tempdir(), ...
                                   'testsdir', fileparts(mfilename('fullpath'))));
  cases = feval(suite);
  failed = {};
  skipped = 0;
  for k = 1:numel(cases)
    name = func2str(cases{k});
    printf('[ RUN      ] %s.%s\n', suite, name);
    fflush(stdout);
    dir_name = nubrel_temp_dir();
    nubrel_test_env(dir_name);
    clear nubrel_store
    status = 'OK';
    try
      cases{k}();
    catch err
      if strcmp(err.identifier, 'nubrel:skip')
        status = 'SKIPPED';
        skipped = skipped + 1;
        printf('%s\n', err.message);
      else
        status = 'FAILED';
        failed{end+1} = name; %#ok<AGROW>
        printf('%s\n', err.message);
        for s = err.stack(:)'
          printf('    at %s line %d\n', s.name, s.line);
        end
      end
    end
    clear nubrel_store
    nubrel_remove_dir(dir_name);
    printf('[ %8s ] %s.%s\n', status, suite, name);
    fflush(stdout);
  end
  printf('%s: %d cases, %d failed, %d skipped\n', suite, numel(cases), numel(failed), skipped);
  if ~isempty(failed)
    printf('failed: %s\n', strjoin(failed, ', '));
    exit(1);
  elseif skipped == numel(cases)
    exit(77);
  end
  exit(0);
end
