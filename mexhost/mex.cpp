// The MEX API of the stand-in: error calls, printing, and calls of MATLAB
// functions through the host's function registry.
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "mexhost/array.h"
#include "mexhost.h"

namespace mexhost {
namespace {

// Runs host functions by name for MEX code and turns their failures into errors. The three
// mexCallMATLAB variants all go through invoke, which looks the name up, runs the function and
// settles who owns its outputs; the variants differ in what they do with a failure. The maps live
// in one shared object whose mutex is held while a map is read or changed but not while a function
// or conversion runs, so these may use the registry themselves. The trap flag and the exit slot
// are plain globals outside that lock.
struct Registry {
  std::mutex mutex;
  std::map<std::string, HostFunction> functions;        // registered by tests
  std::map<std::string, HostFunction> builtins;         // func2str, str2func, ...
  std::map<std::string, StructConversion> conversions;  // by class name
};

Registry& registry();

// Formats in two passes: the first only measures, on a copy, because vsnprintf uses up the va_list
// it is given. For "%d" with 42, n is 2, the buffer gets 3 bytes for the terminator, and the text
// is cut back to 2. An empty or failed format gives an empty string.
std::string formatText(const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, again);
  va_end(again);
  if (n <= 0) return std::string();
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(&text[0], text.size(), format, args);
  text.resize(static_cast<size_t>(n));
  return text;
}

// The throw is caught in invoke, so this belongs in code that runs beneath it.
[[noreturn]] void fail(const std::string& identifier, const std::string& message) {
  throw MexError{identifier, message};
}

std::string charsOf(const mxArray* a) {
  char* text = mxArrayToString(a);
  if (text == nullptr) return std::string();
  std::string s(text);
  mxFree(text);
  return s;
}

// Only the first input's class goes into the message; with no inputs the type reads "none".
[[noreturn]] void undefined(const std::string& name, int nrhs, mxArray* prhs[]) {
  const char* type = nrhs > 0 && prhs[0] != nullptr ? mxGetClassName(prhs[0]) : "none";
  fail("MATLAB:UndefinedFunction",
       "Undefined function '" + name + "' for input arguments of type '" + type + "'.");
}

int func2str(int, mxArray* plhs[], int nrhs, mxArray* prhs[]) {
  if (nrhs != 1 || mxGetClassID(prhs[0]) != mxFUNCTION_CLASS)
    fail("MATLAB:func2str:InputMustBeFunctionHandle", "Input must be a function handle.");
  plhs[0] = mxCreateString(prhs[0]->text.c_str());
  return plhs[0] != nullptr ? 0 : 1;
}

int str2func(int, mxArray* plhs[], int nrhs, mxArray* prhs[]) {
  if (nrhs != 1 || !mxIsChar(prhs[0]))
    fail("MATLAB:str2func:InputMustBeText", "Input must be a character vector.");
  plhs[0] = makeFunctionHandle(charsOf(prhs[0]));
  return 0;
}

int toStruct(int, mxArray* plhs[], int nrhs, mxArray* prhs[]) {
  // The count is tested first, so prhs[0] is not touched when there are no inputs. An array
  // without a class name fails the same way as a class with no conversion.
  if (nrhs != 1 || prhs[0]->className.empty()) undefined("toStruct", nrhs, prhs);
  StructConversion conversion;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.conversions.find(prhs[0]->className);
    // Copied out so that it can run after the lock is released; std::mutex is not recursive, and a
    // conversion that used the registry would otherwise deadlock.
    if (it != r.conversions.end()) conversion = it->second;
  }
  if (!conversion) undefined("toStruct", nrhs, prhs);
  plhs[0] = conversion(prhs[0]);
  return plhs[0] != nullptr ? 0 : 1;
}

