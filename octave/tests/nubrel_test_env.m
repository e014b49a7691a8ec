function nubrel_test_env(stack_dir)
% NUBREL_TEST_ENV  Give the next load of nubrel_store the suite's defaults.
%
%   Unsets every variable the system reads, then asks for a small pool (4
%   buffers, 4 MiB in all), verbosity 0 and the stack file in STACK_DIR. A
%   case changes what it tests with setenv and clears nubrel_store.
  names = {'NUBREL_STACK_VERBOSITY', 'NUBREL_STACK_FILE', 'NUBREL_STACK_DIR', 'TMP', ...
           'NUBREL_AIO_NUM_THREADS', 'AIO_THREADS', 'NUBREL_STACK_NUM_BUFFERS', ...
           'NUBREL_STACK_BUFFER_SIZE', 'NUBREL_ASYNC_IO_TYPE', 'NUBREL_STACK_PREFETCH', ...
           'VELM_ODIRECT', 'VELM_BUFFER_CACHING', 'VELM_USE_AIO_INIT', 'AIO_NUM', ...
           'AIO_IDLE_TIME', 'VELM_VERIFY'};
  for k = 1:numel(names)
    unsetenv(names{k});
  end
  setenv('NUBREL_STACK_VERBOSITY', '0');
  setenv('NUBREL_STACK_DIR', stack_dir);
  setenv('NUBREL_STACK_BUFFER_SIZE', num2str(4 * 2^20));
  setenv('NUBREL_STACK_NUM_BUFFERS', '4');
end
