function cases = modes_test()
% The modes of nubrel_store and its errors as Octave shows them: Octave puts
% "nubrel_store: " before every message of a MEX file.
  cases = {@mode_table, @mode_rounding, @argument_errors, @unknown_mode_line, ...
           @empty_pop_refuses_until_clear, @refused_after_clear_all, ...
           @corrupted_records, @reset_keeps_the_data, @lines_reach_the_gui_command_window, ...
           @load_inside_evalc_and_clear_later};
end

function init_message = refused_message()
  init_message = ['nubrel_store: The stack failed to initialize properly and cannot be used. ' ...
                  'Check the error messages above. Do clear nubrel_store or clear all and try ' ...
                  'again. If this does not help, try another stack implementation.'];
end

function mode_table()
  % Count (3), byte position (4), flush (5), file size (6) and reset (2) on
  % a fresh stack, after pushes and after the pops that balance them.
  assert(nubrel_store(3) == 0 && nubrel_store(4) == 0, 'a fresh stack is not empty');
  assert(nubrel_store(1, 3) == 1);
  assert(nubrel_store(1, 'ab') == 2);
  assert(nubrel_store(3) == 2);
  assert(nubrel_store(4) == 12 + 26, 'position %d', nubrel_store(4));
  assert(nubrel_store(5) == 0, 'flush returns 0');
  assert(nubrel_store(6) >= 0, 'the stack file has no size');
  assert(nubrel_store(3, 'ignored') == 2, 'a second argument is ignored by mode 3');
  assert(strcmp(nubrel_store(0), 'ab'));
  assert(nubrel_store(0) == 3);
  assert(nubrel_store(3) == 0 && nubrel_store(4) == 0);
  assert(nubrel_store(2) == 0);
  for m = [2 3 4 5 6]
    r = nubrel_store(m);
    assert(isa(r, 'double') && isreal(r) && isequal(size(r), [1 1]), 'mode %d result', m);
  end
end

function mode_rounding()
  % The mode is rounded to the nearest integer, halves away from zero.
  nubrel_store(1, 'a');
  nubrel_store(1, 'b');
  assert(nubrel_store(2.5) == 2, '2.5 is mode 3');
  assert(nubrel_store(3.49) == 2, '3.49 is mode 3');
  assert(strcmp(nubrel_store(0.4), 'b'), '0.4 pops');
  assert(strcmp(nubrel_store(-0.3), 'a'), '-0.3 pops');
  assert(nubrel_store(1.4, 'c') == 1, '1.4 pushes');
  nubrel_expect_error(@() nubrel_store(0.5), 'nubrel_store: Two inputs are required.', '');
  assert(nubrel_store(2.6) == 1, '2.6 is mode 3');
end

function argument_errors()
  % Every malformed call ends with its message and no identifier, and
  % leaves the stack untouched.
  nubrel_store(1, 'kept');
  one_or_two = 'nubrel_store: One or two inputs are required.';
  real_scalar = 'nubrel_store: The first argument must be a real scalar double.';
  unsupported = 'nubrel_store: This mode is not supported';
  calls = {
    @() nubrel_store(), one_or_two
    @() nubrel_store(1, 2, 3), one_or_two
    @() two_outputs(), 'nubrel_store: Too many output arguments.'
    @() nubrel_store(int32(3)), real_scalar
    @() nubrel_store(single(3)), real_scalar
    @() nubrel_store(true), real_scalar
    @() nubrel_store('3'), real_scalar
    @() nubrel_store({3}), real_scalar
    @() nubrel_store([3 3]), real_scalar
    @() nubrel_store([3; 3]), real_scalar
    @() nubrel_store(zeros(1, 0)), real_scalar
    @() nubrel_store(3 + 1i), real_scalar
    @() nubrel_store(1), 'nubrel_store: Two inputs are required.'
    @() nubrel_store(7), unsupported
    @() nubrel_store(6.5), unsupported
    @() nubrel_store(-1), unsupported
    @() nubrel_store(-0.5), unsupported
    @() nubrel_store(NaN), unsupported
    @() nubrel_store(Inf), unsupported
    @() nubrel_store(-Inf), unsupported
    @() nubrel_store(2^31), unsupported
    @() nubrel_store(2^31 + 3), unsupported
    @() nubrel_store(1e300), unsupported
  };
  for k = 1:rows(calls)
    nubrel_expect_error(calls{k, 1}, calls{k, 2}, '');
  end
  assert(nubrel_store(3) == 1 && strcmp(nubrel_store(0), 'kept'), 'a malformed call changed the stack');
