// A tiny MEX file that exercises the loader: a static object that reports
// its construction and destruction, and one mode per host behaviour.
// Usage: probe(mode, ...) with mode a text.
#include <unistd.h>

#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include "mex.h"

namespace {

// Gives the host's tests a MEX file whose first argument, a text, selects one behaviour to
// provoke. mexFunction counts the call, reads the mode and either acts at once or passes control
// to a helper such as callBack, guarded, trap or misuse. A single static object prints when it is
// constructed and destroyed, which makes loading and unloading visible. It also keeps its counters
// between calls, so a later call can report what happened in one that ended with an error.
struct Lifetime {
  // Raised before the arguments are checked, so calls that fail with a usage error count as well.
  int calls = 0;
  int unwound = 0;  // destructors of Guard that ran
  Lifetime() {
    const char* tag = std::getenv("MEXHOST_PROBE_TAG");
    std::printf("probe: constructed, tag %s\n", tag != nullptr ? tag : "(unset)");
  }
  // Writes through std::cout while the constructor uses printf; the <iostream> include above keeps
  // the stream usable until this object is gone.
  ~Lifetime() { std::cout << "probe: destroyed after " << calls << " calls\n"; }
};

Lifetime lifetime;

// Copies the text so that the MEX buffer can be freed at once; a null result becomes an empty
// string.
std::string text(const mxArray* a) {
  char* s = mxArrayToString(a);
  std::string t = s != nullptr ? s : "";
  mxFree(s);
  return t;
}

// Calls a MATLAB function with one input: probe('callback', name, input) with
// mexCallMATLABWithObject, probe('callmatlab', name, input[, trap]) with
// mexCallMATLAB. Output 1: the status; output 2 (if asked for): the result.
void callBack(bool withObject, int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs < 3) mexErrMsgIdAndTxt("probe:usage", "probe(%s, name, input)", "mode");
  // The inputs are const and belong to the host, so the callee gets a copy.
  mxArray* in[1] = {mxDuplicateArray(prhs[2])};
  mxArray* out[1] = {nullptr};
  // Set before the call, and only if a fourth argument is given; otherwise the flag keeps its
  // current value.
  if (nrhs > 3) mexSetTrapFlag(static_cast<int>(mxGetScalar(prhs[3])));
  const std::string name = text(prhs[1]);
  const int rc = withObject ? mexCallMATLABWithObject(1, out, 1, in, name.c_str())
                            : mexCallMATLAB(1, out, 1, in, name.c_str());
  // Reached only if the call returned. An error that ends the MEX call skips this and leaves the
  // copy to the host.
  mxDestroyArray(in[0]);
  plhs[0] = mxCreateDoubleScalar(rc);
  if (nlhs > 1) {
    plhs[1] = out[0];
  } else {
    // The result was not asked for, so it is destroyed here instead of being handed out.
    mxDestroyArray(out[0]);
  }
}

// Writes to both outputs through C++ streams, C stdio, the MEX API and the raw descriptors. The
// raw writes bypass the stdio buffers, so the order of arrival may differ from the order here.
void print() {
  std::cout << "cout line" << std::endl;
  std::printf("printf line\n");
  mexPrintf("mexPrintf %d\n", 7);
  std::cerr << "cerr line\n";
  std::fprintf(stderr, "fprintf line\n");
  // Each raw text is 11 bytes long with its newline; a short write counts as a failure.
  if (write(1, "raw stdout\n", 11) != 11 || write(2, "raw stderr\n", 11) != 11)
    mexErrMsgTxt("write failed");
}

// probe('atexit', text): registers an exit handler that prints `text`
// through mexPrintf and the number of calls; a later one replaces it.
std::string exitText;
void printAtExit() { mexPrintf("%s after %d calls\n", exitText.c_str(), lifetime.calls); }

// Its destructor shows whether the stack was unwound; the mode "unwound" reads the count in a
// later call.
struct Guard {
  ~Guard() { ++lifetime.unwound; }
};

