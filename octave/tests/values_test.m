function cases = values_test()
% Every value class goes onto the stack and comes back the same, in LIFO
% order, with the count and the byte position following each push and pop.
  cases = {@every_class_round_trips, @every_class_through_mb_libaio, @record_sizes, @object_round_trips, ...
           @refused_value_leaves_stack_unchanged, @named_rebuild_function_is_called, ...
           @failed_rebuild_gives_the_struct, @anonymous_function_captures_nothing, ...
           @complex_without_imaginary_part, @push_and_pop_leave_no_memory_behind};
end

function every_class_round_trips()
  % Push every value, then pop them all: each comes back the same, newest
  % first. A push adds one to the count and its record to the byte
  % position; the pop takes both back.
  values = nubrel_value_table();
  n = rows(values);
  position = zeros(1, n + 1);
  for k = 1:n
    c = nubrel_store(1, values{k, 2});
    assert(c == k, '%s: push gave count %d, expected %d', values{k, 1}, c, k);
    position(k + 1) = nubrel_store(4);
    assert(position(k + 1) > position(k), '%s: position did not grow', values{k, 1});
  end
  for k = n:-1:1
    v = nubrel_store(0);
    [same, why] = nubrel_same(values{k, 2}, v);
    assert(same, '%s: %s', values{k, 1}, why);
    assert(nubrel_store(3) == k - 1, '%s: count after pop %d', values{k, 1}, nubrel_store(3));
    assert(nubrel_store(4) == position(k), '%s: position after pop %d, expected %d', ...
           values{k, 1}, nubrel_store(4), position(k));
  end
  % Anonymous functions still work after the trip.
  nubrel_store(1, @(x) x.^2 + 1);
  f = nubrel_store(0);
  assert(f(3) == 10);
end

function every_class_through_mb_libaio()
  % The same trip over Linux native AIO, which always writes direct to the
  % disk: where libaio is installed and the stack folder takes O_DIRECT.
  if ~exist('/usr/include/libaio.h', 'file')
    nubrel_skip('built without libaio');
  end
  dir_name = getenv('NUBREL_STACK_DIR');
  probe = fullfile(dir_name, 'odirect_probe');
  status = system(sprintf('dd if=/dev/zero of="%s" bs=4096 count=1 oflag=direct status=none', probe));
  if exist(probe, 'file')
    delete(probe);
  end
  if status ~= 0
    nubrel_skip('the stack folder refuses O_DIRECT');
  end
  setenv('NUBREL_ASYNC_IO_TYPE', 'MB_LIBAIO');
  setenv('NUBREL_STACK_BUFFER_SIZE', num2str(4 * 2^20));
  setenv('NUBREL_STACK_NUM_BUFFERS', '4');
  clear nubrel_store
  every_class_round_trips();
  clear nubrel_store
  assert(isempty(dir(fullfile(dir_name, 'nubrel-stack-*'))), 'the stack file is left after clear');
end

function record_sizes()
  % The record of each value has the size of the record format, with one
  % byte per character as Octave stores chars: payload, dimensions (8 bytes
  % each) and their count (4) unless the value is 1x1, the type id (4).
  sizes = {
    'double scalar', 3, 12
    'complex scalar', 1+2i, 20
    'double row', [1 2 3], 24 + 16 + 4 + 4
    '2x3 double', zeros(2, 3), 48 + 16 + 4 + 4
    'empty 0x0', [], 24
    'int8 scalar', int8(1), 1 + 4
    'char', 'x', 1 + 4
    'char row', 'ab', 2 + 16 + 4 + 4
    'N-d uint16', zeros(2, 3, 4, 'uint16'), 48 + 24 + 4 + 4
    'cell', {1, 'ab'}, 12 + 26 + 16 + 4 + 4
    'struct', struct('a', 1, 'b', 'x'), 12 + 5 + (1 + 4) + (1 + 4) + 4 + 4
    'sparse 1x1', sparse(5), 8 + 8 + 16 + 8 + 4
    'named handle', @sin, 3 + 4 + 4
    'anonymous handle', @(x) x, 6 + 4 + 4
  };
  for k = 1:rows(sizes)
    before = nubrel_store(4);
    nubrel_store(1, sizes{k, 2});
    grown = nubrel_store(4) - before;
    assert(grown == sizes{k, 3}, '%s: record of %d bytes, expected %d', sizes{k, 1}, grown, sizes{k, 3});
  end
