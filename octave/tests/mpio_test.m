function cases = mpio_test()
% The stack on MPI-IO (MB_MPIO): every value class in a process that starts
% MPI by itself, clear and load again in one process with a clean exit, and
% four ranks of an MPI job, each with its own stack. Skipped when the MEX
% file was built without MPI.
  cases = {@value_classes_round_trip, @clear_and_load_again_then_exit_cleanly, ...
           @ranks_of_a_job_keep_their_own_stacks};
end

function require_mpi()
  if ~strcmp(getenv('NUBREL_TEST_WITH_MPI'), '1')
    nubrel_skip('built without MPI');
  end
end

function value_classes_round_trip()
  % The value suite's cases, on MB_MPIO instead of the default type, each on
  % a fresh load (on the MPI that the first one started). In a child: a
  % process that started MPI keeps Open MPI's variables in its environment,
  % and the processes it starts (mpirun below) would inherit them.
  require_mpi();
  code = {
    'setenv(''NUBREL_ASYNC_IO_TYPE'', ''MB_MPIO'');'
    'value_cases = values_test();'
    'for k = 1:numel(value_cases)'
    '  clear nubrel_store'
    '  assert(nubrel_store(3) == 0);'
    '  value_cases{k}();'
    'end'
    'clear nubrel_store'
    'printf(''%d cases done\n'', numel(value_cases));'
  };
  [status, out, err] = nubrel_child(code);
  assert(status == 0, 'child ended with %d:\n%s\n%s', status, out, err);
  assert(~isempty(regexp(out, '\d+ cases done', 'once')), '%s\n%s', out, err);
end

function clear_and_load_again_then_exit_cleanly()
  % MPI starts once per process: a cleared stack must come back on the MPI
  % of the first load, and the process must end cleanly (MPI finalized by
  % the exit handlers). In a child, so that its MPI is this case's own.
  require_mpi();
  code = {
    'setenv(''NUBREL_ASYNC_IO_TYPE'', ''MB_MPIO''); setenv(''NUBREL_STACK_VERBOSITY'', ''1'');'
    'for round = 1:3'
    '  clear nubrel_store'
    '  v = {round, rand(300, 300), ''text'', int8(1:round)};'
    '  assert(nubrel_store(1, v) == 1);'
    '  assert(isequal(nubrel_store(0), v));'
    'end'
    'clear nubrel_store'
    'disp(''all rounds done'')'
  };
  [status, out, err] = nubrel_child(code);
  assert(status == 0, 'child ended with %d:\n%s\n%s', status, out, err);
  assert(~isempty(strfind(out, 'all rounds done')), '%s', out);
  nubrel_assert_contains(err, {'AsynchronousIO_MPIO: initialised MPI', ...
                               'AsynchronousIO_MPIO: MPI is initialised already', ...
                               'AsynchronousIO_MPIO: MPI is initialised already'}, 'standard error');
  assert(isempty(strfind(err, 'error')), 'error lines:\n%s', err);
end

function ranks_of_a_job_keep_their_own_stacks()
  % mpirun -np 4 octave-cli: each rank pushes and pops its own 256 MiB mix
  % of values through a small pool (64 MiB in 4 buffers); every value comes
  % back, and every rank leaves nothing behind. On the local machine only,
  % bounded in time.
  require_mpi();
  [found, ~] = system('command -v mpirun >/dev/null 2>&1');
  if found ~= 0
    nubrel_skip('no mpirun on the path');
  end
  cfg = nubrel_test_config();
  dir_name = nubrel_temp_dir();
  cleanup = onCleanup(@() nubrel_remove_dir(dir_name));
  script = fullfile(dir_name, 'nubrel_rank_job.m');
  fid = fopen(script, 'w');
  fprintf(fid, '%s\n', ...
    sprintf('addpath(''%s''); addpath(''%s'');', cfg.mexdir, cfg.testsdir), ...
    'rank = str2double(getenv(''OMPI_COMM_WORLD_RANK''));', ...
    'rand(''seed'', rank + 1);', ...
    'total = 0; n = 0; sizes = [];', ...
    'while total < 256 * 2^20', ...
    '  n = n + 1;', ...
    '  if mod(n, 3) == 0, bytes = 8 * 2^20; else, bytes = 8 * floor(rand() * 2^17); end', ...
    '  sizes(n) = bytes;', ...
    '  nubrel_store(1, {n, rank, (1:bytes / 8) + n});', ...
    '  total = total + bytes;', ...
    'end', ...
    'for k = n:-1:1', ...
    '  v = nubrel_store(0);', ...
    '  if ~isequal(v, {k, rank, (1:sizes(k) / 8) + k}), error(''rank %d: value %d differs'', rank, k); end', ...
    'end', ...
    'assert(nubrel_store(3) == 0);', ...
    'clear nubrel_store', ...
    'fid = fopen(sprintf(''rank%d.done'', rank), ''w'');', ...
    'fprintf(fid, ''%d values, %d MiB back\n'', n, round(total / 2^20)); fclose(fid);');
  fclose(fid);
  % As root Open MPI's mpirun wants both variables; elsewhere they change
  % nothing. Each rank's stack file carries its own process id.
  cmd = sprintf(['cd "%s" && OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 ' ...
                 'NUBREL_ASYNC_IO_TYPE=MB_MPIO NUBREL_STACK_DIR="%s" ' ...
                 'NUBREL_STACK_BUFFER_SIZE=%d NUBREL_STACK_NUM_BUFFERS=4 ' ...
                 'timeout 240 mpirun --oversubscribe --host localhost:4 -np 4 ' ...
                 '"%s" --quiet --norc --no-history "%s" 2>&1'], ...
                dir_name, dir_name, 64 * 2^20, cfg.octave_cli, script);
  [status, out] = system(cmd);
  assert(status == 0, 'mpirun ended with %d:\n%s', status, out);
  % Each rank reports in a file of its own: their outputs interleave.
  for r = 0:3
    done = fullfile(dir_name, sprintf('rank%d.done', r));
    assert(exist(done, 'file') == 2, 'rank %d did not finish:\n%s', r, out);
    assert(~isempty(regexp(fileread(done), '^\d+ values, \d+ MiB back', 'once')), ...
           'rank %d: %s', r, fileread(done));
  end
  left = dir(fullfile(dir_name, 'nubrel-stack-*'));
  assert(isempty(left), 'stack files left behind: %s', strjoin({left.name}, ', '));
end
