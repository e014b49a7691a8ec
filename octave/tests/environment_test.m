function cases = environment_test()
% The configuration, set with setenv before the first call after a clear:
% stream types, buffer memory and count, prefetch, verbosity, and where the
% stack file lives (it exists while the MEX file is loaded, not after).
  cases = {@stream_types_round_trip, @factory_line_names_each_type, ...
           @unavailable_types_refuse, @unknown_and_empty_type_names, ...
           @buffers_and_prefetch, @verbosity_levels, @stack_file_location, ...
           @environment_is_read_at_load_only, @unusable_directory_refuses, ...
           @file_size_mode};
end

function values = volume_values()
% About 6 MiB in records of many sizes, more than the 4 MiB test pool, so
% that records straddle blocks and blocks leave the pool.
  values = {};
  for k = 1:6
    values{end+1} = reshape((1:2^17) + k, 256, 512); %#ok<AGROW>  % 1 MiB
    values{end+1} = {k, sprintf('value %d', k), int8(1:k)}; %#ok<AGROW>
    values{end+1} = sparse(1:k, 1:k, k, 100, 100); %#ok<AGROW>
    values{end+1} = single(rand(1, 1000 * k)) + 1i; %#ok<AGROW>
    values{end+1} = struct('k', {k, -k}, 'h', @(x) x + 1); %#ok<AGROW>
  end
end

function round_trip(values, label)
  for k = 1:numel(values)
    n = nubrel_store(1, values{k});
    assert(n == k, '%s: push %d gave count %d', label, k, n);
  end
  for k = numel(values):-1:1
    [same, why] = nubrel_same(values{k}, nubrel_store(0));
    assert(same, '%s: value %d: %s', label, k, why);
  end
  assert(nubrel_store(3) == 0 && nubrel_store(4) == 0, '%s: stack not empty after the pops', label);
end

function names = files_in(dir_name)
  d = dir(dir_name);
  names = {d(~[d.isdir]).name};
end

function stream_types_round_trip()
  % Each working stream type, chosen by name in any spelling, keeps values
  % larger than the pool; the file-backed ones keep their data in the stack
  % folder while loaded and leave nothing there after clear.
  stack_dir = getenv('NUBREL_STACK_DIR');
  types = {  % name, keeps files
    'MB_AIO', true
    'mb_syncio', true
    'VELM_MB_OSHints', true
    'sbb_files', true
    'FSTREAM', true
    'velm_cfile', true
    'StringStream', false
  };
  values = volume_values();
  for k = 1:rows(types)
    setenv('NUBREL_ASYNC_IO_TYPE', types{k, 1});
    clear nubrel_store
    round_trip(values, types{k, 1});
    for v = 1:numel(values)   % leave data in the stream for the file check
      nubrel_store(1, values{v});
    end
    nubrel_store(5);
    present = files_in(stack_dir);
    assert(isempty(present) ~= types{k, 2}, '%s: files in the stack folder: %s', ...
           types{k, 1}, strjoin(present, ' '));
    clear nubrel_store
    left = files_in(stack_dir);
    assert(isempty(left), '%s: files left after clear: %s', types{k, 1}, strjoin(left, ' '));
  end
end

