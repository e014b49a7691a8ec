/* The MEX API of the MATLAB stand-in. */
#ifndef MEXHOST_MEX_H
#define MEXHOST_MEX_H

#include "matrix.h"

#pragma GCC visibility push(default)

#ifdef __cplusplus
extern "C" {
#endif

/* The entry points a MEX file exports. */
void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
void mexfilerequiredapiversion(unsigned int* builtInRelease, unsigned int* targetApiVersion);

/* End the current MEX call with a MATLAB error; they do not return. The
 * message of mexErrMsgIdAndTxt is a printf format, as in MATLAB. */
void mexErrMsgTxt(const char* message) __attribute__((noreturn));
void mexErrMsgIdAndTxt(const char* identifier, const char* format, ...)
    __attribute__((noreturn, format(printf, 2, 3)));
void mexWarnMsgTxt(const char* message);
int mexPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* Call a MATLAB function by name. 0 on success, the results in plhs. A
 * failing call returns non-zero and leaves plhs unset (mexCallMATLABWithObject
 * always; mexCallMATLAB when the trap flag is set, else it ends the MEX call
 * with the function's error). */
int mexCallMATLABWithObject(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[],
                            const char* name);
int mexCallMATLAB(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[], const char* name);
void mexSetTrapFlag(int flag);

#ifdef __cplusplus
}
#endif

#pragma GCC visibility pop

#endif /* MEXHOST_MEX_H */
