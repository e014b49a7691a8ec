// The logic of nubrel_store(mode) and nubrel_store(mode, v), run against a
// given stack so that tests can drive it over a stack of their own.
#ifndef NUBREL_GATEWAY_GATEWAY_H
#define NUBREL_GATEWAY_GATEWAY_H

#include <cstdint>

#include "mex.h"
#include "stack/NubrelMexStack.h"

// Checks the arguments, rounds the first one to a mode and dispatches:
//   0 pop (output: the popped value, unset when it rebuilds to none)
//   1 push v (output: the count push returns)
//   2 output the count, sync the stack file, then set the count to 0
//   3 the count   4 the data stream's read position   5 flush every role, 0
//   6 the stack file's size
// Argument and mode errors end the call with a host error without
// identifier. `stack` nullptr counts as a stack that failed to initialise.
// A std::exception out of the mode's work is reported on standard error
// and handed to the host (nubrel::host::rethrowToHost); plhs[0] is set only
// when the call succeeds.
void nubrelGateway(NubrelMexStack* stack, int nlhs, mxArray* plhs[], int nrhs,
                   const mxArray* prhs[]);

// The mode for the first argument's value: rounded to the nearest integer,
// halves away from zero; NaN gives INT32_MIN and values beyond the 32-bit
// range give the nearer bound, all of them outside the mode table.
std::int32_t nubrelModeFromDouble(double value);

#endif  // NUBREL_GATEWAY_GATEWAY_H
