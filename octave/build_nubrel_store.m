function mexfile = build_nubrel_store(outdir, srcroot)
% BUILD_NUBREL_STORE  Build the nubrel_store MEX file from the source tree.
%
%   build_nubrel_store            builds into the folder of this file
%   build_nubrel_store(OUTDIR)    builds into OUTDIR (created if missing)
%   build_nubrel_store(OUTDIR, SRCROOT)  takes the sources from SRCROOT
%                                 (default: the folder above this file, or
%                                 the src folder beside it in an unpacked
%                                 Octave package)
%   F = build_nubrel_store(...)   returns the path of the MEX file
%
%   In GNU Octave the file is nubrel_store.mex, built with mkoctfile --mex
%   against Octave's installed headers. In MATLAB it is built with mex and
%   the separate-complex API with 64-bit sizes (-R2017b; -largeArrayDims on
%   releases before R2018a), its usual extension (.mexa64 on Linux,
%   .mexw64 on Windows, where mex must be set up for MinGW-w64 with
%   mex -setup C++, and where the Windows implementations replace the POSIX
%   ones; the Windows build is untested in MATLAB).
%   Either way the sources and flags are those that octave/mex_sources.txt
%   names: the C++ sources of the front end and the I/O library without
%   their tests, compiled as C++17 with hidden symbols and without GNU
%   unique symbols (so that "clear nubrel_store" really unloads the file
%   and removes its stack file), linked with -lrt and the libraries the list
%   names (-laio, from libaio-dev, for MB_LIBAIO); in Octave only the entry
%   points are exported (octave/exports.map), MATLAB's mex does that itself.
%   With MATLAB's mex those flags are fitted to the platform and compiler
%   (gcc on Linux, clang on macOS, MinGW-w64 and MSVC on Windows) and given
%   through the variables that compiler reads (nubrel_build_flags).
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
  [sources, compile, link] = mex_sources(srcroot);
  if isempty(sources)
    error('build_nubrel_store: no sources under %s', srcroot);
  end
  [mpi_compile, mpi_link] = mpi_flags();
  if ~isempty(mpi_compile)
    sources = sort([sources, {fullfile(srcroot, 'velm', 'asyncio', 'AsynchronousIO_MPIO.cpp'), ...
                              fullfile(srcroot, 'velm', 'asyncio', 'MpiRuntime.cpp')}]);
    compile = [compile, mpi_compile];
    link = [link, mpi_link];
  end
  flags = strjoin([{'-O2'}, compile], ' ');
  clear nubrel_store

  if exist('OCTAVE_VERSION', 'builtin')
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
    [out, status] = mkoctfile('--mex', objects{:}, link{:}, ...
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
    if verLessThan('matlab', '9.4')
      api = '-largeArrayDims';
    else
      api = '-R2017b';
    end
    % mex (R2018a on) compiles its own mexfilerequiredapiversion into the
    % file; before, there is none to collide with ours.
    if ~verLessThan('matlab', '9.4')
      api = {api, '-DNUBREL_HOST_PROVIDES_API_VERSION'};
    end
    compiler = mex.getCompilerConfigurations('C++', 'Selected');
    if isempty(compiler)
      error('build_nubrel_store: no C++ compiler selected (run mex -setup C++)');
    end
    f = nubrel_build_flags(computer('arch'), compiler(1).ShortName, [{'-O2'}, compile], link);
    args = [cellstr(api), {'-output', 'nubrel_store', '-outdir', outdir, ...
             sprintf('%s=$%s %s', f.compile_var, f.compile_var, f.compile), ...
             sprintf('%s=$%s %s', f.link_var, f.link_var, f.link), ...
             ['-I' srcroot]}, sources];
    mex(args{:});
    mexfile = fullfile(outdir, ['nubrel_store.' mexext]);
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

function [files, compile, link] = mex_sources(root)
% The sources (sorted, absolute) and the compiler and linker flags that
% octave/mex_sources.txt names; its header says what each line means.
  list_file = fullfile(root, 'octave', 'mex_sources.txt');
  files = {};
  excludes = {};
  libraries = cell(0, 3);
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
        if strcmp(words{1}, 'exclude') || ispc == strcmp(words{1}, 'posix')
          excludes{end+1} = ['^' regexptranslate('wildcard', words{2}) '$']; %#ok<AGROW>
        end
      case 'library 4'
        libraries(end+1, :) = words(2:4); %#ok<AGROW>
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
  for k = 1:size(libraries, 1)
    if any(strcmp(files, libraries{k, 1}))
      link{end+1} = libraries{k, 2}; %#ok<AGROW>
    end
  end
  files = cellfun(@(f) fullfile(root, f), files, 'UniformOutput', false);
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