end

function two_outputs()
  [a, b] = nubrel_store(3); %#ok<ASGLU>
end

function unknown_mode_line()
  % An unknown mode is named on standard error before the call fails.
  [status, out, err] = nubrel_child({
    'try, nubrel_store(6.5); catch e, disp(e.message); end'
    'try, nubrel_store(-4); catch e, disp(e.message); end'});
  assert(status == 0, out);
  nubrel_assert_contains(out, {'This mode is not supported', 'This mode is not supported'}, 'output');
  nubrel_assert_contains(err, {sprintf('nubrel_store: error: mode 7 unknown\n'), ...
                               sprintf('nubrel_store: error: mode -4 unknown\n')}, 'standard error');
end

function empty_pop_refuses_until_clear()
  % Popping an empty stack fails with the stream's failure under the
  % identifier nubrel:mexfile, after the same text on standard error. From
  % then on every call, also a malformed one, is refused, until clear
  % nubrel_store gives a new, empty stack.
  [status, out, err] = nubrel_child({
    'try, nubrel_store(0); catch e, printf(''id=%s message=%s\n'', e.identifier, e.message); end'
    'disp(''alive'')'});
  assert(status == 0, 'Octave did not survive the failed pop:\n%s\n%s', out, err);
  what = regexp(err, 'error: nubrel_store: exception: ''([^\n]*)'', rethrowing\n', 'tokens', 'once');
  assert(~isempty(what), 'standard error lacks the exception line:\n%s', err);
  nubrel_assert_contains(out, {['id=nubrel:mexfile message=nubrel_store: ' what{1} sprintf('\n')], ...
                               'alive'}, 'output');

  nubrel_store(1, 'popped');
  nubrel_store(0);
  nubrel_expect_error(@() nubrel_store(0), ['nubrel_store: ' what{1}], 'nubrel:mexfile');
  for call = {@() nubrel_store(3), @() nubrel_store(1, 5), @() nubrel_store(0), @() nubrel_store(), ...
              @() nubrel_store('bad'), @() nubrel_store(99)}
    nubrel_expect_error(call{1}, refused_message(), '');
  end
  clear nubrel_store
  assert(nubrel_store(3) == 0 && nubrel_store(4) == 0, 'the stack after clear is not empty');
  assert(nubrel_store(1, {1, 2}) == 1);
  assert(isequal(nubrel_store(0), {1, 2}));
end

function refused_after_clear_all()
  % clear all rebuilds a refused stack as well.
  try
    nubrel_store(0);
  catch
  end
  nubrel_expect_error(@() nubrel_store(3), refused_message(), '');
  clear all
  assert(nubrel_store(3) == 0);
  assert(nubrel_store(1, 7) == 1 && nubrel_store(0) == 7);
end

function corrupted_records()
  % Records changed in the stack file under a loaded stack (the file stream
  % reads them back from the file) give the pop errors as Octave shows
  % them: a type id without the cookie, a class that push never writes, and
  % sizes that claim more than the stack holds. Each leaves the count and
  % the top as they were.
  file = fullfile(getenv('NUBREL_STACK_DIR'), 'surgery.stack');
  setenv('NUBREL_ASYNC_IO_TYPE', 'fstream');
  setenv('NUBREL_STACK_FILE', file);
  underrun = 'nubrel_store: nubrel_store: stack underrun (input stream is not good)';
  cases = {  % value, offset, bytes written there, message, identifier
    3, 8, uint32(hex2dec('12345678')), ...
        'nubrel_store: failed to find magic cookie in type id: 12345678 magic field: 12340000', ''
    3, 8, uint32(hex2dec('B7E42005')), ...
        'nubrel_store: nubrel_store: error: the type id 5 found on the stack cannot be handled', 'nubrel:mexfile'
    [1 2 3], 40, int32(1e6), underrun, 'nubrel:mexfile'
    [1 2 3], 24, uint64([2^40 2^40]), underrun, 'nubrel:mexfile'
    'abc', 3, uint64(2^62), underrun, 'nubrel:mexfile'
  };
  for k = 1:rows(cases)
    clear nubrel_store
    nubrel_store(1, cases{k, 1});
    nubrel_store(5);
    top = nubrel_store(4);
    fid = fopen(file, 'r+');
    fseek(fid, cases{k, 2}, 'bof');
    fwrite(fid, cases{k, 3}, class(cases{k, 3}));
    fclose(fid);
    nubrel_expect_error(@() nubrel_store(0), cases{k, 4}, cases{k, 5});
    assert(nubrel_store(3) == 1 && nubrel_store(4) == top, 'case %d: the stack moved', k);
  end
