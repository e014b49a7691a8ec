function v = nubrel_value_table()
% NUBREL_VALUE_TABLE  One value of each class and shape the stack supports.
%
%   V is a cell of rows {label, value}: every class, real and complex,
%   sparse, empty and N-d shapes, nested cells, struct arrays and handles.
%   The value suites and the memory benchmark (bench/octave_memory_bench.m)
%   push each of them.
  s21 = struct('a', {1, 'two'}, 'b', {{3, {4}}, struct('c', int8(5))});
  v = {
    'double scalar', 3
    'double row', [1 2 3]
    'double column', [1; 2; 3]
    'double matrix', magic(4)
    'double N-d', reshape(1:24, 2, 3, 4)
    'double 4-d with singleton', reshape(1:6, 1, 3, 1, 2)
    'special doubles', [NaN, Inf, -Inf, -0, realmin, realmax, eps]
    'complex double', [1+2i, -3.5i; 4, 5-6i]
    'empty 0x0', []
    'empty 1x0', zeros(1, 0)
    'empty 0x3', zeros(0, 3)
    'empty 2x0x3', zeros(2, 0, 3)
    'single', single([1.5 -2.25 NaN])
    'complex single', single([1+1i, 2-2i, 3])
    'int8', int8([-128 0 127])
    'uint8', uint8([0 1 255])
    'int16', int16([-32768 32767])
    'uint16', uint16([0 65535])
    'int32', int32([intmin('int32') intmax('int32')])
    'uint32', uint32([0 intmax('uint32')])
    'int64', int64([intmin('int64') intmax('int64')])
    'uint64', uint64([0 intmax('uint64')])
    'int16 N-d', int16(reshape(1:60, 3, 4, 5))
    'logical', [true false true]
    'logical matrix', logical(eye(3))
    'char', 'hello'
    'char matrix', ['ab'; 'cd']
    'char with multibyte text', 'ünïcödé'
    'empty char', ''
    'char 1x0', char(zeros(1, 0))
    'sparse double', sparse([1 0 0; 0 0 2; 3 0 0])
    'sparse complex', sparse([0 1i; 2 0])
    'sparse all zero', sparse(3, 4)
    'sparse 1x1', sparse(5)
    'sparse with spare room', spalloc(5, 5, 10)
    'sparse logical', sparse(logical([1 0; 0 0; 0 1]))
    'sparse logical empty', sparse(false(0, 3))
    'cell', {1, 'ab'}
    'nested cell', {1, 'ab', {2, {3, {}}}}
    'empty cell', {}
    'cell 2x3 of empties', cell(2, 3)
    'cell N-d', reshape({1, 'a', [], {}}, 1, 2, 2)
    'struct', struct('a', 1, 'b', 'x')
    'struct array', s21
    'struct column array', struct('p', {1; 2; 3})
    'struct 0x0 with fields', struct('a', {}, 'b', {})
    'struct without fields', struct()
    'struct holding cells and structs', struct('c', {{1, struct('d', {})}}, 's', struct('e', s21))
    'function handle', @sin
    'anonymous function', @(x) x.^2 + 1
    'cell of handles', {@cos, @(a, b) a * b}
  };
end