int isequal(int, mxArray* plhs[], int nrhs, mxArray* prhs[]) {
  if (nrhs < 2) fail("MATLAB:minrhs", "Not enough input arguments.");
  bool same = true;
  // Compares each later input with the first and stops at the first difference.
  for (int k = 1; k < nrhs && same; ++k) same = isEqual(prhs[0], prhs[k]);
  plhs[0] = mxCreateLogicalScalar(same);
  return plhs[0] != nullptr ? 0 : 1;
}

Registry& registry() {
  // Never destroyed: a MEX file may call back while statics are torn down.
  static Registry* r = [] {
    Registry* made = new Registry;
    // The builtins are filled in before the registry is first handed out, and resetRegistry leaves
    // them in place.
    made->builtins["func2str"] = func2str;
    made->builtins["str2func"] = str2func;
    made->builtins["toStruct"] = toStruct;
    made->builtins["isequal"] = isequal;
    return made;
  }();
  return *r;
}

HostFunction lookup(const std::string& name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Registered functions come first, so a test can replace a builtin such as isequal;
  // unregistering the name brings the builtin back.
  auto it = r.functions.find(name);
  if (it != r.functions.end()) return it->second;
  it = r.builtins.find(name);
  if (it != r.builtins.end()) return it->second;
  // An empty function means "not found"; invoke tests for it before calling.
  return HostFunction();
}

// Read by mexCallMATLAB alone: 0 makes a failed call end the MEX call, any other value returns the
// status.
int trapFlag = 0;

// Destroys what a function left in its output slots when its call failed,
// except arrays that it does not own.
void discard(mxArray* a, int nrhs, mxArray* prhs[]) {
  // The pointer must be known before its fields are read: a failed function may have left
  // something in the slot that is not an array.
  if (a == nullptr || !detail::isKnown(a)) return;
  for (int j = 0; j < nrhs; ++j) {
    if (prhs[j] == a) return;
  }
  // Arrays owned elsewhere are not the function's to give away.
  if (a->parent != nullptr || a->input) return;
  detail::destroyTree(a);
}

// Runs the function `name`. 0 on success with the outputs in plhs[0..nlhs);
// on failure plhs is left alone and the error is returned in `error`.
int invoke(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[], const char* name,
           MexError* error) {
  const std::string fn = name != nullptr ? name : "";
  if (nlhs < 0 || nrhs < 0 || (nlhs > 0 && plhs == nullptr) || (nrhs > 0 && prhs == nullptr)) {
    detail::misuse("mexCallMATLAB", "bad argument counts or arrays");
    *error = MexError{"mexhost:misuse", "bad arguments to mexCallMATLAB"};
    return 1;
  }
  // Checked before the lookup, so a bad input is reported even when the function does not exist.
  // The message counts inputs from 1.
  for (int j = 0; j < nrhs; ++j) {
    if (!detail::isLive(prhs[j], "mexCallMATLAB")) {
      *error = MexError{"mexhost:misuse", "input " + std::to_string(j + 1) + " is not an array"};
      return 1;
    }
  }
  const HostFunction f = lookup(fn);
  // Outputs are collected here first, which keeps plhs untouched until success is certain. nlhs 0
  // still gives one slot, nlhs 3 gives three.
  std::vector<mxArray*> out(nlhs > 0 ? nlhs : 1, nullptr);
  bool failed = false;
  try {
    if (!f) undefined(fn, nrhs, prhs);
    // Ends with the try block, also on a throw, so the cleanup and ownership steps below run
    // outside this scope.
    detail::CallbackScope callback;
    if (f(nlhs, out.data(), nrhs, prhs) != 0) fail("mexhost:functionFailed", "The function '" + fn + "' failed.");
    // Covers the spare slot too, since the code below reads fields of whatever is in it.
    for (mxArray* a : out) {
      if (a != nullptr && !detail::isKnown(a))
        fail("mexhost:badOutput", "The function '" + fn + "' gave an output that is not an array.");
    }
    // Only requested outputs must be set; with nlhs 0 an empty slot is fine.
    for (int k = 0; k < nlhs; ++k) {
      if (out[k] == nullptr)
        fail("MATLAB:unassignedOutputs",
             "One or more output arguments not assigned during call to \"" + fn + "\".");
    }
  } catch (const MexError& e) {
    *error = e;
    failed = true;
  } catch (const std::exception& e) {
    *error = MexError{"MATLAB:unexpectedCPPexception", e.what()};
    failed = true;
  } catch (...) {
    *error = MexError{"MATLAB:unexpectedCPPexception", "unknown exception in '" + fn + "'"};
    failed = true;
  }
  if (failed) {
    for (mxArray* a : out) discard(a, nrhs, prhs);
    return 1;
  }
  for (size_t k = 0; k < out.size(); ++k) {
    mxArray* a = out[k];
    if (a == nullptr) continue;
    // Borrowed means someone else still holds the array: a container, the inputs of a MEX call or,
    // during a call, whoever owns an array that is not temporary.
    bool borrowed = a->parent != nullptr || a->input || (detail::inCall() && !detail::isTemporary(a));
    for (int j = 0; j < nrhs; ++j) borrowed = borrowed || prhs[j] == a;
    // If a function returns the same array twice, slot 0 hands it over and slot 1 gets a
    // duplicate, so the caller can destroy both.
    for (size_t e = 0; e < k; ++e) borrowed = borrowed || out[e] == a;
    if (static_cast<int>(k) >= nlhs) {
      // The slot exists only so a function may always set its first output.
      if (!borrowed) detail::destroyTree(a);
      continue;
    }
    // The caller owns what it gets: an array that the function does not own
    // outright comes back as a copy.
    plhs[k] = borrowed ? detail::duplicate(a) : a;
  }
  return 0;
}

}  // namespace

