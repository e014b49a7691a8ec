function varargout = nubrel_store(varargin)
% NUBREL_STORE  Last-in-first-out stack of MATLAB/Octave values kept on disk.
%
%   nubrel_store keeps a stack of values in a file: each push appends one
%   value, each pop gives back the value pushed last and removes it. The
%   memory it takes is its buffer pool, whatever the amount stored; writes
%   run behind your computation and pops prefetch the blocks below them.
%
%   Version: source tree (built and packaged copies name the release here)
%
%   Call forms
%     n = nubrel_store(1, v)   push v; n is the number of stored values
%                              (0 when v was an object stored through its
%                              toStruct method, although it counts as one)
%     v = nubrel_store(0)      pop the value pushed last
%     n = nubrel_store(3)      number of stored values
%     n = nubrel_store(2)      the number before a reset; sets it to 0
%                              (the data stays in the file)
%     p = nubrel_store(4)      bytes held by the stored values
%     nubrel_store(5)          flush the stream (returns 0)
%     s = nubrel_store(6)      size of the stack file in bytes (-1 when the
%                              file cannot be inspected)
%   The mode is a real double scalar rounded to the nearest integer (halves
%   away from zero), so nubrel_store(0.4) pops. A second argument given
%   with a mode other than 1 is ignored.
%
%   Value classes
%     double, single, int8 ... uint64, logical and char arrays of any size
%     and number of dimensions, real or complex; sparse double (real or
%     complex) and sparse logical; cell arrays (nested, unset elements
%     kept); struct arrays (field names and order kept); function handles,
%     named or anonymous (stored as their func2str text: an anonymous
%     function loses the values it captured); objects with a toStruct
%     method whose struct has a field nubrel_cname naming a function that
%     rebuilds the object from that struct (a function or class constructor
%     on the path; in Octave not a Class.staticMethod). Values of other
%     classes are refused with an error that names the class.
%
%   Errors
%     A failed push leaves the stack as it was. Popping an empty stack, or
%     any failure of the stream below, ends the call with an error and
%     leaves the stack refused: every later call fails with "The stack
%     failed to initialize properly ..." until "clear nubrel_store" (or
%     "clear all"), which removes the stack file; the next call starts a
%     new, empty stack.
%
%   Environment (read when the MEX file is loaded, that is on the first
%   call after start-up or after "clear nubrel_store"; set them with setenv
%   before that call)
%     NUBREL_STACK_VERBOSITY    1        0: errors and warnings only; 1: what
%                                        is created, opened, removed; 2 and
%                                        up: traces of every operation
%     NUBREL_STACK_FILE         unset    stack file name (relative to the
%                                        current folder at load; empty
%                                        counts as unset)
%     NUBREL_STACK_DIR          unset    directory of the generated name
%     TMP                       unset    directory when NUBREL_STACK_DIR is
%                                        unset (the current directory when
%                                        both are unset); the generated name
%                                        is nubrel-stack-tpx-HOST-PID.nbk
%     NUBREL_ASYNC_IO_TYPE      MB_AIO   stream type, by name (case does not
%                                        matter; a VELM_ prefix is allowed):
%                                        MB_AIO, MB_SyncIO, MB_OSHints,
%                                        MB_LIBAIO (Linux native AIO, always
%                                        direct; needs a disk file system),
%                                        SBB_Files (a file per block),
%                                        fstream, CFile, stringstream (in
%                                        memory), nullstream (keeps nothing),
%                                        MB_MPIO (MPI-IO, when built with
%                                        MPI: one stack per process, MPI
%                                        started if it is not running);
%                                        an unknown name leaves the stack
%                                        refused
%     NUBREL_STACK_BUFFER_SIZE  1073741824  buffer memory in bytes, shared
%                                        by the buffers
%     NUBREL_STACK_NUM_BUFFERS  8        number of buffers (its default is
%                                        AIO_THREADS, whose default is
%                                        NUBREL_AIO_NUM_THREADS, default 8)
%     NUBREL_STACK_PREFETCH     buffers/2+1  blocks read ahead when popping
%     VELM_ODIRECT              0        1: bypass the page cache (not on
%                                        tmpfs)
%     VELM_BUFFER_CACHING       0        1: let the OS cache the file
%     NUBREL_MPIO_HINTS         unset    MB_MPIO: MPI-IO hints as key=value
%                                        pairs separated by commas, e.g.
%                                        striping_factor=8,striping_unit=8388608
%                                        (a malformed list is reported and
%                                        ignored)
%     A value that is not a number or is out of range is reported and
%     replaced by the default.
%
%   Example
%     setenv('NUBREL_STACK_BUFFER_SIZE', num2str(64 * 2^20));
%     clear nubrel_store              % the next call reads the environment
%     for k = 1:100
%       nubrel_store(1, {k, rand(1000), sprintf('step %d', k)});
%     end
%     nubrel_store(3)                 % 100
%     while nubrel_store(3) > 0
%       c = nubrel_store(0);          % {100, ...}, then {99, ...}, ...
%     end
%     clear nubrel_store              % removes the stack file
%
%   In Octave, "help nubrel_store" and "which nubrel_store" load the MEX
%   file, which builds the stack; clear it after changing the environment.
%   Installed as the Octave package nubrel: "pkg load nubrel" in each
%   session; "pkg test nubrel" (or "test nubrel_store") runs the self-test
%   at the end of this file.
%
%   See also build_nubrel_store.

  % Reached when no MEX file comes before this file on the path, or when a
  % MEX file was built into a folder after the host last read that folder:
  % a rescan of the path finds it, and it takes the later calls (in Octave
  % this one too).
  rehash();
  if ~isempty(regexp(which('nubrel_store'), ['\.(mex|' mexext() ')$'], 'once'))
    if exist('OCTAVE_VERSION', 'builtin')
      [varargout{1:max(nargout, 1)}] = nubrel_store(varargin{:});
      return;
    end
    % In MATLAB the name, called from inside this file, is this file again;
    % the next call from outside goes to the MEX file that the rescan found.
    error('nubrel:callAgain', ['nubrel_store: the MEX file was found only now ' ...
          '(built after its folder was read); this call did nothing: call nubrel_store again']);
  end
  error('nubrel:notBuilt', ['nubrel_store: the MEX file is not on the path ' ...
        '(build it with build_nubrel_store, then add its folder in front)']);
