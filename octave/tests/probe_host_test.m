function cases = probe_host_test()
% How Octave's MEX host behaves where the MEX file's host adapter and build
% depend on it, measured with a probe MEX file of our own (octave/probe/).
% A failure here means the host changed under the adapter.
  cases = {@no_call_with_object, @trapped_call_returns_status, ...
           @error_calls_throw_std_exception_with_prefix, ...
           @escaping_cxx_exception_ends_octave, @classdef_object_has_class_zero, ...
           @char_is_one_byte, @separate_complex_api, @complex_without_imag_is_narrowed, ...
           @no_complex_integers, @sparse_logical, @function_handle_text, ...
           @str2func_captures_the_callers_variables, ...
           @clear_unloads_and_reloads, @gnu_unique_symbol_blocks_unload, ...
           @mx_get_data_aborts_on_handles_and_objects, @help_loads_the_mex_file, ...
           @no_unset_elements, @unset_output};
end

function d = probe_dir(variant)
% Builds the probe once per run, in the current folder: 'plain' with the
% flags of the real build, 'unique' with mkoctfile's defaults (GNU unique
% symbols allowed). The objects stay in that folder, not in /tmp.
  persistent dirs;
  if isempty(dirs)
    dirs = struct();
  end
  if ~isfield(dirs, variant)
    cfg = nubrel_test_config();
    d = fullfile(pwd(), ['probe-' variant]);
    nubrel_remove_dir(d);
    mkdir(d);
    src = fullfile(cfg.srcroot, 'octave', 'probe');
    copyfile(fullfile(src, 'ProbeObject.m'), d);
    flags = '-O1 -std=c++17';
    if strcmp(variant, 'plain')
      flags = [flags ' -fvisibility=hidden -fno-gnu-unique'];
    end
    old = getenv('CXXFLAGS');
    setenv('CXXFLAGS', flags);
    obj = fullfile(d, 'nubrel_probe.o');
    [out, status] = mkoctfile('--mex', '-c', fullfile(src, 'nubrel_probe.cpp'), '-o', obj);
    if status == 0
      [out, status] = mkoctfile('--mex', obj, '-o', fullfile(d, 'nubrel_probe.mex'));
    end
    setenv('CXXFLAGS', old);
    assert(status == 0, 'building the probe failed:\n%s', out);
    dirs.(variant) = d;
  end
  d = dirs.(variant);
  addpath(dirs.(variant));
end

function [status, out, err] = probe_child(variant, code)
  d = probe_dir(variant);
  rmpath(d);
  [status, out, err] = nubrel_child([{sprintf('addpath(''%s'');', d)}, code]);
end

