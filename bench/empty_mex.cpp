// A MEX file that does nothing: timing a call of it gives the host's own cost
// of one call, against which the stack's cost per push or pop is set. Asked
// for an output it hands back the scalar 0, so that a call with one output
// (as every call of nubrel_store has) can be timed too.
#include "mex.h"

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  (void)nrhs;
  (void)prhs;
  if (nlhs > 0) plhs[0] = mxCreateDoubleScalar(0);
}
