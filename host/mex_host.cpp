#include "host/mex_host.h"

#include <cstdlib>
#include <cstring>

#include "mex.h"

namespace nubrel {
namespace host {

namespace {
bool errorInFlight = false;

#ifdef NUBREL_HOST_OCTAVE
// Octave's str2func, called from a MEX file, resolves the names in its text
// in the workspace of the MEX file's caller, so a popped anonymous function
// would capture the caller's variables of those names. Run inside an
// anonymous function of its own, str2func sees only that function's
// parameter and the handle captures nothing, as in MATLAB.
mxArray* str2funcWithoutCaptures(mxArray* text) {
  mxArray* wrapperText = mxCreateString("@(nubrel_text__) str2func(nubrel_text__)");
  if (wrapperText == nullptr) return nullptr;
  mxArray* wrapper = nullptr;
  mexSetTrapFlag(1);
  int rc = mexCallMATLAB(1, &wrapper, 1, &wrapperText, "str2func");
  mxDestroyArray(wrapperText);
  if (rc != 0) return nullptr;
  mxArray* handle = nullptr;
  mxArray* inputs[2] = {wrapper, text};
  rc = mexCallMATLAB(1, &handle, 2, inputs, "feval");
  mxDestroyArray(wrapper);
  return rc == 0 ? handle : nullptr;
}
#else
std::string exceptionMessage(const mxArray* exception) {
  std::string text;
  mxArray* message = mxGetProperty(exception, 0, "message");
  if (message == nullptr) return text;
  if (char* chars = mxArrayToString(message)) {
    text = chars;
    mxFree(chars);
  }
  mxDestroyArray(message);
  return text;
}
#endif
}  // namespace

mxArray* callFunction(const char* name, const mxArray* input, std::string* failure) {
  mxArray* outputs[1] = {nullptr};
  // The callee only reads its input; the host API merely lacks the const.
  mxArray* inputs[1] = {const_cast<mxArray*>(input)};
#ifdef NUBREL_HOST_OCTAVE
  if (failure != nullptr) failure->clear();
  if (std::strcmp(name, "str2func") == 0) return str2funcWithoutCaptures(inputs[0]);
  mexSetTrapFlag(1);
  const int rc = mexCallMATLAB(1, outputs, 1, inputs, name);
  if (rc != 0) return nullptr;
#else
  // MATLAB ends the MEX call at once for an error of a function called
  // through mexCallMATLAB or mexCallMATLABWithObject; the trapping form hands
  // the error back as an MException.
  mxArray* exception = mexCallMATLABWithTrap(1, outputs, 1, inputs, name);
  if (exception != nullptr) {
    if (failure != nullptr) *failure = exceptionMessage(exception);
    mxDestroyArray(exception);
    return nullptr;
  }
#endif
  return outputs[0];
}

void raiseError(const char* identifier, const std::string& text) {
  errorInFlight = true;
  if (identifier == nullptr) mexErrMsgTxt(text.c_str());
  mexErrMsgIdAndTxt(identifier, "%s", text.c_str());
  // Octave declares its error calls without noreturn, although they throw;
  // a host whose error call did return would otherwise run on into code that
  // relies on the call having ended.
  std::abort();
}

bool raisingError() { return errorInFlight; }

void clearRaisingError() { errorInFlight = false; }

void rethrowToHost(const std::exception& error) {
#ifdef NUBREL_HOST_OCTAVE
  raiseError("nubrel:mexfile", error.what());
#else
  (void)error;
  throw;
#endif
}

}  // namespace host
}  // namespace nubrel
