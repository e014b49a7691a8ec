function cases = build_flags_test()
% The flags that build_nubrel_store gives MATLAB's mex on every platform and
% compiler it knows, asked with a faked platform and compiler (MATLAB is not
% on this machine), from the flags of octave/mex_sources.txt: linker options
% in the linker's variable, libraries as mex arguments (which mex puts
% after the objects), MSVC with the /EHs that MATLAB sets left alone.
  cases = {@each_platform_gets_the_flags_its_compiler_reads, @an_unknown_compiler_is_named};
end

function each_platform_gets_the_flags_its_compiler_reads()
  cfg = nubrel_test_config();
  addpath(fullfile(cfg.srcroot, 'octave'));
  compile = {'-O2', '-std=c++17', '-fvisibility=hidden', '-fvisibility-inlines-hidden', ...
             '-fno-gnu-unique', '-pthread'};
  link = {'-Wl,-z,now'};
  libraries = {'-lrt'};
  mingw_link = '-Wl,-z,now -static-libstdc++ -static-libgcc -Wl,-Bstatic';
  % arch, compiler, compile var, must contain, must not contain, link var,
  % link options, libraries (mex arguments)
  table = {
    'glnxa64', 'g++',         'CXXFLAGS',  {'-std=c++17', '-fno-gnu-unique', '-fvisibility=hidden'}, {}, 'LDFLAGS', '-Wl,-z,now', {'-lrt'};
    'glnxa64', 'Clang++',     'CXXFLAGS',  {'-std=c++17', '-fvisibility=hidden'}, {'-fno-gnu-unique'}, 'LDFLAGS', '-Wl,-z,now', {'-lrt'};
    'maci64',  'Clang++',     'CXXFLAGS',  {'-std=c++17', '-fvisibility=hidden'}, {'-fno-gnu-unique'}, 'LDFLAGS', '-Wl,-z,now', {'-lrt'};
    'maca64',  'Clang++',     'CXXFLAGS',  {'-std=c++17'}, {'-fno-gnu-unique'}, 'LDFLAGS', '-Wl,-z,now', {'-lrt'};
    'win64',   'mingw64-g++', 'CXXFLAGS',  {'-std=c++17', '-pthread'}, {'-fno-gnu-unique', '-fvisibility'}, 'LDFLAGS', mingw_link, {'-lrt', '-lpthread'};
    'win64',   'MSVCPP170',   'COMPFLAGS', {'/std:c++17', '/DNUBREL_X'}, {'-std', '-f', '/EH'}, 'LINKFLAGS', '', {'-lrt'};
  };
  for k = 1:rows(table)
    [arch, compiler] = table{k, 1:2};
    f = nubrel_build_flags(arch, compiler, [compile, {'-DNUBREL_X'}], link, libraries);
    what = sprintf('%s with %s', compiler, arch);
    assert(strcmp(f.compile_var, table{k, 3}), '%s: compile flags in %s', what, f.compile_var);
    for t = table{k, 4}
      assert(~isempty(strfind(f.compile, t{1})), '%s: %s lacks %s', what, f.compile, t{1});
    end
    for t = table{k, 5}
      assert(isempty(strfind(f.compile, t{1})), '%s: %s has %s', what, f.compile, t{1});
    end
    assert(strcmp(f.link_var, table{k, 6}), '%s: link flags in %s', what, f.link_var);
    assert(strcmp(f.link, table{k, 7}), '%s: link flags %s', what, f.link);
    assert(isequal(f.libraries, table{k, 8}), '%s: libraries %s', what, strjoin(f.libraries, ' '));
  end
end

function an_unknown_compiler_is_named()
  cfg = nubrel_test_config();
  addpath(fullfile(cfg.srcroot, 'octave'));
  try
    nubrel_build_flags('win64', 'borland', {}, {}, {});
    error('no error for an unknown compiler');
  catch err
    nubrel_assert_contains(err.message, {'borland', 'win64'}, 'error');
  end
end
