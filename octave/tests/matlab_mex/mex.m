function mex(varargin)
% MEX  A strict stand-in for MATLAB's mex command, for building in GNU Octave
% what MATLAB's mex would build on Linux (as mexhost/ stands in for the API).
%
%   mex [options] sources... [-l<lib>] [-L<dir>] [VAR=value]
%
%   Builds <output>.mexa64 as MATLAB's documented options file for g++ on
%   Linux does, against the stand-in's MATLAB root (MEXHOST_MATLABROOT:
%   extern/include with matrix.h and mex.h, bin/glnxa64 with libmx.so and
%   libmex.so):
%     compile  $CXX -c $DEFINES $MATLABMEX $INCLUDE $CXXFLAGS $CXXOPTIMFLAGS <-D/-I> source -o object
%     link     $LDXX -Wl,--as-needed $LDFLAGS $LDTYPE $LDOPTIMFLAGS $LINKEXPORTVER
%              objects <-L/-l in order> $LINKLIBS -o <output>.mexa64
%   -Wl,--as-needed first, as the toolchains of Debian and Ubuntu have it by
%   default: a library that comes before the objects that use it is
%   dropped, and -Wl,--no-undefined then refuses the link. With -R2017b
%   (R2018a on) mex compiles its own mexfilerequiredapiversion into the
%   file; with -largeArrayDims it does not. Only the arguments MATLAB
%   documents are accepted; VAR=value sets an options-file variable, with
%   $VAR standing for its value so far; an unknown variable is kept and
%   unused, as MATLAB does. A failing compile or link is an error carrying
%   the compiler's output. -n prints the commands without running them
%   (MEXHOST_MEX_DRY_RUN=1 in the environment does the same, for builds
%   that call mex themselves). The stand-in runs its compiles side by side
%   (MEXHOST_MEX_JOBS, default 4), which MATLAB does not; the outcome is the
%   same.
  root = getenv('MEXHOST_MATLABROOT');
  if isempty(root) || ~exist(fullfile(root, 'extern', 'include', 'mex.h'), 'file')
    error('mex: MEXHOST_MATLABROOT does not name the stand-in''s MATLAB root');
  end
  arch = 'glnxa64';
  vars = struct();
  vars.MATLABROOT = root;
  vars.ARCH = arch;
  vars.CXX = 'g++';
  vars.DEFINES = '-D_GNU_SOURCE';
  vars.MATLABMEX = '-DMATLAB_MEX_FILE';
  vars.INCLUDE = ['-I"' fullfile(root, 'extern', 'include') '"'];
  vars.CXXFLAGS = '-fexceptions -fPIC -fno-omit-frame-pointer -pthread -std=c++11';
  vars.CXXOPTIMFLAGS = '-O2 -fwrapv -DNDEBUG';
  vars.CXXDEBUGFLAGS = '-g';
  vars.LDXX = '$CXX';
  vars.LDFLAGS = '-pthread -Wl,--no-undefined';
  vars.LDTYPE = '-shared';
  vars.LDOPTIMFLAGS = '-O';
  vars.LDDEBUGFLAGS = '-g';
  vars.LINKEXPORT = '';
  vars.LINKEXPORTVER = '';
  vars.LINKLIBS = ['-Wl,-rpath-link,' fullfile(root, 'bin', arch) ' -L"' fullfile(root, 'bin', arch) ...
                   '" -lmx -lmex -lm -lstdc++'];

  api = '';
  output = '';
  outdir = pwd;
  verbose = false;
  dry_run = strcmp(getenv('MEXHOST_MEX_DRY_RUN'), '1');
  debug = false;
  sources = {};
  objects_given = {};
  flags = {};     % -D and -I, in order
  libraries = {}; % -L and -l, in order
  k = 1;
  while k <= numel(varargin)
    a = varargin{k};
    if ~ischar(a)
      error('mex: arguments must be character vectors');
    end
    if any(strcmp(a, {'-R2017b', '-R2018a', '-largeArrayDims', '-compatibleArrayDims'}))
      if ~isempty(api) && ~strcmp(api, a)
        error('mex: %s and %s cannot be combined', api, a);
      end
      api = a;
    elseif any(strcmp(a, {'-output', '-outdir'}))
      if k == numel(varargin) || isempty(varargin{k + 1}) || varargin{k + 1}(1) == '-'
        error('mex: %s needs a value', a);
      end
      k = k + 1;
      if strcmp(a, '-output')
        output = varargin{k};
      else
        outdir = varargin{k};
      end
    elseif strcmp(a, '-v')
      verbose = true;
    elseif strcmp(a, '-n')
      dry_run = true;
    elseif strcmp(a, '-g')
      debug = true;
    elseif strcmp(a, '-silent')
      % the default here
    elseif ~isempty(regexp(a, '^-[DU][A-Za-z_]\w*(=.*)?$', 'once')) || ~isempty(regexp(a, '^-I.', 'once'))
      flags{end+1} = a; %#ok<AGROW>
    elseif ~isempty(regexp(a, '^-[lL].', 'once'))
      libraries{end+1} = a; %#ok<AGROW>
    elseif ~isempty(regexp(a, '^[A-Za-z_]\w*=', 'once'))
      [name, value] = strtok(a, '=');
      vars.(name) = expand(value(2:end), vars);
    elseif ~isempty(a) && a(1) == '-'
      error('mex: unknown MEX argument ''%s''', a);
    elseif ~isempty(regexp(a, '\.(c|cpp|cxx|cc|C)$', 'once'))
      if ~exist(a, 'file')
        error('mex: the file ''%s'' does not exist', a);
      end
      sources{end+1} = a; %#ok<AGROW>
    elseif ~isempty(regexp(a, '\.(o|a|so)$', 'once'))
      objects_given{end+1} = a; %#ok<AGROW>
    else
      error('mex: unknown MEX argument ''%s''', a);
    end
    k = k + 1;
  end
  if isempty(sources)
    error('mex: no source file named');
  end
  if isempty(output)
    [~, output] = fileparts(sources{1});
  end
  if ~exist(outdir, 'dir')
    error('mex: the output folder ''%s'' does not exist', outdir);
  end
  % -R2017b and the default of R2018a on: the separate-complex API with
  % 64-bit sizes, and mex's own mexfilerequiredapiversion in the file.
  version_object = ~any(strcmp(api, {'-largeArrayDims', '-compatibleArrayDims'}));
  switch api
    case {'', '-R2017b'}
      api_defines = '-DMATLAB_DEFAULT_RELEASE=R2017b -DUSE_MEX_CMD';
    case '-R2018a'
      api_defines = '-DMATLAB_DEFAULT_RELEASE=R2018a -DUSE_MEX_CMD';
    case '-largeArrayDims'
      api_defines = '-DMX_COMPAT_64 -DMATLAB_MEXCMD_RELEASE=R2017b';
    otherwise
      api_defines = '-DMX_COMPAT_32 -DMATLAB_MEXCMD_RELEASE=R2017b';
  end
  if debug
    optim = vars.CXXDEBUGFLAGS;
    link_optim = vars.LDDEBUGFLAGS;
  else
    optim = vars.CXXOPTIMFLAGS;
    link_optim = vars.LDOPTIMFLAGS;
  end
  objdir = tempname();
  mkdir(objdir);
  cleanup = onCleanup(@() remove_dir(objdir));
  names = cell(size(sources));
  commands = cell(size(sources));
  for k = 1:numel(sources)
    [~, base] = fileparts(sources{k});
    names{k} = fullfile(objdir, [base '.o']);
    commands{k} = strjoin({expand(vars.CXX, vars), '-c', vars.DEFINES, vars.MATLABMEX, api_defines, ...
                           vars.INCLUDE, vars.CXXFLAGS, optim, quoted(flags), ...
                           ['"' sources{k} '"'], '-o', ['"' names{k} '"']}, ' ');
  end
  [~, first] = unique(names);
  if numel(first) < numel(names)
    twice = names(setdiff(1:numel(names), first));
    error('mex: two sources compile to the same object %s', twice{1});
  end
  if version_object
    version_source = fullfile(objdir, 'c_mexapi_version.c');
    fid = fopen(version_source, 'w');
    fprintf(fid, ['void mexfilerequiredapiversion(unsigned int* builtInRelease, ' ...
                  'unsigned int* targetApiVersion) {\n' ...
                  '  *builtInRelease = 0x2016b;\n  *targetApiVersion = 0x07300000;\n}\n']);
    fclose(fid);
    names{end+1} = fullfile(objdir, 'c_mexapi_version.o');
    commands{end+1} = sprintf('gcc -c -fPIC -O2 "%s" -o "%s"', version_source, names{end});
  end
  map = fullfile(objdir, 'mexFunction.map');
  fid = fopen(map, 'w');
  fprintf(fid, '{\n  global:\n    mexFunction;\n    mexfilerequiredapiversion;\n  local:\n    *;\n};\n');
  fclose(fid);
  if isempty(vars.LINKEXPORTVER)
    vars.LINKEXPORTVER = ['-Wl,--version-script,"' map '"'];
  end

  printf('Building with ''g++''.\n');
  target = fullfile(outdir, [output '.mexa64']);
  link = strjoin({expand(vars.LDXX, vars), '-Wl,--as-needed', vars.LDFLAGS, vars.LDTYPE, link_optim, ...
                  vars.LINKEXPORTVER, quoted([names, objects_given]), quoted(libraries), ...
                  vars.LINKLIBS, '-o', ['"' target '"']}, ' ');
  if dry_run
    printf('%s\n', commands{:}, link);
    return;
  end
  run_all(commands, verbose);
  run_all({link}, verbose);
  printf('MEX completed successfully.\n');