end

function object_round_trips()
  % An object is stored as its toStruct struct: the push returns 0 but the
  % count grows by one, and the pop rebuilds it with the function that the
  % struct's nubrel_cname names, also when it sits inside a cell or a
  % struct.
  p = NubrelTestPoint([1.5 -2], 'first');
  assert(nubrel_store(1, p) == 0, 'push of an object returns 0');
  assert(nubrel_store(3) == 1);
  nested = {1, NubrelTestPoint([3 4], 'in a cell'), struct('pt', NubrelTestPoint([5 6], 'in a struct'))};
  assert(nubrel_store(1, nested) == 2);
  [same, why] = nubrel_same(nested, nubrel_store(0));
  assert(same, 'nested objects: %s', why);
  q = nubrel_store(0);
  assert(strcmp(class(q), 'NubrelTestPoint') && isequal(q, p), 'object came back as %s', class(q));
  assert(nubrel_store(3) == 0 && nubrel_store(4) == 0);
end

function refused_value_leaves_stack_unchanged()
  % A value that cannot be stored, or that could not come back, alone or
  % deep inside a container, is refused with an error naming its class,
  % and the stack stays exactly as it was: same count, same position, the value below pops intact.
  nubrel_store(1, {'below', 42});
  count = nubrel_store(3);
  position = nubrel_store(4);
  failed = @(class_name) ['nubrel_store: nubrel_store: error: the second argument ''v'' has a ' ...
                           'type it cannot handle (conversion ''toStruct'' failed): ' class_name];
  % What toStruct returned, when it is not a struct naming its rebuild
  % function: it would come back as something else, silently.
  returned = @(class_name, what) ['nubrel_store: nubrel_store: error: the second argument ''v'' has ' ...
                                  'a type it cannot handle: toStruct of class ' class_name ' returned ' ...
                                  what ', not a struct whose field ''nubrel_cname'' names the ' ...
                                  'function that rebuilds it'];
  % A class name that is not a text: no pop could read it (Octave's
  % mxGetString raises an error for a struct or a cell).
  name = @(what) ['nubrel_store: nubrel_store: error: the second argument ''v'' holds a struct ' ...
                  'whose field ''nubrel_cname'' is ' what ', not a text naming the function that ' ...
                  'rebuilds it'];
  refused = {
    NubrelTestOpaque(), failed('NubrelTestOpaque')
    {1, 'two', {NubrelTestOpaque()}}, failed('NubrelTestOpaque')
    struct('a', {1, 2}, 'b', {3, containers.Map()}), failed('containers.Map')
    NubrelTestGives(42), returned('NubrelTestGives', 'a 1x1 double')
    NubrelTestGives({1}), returned('NubrelTestGives', 'a 1x1 cell')
    NubrelTestGives(@sin), returned('NubrelTestGives', 'a 1x1 function_handle')
    {1, NubrelTestGives([])}, returned('NubrelTestGives', 'a 0x0 double')
    NubrelTestNoName(), returned('NubrelTestNoName', 'a 1x1 struct without the field ''nubrel_cname''')
    NubrelTestGives(struct('nubrel_cname', {{'f'}})), ...
        returned('NubrelTestGives', 'a 1x1 struct whose field ''nubrel_cname'' is a 1x1 cell')
    struct('nubrel_cname', struct('a', 1)), name('a 1x1 struct')
    {2, struct('z', 1, 'nubrel_cname', {{'f'}})}, name('a 1x1 cell')
    struct('nubrel_cname', 5), name('a 1x1 double')
    % Octave's func2str leaves the quotes of this text undoubled; str2func
    % cannot parse what it gives.
    {3, @() disp('it''s')}, ['nubrel_store: nubrel_store: error: the second argument ''v'' holds ' ...
                             'the function handle ''@() disp (''it''s'')'', which str2func cannot ' ...
                             'rebuild from its text']
  };
  for k = 1:rows(refused)
    msg = refused{k, 2};
    nubrel_expect_error(@() nubrel_store(1, refused{k, 1}), msg, 'nubrel:mexfile');
    assert(nubrel_store(3) == count && nubrel_store(4) == position, ...
           'case %d: count %d position %d after the refusal', k, nubrel_store(3), nubrel_store(4));
  end
  assert(nubrel_store(1, 'above') == count + 1);
  assert(strcmp(nubrel_store(0), 'above'));
  [same, why] = nubrel_same({'below', 42}, nubrel_store(0));
  assert(same, why);
