function cases = build_and_help_test()
% What a user meets first: the help text, the MEX file taking the calls,
% and building the MEX file from inside Octave with build_nubrel_store.
  cases = {@help_shows_the_reference, @mex_file_exports_only_its_entry_points, ...
           @help_file_alone_says_what_is_missing, @build_nubrel_store_builds_a_working_file};
end

function help_shows_the_reference()
  % help reads the .m beside the .mex (and loads the MEX file, so it runs in
  % a child); the calls go to the .mex.
  cfg = nubrel_test_config();
  [status, out, err] = nubrel_child({'help nubrel_store', 'disp(which(''nubrel_store''))', ...
                                     'disp(exist(''nubrel_store''))'});
  assert(status == 0, '%s\n%s', out, err);
  nubrel_assert_contains(out, {'NUBREL_STORE  Last-in-first-out stack', 'Call forms', ...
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
  % build_nubrel_store compiles the source tree into a folder of its own;
  % the result stores and gives back values and removes its stack file.
  cfg = nubrel_test_config();
  out_dir = nubrel_temp_dir();
  remove_out_dir = onCleanup(@() nubrel_remove_dir(out_dir));
  addpath(fullfile(cfg.srcroot, 'octave'), '-end');
  restore_path = onCleanup(@() rmpath(fullfile(cfg.srcroot, 'octave')));
  mexfile = build_nubrel_store(out_dir, cfg.srcroot);
  assert(strcmp(mexfile, fullfile(out_dir, 'nubrel_store.mex')) && isfile(mexfile), ...
         'no MEX file at %s', mexfile);
  [status, out, err] = nubrel_child({
    sprintf('rmpath(''%s''); addpath(''%s'');', cfg.mexdir, out_dir)
    'disp(which(''nubrel_store''));'
    'nubrel_store(1, {1, ''two'', int8(3)}); nubrel_store(1, sparse(eye(3)));'
    'assert(isequal(nubrel_store(0), sparse(eye(3))));'
    'assert(isequal(nubrel_store(0), {1, ''two'', int8(3)}));'
    'd = dir(getenv(''NUBREL_STACK_DIR'')); printf(''files while loaded %d\n'', numel(d) - 2);'
    'clear nubrel_store'
    'd = dir(getenv(''NUBREL_STACK_DIR'')); printf(''files after clear %d\n'', numel(d) - 2);'});
  assert(status == 0, '%s\n%s', out, err);
  nubrel_assert_contains(out, {mexfile, 'files while loaded 1', 'files after clear 0'}, 'output');
end
