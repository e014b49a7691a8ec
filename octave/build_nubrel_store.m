function mexfile = build_nubrel_store(outdir, srcroot)
% BUILD_NUBREL_STORE  Build the nubrel_store MEX file from the source tree.
%
%   build_nubrel_store            builds into the folder of this file
%   build_nubrel_store(OUTDIR)    builds into OUTDIR (created if missing)
%   build_nubrel_store(OUTDIR, SRCROOT)  takes the sources from SRCROOT
%                                 (default: the folder above this file)
%   F = build_nubrel_store(...)   returns the path of the MEX file
%
%   In GNU Octave the file is nubrel_store.mex, built with mkoctfile --mex
%   against Octave's installed headers. In MATLAB it is built with mex and
%   the separate-complex API with 64-bit sizes (-R2017b; -largeArrayDims on
%   releases before R2018a), its usual extension (.mexa64 on Linux).
%   Either way the sources are those of the folders that
%   octave/source_folders.txt lists (host/, stack/, gateway/, velm/)
%   without their tests, compiled as C++17 with hidden symbols and without
%   GNU unique symbols (so that "clear nubrel_store" really unloads the
%   file and removes its stack file), linked with -lrt; in Octave only the
%   entry points are exported (octave/exports.map), MATLAB's mex does that
%   itself. Put OUTDIR on the
%   path, together with the folder that holds the help file nubrel_store.m.
%   The build stops with an error when the compiler fails.
%
%   See also nubrel_store.

  here = fileparts(mfilename('fullpath'));
  if nargin < 1 || isempty(outdir)
    outdir = here;
  end
  if nargin < 2 || isempty(srcroot)
    srcroot = fileparts(here);
  end
  srcroot = regexprep(srcroot, '[/\\]+$', '');
  if ~exist(outdir, 'dir')
    [ok, msg] = mkdir(outdir);
    if ~ok
      error('build_nubrel_store: cannot create %s: %s', outdir, msg);
    end
  end
  sources = nubrel_sources(srcroot);
  if isempty(sources)
    error('build_nubrel_store: no sources under %s', srcroot);
  end
  flags = '-O2 -std=c++17 -fvisibility=hidden -fvisibility-inlines-hidden -fno-gnu-unique -pthread';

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
    [out, status] = mkoctfile('--mex', objects{:}, '-lrt', ...
                              ['-Wl,--version-script=' fullfile(here, 'exports.map')], ...
                              '-o', mexfile);
    if status ~= 0
      error('build_nubrel_store: linking with mkoctfile failed:\n%s', out);
    end
  else
    if verLessThan('matlab', '9.4')
      api = '-largeArrayDims';
    else
      api = '-R2017b';
    end
    args = [{api, '-output', 'nubrel_store', '-outdir', outdir, ...
             ['CXXFLAGS=$CXXFLAGS ' flags], 'LDFLAGS=$LDFLAGS -lrt', ...
             ['-I' srcroot]}, sources];
    mex(args{:});
    mexfile = fullfile(outdir, ['nubrel_store.' mexext]);
  end
end

function files = nubrel_sources(root)
% The library and front-end sources of the folders that
% octave/source_folders.txt lists, without tests and without the project's
% stand-in for the MEX API.
  files = {};
  lines = strtrim(regexp(fileread(fullfile(root, 'octave', 'source_folders.txt')), '\r?\n', 'split'));
  for k = 1:numel(lines)
    if isempty(lines{k}) || lines{k}(1) == '#'
      continue;
    end
    files = [files, cpp_files(fullfile(root, lines{k}))]; %#ok<AGROW>
  end
  keep = true(size(files));
  for k = 1:numel(files)
    [~, name] = fileparts(files{k});
    keep(k) = isempty(regexp(name, '_test$', 'once')) && ...
              isempty(strfind(files{k}, [filesep 'mexhost' filesep]));
  end
  files = sort(files(keep));
end

function files = cpp_files(dir_name)
  files = {};
  entries = dir(dir_name);
  for k = 1:numel(entries)
    e = entries(k);
    if e.isdir
      if ~any(strcmp(e.name, {'.', '..'}))
        files = [files, cpp_files(fullfile(dir_name, e.name))]; %#ok<AGROW>
      end
    elseif numel(e.name) > 4 && strcmp(e.name(end-3:end), '.cpp')
      files{end+1} = fullfile(dir_name, e.name); %#ok<AGROW>
    end
  end
end

function remove_dir(d)
  if exist(d, 'dir')
    confirm_recursive_rmdir(false, 'local');
    [~] = rmdir(d, 's');
  end
end
