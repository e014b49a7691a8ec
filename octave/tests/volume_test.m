function cases = volume_test()
% Far more data than the pool: more than 1 GiB through a 64 MiB pool of the
% default stream type, back exactly, while the process's peak memory stays
% where a small run already put it.
  cases = {@gigabyte_through_small_pool};
end

function kib = status_kib(field)
% A line of /proc/self/status in KiB, e.g. VmHWM (peak resident memory).
  text = fileread('/proc/self/status');
  tok = regexp(text, [field ':\s*(\d+) kB'], 'tokens', 'once');
  assert(~isempty(tok), 'no %s in /proc/self/status', field);
  kib = str2double(tok{1});
end

function v = big_value(base, k)
% Value k: 16 MiB that differ from every other value in every element.
  v = base + k;
end

function s = small_value(k)
% Small records between the big ones, so that records straddle blocks.
  s = {k, sprintf('after %d', k), int16(1:mod(k, 97))};
end

function stored = push_and_pop(base, n)
% Pushes n big values with small ones between them, flushes, and pops them
% all back; returns the bytes the stack held at its top.
  for k = 1:n
    nubrel_store(1, big_value(base, k));
    nubrel_store(1, small_value(k));
  end
  assert(nubrel_store(3) == 2 * n);
  stored = nubrel_store(4);
  nubrel_store(5);
  % Everything but the block in the making is in the file.
  assert(nubrel_store(6) >= stored - 8 * 2^20, 'the stack file holds %d of %d bytes', ...
         nubrel_store(6), stored);
  for k = n:-1:1
    assert(isequal(nubrel_store(0), small_value(k)), 'small value %d came back different', k);
    v = nubrel_store(0);
    assert(isequal(v, big_value(base, k)), 'big value %d came back different', k);
    clear v
  end
  assert(nubrel_store(3) == 0 && nubrel_store(4) == 0);
end

function gigabyte_through_small_pool()
  setenv('NUBREL_STACK_BUFFER_SIZE', sprintf('%d', 64 * 2^20));
  unsetenv('NUBREL_STACK_NUM_BUFFERS');   % the default: 8 buffers of 8 MiB
  unsetenv('NUBREL_ASYNC_IO_TYPE');       % the default type, MB_AIO
  clear nubrel_store
  rand('seed', 8);
  base = rand(2^21, 1);                   % 16 MiB
  % A first run of 128 MiB, twice the pool, uses every buffer and sets the
  % peak that the long run must not raise by more than a value or two.
  push_and_pop(base, 8);
  warm_peak = status_kib('VmHWM');
  stored = push_and_pop(base, 66);        % 66 x 16 MiB: more than 1 GiB
  assert(stored > 2^30, 'only %d bytes stored', stored);
  peak = status_kib('VmHWM');
  growth_mib = (peak - warm_peak) / 1024;
  printf('peak resident memory: %.0f MiB after 128 MiB, %.0f MiB after %.0f MiB\n', ...
         warm_peak / 1024, peak / 1024, stored / 2^20);
  assert(growth_mib < 48, 'peak memory grew by %.0f MiB while %.0f MiB went through the stack', ...
         growth_mib, stored / 2^20);
end
