function value = nubrel_test_config(op, value)
% NUBREL_TEST_CONFIG  Where the suite finds its pieces.
%
%   nubrel_test_config('set', S) stores S (fields mexdir, srcroot,
%   octave_cli, tmproot, testsdir); nubrel_test_config() returns it. The store is
%   locked in memory, so "clear all" inside a case does not lose it.
  mlock();
  persistent config;
  if nargin > 0 && strcmp(op, 'set')
    config = value;
  end
  if isempty(config)
    error('nubrel_test_config: not set; run the suite through nubrel_run_tests');
  end
  value = config;
end