// Registering a name again replaces the earlier function.
void registerFunction(const std::string& name, HostFunction f) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.functions[name] = std::move(f);
}

void unregisterFunction(const std::string& name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.functions.erase(name);
}

void registerStructConversion(const std::string& className, StructConversion f) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.conversions[className] = std::move(f);
}

void unregisterStructConversion(const std::string& className) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.conversions.erase(className);
}

void resetRegistry() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.functions.clear();
  r.conversions.clear();
}

// Registers two halves that mirror each other: the conversion adds the tag field holding the class
// name, and the constructor strips it. Undoing this takes both unregister functions, or
// resetRegistry.
void registerObjectClass(const std::string& className, const std::string& tagField) {
  registerStructConversion(className, [className, tagField](const mxArray* object) -> mxArray* {
    // Works on a duplicate, so adding the tag field does not change the object.
    mxArray* s = mxDuplicateArray(objectProperties(object));
    if (s == nullptr || tagField.empty()) return s;
    const int field = mxAddField(s, tagField.c_str());
    // The null result makes toStruct return 1, which invoke reports as a failed function.
    if (field < 0) {
      mxDestroyArray(s);
      return nullptr;
    }
    // Each element gets its own string, because one array must not sit in two containers.
    for (size_t i = 0; i < mxGetNumberOfElements(s); ++i)
      mxSetFieldByNumber(s, i, field, mxCreateString(className.c_str()));
    return s;
  });
  registerFunction(className, [className, tagField](int, mxArray* plhs[], int nrhs, mxArray* prhs[]) {
    if (nrhs != 1 || !mxIsStruct(prhs[0]))
      fail("mexhost:constructor", "The constructor of " + className + " takes one struct.");
    mxArray* properties = mxDuplicateArray(prhs[0]);
    if (properties == nullptr) return 1;
    if (!tagField.empty()) {
      const int field = mxGetFieldNumber(properties, tagField.c_str());
      if (field >= 0) mxRemoveField(properties, field);
    }
    plhs[0] = makeObject(className, properties);
    return 0;
  });
}

ScopedFunction::ScopedFunction(std::string name, HostFunction f) : name_(std::move(name)) {
  // Uses name_, since the parameter has already been moved from.
  registerFunction(name_, std::move(f));
}

