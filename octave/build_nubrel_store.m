function mexfile = build_nubrel_store(outdir, srcroot, tool)
% BUILD_NUBREL_STORE  Build the nubrel_store MEX file from the source tree.
%
%   build_nubrel_store            builds into the folder of this file
%   build_nubrel_store(OUTDIR)    builds into OUTDIR (created if missing)
%   build_nubrel_store(OUTDIR, SRCROOT)  takes the sources from SRCROOT
%                                 (default: the folder above this file, or
%                                 the src folder beside it in an unpacked
%                                 Octave package)
%   build_nubrel_store(OUTDIR, SRCROOT, 'mex')  builds with the mex command
%                                 as MATLAB does, also in GNU Octave (there
%                                 with a mex function first on the path
%                                 that stands in for MATLAB's, as the
%                                 suite's octave/tests/matlab_mex does)
%   F = build_nubrel_store(...)   returns the path of the MEX file
%
%   In GNU Octave the file is nubrel_store.mex, built with mkoctfile --mex
%   against Octave's installed headers. In MATLAB it is built with mex and
%   the separate-complex API with 64-bit sizes (-R2017b; -largeArrayDims on
%   releases before R2018a), its usual extension (.mexa64 on Linux,
%   .mexw64 on Windows, where mex must be set up for MinGW-w64 or MSVC with
%   mex -setup C++, and where the Windows implementations replace the POSIX
%   ones; the Windows build is untested in MATLAB).
%   Either way the sources and flags are those that octave/mex_sources.txt
%   names: the C++ sources of the front end and the I/O library without
%   their tests, compiled as C++17 with hidden symbols and without GNU
%   unique symbols (so that "clear nubrel_store" really unloads the file
%   and removes its stack file), linked with the libraries the list names
%   for the platform, each given as -l<name> after the objects: -lrt on
%   Linux, and -laio (libaio-dev, for MB_LIBAIO) on Linux where the
%   compiler finds libaio.h (without it the file is built without
%   MB_LIBAIO); in Octave only the entry points are exported
%   (octave/exports.map), MATLAB's mex does that itself.
%   With MATLAB's mex those flags are fitted to the platform and compiler
%   (gcc on Linux, clang on macOS, MinGW-w64 and MSVC on Windows) and given
%   through the variables that compiler reads (nubrel_build_flags); the
%   variable of the linker gets linker options only.
%   When Open MPI's mpicc is on the path (and NUBREL_BUILD_MPI is not 0)
%   the stream type MB_MPIO is built in too, with the flags that
%   mpicc --showme:compile and --showme:link give. A loaded nubrel_store
%   is cleared before its file is replaced, and the
%   path is rescanned afterwards, so the next call reaches the new file.
%   When OUTDIR is not the folder of this file, the help file nubrel_store.m
%   is put beside the MEX file: add OUTDIR to the path.
%   The build stops with an error when the compiler fails.
%
%   See also nubrel_store.

  here = fileparts(mfilename('fullpath'));
  if nargin < 1 || isempty(outdir)
    outdir = here;
  end
  if nargin < 2 || isempty(srcroot)
    srcroot = fileparts(here);
    if exist(fullfile(srcroot, 'src', 'octave', 'mex_sources.txt'), 'file')
      srcroot = fullfile(srcroot, 'src');
    end
  end
  srcroot = regexprep(srcroot, '[/\\]+$', '');
  if ~exist(outdir, 'dir')
    [ok, msg] = mkdir(outdir);
    if ~ok
      error('build_nubrel_store: cannot create %s: %s', outdir, msg);
    end
  end
  if nargin < 3 || isempty(tool)
    tool = '';
  end
  if ~any(strcmp(tool, {'', 'mex'}))
    error('build_nubrel_store: unknown build tool "%s" (only ''mex'')', tool);
  end
  with_mex = ~exist('OCTAVE_VERSION', 'builtin') || strcmp(tool, 'mex');
  if with_mex
    host = mex_host();
    platform = host.platform;
    probe = host.probe;
  else
    platform = octave_platform();
    [cxx, status] = mkoctfile('-p', 'CXX');
    if status ~= 0
      error('build_nubrel_store: mkoctfile -p CXX failed:\n%s', cxx);
    end
    probe = [strsplit(strtrim(cxx)), {'-E', '-x', 'c++'}];
  end
  [sources, compile, link, libraries] = mex_sources(srcroot, platform);
  if isempty(sources)
    error('build_nubrel_store: no sources under %s', srcroot);
  end
  [libs, defines] = present_libraries(libraries, platform, probe, outdir);
  compile = [compile, defines];
  [mpi_compile, mpi_link] = mpi_flags();
  if ~isempty(mpi_compile)
    sources = sort([sources, {fullfile(srcroot, 'velm', 'asyncio', 'AsynchronousIO_MPIO.cpp'), ...
                              fullfile(srcroot, 'velm', 'asyncio', 'mpi_runtime.cpp')}]);
    compile = [compile, mpi_compile];
    % -L and -l go with the libraries, after the objects.
    is_lib = ~cellfun(@isempty, regexp(mpi_link, '^-[lL]', 'once'));
    libs = [libs, mpi_link(is_lib)];
    link = [link, mpi_link(~is_lib)];
  end
  flags = strjoin([{'-O2'}, compile], ' ');
  clear nubrel_store

  if ~with_mex
    mexfile = fullfile(outdir, 'nubrel_store.mex');
    % Octave ships no matrix.h; the folder octave/host supplies one that
    % forwards to Octave's mex.h. One object per source, in a folder of
    % their own that goes away afterwards (mkoctfile would leave them in
    % the system's temporary folder).
    objdir = tempname(outdir, 'nubrel_store_objects_');
    mkdir(objdir);
    cleanup_objects = onCleanup(@() remove_dir(objdir));
    old = getenv('CXXFLAGS');
    setenv('CXXFLAGS', flags);
    cleanup_flags = onCleanup(@() setenv('CXXFLAGS', old));
    objects = cell(size(sources));
    for k = 1:numel(sources)
      rel = sources{k}(numel(srcroot) + 2:end);
      objects{k} = fullfile(objdir, [regexprep(rel, '[/\\.]', '_') '.o']);
      [out, status] = mkoctfile('--mex', '-c', '-DNUBREL_HOST_OCTAVE', ['-I' srcroot], ...
                                ['-I' fullfile(srcroot, 'octave', 'host')], ...
                                sources{k}, '-o', objects{k});
      if status ~= 0
        error('build_nubrel_store: mkoctfile failed on %s:\n%s', rel, out);
      end
    end
    % Linked beside the target and renamed over it: a process that still
    % maps the old file keeps it intact.
    linked = fullfile(objdir, 'nubrel_store.mex');
    [out, status] = mkoctfile('--mex', link{:}, objects{:}, libs{:}, ...
                              ['-Wl,--version-script=' fullfile(srcroot, 'octave', 'exports.map')], ...
                              '-o', linked);
    if status ~= 0
      error('build_nubrel_store: linking with mkoctfile failed:\n%s', out);
    end
    [err, msg] = rename(linked, mexfile);
    if err ~= 0
      error('build_nubrel_store: cannot move the MEX file to %s: %s', mexfile, msg);
    end
  else
    if host.before_r2018a
      api = {'-largeArrayDims'};
    else
      % mex (R2018a on) compiles its own mexfilerequiredapiversion into the
      % file; before, there is none to collide with ours.
      api = {'-R2017b', '-DNUBREL_HOST_PROVIDES_API_VERSION'};
    end
    f = nubrel_build_flags(host.arch, host.compiler, [{'-O2'}, compile], link, libs);
    % Libraries as mex arguments: mex puts them after the objects, where a
    % linker that drops unneeded libraries (--as-needed) still sees them used.
    args = [api, {'-output', 'nubrel_store', '-outdir', outdir, ...
             sprintf('%s=$%s %s', f.compile_var, f.compile_var, f.compile), ...
             sprintf('%s=$%s %s', f.link_var, f.link_var, f.link), ...
             ['-I' srcroot]}, sources, f.libraries];
    mex(args{:});
    mexfile = fullfile(outdir, ['nubrel_store.' host.mexext]);
  end
  if ~strcmp(canonical(outdir), canonical(here)) && exist(fullfile(here, 'nubrel_store.m'), 'file')
    copy_help_file(fullfile(here, 'nubrel_store.m'), fullfile(outdir, 'nubrel_store.m'), srcroot);
  end
  % The host may have read the folder before the MEX file was in it.
  rehash();
end

function [compile, link] = mpi_flags()
% The flags for MPI-IO (the stream type MB_MPIO) from Open MPI's mpicc, C
% bindings only; none when mpicc is not on the path or NUBREL_BUILD_MPI is 0.
  compile = {};
  link = {};
  if strcmp(getenv('NUBREL_BUILD_MPI'), '0')
    return;
  end
  [status_c, cflags] = system('mpicc --showme:compile 2>/dev/null');
  [status_l, lflags] = system('mpicc --showme:link 2>/dev/null');
  if status_c ~= 0 || status_l ~= 0
    return;
  end
  compile = [{'-DVELM_WITH_MPI', '-DOMPI_SKIP_MPICXX', '-DMPICH_SKIP_MPICXX'}, ...
             strsplit(strtrim(cflags))];
  link = [strsplit(strtrim(lflags)), {'-ldl'}];
end

function [files, compile, link, libraries] = mex_sources(root, platform)
% The sources (sorted, absolute) for PLATFORM (linux, macos or windows), the
% compiler flags, the linker options and the library lines (LIB, HEADER,
% DEFINE, PLATFORMS per row) that octave/mex_sources.txt names; its header
% says what each line means.
  list_file = fullfile(root, 'octave', 'mex_sources.txt');
  files = {};
  excludes = {};
  libraries = cell(0, 4);
  compile = {};
  link = {};
  for line = regexp(fileread(list_file), '[^\n]+', 'match')
    words = regexp(strtrim(line{1}), '\s+', 'split');
    if isempty(words{1}) || words{1}(1) == '#'
      continue;
    end
    switch sprintf('%s %d', words{1}, numel(words))
      case 'folder 2'
        files = [files, cpp_files(root, words{2})]; %#ok<AGROW>
      case {'exclude 2', 'windows 2', 'posix 2'}
        % Each platform's own implementations: the Windows ones only on
        % Windows, the POSIX ones everywhere else.
        if strcmp(words{1}, 'exclude') || strcmp(platform, 'windows') == strcmp(words{1}, 'posix')
          excludes{end+1} = ['^' regexptranslate('wildcard', words{2}) '$']; %#ok<AGROW>
        end
      case 'library 6'
        libraries(end+1, :) = words(2:5); %#ok<AGROW>
      case 'link 2'
        link{end+1} = words{2}; %#ok<AGROW>
      otherwise
        if strcmp(words{1}, 'compile')
          compile = [compile, words(2:end)]; %#ok<AGROW>
        else
          error('build_nubrel_store: %s: cannot read the line "%s"', list_file, line{1});
        end
    end
  end
  keep = true(size(files));
  for k = 1:numel(files)
    for e = excludes
      keep(k) = keep(k) && isempty(regexp(files{k}, e{1}, 'once'));
    end
  end
  files = unique(files(keep));
  files = cellfun(@(f) fullfile(root, f), files, 'UniformOutput', false);
end

function [libs, defines] = present_libraries(libraries, platform, probe, workdir)
% The -l<LIB> arguments and -D<DEFINE> flags of the library lines that apply
% on PLATFORM: those whose platforms name it and whose header the compiler
% finds (PROBE, the compiler's preprocessing command without the file).
  libs = {};
  defines = {};
  for k = 1:size(libraries, 1)
    [lib, header, define, platforms] = libraries{k, :};
    if ~any(strcmp(platform, strsplit(platforms, ',')))
      continue;
    end
    if ~strcmp(header, '-') && ~header_found(header, probe, workdir)
      continue;
    end
    libs{end+1} = ['-l' lib]; %#ok<AGROW>
    if ~strcmp(define, '-')
      defines{end+1} = ['-D' define]; %#ok<AGROW>
    end
  end
end

function found = header_found(header, probe, workdir)
% Whether the compiler's preprocessor (PROBE) finds <HEADER>.
  found = false;
  if isempty(probe)
    return;
  end
  source = [tempname(workdir) '.cpp'];
  fid = fopen(source, 'w');
  if fid < 0
    return;
  end
  fprintf(fid, '#include <%s>\n', header);
  fclose(fid);
  remove_source = onCleanup(@() delete(source));
  words = [probe, {source}];
  spaced = ~cellfun(@isempty, strfind(words, ' '));
  words(spaced) = cellfun(@(w) ['"' w '"'], words(spaced), 'UniformOutput', false);
  [status, ~] = system([strjoin(words, ' ') ' > ' null_device() ' 2>&1']);
  found = status == 0;
end

function d = null_device()
  if ispc
    d = 'NUL';
  else
    d = '/dev/null';
  end
end

function platform = octave_platform()
  if ispc
    platform = 'windows';
  elseif ismac
    platform = 'macos';
  else
    platform = 'linux';
  end
end

function host = mex_host()
% What the build needs of MATLAB and its mex: the platform, computer('arch'),
% whether the release is older than R2018a, the selected C++ compiler (mex's
% ShortName) with its preprocessing command, and the MEX file's extension.
% In GNU Octave, building with 'mex', nubrel_mex_setup (beside the mex
% function that stands in for MATLAB's) answers instead.
  if exist('OCTAVE_VERSION', 'builtin')
    if ~exist('nubrel_mex_setup', 'file')
      error('build_nubrel_store: building with ''mex'' in Octave needs the stand-in of MATLAB''s mex on the path');
    end
    host = nubrel_mex_setup();
  else
    compiler = mex.getCompilerConfigurations('C++', 'Selected');
    if isempty(compiler)
      error('build_nubrel_store: no C++ compiler selected (run mex -setup C++)');
    end
    host = struct('arch', computer('arch'), 'before_r2018a', verLessThan('matlab', '9.4'), ...
                  'compiler', compiler(1).ShortName, 'cxx', '', 'mexext', mexext);
    if isfield(compiler(1).Details, 'CompilerExecutable')
      host.cxx = compiler(1).Details.CompilerExecutable;
    end
  end
  if strncmp(host.arch, 'win', 3)
    host.platform = 'windows';
  elseif strncmp(host.arch, 'mac', 3)
    host.platform = 'macos';
  else
    host.platform = 'linux';
  end
  if isempty(host.cxx)
    host.probe = {};
  elseif strncmpi(host.compiler, 'msvc', 4)
    host.probe = {host.cxx, '/nologo', '/E', '/TP'};
  else
    host.probe = {host.cxx, '-E', '-x', 'c++'};
  end
end

function files = cpp_files(root, rel)
% The .cpp files below root/rel as paths relative to root, without the tests
% and the test and benchmark folders.
  files = {};
  entries = dir(fullfile(root, rel));
  for k = 1:numel(entries)
    e = entries(k);
    if e.isdir
      if ~any(strcmp(e.name, {'.', '..', 'test', 'tests', 'testing', 'bench'}))
        files = [files, cpp_files(root, [rel '/' e.name])]; %#ok<AGROW>
      end
    elseif numel(e.name) > 4 && strcmp(e.name(end-3:end), '.cpp') && ...
           isempty(regexp(e.name, '_test\.cpp$', 'once'))
      files{end+1} = [rel '/' e.name]; %#ok<AGROW>
    end
  end
end

function copy_help_file(from, to, srcroot)
% Copies the help file, its "Version:" line naming the release of the tree's
% CMakeLists.txt where there is one (a packaged help file names it already).
  text = fileread(from);
  project_file = fullfile(srcroot, 'CMakeLists.txt');
  if exist(project_file, 'file')
    version = regexp(fileread(project_file), '^project\([^)]*VERSION (\d+\.\d+\.\d+)', ...
                     'tokens', 'once', 'lineanchors');
    if ~isempty(version)
      text = regexprep(text, '(\n%   Version: )[^\n]*', ['$1' version{1}], 'once');
    end
  end
  fid = fopen(to, 'w');
  if fid < 0
    error('build_nubrel_store: cannot write %s', to);
  end
  fwrite(fid, text);
  fclose(fid);
end

function p = canonical(d)
  p = d;
  [ok, info] = fileattrib(d);
  if ok
    p = info.Name;
  end
end

function remove_dir(d)
  if exist(d, 'dir')
    confirm_recursive_rmdir(false, 'local');
    [~] = rmdir(d, 's');
  end
end