end

function reset_keeps_the_data()
  % Mode 2 returns the count and sets it to 0, without moving the position
  % or truncating the file: the values can still be popped.
  nubrel_store(1, 'x');
  nubrel_store(1, [1 2 3]);
  position = nubrel_store(4);
  assert(nubrel_store(2) == 2);
  assert(nubrel_store(3) == 0);
  assert(nubrel_store(4) == position);
  assert(isequal(nubrel_store(0), [1 2 3]));
  assert(strcmp(nubrel_store(0), 'x'));
  assert(nubrel_store(4) == 0);
end

function lines_reach_the_gui_command_window()
  % With the GUI running (an isguirunning on the path that says so) every
  % line, the held lines of the load first, goes through mexPrintf to
  % Octave's own output, in order, and none to standard error.
  dir_name = nubrel_temp_dir();
  cleanup = onCleanup(@() nubrel_remove_dir(dir_name));
  fid = fopen(fullfile(dir_name, 'isguirunning.m'), 'w');
  fprintf(fid, 'function tf = isguirunning()\n  tf = true;\nend\n');
  fclose(fid);
  [status, out, err] = nubrel_child({
    sprintf('addpath(''%s'');', dir_name)
    'setenv(''NUBREL_STACK_VERBOSITY'', ''1'');'
    'try, nubrel_store(6.5); catch e, disp(e.message); end'});
  assert(status == 0, '%s\n%s', out, err);
  nubrel_assert_contains(out, {'VELM::create: stream of type', sprintf('Creating NubrelMexStack\n'), ...
                               sprintf('nubrel_store: error: mode 7 unknown\n'), ...
                               'This mode is not supported'}, 'output');
  assert(isempty(strfind(err, 'VELM::create')) && isempty(strfind(err, 'mode 7 unknown')), ...
         'lines on standard error: %s', err);
end

function load_inside_evalc_and_clear_later()
  % help (like which) loads the MEX file; inside evalc the host's streams
  % point at evalc's buffer for a while. Calls, clears and the exit after it
  % must not touch that buffer: the lines of the load come later, whole and
  % in order, and nothing crashes.
  [status, out, err] = nubrel_child({
    'setenv(''NUBREL_STACK_VERBOSITY'', ''1'');'
    'text = evalc(''help nubrel_store'');'
    'assert(nubrel_store(1, 5) == 1 && nubrel_store(0) == 5);'
    'clear nubrel_store'
    'text = evalc(''nubrel_store(1, 6)'');'
    'assert(nubrel_store(0) == 6);'
    'clear nubrel_store'
    'text = evalc(''which nubrel_store'');'
    'clear nubrel_store'
    'text = evalc(''help nubrel_store'');'
    'disp(''end of the session'');'});
  assert(status == 0, 'status %d\n%s\n%s', status, out, err);
  nubrel_assert_contains(out, {sprintf('Creating NubrelMexStack\n'), sprintf('Destroying NubrelMexStack\n'), ...
                               sprintf('Creating NubrelMexStack\n'), sprintf('Destroying NubrelMexStack\n'), ...
                               'end of the session'}, 'output');
  nubrel_assert_contains(err, {'VELM::create: stream of type', 'close''d file with success'}, ...
                         'standard error');
end
