function cases = matlab_mex_test()
% build_nubrel_store as MATLAB runs it, through the strict stand-in of
% MATLAB's mex (matlab_mex/mex.m: g++ on Linux, -Wl,--as-needed and
% -Wl,--no-undefined, the libraries after the objects), and the file it
% builds loaded in the stand-in host (nubrel_load_mex_file).
  cases = {@build_nubrel_store_with_mex_gives_a_file_the_host_loads, ...
           @the_stand_in_links_as_matlabs_mex_does, ...
           @each_platform_links_the_libraries_it_has};
end

function build_nubrel_store_with_mex_gives_a_file_the_host_loads()
  [cfg, loader] = stand_in();
  work = nubrel_temp_dir();
  remove_work = onCleanup(@() nubrel_remove_dir(work));
  addpath(fullfile(cfg.srcroot, 'octave'));
  with_mex = on_path(fullfile(cfg.testsdir, 'matlab_mex'));
  output = evalc('mexfile = build_nubrel_store(work, cfg.srcroot, ''mex'');');
  assert(strcmp(mexfile, fullfile(work, 'nubrel_store.mexa64')), 'built %s', mexfile);
  nubrel_assert_contains(output, {'Building with ''g++''.', 'MEX completed successfully.'}, 'mex output');
  [status, out] = system(sprintf('"%s" "%s"', loader, mexfile));
  assert(status == 0, 'the stand-in host:\n%s', out);
  nubrel_assert_contains(out, 'round trip: 3 values equal; unloaded', 'stand-in host');
  [status, out] = system(sprintf('sh "%s" "%s"', fullfile(cfg.srcroot, 'mexhost', 'check_mex_exports.sh'), mexfile));
  assert(status == 0, 'exports:\n%s', out);
end

function the_stand_in_links_as_matlabs_mex_does()
  % A library given in LDFLAGS lands before the objects and is dropped
  % (--as-needed); as an argument it lands after them. mex's own
  % mexfilerequiredapiversion comes with -R2017b, not with -largeArrayDims.
  cfg = stand_in();
  if ~exist('/usr/include/libaio.h', 'file')
    nubrel_skip('libaio.h is missing (libaio-dev)');
  end
  work = nubrel_temp_dir();
  remove_work = onCleanup(@() nubrel_remove_dir(work));
  with_mex = on_path(fullfile(cfg.testsdir, 'matlab_mex'));
  source = fullfile(work, 'uses_libaio.cpp');
  fid = fopen(source, 'w');
  fprintf(fid, ['#include <libaio.h>\n#include "mex.h"\n' ...
                'extern "C" void mexFunction(int, mxArray*[], int, const mxArray*[]) {\n' ...
                '  io_context_t ctx = 0;\n  if (io_setup(1, &ctx) == 0) io_destroy(ctx);\n}\n' ...
                '#ifdef OWN_VERSION\n' ...
                'extern "C" void mexfilerequiredapiversion(unsigned* a, unsigned* b) {\n' ...
                '  *a = 0x2016b;\n  *b = 0x07300000;\n}\n#endif\n']);
  fclose(fid);
  % arguments, builds?, text the output must hold
  table = {
    {'-R2017b', 'LDFLAGS=$LDFLAGS -laio'},               false, 'undefined reference to `io_setup''';
    {'-R2017b', '-laio'},                                true,  'MEX completed successfully.';
    {'-R2017b', '-laio', '-DOWN_VERSION'},               false, 'multiple definition of `mexfilerequiredapiversion''';
    {'-largeArrayDims', '-laio', '-DOWN_VERSION'},       true,  'MEX completed successfully.';
    {'-R2017b', '-laio', '-Wl,--as-needed'},             false, 'unknown MEX argument ''-Wl,--as-needed''';
    {'-R2017b', '-largeArrayDims', '-laio'},             false, 'cannot be combined';
  };
  for k = 1:rows(table)
    [args, builds, expected] = table{k, :};
    what = strjoin(args, ' ');
    try
      out = evalc('mex(args{:}, ''-outdir'', work, source)');
      ok = true;
    catch err
      out = err.message;
      ok = false;
    end
    assert(ok == builds, 'mex %s: built %d, expected %d:\n%s', what, ok, builds, out);
    assert(~isempty(strfind(out, expected)), 'mex %s: no "%s" in:\n%s', what, expected, out);
  end
