function cases = integrity_test()
% The stack file's integrity in the real host: blocks changed on the disk
% come back as an error, never as a wrong value; a second stack on the same
% file is refused and the first keeps every value; the user's own wide file
% is narrowed, and whatever else sits at the path is refused and survives
% the clear.
  cases = {@changed_blocks_fail_and_no_value_comes_back_wrong, ...
           @second_stack_on_the_same_file_is_refused, ...
           @own_wide_file_is_narrowed_and_a_hard_link_refused, ...
           @what_is_not_a_regular_file_is_refused_and_kept};
end

function msg = refused_message()
  msg = ['nubrel_store: The stack failed to initialize properly and cannot be used. ' ...
         'Check the error messages above. Do clear nubrel_store or clear all and try ' ...
         'again. If this does not help, try another stack implementation.'];
end

function values = block_values(n)
% N arrays of 8 KiB, each different, so that no block equals another.
  values = cell(1, n);
  for k = 1:n
    values{k} = reshape(k * 1e6 + (1:1024), 32, 32);
  end
end

function bytes = read_at(name, offset, count)
  fid = fopen(name, 'r');
  fseek(fid, offset, SEEK_SET);
  bytes = fread(fid, count, 'uint8=>uint8');
  fclose(fid);
end

function write_at(name, offset, bytes)
% Writes into the existing file in place (the same inode, as a program that
% changes the file would).
  fid = fopen(name, 'r+');
  assert(fid >= 0, 'cannot open %s', name);
  fseek(fid, offset, SEEK_SET);
  fwrite(fid, bytes, 'uint8');
  fclose(fid);
end

function run(cmd)
  [status, out] = system(cmd);
  assert(status == 0, '%s: %s', cmd, out);
end

function damage(kind, type, stack_dir, block)
% Changes block BLOCK (1 or more) of the stack on the disk: flipped bytes,
% the file cut inside it, or the bytes of block 0, written before it.
  if strcmp(type, 'SBB_Files')
    name = @(k) fullfile(stack_dir, sprintf('%d_stack.nbk', k));
    at = @(k) 0;
  else
    name = @(k) fullfile(stack_dir, 'stack.nbk');
    at = @(k) k * block;
  end
  target = name(1);
  switch kind
    case 'flipped bytes'
      middle = at(1) + block / 2;
      write_at(target, middle, bitxor(read_at(target, middle, 3), uint8(255)));
    case 'cut file'
      run(sprintf('truncate -s %d "%s"', at(1) + block / 2, target));
    case 'older block'
      write_at(target, at(1), read_at(name(0), at(0), block));
  end
end

function ok = takes_odirect(dir_name)
  probe = fullfile(dir_name, 'odirect_probe');
  ok = system(sprintf('dd if=/dev/zero of="%s" bs=4096 count=1 oflag=direct status=none', probe)) == 0;
  if exist(probe, 'file')
    delete(probe);
  end
end