function no_call_with_object()
  % The MEX API has no mexCallMATLABWithObject: a file calling it does not
  % compile, so the adapter calls mexCallMATLAB with the trap flag.
  cfg = nubrel_test_config();
  d = nubrel_temp_dir();
  cleanup = onCleanup(@() nubrel_remove_dir(d));
  [status, out] = system(sprintf('LC_ALL=C mkoctfile --mex -c "%s" -o "%s" 2>&1', ...
                                 fullfile(cfg.srcroot, 'octave', 'probe', 'with_object.cpp'), ...
                                 fullfile(d, 'with_object.o')));
  assert(status ~= 0, 'mexCallMATLABWithObject compiled');
  nubrel_assert_contains(out, '''mexCallMATLABWithObject'' was not declared', 'compiler output');
end

function trapped_call_returns_status()
  % With the trap flag set, a failing function returns non-zero, leaves
  % the output unset and raises nothing; success returns 0 and the output.
  probe_dir('plain');
  calls = {  % input, function, status, output
    @sin, 'func2str', 0, 'sin'
    3, 'func2str', 1, []
    3, 'toStruct', 1, []
    containers.Map(), 'toStruct', 1, []
    ProbeObject(4), 'toStruct', 0, struct('value', 4, 'nubrel_cname', 'ProbeObject')
    3, 'nubrel_no_such_function', 1, []
    'boom', 'error', 1, []
    struct('value', 7), 'ProbeObject', 0, ProbeObject(7)
    struct('value', 7), 'ProbeObject.fromStruct', 1, []
  };
  for k = 1:rows(calls)
    r = nubrel_probe('trapped_call', calls{k, 1}, calls{k, 2});
    label = sprintf('%s(%s)', calls{k, 2}, class(calls{k, 1}));
    assert(r{1} == calls{k, 3}, '%s: status %d', label, r{1});
    assert(r{3} == (calls{k, 3} == 0), '%s: output set %d', label, r{3});
    if r{3}
      assert(isequal(r{2}, calls{k, 4}) && strcmp(class(r{2}), class(calls{k, 4})), ...
             '%s: wrong output', label);
    end
  end
  % Without the trap flag the failing function ends the MEX call.
  err = nubrel_expect_error(@() nubrel_probe('untrapped_call', 3, 'nubrel_no_such_function'), ...
                            'feval: function ''nubrel_no_such_function'' not found');
  assert(isempty(err.identifier));
end

function error_calls_throw_std_exception_with_prefix()
  % mexErrMsgTxt throws an exception derived from std::exception, so the
  % gateway's handler would catch it; Octave puts the function name and ": "
  % before every message, even one that carries it already, and drops one
  % trailing newline.
  [status, out] = probe_child('plain', {
    'try, nubrel_probe(''error_type''); catch e, printf(''message=[%s]\n'', e.message); end'});
  assert(status == 0, out);
  nubrel_assert_contains(out, {'probe: std::exception ', 'what=[nubrel_probe: raised by mexErrMsgTxt]', ...
                               'message=[nubrel_probe: raised by mexErrMsgTxt]'}, 'probe output');
  probe_dir('plain');
  nubrel_expect_error(@() nubrel_probe('error', 'text'), 'nubrel_probe: text', '');
  nubrel_expect_error(@() nubrel_probe('error', 'nubrel_probe: text'), 'nubrel_probe: nubrel_probe: text', '');
  nubrel_expect_error(@() nubrel_probe('error', sprintf('text\n')), 'nubrel_probe: text', '');
  nubrel_expect_error(@() nubrel_probe('error_id', '100% sure', 'nubrel:mexfile'), ...
                      'nubrel_probe: 100% sure', 'nubrel:mexfile');
  % A host error raised inside a std::exception handler ends the call
  % cleanly: this is how the gateway reports a stream failure in Octave.
  nubrel_expect_error(@() nubrel_probe('error_in_handler'), ...
                      'nubrel_probe: stream failed: iostream error', 'nubrel:mexfile');
end

function escaping_cxx_exception_ends_octave()
  % A C++ exception that leaves mexFunction is not turned into an Octave
  % error: it ends the whole process, so the gateway must never rethrow.
  [status, out, err] = probe_child('plain', {
    'try, nubrel_probe(''escape''); catch e, disp(e.message); end', 'disp(''survived'')'});
  assert(status ~= 0, 'Octave survived an escaping exception');
  assert(isempty(strfind(out, 'survived')), out);
  nubrel_assert_contains(err, 'terminate called', 'standard error');
end

function classdef_object_has_class_zero()
  % Objects of classdef classes (and containers.Map) arrive with the
  % class number 0 and their own class name: they take the path of values
  % without a record of their own, the struct conversion.
  probe_dir('plain');
  objects = {ProbeObject(3), 'ProbeObject'; containers.Map(), 'containers.Map'};
  for k = 1:rows(objects)
    d = nubrel_probe('describe', objects{k, 1});
    assert(d{1} == 0, '%s: class id %d', objects{k, 2}, d{1});
    assert(strcmp(d{2}, objects{k, 2}), 'class name %s', d{2});
    assert(d{4} == 0, '%s: element size %d', objects{k, 2}, d{4});
  end
end

function char_is_one_byte()
  % mxChar is one byte and a char array's element size is 1; the empty
  % text from mxCreateString is 0x0.
  probe_dir('plain');
  assert(isequal(nubrel_probe('sizes'), [1 8 8]), 'sizes of mxChar, mwSize, mwIndex');
  d = nubrel_probe('describe', 'abc');
  assert(d{1} == 4 && d{4} == 1, 'char: class %d, element size %d', d{1}, d{4});
  e = nubrel_probe('empty_string');
  assert(ischar(e) && isequal(size(e), [0 0]));
end

function separate_complex_api()
  % mkoctfile --mex gives the separate-complex API: mxGetPi and
  % mxGetImagData work for double and single.
  probe_dir('plain');
  c = nubrel_probe('separate_complex');
  assert(isequal(c{1}, [1+3i, 2+4i]) && strcmp(class(c{1}), 'double'));
  assert(isequal(c{2}, single([5, 6i])) && strcmp(class(c{2}), 'single'));
  assert(isequal(nubrel_probe('imag_part', [1+2i, 3-4i]), [2 -4]));
  assert(isequal(nubrel_probe('imag_part', single([1+2i, 3-4i])), [2 -4]));
end

function complex_without_imag_is_narrowed()
  % A complex array whose imaginary part is all zero comes back from a MEX
  % file as a real array: equal with isequal, but no longer complex.
  probe_dir('plain');
  z = nubrel_probe('complex_zero_imag');
  assert(isequal(z, [1 2]) && ~iscomplex(z));
  d = nubrel_probe('describe', complex([1 2], 0));
  assert(d{6} == 1, 'complex(x, 0) arrives complex');
end

function no_complex_integers()
  % Octave has no complex integer arrays: creating one is an Octave error
  % raised from inside the creation call.
  probe_dir('plain');
  nubrel_expect_error(@() nubrel_probe('complex_int16'), 'complex integer types are not supported');
end

function sparse_logical()
  % Sparse logical arrays have class 3 and element size 1, and
  % mxCreateSparseLogicalMatrix builds one.
  probe_dir('plain');
  d = nubrel_probe('describe', sparse(logical([1 0; 0 1])));
  assert(d{1} == 3 && d{3} == 1 && d{4} == 1 && d{5} == 2);
  d = nubrel_probe('describe', sparse([1 0; 0 2i]));
  assert(d{1} == 6 && d{3} == 1 && d{4} == 8 && d{6} == 1);
  s = nubrel_probe('sparse_logical');
  assert(islogical(s) && issparse(s) && isequal(full(s), logical([1 0; 0 0; 0 1])));
end

function function_handle_text()
  % func2str gives "sin" for @sin and the normalised text for anonymous
  % functions; str2func of that text gives a working handle.
  probe_dir('plain');
  texts = {@sin, 'sin'; @(x) x+1, '@(x) x + 1'; @(x) x+2*pi, '@(x) x + 2 * pi'};
  for k = 1:rows(texts)
    r = nubrel_probe('trapped_call', texts{k, 1}, 'func2str');
    assert(r{1} == 0 && strcmp(r{2}, texts{k, 2}), 'func2str gave "%s"', r{2});
    h = nubrel_probe('trapped_call', r{2}, 'str2func');
    assert(h{1} == 0 && is_function_handle(h{2}) && strcmp(func2str(h{2}), r{2}));
  end
  h = nubrel_probe('trapped_call', '@(x) x + 1', 'str2func');
  assert(h{2}(2) == 3);
  % str2func of an unknown name still gives a handle; malformed text fails.
  h = nubrel_probe('trapped_call', 'nubrel_no_such_function', 'str2func');
  assert(h{1} == 0);
  h = nubrel_probe('trapped_call', '@(x', 'str2func');
  assert(h{1} ~= 0);
end

function str2func_captures_the_callers_variables()
  % str2func called from a MEX file makes the anonymous function capture
  % the variables of the MEX file's caller that its text names: a handle
  % that captured a = 5 when pushed comes back with whatever "a" is where
  % it is popped. Run inside an anonymous function, str2func sees only that
  % function's parameter, and the handle captures nothing, as in MATLAB.
  probe_dir('plain');
  a = 100; %#ok<NASGU> (seen by str2func)
  h = nubrel_probe('trapped_call', '@(x) x + a', 'str2func');
  assert(h{2}(1) == 101, 'str2func no longer captures the caller''s variables');
  clean = nubrel_probe('clean_str2func', '@(x) x + a');
  nubrel_expect_error(@() clean(1), '''a'' undefined near line 1, column 10');
  assert(isequal(nubrel_probe('clean_str2func', 'sin'), @sin));
  clean = nubrel_probe('clean_str2func', '@(x) x + 1');
  assert(clean(2) == 3);
end

function clear_unloads_and_reloads()
  % "clear NAME", "clear all" and "clear functions" unload the MEX file
  % and run its static destructors; the next call loads it afresh. "clear
  % mex" is not Octave's: it unloads nothing.
  [status, out] = probe_child('plain', {
    'disp(nubrel_probe(''calls''));', 'nubrel_probe(''calls'');', ...
    'disp(''-- clear name''); clear nubrel_probe', 'disp(nubrel_probe(''calls''));', ...
    'disp(''-- clear all''); clear all', 'disp(nubrel_probe(''calls''));', ...
    'disp(''-- clear functions''); clear functions', 'disp(nubrel_probe(''calls''));', ...
    'disp(''-- clear mex''); clear mex', 'disp(nubrel_probe(''calls''));', 'disp(''-- end'')'});
  assert(status == 0, out);
  expected = sprintf(['probe: static constructor\n1\n-- clear name\nprobe: static destructor\n' ...
                      'probe: static constructor\n1\n-- clear all\nprobe: static destructor\n' ...
                      'probe: static constructor\n1\n-- clear functions\nprobe: static destructor\n' ...
                      'probe: static constructor\n1\n-- clear mex\n2\n-- end\n' ...
                      'probe: static destructor\n']);
  assert(strcmp(out, expected), 'output:\n%s', out);
end

function gnu_unique_symbol_blocks_unload()
  % Built with mkoctfile's default flags the probe has a GNU unique symbol
  % (a static local of an inline template): clear then unloads nothing,
  % its destructors run only at exit and its statics survive. Hence the
  % real build passes -fno-gnu-unique.
  [status, out] = probe_child('unique', {
    'nubrel_probe(''calls''); clear nubrel_probe; disp(''-- cleared'');', ...
    'disp(nubrel_probe(''calls''));'});
  assert(status == 0, out);
  expected = sprintf('probe: static constructor\n-- cleared\n2\nprobe: static destructor\n');
  assert(strcmp(out, expected), 'output:\n%s', out);
end

function mx_get_data_aborts_on_handles_and_objects()
  % mxGetData on a function handle or a classdef object ends Octave with a
  % panic: the MEX code must not call it for values of those classes.
  for v = {'@sin', 'ProbeObject(1)'}
    [status, out, err] = probe_child('plain', {
      sprintf('nubrel_probe(''data_is_null'', %s);', v{1}), 'disp(''survived'')'});
    assert(status ~= 0 && isempty(strfind(out, 'survived')), '%s: survived', v{1});
    nubrel_assert_contains(err, 'panic: impossible state reached', 'standard error');
  end
  probe_dir('plain');
  assert(nubrel_probe('data_is_null', {1}) == 0);
end

function help_loads_the_mex_file()
  % help and which load the MEX file (its static constructors run) when a
  % help file of the same name lies beside it; calls go to the MEX file.
  d = nubrel_temp_dir();
  cleanup = onCleanup(@() nubrel_remove_dir(d));
  copyfile(fullfile(probe_dir('plain'), 'nubrel_probe.mex'), d);
  fid = fopen(fullfile(d, 'nubrel_probe.m'), 'w');
  fprintf(fid, 'function nubrel_probe()\n%% NUBREL_PROBE  The probe''s help text.\nend\n');
  fclose(fid);
  [status, out] = nubrel_child({sprintf('addpath(''%s'');', d), 'help nubrel_probe', ...
                                'disp(''-- call''); disp(nubrel_probe(''calls''))'});
  assert(status == 0, out);
  nubrel_assert_contains(out, {'probe: static constructor', 'nubrel_probe.mex', ...
                               'NUBREL_PROBE  The probe''s help text.', '-- call', '1'}, 'output');
end

function no_unset_elements()
  % Octave gives every cell element and struct field a value, [] at least,
  % also where the array grew past elements nobody set.
  probe_dir('plain');
  c = {};
  c{3} = 1;
  s = struct('a', {1, 2});
  s(4).a = 1;
  for v = {cell(2, 3), c, s}
    assert(nubrel_probe('null_elements', v{1}) == 0, 'a %s with unset elements', class(v{1}));
  end
end

function unset_output()
  % A MEX call that leaves its first output unset fails only when the
  % value is used.
  probe_dir('plain');
  nubrel_probe('no_output');
  nubrel_expect_error(@() assign_output(), 'value on right hand side of assignment is undefined');
end

function assign_output()
  x = nubrel_probe('no_output'); %#ok<NASGU>
end