end

function each_platform_links_the_libraries_it_has()
  % What build_nubrel_store hands mex (the stand-in's dry run): -lrt on Linux
  % only, -laio with its define on Linux only where the compiler finds
  % libaio.h, both as arguments after the objects, never in LDFLAGS.
  cfg = stand_in();
  if ~exist('/usr/include/libaio.h', 'file')
    nubrel_skip('libaio.h is missing (libaio-dev)');
  end
  work = nubrel_temp_dir();
  remove_work = onCleanup(@() nubrel_remove_dir(work));
  addpath(fullfile(cfg.srcroot, 'octave'));
  with_mex = on_path(fullfile(cfg.testsdir, 'matlab_mex'));
  % A compiler that finds no system header, for a machine without libaio-dev.
  bare_cxx = fullfile(work, 'bare-g++');
  fid = fopen(bare_cxx, 'w');
  fprintf(fid, '#!/bin/sh\nexec g++ -nostdinc "$@"\n');
  fclose(fid);
  system(sprintf('chmod +x "%s"', bare_cxx));
  old_dry = getenv('MEXHOST_MEX_DRY_RUN');
  setenv('MEXHOST_MEX_DRY_RUN', '1');
  restore_dry = onCleanup(@() setenv('MEXHOST_MEX_DRY_RUN', old_dry));
  % arch, compiler, its executable, libraries linked, libraries not linked
  table = {
    'glnxa64', 'g++',     'g++',    {'-lrt', '-laio'}, {};
    'glnxa64', 'g++',     bare_cxx, {'-lrt'},          {'-laio'};
    'maci64',  'Clang++', 'g++',    {},                {'-lrt', '-laio'};
  };
  for k = 1:rows(table)
    [arch, compiler, cxx, linked, absent] = table{k, :};
    what = sprintf('%s with %s (%s)', arch, compiler, cxx);
    setup_dir = fullfile(work, sprintf('setup%d', k));
    mkdir(setup_dir);
    fid = fopen(fullfile(setup_dir, 'nubrel_mex_setup.m'), 'w');
    fprintf(fid, ['function host = nubrel_mex_setup()\n' ...
                  '  host = struct(''arch'', ''%s'', ''before_r2018a'', false, ''compiler'', ''%s'', ' ...
                  '''cxx'', ''%s'', ''mexext'', ''mexa64'');\nend\n'], arch, compiler, cxx);
    fclose(fid);
    addpath(setup_dir);
    out = evalc('build_nubrel_store(fullfile(work, ''out''), cfg.srcroot, ''mex'');');
    rmpath(setup_dir);
    lines = regexp(out, '[^\n]+', 'match');
    link = lines{end};
    compiles = strjoin(lines(1:end-1), "\n");
    objects_end = max(strfind(link, '.o"')) + 2;
    assert(~isempty(objects_end), '%s: no objects in the link: %s', what, link);
    after = strsplit(link(objects_end:end));
    before = strsplit(link(1:objects_end));
    for lib = linked
      assert(any(strcmp(after, ['"' lib{1} '"'])), '%s: %s not after the objects: %s', what, lib{1}, link);
    end
    for lib = [linked, absent]
      assert(~any(strcmp(before, lib{1})), '%s: %s before the objects: %s', what, lib{1}, link);
    end
    for lib = absent
      assert(isempty(strfind(link, lib{1})), '%s: %s linked: %s', what, lib{1}, link);
    end
    with_define = any(strcmp(linked, '-laio'));
    assert(with_define == ~isempty(strfind(compiles, '-DVELM_WITH_LIBAIO')), ...
           '%s: -DVELM_WITH_LIBAIO %d expected', what, with_define);
  end
end

function [cfg, loader] = stand_in()
  cfg = nubrel_test_config();
  loader = getenv('NUBREL_LOAD_MEX_FILE');
  if isempty(getenv('MEXHOST_MATLABROOT')) || isempty(loader)
    nubrel_skip('MEXHOST_MATLABROOT or NUBREL_LOAD_MEX_FILE is not set (run through CTest)');
  end
end

function restore = on_path(folder)
  % FOLDER first on the path until RESTORE is cleared; its mex shadows
  % Octave's on purpose.
  state = warning('off', 'Octave:shadowed-function');
  addpath(folder);
  warning(state);
  restore = onCleanup(@() rmpath(folder));
end
