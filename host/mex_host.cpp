#include "host/mex_host.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>

#include "mex.h"
#ifdef NUBREL_HOST_OCTAVE
#include <octave/quit.h>
#endif

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#define NUBREL_NOINLINE __declspec(noinline)
#else
#define NUBREL_NOINLINE __attribute__((noinline))
#endif

namespace nubrel {
namespace host {

namespace {
bool errorInFlight = false;

// The callback that callFunction runs, the frame it was made from, and a
// seal on that frame: a number of its own, unlikely anywhere else, that says
// whether the frame still lives. A call of the MEX file from inside that
// callback runs on frames below it and finds the seal intact. A callback
// that the host ended without unwinding (Ctrl-C, an error that does not
// unwind) leaves its mark behind; a later call from a deeper stack has
// overwritten the seal with frames of its own.
const char* callbackName = nullptr;
const void* callbackFrame = nullptr;
const volatile std::uint64_t* callbackSeal = nullptr;
std::uint64_t callbackSealValue = 0;
std::uint64_t sealsMade = 0;

// An address in the frame of the function that expands it: the frame
// address where the compiler gives it (GCC, Clang, MSVC), else the address
// of a local. Both order frames the same way on a stack that grows down.
#if defined(__GNUC__) || defined(__clang__)
#define NUBREL_FRAME_ADDRESS() static_cast<const void*>(__builtin_frame_address(0))
#elif defined(_MSC_VER)
#define NUBREL_FRAME_ADDRESS() static_cast<const void*>(_AddressOfReturnAddress())
#else
#define NUBREL_FRAME_ADDRESS() static_cast<const void*>(&frameLocal)
#define NUBREL_FRAME_LOCAL volatile char frameLocal = 0
#endif
#ifndef NUBREL_FRAME_LOCAL
#define NUBREL_FRAME_LOCAL static_cast<void>(0)
#endif

#if defined(__GNUC__) || defined(__clang__)
#define NUBREL_NO_ADDRESS_CHECK __attribute__((no_sanitize_address))
#else
#define NUBREL_NO_ADDRESS_CHECK
#endif

// Reads the seal where the callback's frame was. The address lies on the
// stack above the caller (checked before), in frames of the running call
// when the callback is gone: readable, though the address sanitizer may
// have poisoned it as a redzone of one of them.
NUBREL_NO_ADDRESS_CHECK bool sealIntact() { return *callbackSeal == callbackSealValue; }

// Marks one callback while it runs, and puts back what the callback's own
// use of the MEX file (refused as nested) changed of the error mark. It
// sets plain values only, so its destructor is safe on every way out.
class CallbackScope {
 public:
  CallbackScope(const char* name, const void* frame, volatile std::uint64_t* seal)
      : savedName_(callbackName),
        savedFrame_(callbackFrame),
        savedSeal_(callbackSeal),
        savedSealValue_(callbackSealValue),
        savedError_(errorInFlight) {
    // Odd multiples of a large odd number: never 0, never repeated.
    *seal = 0x9E3779B97F4A7C15u * (2 * ++sealsMade + 1);
    callbackName = name;
    callbackFrame = frame;
    callbackSeal = seal;
    callbackSealValue = *seal;
  }
  ~CallbackScope() {
    callbackName = savedName_;
    callbackFrame = savedFrame_;
    callbackSeal = savedSeal_;
    callbackSealValue = savedSealValue_;
    errorInFlight = savedError_;
  }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  const char* savedName_;
  const void* savedFrame_;
  const volatile std::uint64_t* savedSeal_;
  std::uint64_t savedSealValue_;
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

NUBREL_NOINLINE mxArray* callFunction(const char* name, const mxArray* input, std::string* failure) {
  NUBREL_FRAME_LOCAL;
  volatile std::uint64_t seal = 0;
  const CallbackScope scope(name, NUBREL_FRAME_ADDRESS(), &seal);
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

mxArray* createOutputArray(mwSize nd, const mwSize* dims, mxClassID id) {
#ifdef NUBREL_HOST_OCTAVE
  // builtin('zeros', size, class) or builtin('false', size): a function of
  // the user's of the same name on the path is not called.
  const bool logical = id == mxLOGICAL_CLASS;
  mxArray* inputs[3] = {mxCreateString(logical ? "false" : "zeros"), mxCreateDoubleMatrix(1, nd, mxREAL),
                        nullptr};
  if (!logical) {
    // zeros takes the class name that mxGetClassName gives.
    mxArray* probe = mxCreateNumericMatrix(0, 0, id, mxREAL);
    if (probe) {
      inputs[2] = mxCreateString(mxGetClassName(probe));
      mxDestroyArray(probe);
    }
  }
  const int count = logical ? 2 : 3;
  mxArray* made = nullptr;
  bool ready = true;
  for (int k = 0; k < count; ++k) ready = ready && inputs[k] != nullptr;
  if (ready) {
    double* size = mxGetPr(inputs[1]);
    for (mwSize k = 0; k < nd; ++k) size[k] = static_cast<double>(dims[k]);
    mexSetTrapFlag(1);
    if (mexCallMATLAB(1, &made, count, inputs, "builtin") != 0) made = nullptr;
  }
  for (mxArray* input : inputs) {
    if (input) mxDestroyArray(input);
  }
  if (made == nullptr) return nullptr;
  // Data is read into it by its element count: anything but the array asked
  // for is not used. Octave drops trailing dimensions of 1.
  bool same = mxGetClassID(made) == id && !mxIsComplex(made) && !mxIsSparse(made);
  const mwSize madeNd = mxGetNumberOfDimensions(made);
  const mwSize* madeDims = mxGetDimensions(made);
  for (mwSize k = 0; same && k < std::max(nd, madeNd); ++k) {
    same = (k < nd ? dims[k] : 1) == (k < madeNd ? madeDims[k] : 1);
  }
  if (!same) {
    mxDestroyArray(made);
    return nullptr;
  }
  return made;
#else
  (void)nd;
  (void)dims;
  (void)id;
  return nullptr;
#endif
}

bool roomForOutputCopy(std::uint64_t bytes) {
#ifdef NUBREL_HOST_OCTAVE
  if (bytes > std::numeric_limits<std::size_t>::max()) return false;
  void* trial = std::malloc(static_cast<std::size_t>(bytes));
  if (trial == nullptr) return false;
  std::free(trial);
  return true;
#else
  (void)bytes;
  return true;
#endif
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

NUBREL_NOINLINE const char* callbackInProgress() {
  if (callbackName == nullptr) return nullptr;
  NUBREL_FRAME_LOCAL;
  // The stack grows down on every host platform: a nested call's frames lie
  // below the callback's. A call from above comes after the callback ended.
  const void* here = NUBREL_FRAME_ADDRESS();
  if (!std::less<const void*>()(here, callbackFrame)) return nullptr;
  // From below: nested, unless the callback's frame is gone (the host ended
  // it without unwinding, and this call's frames have taken its place).
  if (sealIntact()) return callbackName;
  forgetCallbacks();
  return nullptr;
}

void forgetCallbacks() {
  callbackName = nullptr;
  callbackFrame = nullptr;
  callbackSeal = nullptr;
  callbackSealValue = 0;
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
