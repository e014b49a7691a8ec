#include "host/mex_host.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <exception>

#include "mex.h"
#ifdef NUBREL_HOST_OCTAVE
#include <octave/quit.h>
#endif

namespace nubrel {
namespace host {

namespace {
bool errorInFlight = false;

// The callback that callFunction runs, and the frame it was made from: a
// call of the MEX file from inside that callback runs on frames below it.
const char* callbackName = nullptr;
const void* callbackFrame = nullptr;

#if defined(__GNUC__)
#define NUBREL_FRAME_ADDRESS() __builtin_frame_address(0)
#else
#define NUBREL_FRAME_ADDRESS() static_cast<const void*>(&callbackName)
#endif

// Marks one callback while it runs, and puts back what the callback's own
// use of the MEX file (refused as nested) changed of the error mark. It
// sets plain flags only, so its destructor is safe on every way out.
class CallbackScope {
 public:
  CallbackScope(const char* name, const void* frame)
      : savedName_(callbackName), savedFrame_(callbackFrame), savedError_(errorInFlight) {
    callbackName = name;
    callbackFrame = frame;
  }
  ~CallbackScope() {
    callbackName = savedName_;
    callbackFrame = savedFrame_;
    errorInFlight = savedError_;
  }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  const char* savedName_;
  const void* savedFrame_;
  bool savedError_;
};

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

[[gnu::noinline]] mxArray* callFunction(const char* name, const mxArray* input, std::string* failure) {
  const CallbackScope scope(name, NUBREL_FRAME_ADDRESS());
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

[[gnu::noinline]] const char* callbackInProgress() {
  if (callbackName == nullptr) return nullptr;
  // The stack grows down on every host platform: a nested call's frames lie
  // below the callback's, a call after an abandoned callback comes from above.
  const void* here = NUBREL_FRAME_ADDRESS();
  return std::less<const void*>()(here, callbackFrame) ? callbackName : nullptr;
}

void forgetCallbacks() {
  callbackName = nullptr;
  callbackFrame = nullptr;
}

bool isInterrupt(const std::exception& error) {
#ifdef NUBREL_HOST_OCTAVE
  return dynamic_cast<const octave::interrupt_exception*>(&error) != nullptr;
#else
  (void)error;
  return false;
#endif
}

bool isHostExit(const std::exception& error) {
#ifdef NUBREL_HOST_OCTAVE
  return dynamic_cast<const octave::exit_exception*>(&error) != nullptr;
#else
  (void)error;
  return false;
#endif
}

void raisePendingInterrupt() {
#ifdef NUBREL_HOST_OCTAVE
  // What octave_quit does once the signal handler has marked the interrupt:
  // the host's own handling, which throws octave::interrupt_exception.
  if (octave_interrupt_state > 0) {
    octave_signal_caught = 0;
    octave_handle_signal();
  }
#endif
}

bool raisingError() { return errorInFlight; }

void clearRaisingError() { errorInFlight = false; }

}  // namespace host
}  // namespace nubrel