end

% Self-test, run by "test nubrel_store" and "pkg test nubrel": each block
% works on a fresh stack over a 4 MiB pool in a temporary folder, and puts
% the environment back afterwards.

%!function saved = selftest_start (stream_type)
%!  names = {"NUBREL_STACK_DIR", "NUBREL_ASYNC_IO_TYPE", "NUBREL_STACK_BUFFER_SIZE", ...
%!           "NUBREL_STACK_NUM_BUFFERS", "NUBREL_STACK_VERBOSITY", "NUBREL_STACK_FILE"};
%!  saved.names = names;
%!  saved.values = cellfun (@getenv, names, "UniformOutput", false);
%!  saved.dir = tempname ();
%!  mkdir (saved.dir);
%!  unsetenv ("NUBREL_STACK_FILE");
%!  setenv ("NUBREL_STACK_DIR", saved.dir);
%!  setenv ("NUBREL_ASYNC_IO_TYPE", stream_type);
%!  setenv ("NUBREL_STACK_BUFFER_SIZE", num2str (4 * 2^20));
%!  setenv ("NUBREL_STACK_NUM_BUFFERS", "4");
%!  setenv ("NUBREL_STACK_VERBOSITY", "0");
%!  clear nubrel_store
%!endfunction

%!function selftest_end (saved)
%!  clear nubrel_store
%!  left = dir (saved.dir);
%!  confirm_recursive_rmdir (false, "local");
%!  rmdir (saved.dir, "s");
%!  for k = 1:numel (saved.names)
%!    if (isempty (saved.values{k}))
%!      unsetenv (saved.names{k});
%!    else
%!      setenv (saved.names{k}, saved.values{k});
%!    endif
%!  endfor
%!  assert (numel (left), 2, "the stack file is left after clear");
%!endfunction

%!function values = selftest_values ()
%!  s = struct ("a", {1, "two"}, "b", {{3, int8(4)}, []});
%!  values = {pi, -0, [1 NaN Inf -Inf], complex(1:3, -(3:-1:1)), zeros(0, 3), ...
%!            single([1.5 2.5; 3.5 4.5]), complex(single(1), single(2)), ...
%!            int8([-128 127]), uint8(0:255), int16(-3), uint16(65535), ...
%!            int32([-2^31 2^31-1]), uint32(2^32-1), int64(-2^62), uint64(2^63), ...
%!            complex(int16(1), int16(-2)), true(2, 3), "text", ["ab"; "cd"], "", ...
%!            reshape(1:24, 2, 3, 4), sparse([1 0 2; 0 0 3]), sparse([1i 0; 0 2]), ...
%!            sparse(logical([1 0; 0 1])), {1, "a", {2, {}}}, cell(2, 0), s, ...
%!            struct("x", {}), @sin, @(x) x.^2 + 1};
%!endfunction

