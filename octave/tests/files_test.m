function cases = files_test()
% The stack's files in the real host: a relative name stays where it was at
% the load whatever folder Octave changes to later; a stack killed with
% kill -9 leaves nothing behind once the next stack on its name is cleared;
% one file per block reports the bytes of its block files; processes that
% Octave starts do not hold the stack file.
  cases = {@relative_names_survive_a_cd, @a_killed_stack_leaves_nothing_after_the_next_one, ...
           @started_processes_do_not_hold_the_stack_file};
end

function names = files_in(dir_name)
  d = dir(dir_name);
  names = sort({d(~[d.isdir]).name});
end

function bytes = bytes_in(dir_name)
  d = dir(dir_name);
  bytes = sum([d(~[d.isdir]).bytes]);
end

function types = file_types()
% Every file-backed type this build and the stack folder can run.
  types = {'MB_AIO', 'MB_SyncIO', 'MB_OSHints', 'SBB_Files', 'CFile', 'fstream'};
  if exist('/usr/include/libaio.h', 'file')
    probe = fullfile(getenv('NUBREL_STACK_DIR'), 'odirect_probe');
    status = system(sprintf('dd if=/dev/zero of="%s" bs=4096 count=1 oflag=direct status=none', probe));
    if exist(probe, 'file')
      delete(probe);
    end
    if status == 0
      types{end+1} = 'MB_LIBAIO';
    end
  end
end

function values = some_values(n)
% N values of 256 KiB and a few small ones: with blocks of 1 MiB they cross
% block boundaries and leave the pool.
  values = {};
  for k = 1:n
    values{end+1} = (1:32768) + k; %#ok<AGROW>
    values{end+1} = {k, sprintf('value %d', k)}; %#ok<AGROW>
  end
end

function relative_names_survive_a_cd()
  % NUBREL_STACK_FILE is a relative name; after the load Octave changes
  % folder (as run does) into one that holds the user's own files with the
  % stack's names (the stack file, block files, the lock file). Values
  % pushed before and after the cd come back exactly, mode 6 reports the
  % stack's own bytes, the clear removes the stack's files from the load
  % folder, and the user's files stay untouched.
  here = pwd();
  restore = onCleanup(@() cd(here));
  base = nubrel_temp_dir();
  cleanup = onCleanup(@() nubrel_remove_dir(base));
  [load_dir, other] = deal(fullfile(base, 'load'), fullfile(base, 'other'));
  mkdir(load_dir);
  mkdir(other);
  mine = {'stack.nbk', '0_stack.nbk', '1_stack.nbk', '2_stack.nbk', 'lock_stack.nbk'};
  for k = 1:numel(mine)
    fid = fopen(fullfile(other, mine{k}), 'w');
    fprintf(fid, 'my own %s', mine{k});
    fclose(fid);
  end
  setenv('NUBREL_STACK_BUFFER_SIZE', num2str(4 * 2^20));
  setenv('NUBREL_STACK_NUM_BUFFERS', '4');
  for type = file_types()
    label = type{1};
    setenv('NUBREL_ASYNC_IO_TYPE', type{1});
    setenv('NUBREL_STACK_FILE', 'stack.nbk');
    cd(load_dir);
    clear nubrel_store
    values = some_values(12);
    half = numel(values) / 2;
    for k = 1:half
      nubrel_store(1, values{k});
    end
    cd(other);
    for k = half + 1:numel(values)
      nubrel_store(1, values{k});
    end
    nubrel_store(5);
    assert(nubrel_store(6) == bytes_in(load_dir), '%s: mode 6 gave %d, the load folder holds %d', ...
           label, nubrel_store(6), bytes_in(load_dir));
    for k = numel(values):-1:1
      [same, why] = nubrel_same(values{k}, nubrel_store(0));
      assert(same, '%s: value %d: %s', label, k, why);
    end
    clear nubrel_store
    assert(isempty(files_in(load_dir)), '%s: left in the load folder: %s', label, ...
           strjoin(files_in(load_dir), ' '));
    assert(isequal(files_in(other), sort(mine)), '%s: the other folder holds %s', label, ...
           strjoin(files_in(other), ' '));
    for k = 1:numel(mine)
      assert(strcmp(fileread(fullfile(other, mine{k})), ['my own ' mine{k}]), ...
             '%s: the user''s %s was changed', label, mine{k});
    end
  end