function changed_blocks_fail_and_no_value_comes_back_wrong()
  % For every block-buffered type (MB_LIBAIO where libaio is built in and
  % the folder takes O_DIRECT, MB_MPIO where MPI is) with 1 and 3 buffers of 64 KiB: push
  % about 400 KiB, flush, change block 1 on the disk, pop everything. Every
  % value that comes back is the one pushed; the pop that meets the changed
  % block fails and the stack refuses every call after it; a clear gives a
  % working stack and leaves nothing behind.
  stack_dir = getenv('NUBREL_STACK_DIR');
  block = 65536;
  values = block_values(48);
  types = {'MB_AIO', 'MB_SyncIO', 'MB_OSHints', 'SBB_Files'};
  if exist('/usr/include/libaio.h', 'file') && takes_odirect(stack_dir)
    types{end+1} = 'MB_LIBAIO';
  end
  if strcmp(getenv('NUBREL_TEST_WITH_MPI'), '1')
    types{end+1} = 'MB_MPIO';
  end
  for type = types
    for buffers = [1 3]
      for kind = {'flipped bytes', 'cut file', 'older block'}
        label = sprintf('%s, %d buffers, %s', type{1}, buffers, kind{1});
        setenv('NUBREL_ASYNC_IO_TYPE', type{1});
        setenv('NUBREL_STACK_NUM_BUFFERS', num2str(buffers));
        setenv('NUBREL_STACK_BUFFER_SIZE', num2str(buffers * block));
        setenv('NUBREL_STACK_FILE', fullfile(stack_dir, 'stack.nbk'));
        clear nubrel_store
        for k = 1:numel(values)
          nubrel_store(1, values{k});
        end
        nubrel_store(5);
        damage(kind{1}, type{1}, stack_dir, block);
        failed = false;
        for k = numel(values):-1:1
          try
            v = nubrel_store(0);
          catch
            failed = true;
            break;
          end
          assert(isequal(v, values{k}), '%s: value %d came back wrong', label, k);
        end
        assert(failed, '%s: every pop worked over a changed block', label);
        try
          nubrel_store(3);
          error('nubrel:test', '%s: the stack answers after the failure', label);
        catch e
          assert(~strcmp(e.identifier, 'nubrel:test'), '%s', e.message);
        end
        clear nubrel_store
        d = dir(stack_dir);
        left = {d(~[d.isdir]).name};
        assert(isempty(left), '%s: files left: %s', label, strjoin(left, ' '));
        assert(nubrel_store(1, 'fresh') == 1 && strcmp(nubrel_store(0), 'fresh'), ...
               '%s: no working stack after the clear', label);
      end
    end
  end
end

function second_stack_on_the_same_file_is_refused()
  % While this Octave holds values on a stack file, a second Octave naming
  % the same file is refused at start-up with a line that names the file,
  % and this one keeps every value. For every file-backed type.
  stack_dir = getenv('NUBREL_STACK_DIR');
  file = fullfile(stack_dir, 'shared.nbk');
  setenv('NUBREL_STACK_FILE', file);
  values = block_values(20);
  for type = {'MB_AIO', 'MB_SyncIO', 'MB_OSHints', 'SBB_Files', 'CFile', 'fstream'}
    setenv('NUBREL_ASYNC_IO_TYPE', type{1});
    clear nubrel_store
    for k = 1:numel(values)
      nubrel_store(1, values{k});
    end
    nubrel_store(5);
    [status, out, err] = nubrel_child(...
      'try, nubrel_store(1, 1); disp(''pushed''); catch e, disp(e.message); end');
    assert(status == 0, '%s: %s %s', type{1}, out, err);
    locked = file;
    if strcmp(type{1}, 'SBB_Files')
      locked = fullfile(stack_dir, 'lock_shared.nbk');
    end
    nubrel_assert_contains(err, {sprintf('error: file ''%s'' is in use by another stack', locked)}, ...
                           [type{1} ' standard error']);
    nubrel_assert_contains(out, {refused_message()}, [type{1} ' standard output']);
    assert(isempty(strfind(out, 'pushed')), '%s: the second stack pushed', type{1});
    for k = numel(values):-1:1
      assert(isequal(nubrel_store(0), values{k}), '%s: value %d lost', type{1}, k);
    end
    clear nubrel_store
  end
end

function mode = mode_of(name)
  [info, err] = lstat(name);
  assert(err == 0, 'no %s', name);
  mode = strtrim(info.modestr);
end