%!function assert_same (got, expected, what)
%!  assert (strcmp (class (got), class (expected)), "%s: class %s", what, class (got));
%!  assert (isequal (size (got), size (expected)), "%s: size %s", what, mat2str (size (got)));
%!  assert (issparse (got) == issparse (expected), "%s: sparsity", what);
%!  if (is_function_handle (expected))
%!    assert (func2str (got), func2str (expected));
%!  else
%!    assert (isequaln (got, expected), "%s: different values", what);
%!  endif
%!endfunction

%!test
%! ## Every value class comes back exactly, newest first.
%! saved = selftest_start ("MB_AIO");
%! unwind_protect
%!   values = selftest_values ();
%!   for k = 1:numel (values)
%!     assert (nubrel_store (1, values{k}), k);
%!   endfor
%!   for k = numel (values):-1:1
%!     assert_same (nubrel_store (0), values{k}, sprintf ("value %d", k));
%!   endfor
%!   assert (nubrel_store (3), 0);
%!   assert (nubrel_store (4), 0);
%! unwind_protect_cleanup
%!   selftest_end (saved);
%! end_unwind_protect

%!test
%! ## Every mode: push, count, position, flush, file size, reset, pop.
%! saved = selftest_start ("MB_AIO");
%! unwind_protect
%!   assert (nubrel_store (3), 0);
%!   assert (nubrel_store (1, ones (100)), 1);
%!   assert (nubrel_store (1.4, "x"), 2);
%!   assert (nubrel_store (3), 2);
%!   top = nubrel_store (4);
%!   assert (top > 80000);
%!   assert (nubrel_store (5), 0);
%!   assert (nubrel_store (6) >= top);
%!   assert (nubrel_store (0), "x");
%!   assert (nubrel_store (3), 1);
%!   kept = nubrel_store (4);
%!   assert (nubrel_store (2), 1);
%!   assert (nubrel_store (3), 0);
%!   assert (nubrel_store (4), kept);
%! unwind_protect_cleanup
%!   selftest_end (saved);
%! end_unwind_protect

%!test
%! ## Every stream type that keeps its values, with more data than the pool.
%! for type = {"MB_AIO", "MB_SyncIO", "MB_OSHints", "SBB_Files", "CFile", "fstream", "stringstream"}
%!   saved = selftest_start (type{1});
%!   unwind_protect
%!     n = 24;
%!     for k = 1:n
%!       nubrel_store (1, {k, reshape((1:2^16) + k, 256, 256)});
%!     endfor
%!     assert (nubrel_store (4) > 3 * 4 * 2^20, "%s: bytes stored", type{1});
%!     for k = n:-1:1
%!       assert (isequal (nubrel_store (0), {k, reshape((1:2^16) + k, 256, 256)}), ...
%!               "%s: value %d", type{1}, k);
%!     endfor
%!     assert (isequal ([nubrel_store(3), nubrel_store(4)], [0 0]), "%s: left", type{1});
%!   unwind_protect_cleanup
%!     selftest_end (saved);
%!   end_unwind_protect
%! endfor

%!test
%! ## Bad calls fail with a message and lose nothing; a pop of an empty
%! ## stack leaves the stack refused until it is cleared.
%! saved = selftest_start ("MB_AIO");
%! unwind_protect
%!   nubrel_store (1, 42);
%!   fail ("nubrel_store ()", "One or two inputs are required");
%!   fail ("nubrel_store ('a')", "must be a real scalar double");
%!   fail ("nubrel_store (9)", "This mode is not supported");
%!   assert (nubrel_store (0), 42);
%!   fail ("nubrel_store (0)", "nubrel_store");
%!   fail ("nubrel_store (3)", "The stack failed to initialize properly");
%!   clear nubrel_store
%!   assert (nubrel_store (3), 0);
%! unwind_protect_cleanup
%!   selftest_end (saved);
%! end_unwind_protect
