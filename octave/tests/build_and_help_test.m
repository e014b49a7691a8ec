function cases = build_and_help_test()
% What a user meets first: the help text, the MEX file taking the calls,
% and building the MEX file from inside Octave with build_nubrel_store.
  cases = {@help_shows_the_reference, @mex_file_exports_only_its_entry_points, ...
           @help_file_alone_says_what_is_missing, @build_nubrel_store_builds_a_working_file, ...
           @help_file_finds_a_mex_file_built_after_the_folder_was_read};
end

function help_shows_the_reference()
  % help reads the .m beside the .mex (and loads the MEX file, so it runs in
  % a child); the calls go to the .mex.
  cfg = nubrel_test_config();
  [status, out, err] = nubrel_child({'help nubrel_store', 'disp(which(''nubrel_store''))', ...
                                     'disp(exist(''nubrel_store''))'});
  assert(status == 0, '%s\n%s', out, err);
  nubrel_assert_contains(out, {'NUBREL_STORE  Last-in-first-out stack', ...
                               ['Version: ' project_version()], 'Call forms', ...
                               'n = nubrel_store(1, v)', 'v = nubrel_store(0)', 'nubrel_store(3)', ...
                               'nubrel_store(2)', 'nubrel_store(4)', 'nubrel_store(5)', ...
                               'nubrel_store(6)', 'Value classes', 'toStruct', 'nubrel_cname', ...
                               'Environment', 'Example', ...
                               fullfile(cfg.mexdir, 'nubrel_store.mex'), '3'}, 'help output');
  defaults = {'NUBREL_STACK_VERBOSITY', '1'; 'NUBREL_STACK_FILE', 'unset'; ...
              'NUBREL_STACK_DIR', 'unset'; 'TMP', 'unset'; 'NUBREL_ASYNC_IO_TYPE', 'MB_AIO'; ...
              'NUBREL_STACK_BUFFER_SIZE', '1073741824'; 'NUBREL_STACK_NUM_BUFFERS', '8'; ...
              'NUBREL_STACK_PREFETCH', 'buffers/2+1'; 'VELM_ODIRECT', '0'; ...
              'VELM_BUFFER_CACHING', '0'};
  for k = 1:rows(defaults)
    pattern = [defaults{k, 1} '\s+' regexptranslate('escape', defaults{k, 2})];
    assert(~isempty(regexp(out, pattern, 'once')), 'help lacks %s with its default %s', ...
           defaults{k, 1}, defaults{k, 2});
  end
  for t = {'MB_AIO', 'MB_SyncIO', 'MB_OSHints', 'SBB_Files', 'fstream', 'CFile', 'stringstream'}
    assert(~isempty(strfind(out, t{1})), 'help lacks the stream type %s', t{1});
  end
end

function mex_file_exports_only_its_entry_points()
  % Only mexFunction and mexfilerequiredapiversion are exported, and no
  % GNU unique symbol keeps clear from unloading the file.
  cfg = nubrel_test_config();
  mexfile = fullfile(cfg.mexdir, 'nubrel_store.mex');
  [status, out] = system(sprintf('nm -D --defined-only "%s"', mexfile));
  if status ~= 0
    nubrel_skip('nm is not available');
  end
  symbols = regexp(out, '^\S+ (\S) (\S+)$', 'tokens', 'lineanchors');
  kinds = cellfun(@(t) t{1}, symbols, 'UniformOutput', false);
  names = cellfun(@(t) t{2}, symbols, 'UniformOutput', false);
  assert(~any(strcmp(kinds, 'u')), 'GNU unique symbols: %s', strjoin(names(strcmp(kinds, 'u')), ' '));
  exported = sort(names(ismember(kinds, {'T', 'W', 'D', 'B', 'V', 'i'})));
  assert(isequal(exported, {'mexFunction', 'mexfilerequiredapiversion'}), ...
         'exported: %s', strjoin(exported, ' '));
end