// probe('guarded', how[, name]): ends the call with a guard on the stack,
// `how` being one way an error ends a MEX call; a temporary array is left
// for the host to free.
void guarded(const std::string& how, int nrhs, const mxArray* prhs[]) {
  Guard guard;
  (void)mxCreateDoubleScalar(1);
  mxArray* in[1] = {mxCreateDoubleScalar(2)};
  mxArray* out[1] = {nullptr};
  // Without a third argument the name is one that is meant to be unknown, so the callbacks fail on
  // lookup.
  const std::string name = nrhs > 2 ? text(prhs[2]) : "probe_no_such_function";
  if (how == "error") {
    mexErrMsgIdAndTxt("probe:guarded", "guarded error");
  } else if (how == "error in handler") {
    // Raises the MATLAB error while another exception is still being handled; its text becomes
    // "after first".
    try {
      throw std::runtime_error("first");
    } catch (const std::exception& e) {
      mexErrMsgIdAndTxt("probe:guarded", "after %s", e.what());
    }
  } else if (how == "callback") {
    (void)mexCallMATLABWithObject(1, out, 1, in, name.c_str());
  } else if (how == "callmatlab") {
    // A flag left set by an earlier call would let the failure return instead of ending this call.
    mexSetTrapFlag(0);
    (void)mexCallMATLAB(1, out, 1, in, name.c_str());
  } else if (how == "nomem") {
    (void)mxCreateDoubleMatrix(std::size_t{1} << 40, std::size_t{1} << 20, mxREAL);
  } else if (how == "malloc") {
    (void)mxMalloc(~std::size_t{0} / 2);
  } else if (how == "throw") {
    throw std::runtime_error("guarded throw");
  }
  // Reached if the chosen way came back or `how` is unknown; its own identifier tells this apart
  // from the expected errors.
  mexErrMsgIdAndTxt("probe:notEnded", "%s did not end the call", how.c_str());
}

// probe('trap', name, input): mexCallMATLABWithTrap; outputs the result, or
// the MException's identifier and message.
void trap(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs < 3) mexErrMsgIdAndTxt("probe:usage", "probe('trap', name, input)");
  mxArray* in[1] = {mxDuplicateArray(prhs[2])};
  mxArray* out[1] = {nullptr};
  // The temporary string lives until the end of this statement, so its pointer stays valid during
  // the call.
  mxArray* exception = mexCallMATLABWithTrap(1, out, 1, in, text(prhs[1]).c_str());
  mxDestroyArray(in[0]);
  if (exception == nullptr) {
    plhs[0] = out[0];
    return;
  }
  // A failed call must leave the output slot as it was, here null.
  if (out[0] != nullptr) mexErrMsgIdAndTxt("probe:trap", "an output beside the MException");
  // mxGetProperty returns copies, so the outputs outlive the exception destroyed below.
  plhs[0] = mxGetProperty(exception, 0, "identifier");
  if (nlhs > 1) plhs[1] = mxGetProperty(exception, 0, "message");
  mxDestroyArray(exception);
}

