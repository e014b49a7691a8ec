// Compiles only where the host declares mexCallMATLABWithObject.
#include "mex.h"

extern "C" void mexFunction(int, mxArray* plhs[], int, const mxArray* prhs[]) {
  mxArray* in[1] = {const_cast<mxArray*>(prhs[0])};
  (void)mexCallMATLABWithObject(1, plhs, 1, in, "func2str");
}
