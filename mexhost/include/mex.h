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
/* Calls a MATLAB function and traps its error: NULL on success (the
 * results in plhs), else a new MException object (class "MException",
 * properties "identifier" and "message"), owned by the caller, with plhs
 * left unset. Never ends the MEX call for the function's error. */
mxArray* mexCallMATLABWithTrap(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[],
                               const char* name);

/* Registers the function that the host runs when it clears this MEX file
 * (before the file's static destruction) or exits: one per MEX file, a later
 * registration replaces the earlier one. While it runs, mexPrintf still
 * reaches the command window. Returns 0. */
int mexAtExit(void (*exitFunction)(void));

/* The stand-in's own call, not MATLAB's: non-zero when the host shows
 * mexPrintf output in a command window and not standard output and error
 * (strict mode, mexhost.h). MEX files find it through MEXHOST_MEX_H. */
int mexhostHasCommandWindow(void);

#ifdef __cplusplus
}
#endif

#pragma GCC visibility pop

#endif /* MEXHOST_MEX_H */
