function varargout = nubrel_store(varargin)
% NUBREL_STORE  Last-in-first-out stack of MATLAB/Octave values kept on disk.
%
%   nubrel_store keeps a stack of values in a file: each push appends one
%   value, each pop gives back the value pushed last and removes it. The
%   memory it takes is its buffer pool, whatever the amount stored; writes
%   run behind your computation and pops prefetch the blocks below them.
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
%     NUBREL_STACK_FILE         unset    stack file name, used as given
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
%                                        memory), nullstream (keeps nothing);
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
%
%   See also build_nubrel_store.

  % Reached only when the MEX file is missing or this folder comes first
  % on the path.
  error('nubrel:notBuilt', ['nubrel_store: the MEX file is not on the path ' ...
        '(build it with build_nubrel_store, then add its folder in front)']);
end