ScopedFunction::~ScopedFunction() { unregisterFunction(name_); }

namespace detail {
void resetTrapFlag() { trapFlag = 0; }

namespace {
// Points at storage owned by whoever called setExitSlot; it must be reset before that storage goes
// away, as mexAtExit writes through it.
ExitFunction* currentExitSlot = nullptr;
}  // namespace

void setExitSlot(ExitFunction* slot) { currentExitSlot = slot; }
ExitFunction* exitSlot() { return currentExitSlot; }
}  // namespace detail

}  // namespace mexhost

using mexhost::MexError;

extern "C" {

// The message is not a format: "100%d" stays as it is.
void mexErrMsgTxt(const char* message) {
  mexhost::detail::endCallWithError(std::string(), message != nullptr ? message : "");
}

void mexErrMsgIdAndTxt(const char* identifier, const char* format, ...) {
  std::string message;
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    message = mexhost::formatText(format, args);
    va_end(args);
  }
  mexhost::detail::endCallWithError(identifier != nullptr ? identifier : "", message);
}

void mexWarnMsgTxt(const char* message) {
  const std::string line = "Warning: " + std::string(message != nullptr ? message : "") + "\n";
  if (mexhost::detail::strictMode()) {
    mexhost::detail::printToWindow(line);
  } else {
    std::fputs(line.c_str(), stdout);
  }
}

int mexPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n;
  // Strict mode needs the finished text to pass on; both branches return the number of characters.
  if (mexhost::detail::strictMode()) {
    const std::string text = format != nullptr ? mexhost::formatText(format, args) : std::string();
    mexhost::detail::printToWindow(text);
    n = static_cast<int>(text.size());
  } else {
    n = std::vprintf(format, args);
  }
  va_end(args);
  return n;
}

// Ignores the trap flag. Outside a strict call the caller gets only the status, and the error text
// is dropped.
int mexCallMATLABWithObject(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[],
                            const char* name) {
  mexhost::detail::hostEvent();
  MexError error;
  const int rc = mexhost::invoke(nlhs, plhs, nrhs, prhs, name, &error);
  // MATLAB does not trap the function's error here: in strict mode it ends
  // the MEX call.
  if (rc != 0 && mexhost::detail::strictCallRunning())
    mexhost::detail::endCallWithError(error.identifier, error.message);
  return rc;
}

int mexCallMATLAB(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[], const char* name) {
  mexhost::detail::hostEvent();
  MexError error;
  const int rc = mexhost::invoke(nlhs, plhs, nrhs, prhs, name, &error);
  if (rc != 0 && mexhost::trapFlag == 0) mexhost::detail::endCallWithError(error.identifier, error.message);
  return rc;
}

mxArray* mexCallMATLABWithTrap(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[],
                               const char* name) {
  mexhost::detail::hostEvent();
  MexError error;
  // Null means success, with the outputs in plhs; otherwise plhs is unchanged and the error comes
  // back as an MException.
  if (mexhost::invoke(nlhs, plhs, nrhs, prhs, name, &error) == 0) return nullptr;
  mxArray* properties = mexhost::makeStruct({{"identifier", mexhost::makeChar(error.identifier)},
                                             {"message", mexhost::makeChar(error.message)}});
  return mexhost::makeObject("MException", properties, mxOBJECT_CLASS);
}

// A later handler overwrites the earlier one; the result is 0 even when no slot is set.
int mexAtExit(void (*exitFunction)(void)) {
  // MATLAB keeps one per MEX file. A file that a test drives straight
  // through its mexFunction, not through MexFile, is never cleared by the
  // host: its handler is never run.
  if (mexhost::detail::ExitFunction* slot = mexhost::detail::exitSlot()) *slot = exitFunction;
  return 0;
}

int mexhostHasCommandWindow(void) { return mexhost::detail::strictMode() ? 1 : 0; }

void mexSetTrapFlag(int flag) { mexhost::trapFlag = flag; }

}  // extern "C"