end

function a_killed_stack_leaves_nothing_after_the_next_one()
  % A stack on a fixed name is killed (kill -9) with about 20 MiB stored,
  % beyond its pool of 4 MiB. The next stack on that name takes the files
  % over: its data alone is in the file (the one-file types) or no block of
  % the killed one is left (one file per block), its values come back, and
  % its clear leaves the folder as it was before the first stack (the
  % user's own file beside it stays).
  stack_dir = getenv('NUBREL_STACK_DIR');
  file = fullfile(stack_dir, 'stack.nbk');
  notes = fullfile(stack_dir, 'notes.txt');
  fid = fopen(notes, 'w');
  fprintf(fid, 'mine');
  fclose(fid);
  setenv('NUBREL_STACK_FILE', file);
  for type = file_types()
    label = type{1};
    setenv('NUBREL_ASYNC_IO_TYPE', type{1});
    code = {
      'for k = 1:80, nubrel_store(1, (1:32768) + k); end'
      'nubrel_store(5);'
      'fflush(stdout);'
      'system(sprintf(''kill -9 %d'', getpid()));'
      'pause(10);'
    };
    [status, out, err] = nubrel_child(code);
    assert(status ~= 0, '%s: the child was not killed:\n%s\n%s', label, out, err);
    assert(bytes_in(stack_dir) > 16 * 2^20, '%s: the killed stack left only %d bytes', label, ...
           bytes_in(stack_dir));
    clear nubrel_store
    v = {pi, 'after the crash'};
    assert(nubrel_store(1, v) == 1, '%s: the next stack did not start', label);
    nubrel_store(5);
    % One block of 1 MiB and the text beside it; MB_LIBAIO grows its file
    % ahead of the writes, by at most 256 MiB.
    limit = 2^20 + 4 + strcmp(type{1}, 'MB_LIBAIO') * 256 * 2^20;
    assert(bytes_in(stack_dir) <= limit, '%s: %d bytes in the folder with the new stack', ...
           label, bytes_in(stack_dir));
    assert(isequal(nubrel_store(0), v), '%s: the value came back wrong', label);
    clear nubrel_store
    assert(isequal(files_in(stack_dir), {'notes.txt'}), '%s: left after the clear: %s', label, ...
           strjoin(files_in(stack_dir), ' '));
    assert(strcmp(fileread(notes), 'mine'), '%s: the user''s file was changed', label);
  end
end

function started_processes_do_not_hold_the_stack_file()
  % A process started with system('... &') while the stack is loaded holds
  % no descriptor of the stack file, so the clear gives its space back at
  % once. MB_AIO, and MB_MPIO (whose MPI opens the file itself) where the
  % MEX file has MPI; in a child, as a process that started MPI keeps Open
  % MPI's variables.
  types = {'MB_AIO', 'SBB_Files'};
  if strcmp(getenv('NUBREL_TEST_WITH_MPI'), '1')
    types{end+1} = 'MB_MPIO';
  end
  for type = types
    code = {
      sprintf('setenv(''NUBREL_ASYNC_IO_TYPE'', ''%s'');', type{1})
      'nubrel_store(1, rand(1000));'
      'nubrel_store(5);'
      '[~, pid] = system(''sleep 5 >/dev/null 2>&1 & echo $!'');'
      'pid = strtrim(pid);'
      '[~, held] = system(sprintf(''ls -l /proc/%s/fd 2>/dev/null'', pid));'
      'stack_dir = getenv(''NUBREL_STACK_DIR'');'
      'system(sprintf(''kill %s'', pid));'
      'if ~isempty(strfind(held, stack_dir)), error(''the started process holds:\n%s'', held); end'
      'clear nubrel_store'
      'disp(''nothing held'')'
    };
    [status, out, err] = nubrel_child(code);
    assert(status == 0 && ~isempty(strfind(out, 'nothing held')), '%s: %d\n%s\n%s', type{1}, ...
           status, out, err);
  end
end