end

function value = expand(value, vars)
% $NAME (or ${NAME}) replaced by the variable's value so far.
  [tokens, rest] = regexp(value, '\$\{?([A-Za-z_]\w*)\}?', 'tokens', 'split');
  out = rest{1};
  for k = 1:numel(tokens)
    name = tokens{k}{1};
    if isfield(vars, name)
      out = [out vars.(name)]; %#ok<AGROW>
    end
    out = [out rest{k + 1}]; %#ok<AGROW>
  end
  value = out;
end

function s = quoted(words)
  s = strjoin(cellfun(@(w) ['"' w '"'], words, 'UniformOutput', false), ' ');
end

function run_all(commands, verbose)
% Runs the commands, up to MEXHOST_MEX_JOBS at a time; the first failure
% is an error with its command and output.
  jobs = str2double(getenv('MEXHOST_MEX_JOBS'));
  if isnan(jobs) || jobs < 1
    jobs = 4;
  end
  for first = 1:jobs:numel(commands)
    batch = commands(first:min(first + jobs - 1, numel(commands)));
    logs = cellfun(@(c) [tempname() '.log'], batch, 'UniformOutput', false);
    script = '';
    for k = 1:numel(batch)
      if verbose
        printf('%s\n', batch{k});
      end
      script = [script sprintf('( %s ) > "%s" 2>&1 || echo failed > "%s.failed" &\n', ...
                               batch{k}, logs{k}, logs{k})]; %#ok<AGROW>
    end
    system([script 'wait']);
    for k = 1:numel(batch)
      text = fileread(logs{k});
      failed = exist([logs{k} '.failed'], 'file');
      delete(logs{k});
      if failed
        delete([logs{k} '.failed']);
        error('mex: %s\n%s', batch{k}, text);
      end
    end
  end
end

function remove_dir(d)
  if exist(d, 'dir')
    confirm_recursive_rmdir(false, 'local');
    [~] = rmdir(d, 's');
  end
end