function factory_line_names_each_type()
  % At verbosity 1 the stream factory names the type it builds and the
  % buffer memory, whatever spelling chose it.
  types = {'MB_AIO', 'MB_AIO'; 'mb_syncio', 'MB_SyncIO'; 'VELM_MB_OSHints', 'MB_OSHints'; ...
           'sbb_files', 'SBB_Files'; 'FSTREAM', 'fstream'; 'velm_cfile', 'CFile'; ...
           'StringStream', 'stringstream'};
  code = {'setenv(''NUBREL_STACK_VERBOSITY'', ''1'');'};
  for k = 1:rows(types)
    code{end+1} = sprintf(['setenv(''NUBREL_ASYNC_IO_TYPE'', ''%s''); clear nubrel_store; ' ...
                           'nubrel_store(1, 1); nubrel_store(0);'], types{k, 1}); %#ok<AGROW>
  end
  [status, out, err] = nubrel_child(code);
  assert(status == 0, '%s\n%s', out, err);
  lines = cellfun(@(t) sprintf('VELM::create: stream of type %s, buffer 4 MB\n', t), ...
                  types(:, 2)', 'UniformOutput', false);
  nubrel_assert_contains(err, lines, 'standard error');
end

function unavailable_types_refuse()
  % A type that cannot be built is reported at load; the stack then refuses
  % every call until it is cleared and loaded with a usable type.
  refused = ['nubrel_store: The stack failed to initialize properly and cannot be used. ' ...
             'Check the error messages above. Do clear nubrel_store or clear all and try ' ...
             'again. If this does not help, try another stack implementation.'];
  types = {
    'unused1', ' is not available'
    'unused2', ' is not available'
    'unused3', ' is not available'
    'MB_MPIO', ' is not available, because MPI support was not enabled'
    'WinFile', ' is only available on Windows systems'
    'MB_WIN', ' is only available on Windows systems'
  };
  if strcmp(getenv('NUBREL_TEST_WITH_MPI'), '1')
    types = types(~strcmp(types(:, 1), 'MB_MPIO'), :);  % built, and tested on its own
  end
  for k = 1:rows(types)
    setenv('NUBREL_ASYNC_IO_TYPE', types{k, 1});
    clear nubrel_store
    nubrel_expect_error(@() nubrel_store(3), refused, '');
    nubrel_expect_error(@() nubrel_store(1, 1), refused, '');
    nubrel_expect_error(@() nubrel_store(), refused, '');
  end
  unsetenv('NUBREL_ASYNC_IO_TYPE');
  clear nubrel_store
  assert(nubrel_store(1, 'works') == 1 && strcmp(nubrel_store(0), 'works'));

  code = {};
  for k = 1:rows(types)
    code{end+1} = sprintf(['setenv(''NUBREL_ASYNC_IO_TYPE'', ''%s''); clear nubrel_store; ' ...
                           'try, nubrel_store(3); catch, end'], types{k, 1}); %#ok<AGROW>
  end
  [status, out, err] = nubrel_child(code);
  assert(status == 0, '%s\n%s', out, err);
  lines = cellfun(@(t, tail) sprintf('error: stream type %s%s\n', t, tail), ...
                  types(:, 1)', types(:, 2)', 'UniformOutput', false);
  nubrel_assert_contains(err, lines, 'standard error');
  nubrel_assert_contains(out, repmat({'error: failed to create the iostream'}, 1, rows(types)), ...
                         'standard output');
end

function unknown_and_empty_type_names()
  % An unknown name is reported and leaves a stack that refuses every call
  % (rather than a null stream that would drop every value). The empty name
  % is the default type, as an empty TMP is unset: the values are kept in
  % the stack file. The null stream, chosen by name, warns that pushes are
  % discarded; a pop does not harm the process.
  [status, out, err] = nubrel_child({
    'setenv(''NUBREL_ASYNC_IO_TYPE'', ''MB-AIO''); clear nubrel_store'
    'try, nubrel_store(1, 1); catch e, disp(e.message); end'
    'disp(''-- empty name''); setenv(''NUBREL_ASYNC_IO_TYPE'', ''''); clear nubrel_store'
    'printf(''count %d\n'', nubrel_store(1, [1 2 3]));'
    'printf(''files %d\n'', numel(dir(getenv(''NUBREL_STACK_DIR''))) - 2);'
    'printf(''popped %s\n'', mat2str(nubrel_store(0)));'
    'disp(''-- null stream''); setenv(''NUBREL_ASYNC_IO_TYPE'', ''nullstream''); clear nubrel_store'
    'printf(''count %d\n'', nubrel_store(1, [1 2 3]));'
    'printf(''position %d\n'', nubrel_store(4));'
    'try, nubrel_store(0); catch, end'
    'disp(''alive'')'});
  assert(status == 0, 'Octave did not survive the null stream:\n%s\n%s', out, err);
  nubrel_assert_contains(out, {'nubrel_store: The stack failed to initialize properly', ...
                               '-- empty name', 'count 1', 'files 1', 'popped [1 2 3]', ...
                               '-- null stream', ...
                               ['warning: nubrel_store: the stream type nullstream discards every ' ...
                                'pushed value; no value can be popped back'], ...
                               'count 1', 'position 48', 'alive'}, 'output');
  nubrel_assert_contains(err, sprintf('error: unknown VelmStreamType constant named `MB-AIO''\n'), ...
                         'standard error');
  assert(numel(strfind(err, 'unknown VelmStreamType')) == 1, 'the empty name was reported:\n%s', err);
end

function buffers_and_prefetch()
  % Buffer memory and count, with the chain of defaults for the count and
  % the prefetch amount derived from it, as the load reports them. A bad
  % value is reported and replaced by its default.
  cases = {  % settings (name, value; '' unsets), standard output lines, standard error lines
    {}, {'Setting prefetch amount to 3, in reverse direction'}, ...
        {'VELM::create: stream of type MB_AIO, buffer 4 MB', 'Creating 4 buffers of size 1 MB'}
    {'NUBREL_STACK_BUFFER_SIZE', '8388608'; 'NUBREL_STACK_NUM_BUFFERS', '2'}, ...
        {'Setting prefetch amount to 2, in reverse direction'}, ...
        {'buffer 8 MB', 'Creating 2 buffers of size 4 MB'}
    {'NUBREL_STACK_NUM_BUFFERS', ''; 'AIO_THREADS', '6'; 'NUBREL_STACK_BUFFER_SIZE', '6291456'}, ...
        {'Setting prefetch amount to 4, in reverse direction'}, {'Creating 6 buffers of size 1 MB'}
    {'NUBREL_STACK_NUM_BUFFERS', ''; 'NUBREL_AIO_NUM_THREADS', '3'; 'NUBREL_STACK_BUFFER_SIZE', '3145728'}, ...
        {'Setting prefetch amount to 2, in reverse direction'}, {'Creating 3 buffers of size 1 MB'}
    {'AIO_THREADS', '5'; 'NUBREL_STACK_NUM_BUFFERS', '2'}, ...
        {'Setting prefetch amount to 2, in reverse direction'}, {'Creating 2 buffers of size 2 MB'}
    {'NUBREL_STACK_PREFETCH', '2'}, {'Setting prefetch amount to 2, in reverse direction'}, ...
        {'Creating 4 buffers of size 1 MB'}
    {'NUBREL_STACK_NUM_BUFFERS', '0'}, ...
        {'error: parameter value "NUBREL_STACK_NUM_BUFFERS" out of range: 0("0"), using default value 8', ...
         'Setting prefetch amount to 5, in reverse direction'}, {'Creating 8 buffers of size 512 kB'}
    {'NUBREL_STACK_BUFFER_SIZE', '4MB'}, ...
        {'error: parameter string "NUBREL_STACK_BUFFER_SIZE" not a valid double: "4MB", using default value 1.07374e+09'}, ...
        {'buffer 1 GB', 'Creating 4 buffers of size 256 MB'}
    {'NUBREL_STACK_BUFFER_SIZE', ''; 'NUBREL_STACK_NUM_BUFFERS', ''}, ...
        {'Setting prefetch amount to 5, in reverse direction'}, ...
        {'VELM::create: stream of type MB_AIO, buffer 1 GB', 'Creating 8 buffers of size 128 MB'}
  };
  for k = 1:rows(cases)
    settings = cases{k, 1};
    code = {'setenv(''NUBREL_STACK_VERBOSITY'', ''1'');'};
    label = 'test defaults';
    for s = 1:rows(settings)
      if isempty(settings{s, 2})
        code{end+1} = sprintf('unsetenv(''%s'');', settings{s, 1}); %#ok<AGROW>
      else
        code{end+1} = sprintf('setenv(''%s'', ''%s'');', settings{s, 1}, settings{s, 2}); %#ok<AGROW>
      end
    end
    if rows(settings) > 0
      label = strjoin(cellfun(@(n, v) [n '=' v], settings(:, 1)', settings(:, 2)', ...
                              'UniformOutput', false), ' ');
    end
    code = [code, {'clear nubrel_store', 'nubrel_store(1, ones(1, 2^18)); nubrel_store(0);', ...
                   'clear nubrel_store'}];
    [status, out, err] = nubrel_child(code);
    assert(status == 0, '%s:\n%s\n%s', label, out, err);
    nubrel_assert_contains(out, cases{k, 2}, ['standard output with ' label]);
    nubrel_assert_contains(err, cases{k, 3}, ['standard error with ' label]);
  end
end

function verbosity_levels()
  % 0 prints nothing but warnings (a write larger than a block earns one);
  % 1 the lifecycle of the stack and its stream at load and clear; 2 announces itself and adds traces of each block operation;
  % 3 also shows the exception mask (bad and fail: 5).
  levels = {  % level, output lines, lines not in the output, standard error lines
    '0', {'-- loaded', '-- cleared'}, {'Creating NubrelMexStack', 'Destroying'}, {}
    '1', {'Creating NubrelMexStack', '-- loaded', 'Destroying NubrelMexStack', '-- cleared'}, ...
         {'verbose:', 'setting exception bits'}, ...
         {'VELM::create: stream of type MB_AIO, buffer 4 MB', 'close''d file with success'}
    '2', {'verbose: 2', 'Creating NubrelMexStack', '-- loaded', 'Destroying NubrelMexStack'}, ...
         {'setting exception bits'}, {'VELM::create: stream of type MB_AIO', 'writeBlock: keep'}
    '3', {'verbose: 3', 'Creating NubrelMexStack', 'setting exception bits: 5', '-- loaded'}, {}, ...
         {'writeBlock: keep', 'write: iwrite'}
  };
  for k = 1:rows(levels)
    [status, out, err] = nubrel_child({
      sprintf('setenv(''NUBREL_STACK_VERBOSITY'', ''%s''); clear nubrel_store', levels{k, 1})
      'nubrel_store(1, zeros(1, 2^18)); nubrel_store(0); disp(''-- loaded'');'
      'clear nubrel_store; disp(''-- cleared'');'});
    assert(status == 0, 'verbosity %s:\n%s\n%s', levels{k, 1}, out, err);
    what = sprintf('standard output at verbosity %s', levels{k, 1});
    nubrel_assert_contains(out, levels{k, 2}, what);
    for absent = levels{k, 3}
      assert(isempty(strfind(out, absent{1})), '%s has "%s":\n%s', what, absent{1}, out);
    end
    if strcmp(levels{k, 1}, '0')
      assert(strcmp(out, sprintf('-- loaded\n-- cleared\n')), '%s:\n%s', what, out);
      lines = strsplit(strtrim(err), "\n");
      assert(isempty(err) || all(strncmp(lines, 'warning: ', 9)), ...
             'standard error at verbosity 0 has more than warnings:\n%s', err);
    else
      nubrel_assert_contains(err, levels{k, 4}, sprintf('standard error at verbosity %s', levels{k, 1}));
    end
  end
end

function stack_file_location()
  % The stack file is NUBREL_STACK_FILE when set (empty counts as unset); otherwise a name made of
  % the host name and process id, in NUBREL_STACK_DIR, else in TMP (when
  % not empty), else in the current folder. It exists from the first call
  % after a clear to the next clear.
  base = nubrel_temp_dir();
  cleanup = onCleanup(@() nubrel_remove_dir(base));
  [d1, d2, d3] = deal(fullfile(base, 'dir'), fullfile(base, 'tmp'), fullfile(base, 'file'));
  cellfun(@mkdir, {d1, d2, d3});
  generated = sprintf('nubrel-stack-tpx-%s-%d.nbk', gethostname(), getpid());
  cases = {  % NUBREL_STACK_FILE, NUBREL_STACK_DIR, TMP (missing: unset), expected file
    [], d1, [], fullfile(d1, generated)
    [], d1, d2, fullfile(d1, generated)
    [], [], d2, fullfile(d2, generated)
    [], [], '', fullfile(pwd(), generated)
    [], [], [], fullfile(pwd(), generated)
    fullfile(d3, 'my.stack'), d1, d2, fullfile(d3, 'my.stack')
    '', d1, [], fullfile(d1, generated)
  };
  names = {'NUBREL_STACK_FILE', 'NUBREL_STACK_DIR', 'TMP'};
  for k = 1:rows(cases)
    for n = 1:3
      if ischar(cases{k, n})
        setenv(names{n}, cases{k, n});
      else
        unsetenv(names{n});
      end
    end
    file = cases{k, 4};
    clear nubrel_store
    assert(~exist(file, 'file'), 'case %d: %s exists before the load', k, file);
    nubrel_store(1, magic(3));
    assert(exist(file, 'file') == 2, 'case %d: no stack file %s', k, file);
    assert(nubrel_store(6) >= 0, 'case %d: mode 6 cannot see the file', k);
    clear nubrel_store
    assert(~exist(file, 'file'), 'case %d: %s left after clear', k, file);
    for d = {d1, d2, d3}
      assert(isempty(files_in(d{1})), 'case %d: files left in %s', k, d{1});
    end
  end
end

function environment_is_read_at_load_only()
  % A variable changed after the load changes nothing until the next clear.
  base = nubrel_temp_dir();
  cleanup = onCleanup(@() nubrel_remove_dir(base));
  [d1, d2] = deal(fullfile(base, 'first'), fullfile(base, 'second'));
  mkdir(d1);
  mkdir(d2);
  setenv('NUBREL_STACK_DIR', d1);
  clear nubrel_store
  nubrel_store(1, 1);
  setenv('NUBREL_STACK_DIR', d2);
  setenv('NUBREL_ASYNC_IO_TYPE', 'unused1');
  assert(nubrel_store(1, 2) == 2, 'the loaded stack stopped working');
  assert(numel(files_in(d1)) == 1 && isempty(files_in(d2)), 'the stack file moved without a clear');
  clear nubrel_store
  assert(isempty(files_in(d1)));
  unsetenv('NUBREL_ASYNC_IO_TYPE');
  nubrel_store(3);
  assert(isempty(files_in(d1)) && numel(files_in(d2)) == 1, 'the new load did not use the new folder');
  clear nubrel_store
end

function unusable_directory_refuses()
  % A stack file that cannot be created leaves a stack that refuses every
  % call; a clear with a usable folder gives a working stack.
  good = getenv('NUBREL_STACK_DIR');
  setenv('NUBREL_STACK_DIR', fullfile(good, 'missing', 'folder'));
  clear nubrel_store
  e = [];
  try
    nubrel_store(1, 1);
    nubrel_store(0);
  catch e
  end
  assert(~isempty(e), 'a stack without a file took and gave back a value');
  nubrel_expect_error(@() nubrel_store(3), ...
                      ['nubrel_store: The stack failed to initialize properly and cannot be used. ' ...
                       'Check the error messages above. Do clear nubrel_store or clear all and try ' ...
                       'again. If this does not help, try another stack implementation.'], '');
  setenv('NUBREL_STACK_DIR', good);
  clear nubrel_store
  assert(nubrel_store(1, 'ok') == 1 && strcmp(nubrel_store(0), 'ok'));
end

function file_size_mode()
  % Mode 6 gives the size of the stack file, which holds the flushed data;
  % without a file it gives -1 and says why.
  nubrel_store(1, zeros(1, 2^19));   % 4 MiB and a little
  nubrel_store(5);
  assert(nubrel_store(6) >= 4 * 2^20, 'stack file of %d bytes', nubrel_store(6));
  setenv('NUBREL_ASYNC_IO_TYPE', 'stringstream');
  clear nubrel_store
  assert(nubrel_store(6) == -1);
  [status, out] = nubrel_child({
    'setenv(''NUBREL_ASYNC_IO_TYPE'', ''stringstream''); setenv(''NUBREL_STACK_FILE'', ''/nonexistent/f'');'
    'clear nubrel_store; nubrel_store(6);'});
  assert(status == 0, out);
  nubrel_assert_contains(out, 'error: failed to stat() file ''/nonexistent/f'': No such file or directory', ...
                         'output');
end
