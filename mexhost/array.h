// The stand-in's representation of a MATLAB array and the host state that
// the matrix API, the MEX API and the loader share. Internal to mexhost.
#ifndef MEXHOST_ARRAY_H
#define MEXHOST_ARRAY_H

#include <cstddef>
#include <string>
#include <typeinfo>
#include <vector>

#include "matrix.h"

struct mxArray_tag {
  int classID = mxUNKNOWN_CLASS;  // any number: objects may carry odd ones
  std::vector<mwSize> dims;       // at least 2, no trailing 1s beyond the 2nd
  bool complex = false;
  bool sparse = false;
  // Numeric, char and logical storage; for sparse arrays the nzmax values.
  // Null when there are no elements. Allocated with malloc.
  void* re = nullptr;
  void* im = nullptr;
  mwIndex* ir = nullptr;  // sparse: nzmax row indices
  mwIndex* jc = nullptr;  // sparse: n + 1 column starts
  mwSize nzmax = 0;
  std::vector<mxArray*> cells;  // cell elements, null when unset
  std::vector<std::string> fieldNames;
  std::vector<mxArray*> fields;  // struct: element i, field j at i * nf + j
  std::string text;              // function handle: its text
  std::string className;         // object: its class name
  mxArray* properties = nullptr;  // object: a struct, owned
  mxArray* parent = nullptr;      // the container that owns this array
  bool input = false;             // an input of the running MEX call
};

namespace mexhost {
namespace detail {

// Records a misuse of the API by `call` (see matrix.h): inside a MEX call
// the call will fail with it; outside one the process aborts.
void misuse(const char* call, const std::string& what);

// Checks that `a` is a live array; records a misuse and returns false if not.
bool isLive(const mxArray* a, const char* call);

// The same check without recording anything.
bool isKnown(const mxArray* a);

// Registers a new top-level array (a temporary of the running call) or
// unregisters one that is destroyed.
void registerArray(mxArray* a);
void unregisterArray(mxArray* a);

// Marks an array that is now owned by a container or by the caller of a MEX
// call: it is no longer a temporary that the call's end destroys.
void releaseTemporary(mxArray* a);
bool isTemporary(const mxArray* a);

// A new registered array without storage; null when memory runs out.
mxArray* newArray(int classID, std::vector<mwSize> dims);

// Frees an array tree without any of the checks of mxDestroyArray.
void destroyTree(mxArray* a);

// Builds a deep copy; null when memory runs out.
mxArray* duplicate(const mxArray* a);

// True when `a` is an input of the running call or lies inside one.
bool withinInput(const mxArray* a);

// Bookkeeping of mxMalloc'd blocks: blocks allocated during a call are
// freed at its end. untrackAllocation is false for an unknown block.
void trackAllocation(void* p);
bool untrackAllocation(void* p);

// The limit on one allocation request, in bytes.
size_t limit();

// One host event (mexhost.h, "Host failures on demand"): counts it, and
// runs the armed failure when its turn has come (which may not return).
// A creation counts once, before it allocates anything, so that a failure
// there leaves nothing half-made: HostEventsOff silences the events of
// the steps inside it.
void hostEvent();
class HostEventsOff {
 public:
  HostEventsOff();
  ~HostEventsOff();
  HostEventsOff(const HostEventsOff&) = delete;
  HostEventsOff& operator=(const HostEventsOff&) = delete;
};

// Element size in bytes of a class with element storage, 0 for the others.
size_t elementSize(int classID);

// MATLAB's class name of a class number (objects give their own name).
const char* className(const mxArray* a);

// State of the MEX call that the loader runs.
struct CallScope {
  size_t leakedArrays = 0;
  size_t leakedAllocations = 0;
  std::vector<std::string> misuse;
};
// Starts the per-call tracking; false when a call already runs.
bool beginCall();
// Ends it: destroys the temporaries and frees the allocations left behind.
CallScope endCall();
bool inCall();

void resetTrapFlag();

// The exit handler of the MEX file that is being loaded, called or cleared
// (mexAtExit stores into it); null outside those.
using ExitFunction = void (*)();
void setExitSlot(ExitFunction* slot);
ExitFunction* exitSlot();

// Strict mode (mexhost.h): the switch, and the command window that mexPrintf
// and mexWarnMsgTxt write to while it is on.
bool strictMode();
void setStrictMode(bool on);
void printToWindow(const std::string& text);
std::string takeWindow();  // what was printed since the last take

using MexEntry = void (*)(int, mxArray*[], int, const mxArray*[]);

struct CallOutcome {
  bool failed = false;
  bool abandoned = false;  // ended by an error call, its frames left as they were
  std::string identifier;
  std::string message;
  std::string exceptionType;
};

// Runs one mexFunction call as MATLAB's error unwinding would: MexError is
// the error's end, any other exception that leaves mexFunction is MATLAB's
// "unexpected C++ exception".
CallOutcome callCatching(MexEntry function, int nlhs, mxArray* plhs[], int nrhs,
                         const mxArray* prhs[]);
// Runs one mexFunction call on a stack of its own. An error that ends the
// call (endCallWithError) switches back to the host without unwinding the
// MEX file's frames; a C++ exception that leaves mexFunction is caught on
// that stack, as MATLAB catches it.
CallOutcome runStrictCall(MexEntry function, int nlhs, mxArray* plhs[], int nrhs,
                            const mxArray* prhs[]);
// Makes the one-time switch of stacks that a sanitizer reports, before any
// output is captured.
void prepareStrictCalls();
// True while runStrictCall runs a call.
bool strictCallRunning();
// Ends the running strict call with a MATLAB error and does not return;
// inside a callback (a function that mexCallMATLAB runs) and outside a
// strict call it throws MexError instead, for the caller of the callback.
[[noreturn]] void endCallWithError(const std::string& identifier, const std::string& message);
// A creation call gave null inside a strict call: ends it ("MATLAB:nomem").
// Outside one it returns, and the caller gets null.
void creationFailed();
// Marks the time a callback runs (errors inside it go to its caller).
class CallbackScope {
 public:
  CallbackScope();
  ~CallbackScope();
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;
};

// The readable name of an exception type; null: the exception being handled.
std::string exceptionTypeName(const std::type_info* type);

}  // namespace detail
}  // namespace mexhost

#endif  // MEXHOST_ARRAY_H
