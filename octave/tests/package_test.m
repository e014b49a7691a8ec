function cases = package_test()
% The Octave package as a user meets it: pkg install from the tarball, pkg
% load, the MEX file taking the calls, help naming the release, pkg test,
% pkg uninstall; everything under a package prefix of its own.
  cases = {@install_load_test_uninstall};
end

function install_load_test_uninstall()
  cfg = nubrel_test_config();
  tarball = dir(fullfile(fileparts(cfg.mexdir), 'nubrel-*.tar.gz'));
  if numel(tarball) ~= 1
    nubrel_skip(sprintf('no single package nubrel-*.tar.gz in %s', fileparts(cfg.mexdir)));
  end
  tarball = fullfile(tarball.folder, tarball.name);
  version = regexp(tarball, 'nubrel-(.*)\.tar\.gz$', 'tokens', 'once'){1};
  prefix = nubrel_temp_dir();
  remove_prefix = onCleanup(@() nubrel_remove_dir(prefix));
  [status, out, err] = nubrel_child({
    sprintf('rmpath(''%s'');', cfg.mexdir)
    sprintf('pkg(''prefix'', ''%s'', ''%s'');', prefix, prefix)
    sprintf('pkg(''local_list'', ''%s'');', fullfile(prefix, 'local_list'))
    sprintf('pkg(''global_list'', ''%s'');', fullfile(prefix, 'global_list'))
    sprintf('pkg(''install'', ''%s'');', tarball)
    'pkg load nubrel'
    'printf(''which: %s\n'', which(''nubrel_store''));'
    'printf(''help: %s\n'', strjoin(strsplit(get_help_text(''nubrel_store''), "\n")(1:12), ''|''));'
    'nubrel_store(1, {pi, ''x''}); assert(isequal(nubrel_store(0), {pi, ''x''}));'
    'pkg test nubrel'
    'pkg unload nubrel'
    'printf(''after unload: [%s]\n'', which(''nubrel_store''));'
    'pkg uninstall nubrel'
    'printf(''installed after uninstall: %d\n'', numel(pkg(''list'')));'
    'd = dir(getenv(''NUBREL_STACK_DIR'')); printf(''stack files left: %d\n'', numel(d) - 2);'});
  assert(status == 0, '%s\n%s', out, err);
  mexfile = regexp(out, '^which: ([^\n]*)$', 'tokens', 'once', 'lineanchors');
  assert(~isempty(mexfile), 'no which line in:\n%s', out);
  assert(~isempty(regexp(mexfile{1}, ['^' regexptranslate('escape', prefix) '/nubrel-' ...
                                      regexptranslate('escape', version) '/.*/nubrel_store\.mex$'], 'once')), ...
         'which names %s', mexfile{1});
  nubrel_assert_contains(out, {'NUBREL_STORE  Last-in-first-out stack', ['Version: ' version], ...
                               'after unload: []', 'installed after uninstall: 0', ...
                               'stack files left: 0'}, 'output');
  summary = regexp(out, 'PASS\s+(\d+)\s+FAIL\s+(\d+)', 'tokens', 'once');
  assert(~isempty(summary), 'no pkg test summary in:\n%s\n%s', out, err);
  assert(str2double(summary{1}) >= 4 && str2double(summary{2}) == 0, ...
         'pkg test: %s passed, %s failed\n%s', summary{1}, summary{2}, out);
  left = setdiff({dir(prefix).name}, {'.', '..', 'local_list', 'global_list'});
  assert(isempty(left), 'left in the prefix: %s', strjoin(left, ' '));
end