// Misuse that MATLAB would crash on; the host must catch each one.
void misuse(const std::string& kind, const mxArray* input) {
  if (kind == "destroy input") {
    mxDestroyArray(const_cast<mxArray*>(input));
  } else if (kind == "destroy twice") {
    mxArray* a = mxCreateDoubleScalar(1);
    mxDestroyArray(a);
    mxDestroyArray(a);
  } else if (kind == "two containers") {
    mxArray* a = mxCreateCellMatrix(1, 1);
    mxArray* b = mxCreateCellMatrix(1, 1);
    mxArray* v = mxCreateDoubleScalar(1);
    // One array goes into two cells; if both took it, destroying a and b would free it twice.
    mxSetCell(a, 0, v);
    mxSetCell(b, 0, v);
    mxDestroyArray(a);
    mxDestroyArray(b);
  } else if (kind == "cell index") {
    mxArray* a = mxCreateCellMatrix(1, 1);
    mxArray* v = mxCreateDoubleScalar(1);
    // The only valid index is 0. The value is not stored, so it is destroyed on its own.
    mxSetCell(a, 1, v);
    mxDestroyArray(v);
    mxDestroyArray(a);
  } else if (kind == "store input") {
    mxArray* a = mxCreateCellMatrix(1, 1);
    // The input belongs to the host, yet destroying the cell would take it along.
    mxSetCell(a, 0, const_cast<mxArray*>(input));
    mxDestroyArray(a);
  } else if (kind == "free twice") {
    void* p = mxMalloc(8);
    mxFree(p);
    mxFree(p);
  } else if (kind == "null array") {
    (void)mxGetM(nullptr);
  } else {
    mexErrMsgIdAndTxt("probe:usage", "unknown misuse %s", kind.c_str());
  }
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  ++lifetime.calls;
  if (nrhs < 1 || !mxIsChar(prhs[0])) mexErrMsgIdAndTxt("probe:usage", "probe(mode, ...)");
  const std::string mode = text(prhs[0]);
  if (mode == "calls") {
    plhs[0] = mxCreateDoubleScalar(lifetime.calls);
  } else if (mode == "error") {
    mexErrMsgIdAndTxt("probe:error", "probe error %d: %s", 42, "formatted");
  } else if (mode == "error text") {
    mexErrMsgTxt("probe error 100%d, not a format");
  } else if (mode == "throw") {
    throw std::runtime_error("probe runtime error");
  } else if (mode == "throw int") {
    throw 42;
  } else if (mode == "catch std") {
    try {
      mexErrMsgIdAndTxt("probe:passes", "passes handlers for std::exception");
    } catch (const std::exception&) {
      plhs[0] = mxCreateString("caught by a std::exception handler");
    }
  } else if (mode == "callback" || mode == "callmatlab") {
    callBack(mode == "callback", nlhs, plhs, nrhs, prhs);
  } else if (mode == "unwound") {
    plhs[0] = mxCreateDoubleScalar(lifetime.unwound);
  } else if (mode == "guarded") {
    guarded(nrhs > 1 ? text(prhs[1]) : "", nrhs, prhs);
  } else if (mode == "trap") {
    trap(nlhs, plhs, nrhs, prhs);
  } else if (mode == "atexit") {
    exitText = text(prhs[1]);
    plhs[0] = mxCreateDoubleScalar(mexAtExit(printAtExit));
  } else if (mode == "window") {
    plhs[0] = mxCreateDoubleScalar(mexhostHasCommandWindow());
  } else if (mode == "print") {
    print();
    plhs[0] = mxCreateDoubleScalar(0);
  } else if (mode == "flood") {
    // Far more than a pipe holds: the capture must not block.
    const std::string line(1023, 'x');
    const int lines = static_cast<int>(mxGetScalar(prhs[1]));
    for (int i = 0; i < lines; ++i) std::printf("%s\n", line.c_str());
    for (int i = 0; i < lines; ++i) std::cerr << line << '\n';
    plhs[0] = mxCreateDoubleScalar(lines);
  } else if (mode == "echo") {
    plhs[0] = mxDuplicateArray(prhs[1]);
  } else if (mode == "return input") {
    plhs[0] = const_cast<mxArray*>(prhs[1]);
  } else if (mode == "leak") {
    (void)mxMalloc(16);
    (void)mxCreateDoubleScalar(1);
    plhs[0] = mxCreateDoubleScalar(0);
  } else if (mode == "no output") {
  } else if (mode == "misuse") {
    misuse(text(prhs[1]), nrhs > 2 ? prhs[2] : nullptr);
    plhs[0] = mxCreateDoubleScalar(0);
  } else {
    mexErrMsgIdAndTxt("probe:mode", "unknown mode '%s'", mode.c_str());
  }
}

void mexfilerequiredapiversion(unsigned int* builtInRelease, unsigned int* targetApiVersion) {
  *builtInRelease = 0x2016b;
  *targetApiVersion = 0x07300000;
}
