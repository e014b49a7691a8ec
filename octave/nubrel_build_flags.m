function f = nubrel_build_flags(arch, compiler, compile, link, libraries)
% NUBREL_BUILD_FLAGS  The MEX build's flags for MATLAB's mex, by platform and compiler.
%
%   F = nubrel_build_flags(ARCH, COMPILER, COMPILE, LINK, LIBRARIES) fits
%   the compiler flags COMPILE, the linker options LINK and the libraries
%   LIBRARIES (cells of texts; -l<name> and -L<folder>, those that
%   octave/mex_sources.txt names for the platform, flags written for gcc)
%   to the platform ARCH (computer('arch'): 'glnxa64', 'win64', 'maci64',
%   'maca64') and the compiler COMPILER (mex's ShortName of the selected
%   C++ compiler, e.g. 'g++', 'Clang++', 'mingw64-g++', 'MSVCPP170'). F has
%   the fields
%     compile_var  the variable the compiler reads (CXXFLAGS; COMPFLAGS for MSVC)
%     compile      the flags to add to it, C++17 everywhere
%     link_var     the variable the linker reads (LDFLAGS; LINKFLAGS for MSVC)
%     link         the linker options to add to it (never a library: mex
%                  puts the variable before the objects)
%     libraries    the libraries, as arguments of mex (which puts them
%                  after the objects)
%   clang rejects -fno-gnu-unique, which only ELF targets have; PE files
%   know no symbol visibility, and MinGW-w64 links its C++ runtime and
%   winpthread in statically; MSVC keeps the flags MATLAB sets (/EHs among
%   them: the error paths unwind through the extern "C" API) and gets
%   C++17. An unknown combination is an error naming it.

  if nargin < 5
    libraries = {};
  end
  % MinGW-w64: the C++ runtime and winpthread linked in, so that the MEX
  % file needs no MinGW DLL at run time.
  mingw_link = {'-static-libstdc++', '-static-libgcc', '-Wl,-Bstatic'};
  % arch pattern, compiler pattern, flags dropped (patterns), link options
  % added, libraries added, MSVC
  table = {
    '^glnxa64$',  '^g\+\+',  {},                                      {},         {},            false;
    '^glnxa64$',  '^clang',  {'^-fno-gnu-unique$'},                   {},         {},            false;
    '^maca?i?64$', '^clang', {'^-fno-gnu-unique$'},                   {},         {},            false;
    '^win64$',    '^mingw',  {'^-fno-gnu-unique$', '^-fvisibility'},  mingw_link, {'-lpthread'}, false;
    '^win64$',    '^msvc',   {},                                      {},         {},            true;
  };
  for k = 1:size(table, 1)
    if isempty(regexpi(arch, table{k, 1}, 'once')) || isempty(regexpi(compiler, table{k, 2}, 'once'))
      continue;
    end
    if table{k, 6}
      f = struct('compile_var', 'COMPFLAGS', 'compile', strjoin([{'/std:c++17'}, msvc_defines(compile)], ' '), ...
                 'link_var', 'LINKFLAGS', 'link', '');
    else
      f = struct('compile_var', 'CXXFLAGS', 'compile', strjoin(kept(compile, table{k, 3}), ' '), ...
                 'link_var', 'LDFLAGS', 'link', strjoin([kept(link, table{k, 3}), table{k, 4}], ' '));
    end
    f.libraries = [libraries, table{k, 5}];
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

function defines = msvc_defines(compile)
% The -D flags of COMPILE in MSVC's spelling; gcc's other flags have no
% MSVC counterpart that the build needs.
  defines = regexprep(compile(~cellfun(@isempty, regexp(compile, '^-D', 'once'))), '^-D', '/D');
end
