function d = nubrel_temp_dir()
% NUBREL_TEMP_DIR  Create and return a new empty folder for the suite.
%
%   The folder lies under the temporary folder that was current when the
%   suite started, also while a case has TMP set (Octave's tempname follows
%   TMP). Remove it with nubrel_remove_dir.
  cfg = nubrel_test_config();
  d = tempname(cfg.tmproot, 'nubrel-test-');
  [ok, msg] = mkdir(d);
  assert(ok, 'cannot create %s: %s', d, msg);
end
