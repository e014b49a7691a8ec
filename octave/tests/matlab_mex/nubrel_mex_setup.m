function host = nubrel_mex_setup()
% What MATLAB would tell build_nubrel_store about itself and the compiler
% that mex -setup C++ selected, for the stand-in mex beside this file: a
% release of R2018a or later on glnxa64 with g++.
  host = struct('arch', 'glnxa64', 'before_r2018a', false, 'compiler', 'g++', ...
                'cxx', 'g++', 'mexext', 'mexa64');
end
