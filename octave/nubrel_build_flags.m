function f = nubrel_build_flags(arch, compiler, compile, link)
% NUBREL_BUILD_FLAGS  The MEX build's flags for MATLAB's mex, by platform and compiler.
%
%   F = nubrel_build_flags(ARCH, COMPILER, COMPILE, LINK) fits the compiler
%   flags COMPILE and linker flags LINK (cells of texts; those of
%   octave/mex_sources.txt, written for gcc on Linux) to the platform ARCH
%   (computer('arch'): 'glnxa64', 'win64', 'maci64', 'maca64') and the
%   compiler COMPILER (mex's ShortName of the selected C++ compiler, e.g.
%   'g++', 'Clang++', 'mingw64-g++', 'MSVCPP170'). F has the fields
%     compile_var  the variable the compiler reads (CXXFLAGS; COMPFLAGS for MSVC)
%     compile      the flags to add to it, C++17 everywhere
%     link_var     the variable the linker reads (LDFLAGS; LINKFLAGS for MSVC)
%     link         the flags to add to it
%   clang rejects -fno-gnu-unique, which only ELF targets have; macOS has
%   no -lrt; PE files know no symbol visibility, and MinGW-w64 links its
%   C++ runtime in statically instead of -lrt; MSVC takes its own flags. An unknown combination is an error naming it.

  % MinGW-w64: the C++ runtime linked in, so that the MEX file needs no
  % MinGW DLL at run time.
  mingw_link = {'-static-libstdc++', '-static-libgcc', '-Wl,-Bstatic', '-lpthread'};
  % arch pattern, compiler pattern, flags dropped (patterns), link flags
  % instead of LINK (none: LINK), MSVC
  table = {
    '^glnxa64$',  '^g\+\+',  {},                                              [],         false;
    '^glnxa64$',  '^clang',  {'^-fno-gnu-unique$'},                           [],         false;
    '^maca?i?64$', '^clang', {'^-fno-gnu-unique$', '^-lrt$'},                 [],         false;
    '^win64$',    '^mingw',  {'^-fno-gnu-unique$', '^-fvisibility'},          mingw_link, false;
    '^win64$',    '^msvc',   {},                                              [],         true;
  };
  for k = 1:size(table, 1)
    if isempty(regexpi(arch, table{k, 1}, 'once')) || isempty(regexpi(compiler, table{k, 2}, 'once'))
      continue;
    end
    if table{k, 5}
      f = struct('compile_var', 'COMPFLAGS', 'compile', '/std:c++17 /EHsc', ...
                 'link_var', 'LINKFLAGS', 'link', '');
      return;
    end
    if ~isempty(table{k, 4})
      link = table{k, 4};
    end
    f = struct('compile_var', 'CXXFLAGS', 'compile', strjoin(kept(compile, table{k, 3}), ' '), ...
               'link_var', 'LDFLAGS', 'link', strjoin(kept(link, table{k, 3}), ' '));
    return;
  end
  error('build_nubrel_store: no build settings for compiler %s on %s', compiler, arch);
end

function flags = kept(flags, dropped)
  keep = true(size(flags));
  for d = dropped
    keep = keep & cellfun(@isempty, regexp(flags, d{1}, 'once'));
  end
  flags = flags(keep);
end