function help_file_alone_says_what_is_missing()
  % Without the MEX file in front of it on the path, the help file says so.
  cfg = nubrel_test_config();
  [status, out] = nubrel_child({
    sprintf('rmpath(''%s''); addpath(''%s'');', cfg.mexdir, fullfile(cfg.srcroot, 'octave'))
    'try, nubrel_store(3); catch e, printf(''%s|%s\n'', e.identifier, e.message); end'});
  assert(status == 0, out);
  nubrel_assert_contains(out, 'nubrel:notBuilt|nubrel_store: the MEX file is not on the path', 'output');
end

function build_nubrel_store_builds_a_working_file()
  % As the README says: in a folder that holds the help file (a copy of
  % octave/), build_nubrel_store builds the MEX file beside it after Octave
  % has read the folder; the MEX file takes the very next call, stores and
  % gives back values, and removes its stack file when cleared.
  cfg = nubrel_test_config();
  work = nubrel_temp_dir();
  remove_work = onCleanup(@() nubrel_remove_dir(work));
  for f = {'nubrel_store.m', 'build_nubrel_store.m'}
    copyfile(fullfile(cfg.srcroot, 'octave', f{1}), work);
  end
  mexfile = fullfile(work, 'nubrel_store.mex');
  [status, out, err] = nubrel_child({
    sprintf('rmpath(''%s''); cd(''%s'');', cfg.mexdir, work)
    'printf(''before: %s\n'', which(''nubrel_store''));'
    sprintf('f = build_nubrel_store([], ''%s'');', cfg.srcroot)
    'printf(''built: %s\nafter: %s\n'', f, which(''nubrel_store''));'
    'nubrel_store(1, {1, ''two'', int8(3)}); nubrel_store(1, magic(3));'
    'assert(isequal(nubrel_store(0), magic(3)));'
    'assert(isequal(nubrel_store(0), {1, ''two'', int8(3)}));'
    'd = dir(getenv(''NUBREL_STACK_DIR'')); printf(''files while loaded %d\n'', numel(d) - 2);'
    'clear nubrel_store'
    'd = dir(getenv(''NUBREL_STACK_DIR'')); printf(''files after clear %d\n'', numel(d) - 2);'
    'printf(''left in the folder: %s\n'', strjoin(sort({dir(pwd).name}), '' ''));'});
  assert(status == 0, '%s\n%s', out, err);
  nubrel_assert_contains(out, {['before: ' fullfile(work, 'nubrel_store.m')], ...
                               ['built: ' mexfile], ['after: ' mexfile], ...
                               'files while loaded 1', 'files after clear 0', ...
                               'left in the folder: . .. build_nubrel_store.m nubrel_store.m nubrel_store.mex'}, ...
                         'output');
end

function help_file_finds_a_mex_file_built_after_the_folder_was_read()
  % A MEX file that another program puts beside the help file while Octave
  % runs takes the call that the help file receives, and the later ones.
  cfg = nubrel_test_config();
  work = nubrel_temp_dir();
  remove_work = onCleanup(@() nubrel_remove_dir(work));
  copyfile(fullfile(cfg.srcroot, 'octave', 'nubrel_store.m'), work);
  [status, out, err] = nubrel_child({
    sprintf('rmpath(''%s''); addpath(''%s'');', cfg.mexdir, work)
    'printf(''before: %s\n'', which(''nubrel_store''));'
    sprintf('copyfile(''%s'', ''%s'');', fullfile(cfg.mexdir, 'nubrel_store.mex'), work)
    'printf(''count %d\n'', nubrel_store(1, magic(3)));'
    'printf(''after: %s\n'', which(''nubrel_store''));'
    'assert(isequal(nubrel_store(0), magic(3)));'});
  assert(status == 0, '%s\n%s', out, err);
  nubrel_assert_contains(out, {['before: ' fullfile(work, 'nubrel_store.m')], 'count 1', ...
                               ['after: ' fullfile(work, 'nubrel_store.mex')]}, 'output');
end

function v = project_version()
  % The release named by the project() line of the top CMakeLists.txt.
  cfg = nubrel_test_config();
  v = regexp(fileread(fullfile(cfg.srcroot, 'CMakeLists.txt')), ...
             '^project\([^)]*VERSION (\d+\.\d+\.\d+)', 'tokens', 'once', 'lineanchors');
  assert(~isempty(v), 'no VERSION in the project() line');
  v = v{1};
end