end

function named_rebuild_function_is_called()
  % Any struct whose first element has nubrel_cname is handed to the
  % function it names, whoever pushed it.
  nubrel_store(1, struct('nubrel_cname', 'fieldnames', 'z', 1));
  names = nubrel_store(0);
  assert(isequal(names, {'nubrel_cname'; 'z'}), 'the struct was not passed to fieldnames');
end

function failed_rebuild_gives_the_struct()
  % When the function named by nubrel_cname fails or does not exist, the pop
  % gives the struct that was stored, after a warning line, so that nothing
  % of it is lost; inside a cell just the same.
  nubrel_store(1, 'below');
  s = struct('nubrel_cname', 'nubrel_no_such_function', 'z', 1);
  nubrel_store(1, s);
  [status, out] = nubrel_child({ ...
      'nubrel_store(1, struct(''nubrel_cname'', ''nubrel_no_such_function'', ''z'', 1));', ...
      'v = nubrel_store(0); assert(isequal(v.z, 1) && nubrel_store(3) == 0);'});
  assert(status == 0, 'child failed: %s', out);
  nubrel_assert_contains(out, ['warning: nubrel_store: the value comes back as the struct that was ' ...
                               'stored, since ''nubrel_no_such_function'' did not rebuild it']);
  assert(isequal(nubrel_store(0), s));
  assert(nubrel_store(3) == 1);
  assert(strcmp(nubrel_store(0), 'below'));
  c = {1, struct('nubrel_cname', 'nubrel_no_such_function')};
  nubrel_store(1, c);
  assert(isequal(nubrel_store(0), c), 'a cell keeps the struct that could not be rebuilt');
end

function anonymous_function_captures_nothing()
  % A popped anonymous function is rebuilt from its text alone: the values
  % it captured are lost, and it must not pick up variables of the same
  % name that exist where it is popped.
  a = 5; %#ok<NASGU> (captured)
  nubrel_store(1, @(x) x + a);
  clear a
  f = nubrel_store(0);
  assert(strcmp(func2str(f), '@(x) x + a'));
  nubrel_expect_error(@() f(1), '''a'' undefined near line 1, column 10');
  a = 100; %#ok<NASGU> (must not be captured)
  nubrel_store(1, @(x) x + a);
  g = nubrel_store(0);
  nubrel_expect_error(@() g(1), '''a'' undefined near line 1, column 10');
end

function complex_without_imaginary_part()
  % complex(x, 0) is stored with its zero imaginary part; Octave turns a
  % complex MEX result without imaginary part into a real value, so it
  % comes back equal but real.
  nubrel_store(1, complex([1 2], 0));
  assert(nubrel_store(4) == 32 + 16 + 4 + 4, 'the imaginary part was not stored');
  v = nubrel_store(0);
  assert(isequal(v, [1 2]) && strcmp(class(v), 'double'));
end

function push_and_pop_leave_no_memory_behind()
  % Octave 7 leaks the dimensions it makes up for an input when they are
  % asked for before it turns the input into an array of its MEX interface
  % (about 80 bytes a call: a cell or struct before its elements, a complex
  % value before its imaginary part). The stack asks in the other order, so
  % resident memory stays flat over many pairs (bench/octave_memory_bench.m
  % measures every class).
  values = {{{1, 2}, {3, 4}, {5, 6}}, struct('a', {1, 2}), [1+2i, 3], sparse([0 1i; 2 0])};
  pairs = 3e4;
  for k = 1:numel(values)
    for w = 1:1000
      nubrel_store(1, values{k});
      nubrel_store(0);
    end
    before = nubrel_resident_bytes();
    for w = 1:pairs
      nubrel_store(1, values{k});
      nubrel_store(0);
    end
    grown = (nubrel_resident_bytes() - before) / pairs;
    assert(grown < 16, 'value %d: %.1f bytes per push+pop stay behind', k, grown);
  end
end