function own_wide_file_is_narrowed_and_a_hard_link_refused()
  % The user's own file at the path, readable by others, is taken over and
  % narrowed to the owner; a hard link to another file is refused, the other
  % file keeps its bytes and the link is still there after the clear.
  stack_dir = getenv('NUBREL_STACK_DIR');
  setenv('NUBREL_STACK_FILE', fullfile(stack_dir, 'stack.nbk'));
  setenv('NUBREL_STACK_BUFFER_SIZE', num2str(4 * 8192));
  values = block_values(8);
  for type = {'MB_AIO', 'MB_SyncIO', 'MB_OSHints', 'SBB_Files', 'CFile', 'fstream'}
    path = fullfile(stack_dir, 'stack.nbk');
    if strcmp(type{1}, 'SBB_Files')
      path = fullfile(stack_dir, '0_stack.nbk');   % the first block's file
    end
    setenv('NUBREL_ASYNC_IO_TYPE', type{1});

    fid = fopen(path, 'w'); fwrite(fid, 'old contents'); fclose(fid);
    run(sprintf('chmod 644 "%s"', path));
    clear nubrel_store
    for k = 1:numel(values)
      nubrel_store(1, values{k});
    end
    nubrel_store(5);
    assert(strcmp(mode_of(path), '-rw-------'), '%s: the stack file is %s', type{1}, mode_of(path));
    for k = numel(values):-1:1
      assert(isequal(nubrel_store(0), values{k}), '%s: value %d lost', type{1}, k);
    end
    clear nubrel_store
    assert(~exist(path, 'file'), '%s: the stack file is left', type{1});

    other = fullfile(stack_dir, 'other.txt');
    fid = fopen(other, 'w'); fwrite(fid, 'precious'); fclose(fid);
    run(sprintf('ln "%s" "%s"', other, path));
    clear nubrel_store
    e = [];
    try
      for k = 1:numel(values)
        nubrel_store(1, values{k});
      end
      nubrel_store(5);
    catch e
    end
    assert(~isempty(e), '%s: the stack wrote through a hard link', type{1});
    clear nubrel_store
    assert(strcmp(fileread(other), 'precious'), '%s: the linked file changed', type{1});
    assert(exist(path, 'file') == 2, '%s: the refused link was removed', type{1});
    delete(path);
    delete(other);
  end
end

function what_is_not_a_regular_file_is_refused_and_kept()
  % A FIFO (which must not hang the push), a copy of /dev/null, a
  % directory, a symbolic link and another user's file at the path: the
  % stack refuses to start, and after the clear the thing is still there,
  % unchanged. The device and the other user's file need root.
  stack_dir = getenv('NUBREL_STACK_DIR');
  path = fullfile(stack_dir, 'stack.nbk');
  target = fullfile(stack_dir, 'target.txt');
  root = getuid() == 0;
  plants = {
    'FIFO', @() mkfifo(path, 600), true
    'device', @() run(sprintf('mknod "%s" c 1 3', path)), root
    'directory', @() mkdir(path), true
    'symbolic link', @() symlink(target, path), true
    'file of another user', @() run(sprintf('echo theirs > "%s" && chmod 666 "%s" && chown nobody "%s"', path, path, path)), root
  };
  setenv('NUBREL_STACK_FILE', path);
  for type = {'MB_AIO', 'MB_SyncIO', 'CFile', 'fstream'}
    setenv('NUBREL_ASYNC_IO_TYPE', type{1});
    for k = 1:rows(plants)
      if ~plants{k, 3}
        printf('skipped %s with %s: needs root\n', plants{k, 1}, type{1});
        continue;
      end
      label = [type{1} ' on a ' plants{k, 1}];
      fid = fopen(target, 'w'); fwrite(fid, 'keep me'); fclose(fid);
      plants{k, 2}();
      [before, err] = lstat(path);
      assert(err == 0, '%s: nothing planted', label);
      clear nubrel_store
      nubrel_expect_error(@() nubrel_store(1, ones(1, 4096)), refused_message(), '');
      clear nubrel_store
      [after, err] = lstat(path);
      assert(err == 0, '%s: the refused path was removed', label);
      assert(after.ino == before.ino && strcmp(strtrim(after.modestr), strtrim(before.modestr)), '%s: changed', label);
      assert(strcmp(fileread(target), 'keep me'), '%s: the link target changed', label);
      if strcmp(plants{k, 1}, 'directory')
        rmdir(path);
      else
        delete(path);
      end
    end
  end
end
