function f = nubrel_build_flags(arch, compiler)
% NUBREL_BUILD_FLAGS  Compiler and linker settings of the MEX build, by platform.
%
%   F = nubrel_build_flags(ARCH, COMPILER) gives the settings that
%   build_nubrel_store passes to mex (MATLAB) or mkoctfile (Octave) for the
%   platform ARCH (computer('arch'): MATLAB's 'glnxa64', 'win64', 'maci64',
%   'maca64', or Octave's 'gnu-linux-x86_64', '...-w64-mingw32',
%   '...-apple-darwin...') and the compiler COMPILER (mex's ShortName of the selected C++
%   compiler, e.g. 'g++', 'mingw64-g++', 'MSVCPP170', 'Clang++'; 'octave'
%   for Octave's own). F has the fields
%     compile_var  the variable the compiler reads its flags from
%                  (CXXFLAGS; COMPFLAGS for MSVC)
%     compile      the flags to add to it: C++17 everywhere, hidden symbols
%     link_var     the variable the linker reads (LDFLAGS; LINKFLAGS for MSVC)
%     link         the flags to add to it
%   Only gcc on Linux gets -fno-gnu-unique (which clang rejects) and -lrt
%   (which Windows and macOS do not have). An unknown combination is an
%   error naming it.

  gnu_hidden = '-std=c++17 -fvisibility=hidden -fvisibility-inlines-hidden';
  % arch pattern, compiler pattern, compile var, compile, link var, link
  table = {
    '^glnxa64$|linux', '^(g\+\+|octave)$',  'CXXFLAGS',  [gnu_hidden ' -fno-gnu-unique -pthread'], 'LDFLAGS',   '-pthread -lrt';
    '^glnxa64$|linux', '^clang',            'CXXFLAGS',  [gnu_hidden ' -pthread'],                 'LDFLAGS',   '-pthread -lrt';
    '^maca?i?64$|darwin|apple', '^(clang|octave)', 'CXXFLAGS',  gnu_hidden,                               'LDFLAGS',   '';
    '^win64$|mingw',   '^(mingw|octave)',   'CXXFLAGS',  '-std=c++17',                             'LDFLAGS',   '';
    '^win64$',   '^msvc',             'COMPFLAGS', '/std:c++17 /EHsc',                       'LINKFLAGS', '';
  };
  for k = 1:size(table, 1)
    if ~isempty(regexpi(arch, table{k, 1}, 'once')) && ~isempty(regexpi(compiler, table{k, 2}, 'once'))
      f = struct('compile_var', table{k, 3}, 'compile', table{k, 4}, ...
                 'link_var', table{k, 5}, 'link', table{k, 6});
      return;
    end
  end
  error('build_nubrel_store: no build settings for compiler %s on %s', compiler, arch);
end
