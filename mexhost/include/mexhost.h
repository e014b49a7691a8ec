// The test API of the MATLAB stand-in: the error type of the MEX error calls,
// the registry of MATLAB functions that MEX files call back, builders and a
// deep comparison of arrays, the loader that runs a MEX file the way MATLAB
// does, output capture, environment and child-process helpers.
//
// Everything here runs on the test's thread, one MEX call at a time.
#ifndef MEXHOST_MEXHOST_H
#define MEXHOST_MEXHOST_H

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "mex.h"

#ifdef _WIN32
#define MEXHOST_API  // libmx.dll exports everything (--export-all-symbols)
#else
#define MEXHOST_API __attribute__((visibility("default")))
#endif

namespace mexhost {

// ---------------------------------------------------------------------------
// Errors

// What mexErrMsgTxt and mexErrMsgIdAndTxt throw to end a MEX call. Not
// derived from std::exception, so that a MEX file's handler for the standard
// family lets it pass, as MATLAB's own error unwinding does. `identifier` is
// empty for mexErrMsgTxt.
struct MEXHOST_API MexError {
  std::string identifier;
  std::string message;
};

// ---------------------------------------------------------------------------
// Owning arrays

struct ArrayDeleter {
  void operator()(mxArray* a) const noexcept { mxDestroyArray(a); }
};
using ArrayPtr = std::unique_ptr<mxArray, ArrayDeleter>;
using Dims = std::vector<mwSize>;

// ---------------------------------------------------------------------------
// MATLAB functions that MEX files call (mexCallMATLAB, mexCallMATLABWithObject)
//
// A call looks the name up among the registered functions first, then among
// the built-ins: "func2str" (a handle's text), "str2func" (a handle holding
// any text), "toStruct" (an object through the struct conversion registered
// for its class; fails for other values and classes without one) and
// "isequal" (isEqual below, as a logical scalar). Registering a built-in's
// name replaces it until it is unregistered, so a test can make it fail.

// A MATLAB function. It puts new arrays into plhs[0..max(nlhs,1)) (the
// caller owns them) and returns 0; it fails by returning non-zero or by
// throwing (mexErrMsgIdAndTxt included). The caller's plhs stay untouched
// when it fails, and whatever it put into its slots is destroyed. An output
// that is also an input, or that belongs to a container, reaches the caller
// as a copy.
using HostFunction = std::function<int(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[])>;

// Turns an object (borrowed) into a new struct, owned by the caller; null
// makes the "toStruct" call fail.
using StructConversion = std::function<mxArray*(const mxArray* object)>;

MEXHOST_API void registerFunction(const std::string& name, HostFunction f);
MEXHOST_API void unregisterFunction(const std::string& name);
MEXHOST_API void registerStructConversion(const std::string& className, StructConversion f);
MEXHOST_API void unregisterStructConversion(const std::string& className);
// Drops every registered function and conversion; the built-ins stay.
MEXHOST_API void resetRegistry();

// Registers both halves of an object class `className`: its struct
// conversion (a copy of the object's properties, plus, when `tagField` is not
// empty, a field of that name holding the class name in every element) and a
// function named `className` that builds an object of the class from one
// struct (without `tagField`). With tagField "nubrel_cname" an object makes
// the whole round trip through a struct.
MEXHOST_API void registerObjectClass(const std::string& className,
                                     const std::string& tagField = std::string());

// Registers a function for the lifetime of the object.
class MEXHOST_API ScopedFunction {
 public:
  ScopedFunction(std::string name, HostFunction f);
  ~ScopedFunction();
  ScopedFunction(const ScopedFunction&) = delete;
  ScopedFunction& operator=(const ScopedFunction&) = delete;

 private:
  std::string name_;
};

// ---------------------------------------------------------------------------
// Allocation limit
//
// One allocation request of more bytes than the limit fails: mxCreate* gives
// null, mxMalloc gives null. The default is the machine's physical memory;
// setAllocationLimit(0) restores it. A test lowers it to make a creation fail.

MEXHOST_API size_t allocationLimit();
MEXHOST_API void setAllocationLimit(size_t bytes);

// ---------------------------------------------------------------------------
// Host failures on demand
//
// Counts the host's events: every array that the matrix API makes
// (mxCreate*, mxDuplicateArray, the builders below) and every call of a
// MATLAB function (mexCallMATLAB, mexCallMATLABWithObject,
// mexCallMATLABWithTrap). Once armed, the
// `nth` event from then on (1: the next) runs `failure` instead of its work
// and disarms. `failure` ends the running MEX call the way MATLAB may: it
// throws a MexError (an error that unwinds the MEX file's frames) or leaves
// with longjmp to a point of the test (one that abandons them, as MATLAB's
// out-of-memory and untrapped callback errors do; run that in runInChild,
// since the frames left behind are never cleaned up).

using HostFailure = std::function<void()>;
MEXHOST_API void armHostFailure(size_t nth, HostFailure failure);
MEXHOST_API void disarmHostFailure();
// The events since the last armHostFailure or disarmHostFailure.
MEXHOST_API size_t hostEvents();

// ---------------------------------------------------------------------------
// Strict mode
//
// The stand-in is kinder than MATLAB in three places; strict mode takes the
// kindness away, for the whole process:
// - A MEX call that loader runs (MexFile::call) runs on a stack of its own.
//   An error that ends it (mexErrMsgTxt, mexErrMsgIdAndTxt, a failing
//   mexCallMATLAB without the trap flag, a failing mexCallMATLABWithObject,
//   and a creation call or mxMalloc that gives null: "MATLAB:nomem", "Out of
//   memory.") switches back to the host without unwinding: no destructor and
//   no handler of the MEX file runs, as after MATLAB's longjmp. The host
//   frees the call's temporary arrays and mxMalloc blocks as it always does.
//   Inside a function that mexCallMATLAB runs, such an error ends that
//   function only (its caller sees the failure).
// - The host has a command window: mexPrintf and mexWarnMsgTxt write to it,
//   and it is what CallResult::out, loadOutput().out and ClearResult::out
//   hold (their err is empty); standard output and standard error are not
//   shown (CallResult::hidden keeps them for diagnosis).
//   mexhostHasCommandWindow() (mex.h) tells a MEX file so.
// - makeObject's default class number is kStrictObjectClassId, outside the
//   enumeration, as mxGetClassID of a classdef object may be in MATLAB.
// It starts on when the environment variable MEXHOST_STRICT is "1" at the
// first use of the stand-in. A MEX file reads the command-window switch at
// load, so change the mode before loading.

constexpr int kStrictObjectClassId = 0x5A3C1;

MEXHOST_API bool strictMode();
MEXHOST_API void setStrictMode(bool on);

// Sets the mode for the lifetime of the object, then restores it.
class MEXHOST_API ScopedStrictMode {
 public:
  explicit ScopedStrictMode(bool on);
  ~ScopedStrictMode();
  ScopedStrictMode(const ScopedStrictMode&) = delete;
  ScopedStrictMode& operator=(const ScopedStrictMode&) = delete;

 private:
  bool previous_;
};

// ---------------------------------------------------------------------------
// Builders
//
// Each returns a new array owned by the caller (wrap it: ArrayPtr a(make...)).
// Container builders take ownership of the arrays they are given; nullptr
// leaves a cell element or a field unset. Wrong arguments (value counts that
// do not match the dimensions, bad names) throw std::invalid_argument after
// destroying what they were given; a failed creation throws std::bad_alloc.
// Empty `dims` means a 1xN row, or 0x0 when there are no values, as MATLAB's
// literals [1 2 3] and [] are.

MEXHOST_API mxArray* makeScalar(double re);
MEXHOST_API mxArray* makeComplexScalar(double re, double im);
// `im` empty: real; otherwise complex with as many values as `re`.
MEXHOST_API mxArray* makeDouble(std::vector<double> re, Dims dims = {},
                                std::vector<double> im = {});
// Any full numeric, char or logical class from raw bytes: `re` (and `im`
// when not null) hold element size x element count bytes.
MEXHOST_API mxArray* makeNumericBytes(mxClassID id, Dims dims, const void* re,
                                      const void* im = nullptr);

template <typename T>
constexpr mxClassID classOf() {
  static_assert(std::is_arithmetic<T>::value && !std::is_same<T, bool>::value,
                "makeNumeric takes a numeric element type (logical: makeLogical)");
  if (std::is_same<T, double>::value) return mxDOUBLE_CLASS;
  if (std::is_same<T, float>::value) return mxSINGLE_CLASS;
  if (std::is_signed<T>::value) {
    return sizeof(T) == 1 ? mxINT8_CLASS
           : sizeof(T) == 2 ? mxINT16_CLASS
           : sizeof(T) == 4 ? mxINT32_CLASS
                            : mxINT64_CLASS;
  }
  return sizeof(T) == 1 ? mxUINT8_CLASS
         : sizeof(T) == 2 ? mxUINT16_CLASS
         : sizeof(T) == 4 ? mxUINT32_CLASS
                          : mxUINT64_CLASS;
}

MEXHOST_API Dims defaultDims(size_t count, const Dims& dims);

// The class follows T: makeNumeric<int8_t>({1, -2}), makeNumeric<float>(...).
template <typename T>
mxArray* makeNumeric(std::vector<T> re, Dims dims = {}, std::vector<T> im = {}) {
  dims = defaultDims(re.size(), dims);
  if (!im.empty() && im.size() != re.size()) throw std::invalid_argument("makeNumeric: im size");
  return makeNumericBytes(classOf<T>(), dims, re.data(), im.empty() ? nullptr : im.data());
}

// 1xN characters, one per byte; "" gives 0x0.
MEXHOST_API mxArray* makeChar(const std::string& text);
// A char array of any shape from 2-byte characters in column-major order.
MEXHOST_API mxArray* makeChar(const std::u16string& chars, Dims dims);
MEXHOST_API mxArray* makeLogical(std::vector<bool> values, Dims dims = {});

struct SparseEntry {
  mwIndex row;
  mwIndex col;
  double re;
  double im = 0.0;
};
// An m x n sparse double from its entries (any order; each position once;
// stored as given, zeros included). nzmax is at least the entry count and 1.
MEXHOST_API mxArray* makeSparse(mwSize m, mwSize n, std::vector<SparseEntry> entries,
                                bool complex = false, mwSize nzmax = 0);
// An m x n sparse logical that is true at the given (row, col) positions.
MEXHOST_API mxArray* makeSparseLogical(mwSize m, mwSize n,
                                       std::vector<std::pair<mwIndex, mwIndex>> positions,
                                       mwSize nzmax = 0);

// A cell array; elements in column-major order, one per element.
MEXHOST_API mxArray* makeCell(Dims dims, std::vector<mxArray*> elements);
// A struct array; `values` holds element 0's fields in the order of `names`,
// then element 1's, and so on (element i, field j at i * names.size() + j).
MEXHOST_API mxArray* makeStruct(Dims dims, std::vector<std::string> names,
                                std::vector<mxArray*> values);
// A 1x1 struct: makeStruct({{"a", makeScalar(1)}, {"b", makeChar("x")}}).
MEXHOST_API mxArray* makeStruct(std::vector<std::pair<std::string, mxArray*>> fields);
// A 1x1 function handle holding `text` (what func2str gives back).
MEXHOST_API mxArray* makeFunctionHandle(const std::string& text);
// A 1x1 object of class `className` whose properties are the struct
// `properties` (owned; null: a 1x1 struct without fields). `id` is the class
// number that mxGetClassID reports: mxOBJECT_CLASS, or 0, 5, 17 or any
// number above 16 (also ones with bits beyond 0x1FFF), never 1 to 16.
// mxOBJECT_CLASS becomes kStrictObjectClassId in strict mode.
MEXHOST_API mxArray* makeObject(const std::string& className, mxArray* properties = nullptr,
                                int id = mxOBJECT_CLASS);

// True while `a` is an array that has been created and not destroyed (also
// when it sits inside a container). Never records misuse.
MEXHOST_API bool isLiveArray(const mxArray* a);

// The properties struct of an object (borrowed), null for other values.
MEXHOST_API const mxArray* objectProperties(const mxArray* object);
// The text of a function handle, of a char array (one byte per character),
// or "" for other values.
MEXHOST_API std::string textOf(const mxArray* a);

// ---------------------------------------------------------------------------
// Comparison
//
// MATLAB's isequal plus class equality: the same class (and class name for
// objects), dimensions, complexity, sparseness, values (a sparse array by its
// pattern and values, nzmax aside), field names in order, and unset cell
// elements and fields only equal to unset ones; null equals null only. On a
// difference `why` (if given) receives where and what, e.g.
// "{2}.b(1): values differ at element 3: 1 vs 2".

// NaN is never equal, 0 equals -0 (isequal).
MEXHOST_API bool isEqual(const mxArray* a, const mxArray* b, std::string* why = nullptr);
// NaN equals NaN (isequaln).
MEXHOST_API bool isEqualN(const mxArray* a, const mxArray* b, std::string* why = nullptr);
// The stored bits are the same, NaN payloads, signed zeros and sparse nzmax
// and unused slots included: what a round trip through bytes must keep.
MEXHOST_API bool isIdentical(const mxArray* a, const mxArray* b, std::string* why = nullptr);
// A one-line description for failure messages, e.g. "1x3 double [1 2 3]".
MEXHOST_API std::string describe(const mxArray* a);

// ---------------------------------------------------------------------------
// Output capture

struct Captured {
  std::string out;  // what reached standard output (fd 1)
  std::string err;  // what reached standard error (fd 2)
};

// Captures fds 1 and 2 from construction until finish(): C++ streams, C
// stdio and raw writes alike (the streams are flushed at both ends). Nests.
// The constructor throws std::system_error when it cannot redirect.
class MEXHOST_API OutputCapture {
 public:
  OutputCapture();
  ~OutputCapture();  // finishes, dropping the text
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;
  // Restores fds 1 and 2 and returns the text; later calls return nothing.
  Captured finish();

 private:
  int saved_[2] = {-1, -1};
  int files_[2] = {-1, -1};
};

MEXHOST_API Captured captureOutput(const std::function<void()>& body);

// ---------------------------------------------------------------------------
// Loader

// The end of one MEX call.
struct CallResult {
  // The call ended with a MATLAB error: a MexError; an exception that left
  // mexFunction ("MATLAB:unexpectedCPPexception", message = what() for a
  // std::exception); outputs that were asked for but not set
  // ("MATLAB:unassignedOutputs", as MATLAB reports them); or misuse of the
  // API ("mexhost:misuse", the message lists what was done).
  bool failed = false;
  std::string identifier;
  std::string message;
  std::string exceptionType;  // the escaping exception's type, else empty
  // Strict mode: the error ended the call without unwinding its frames.
  bool abandoned = false;
  // max(nlhs, 1) slots, null where unset; empty when the call failed.
  std::vector<ArrayPtr> outputs;
  std::string out;  // captured standard output of the call (strict: the command window)
  std::string err;  // captured standard error of the call (strict: empty)
  Captured hidden;  // strict: standard output and error, which MATLAB users do not see
  // What the MEX file left behind and the host freed at the end of the call:
  // temporary arrays it neither destroyed nor returned, mxMalloc blocks it
  // did not mxFree.
  size_t leakedArrays = 0;
  size_t leakedAllocations = 0;
  std::vector<std::string> misuse;  // one line per misuse of the API

  // Output slot i (borrowed), null when unset or absent.
  const mxArray* output(size_t i = 0) const {
    return i < outputs.size() ? outputs[i].get() : nullptr;
  }
};

struct ClearResult {
  bool unloaded = false;  // dlclose really unloaded the file
  std::string error;      // why not, when !unloaded
  std::string out;        // captured during dlclose (static destruction)
  std::string err;
};

struct ApiVersion {
  unsigned int release = 0;
  unsigned int target = 0;
};

// A MEX file loaded as MATLAB loads it. Not copyable; one instance per file
// (a file that is loaded already is refused).
class MEXHOST_API MexFile {
 public:
  // dlopen(RTLD_NOW | RTLD_LOCAL): static initialisation runs, with its
  // output captured (loadOutput). Null with `error` set when the file cannot
  // be loaded, is loaded already, or exports no mexFunction. Load and clear
  // reset the trap flag of mexSetTrapFlag.
  static std::unique_ptr<MexFile> load(const std::string& path, std::string* error);
  ~MexFile();  // clears if still loaded; never throws
  MexFile(const MexFile&) = delete;
  MexFile& operator=(const MexFile&) = delete;

  // Calls mexFunction with nlhs and the inputs (borrowed; they must not
  // change), capturing output. Never throws for what the MEX file does.
  CallResult call(int nlhs, std::vector<const mxArray*> inputs = {});

  // As MATLAB's clear: the exit handler that the file registered with
  // mexAtExit runs (output captured, an error or exception in it ignored),
  // then dlclose: static destruction runs, output captured; then checks that
  // the file is really gone. The object is unusable afterwards (load again).
  ClearResult clear();

  bool loaded() const { return handle_ != nullptr; }
  const std::string& path() const { return path_; }
  // The function name MATLAB would use: the file name without directory and
  // extension.
  const std::string& name() const { return name_; }
  const Captured& loadOutput() const { return loadOutput_; }
  // What mexfilerequiredapiversion reports; empty if not exported.
  const std::optional<ApiVersion>& apiVersion() const { return apiVersion_; }

 private:
  MexFile() = default;
  std::string path_;
  std::string name_;
  void* handle_ = nullptr;
  void (*exitFunction_)() = nullptr;  // what mexAtExit registered
  void (*function_)(int, mxArray*[], int, const mxArray*[]) = nullptr;
  Captured loadOutput_;
  std::optional<ApiVersion> apiVersion_;
};

// ---------------------------------------------------------------------------
// Environment and child processes

// Everything `fd` holds: a file (a memfd a child wrote through) from its
// first byte whatever its offset; a pipe up to end-of-file, or up to the
// point where a non-blocking one has nothing more now. Retries on EINTR;
// stops at the first other error. Does not close `fd`.
MEXHOST_API std::string readAll(int fd);

// Flushes std::cout, std::cerr, std::clog and stdio's stdout and stderr:
// before a fork (or the child writes the parent's pending output too) and
// before file descriptors 1 and 2 are redirected or restored.
MEXHOST_API void flushStandardStreams();

struct ChildResult {
  bool exited = false;  // ended by exit, not by a signal
  int exitCode = -1;    // when exited
  int signal = 0;       // when killed by a signal
  std::string out;      // the child's standard output
  std::string err;      // the child's standard error
};

// Runs `body` in a forked child, its return value being the exit code; an
// exception escaping `body` gives exit code 125 and a line on standard
// error. The child ends with _exit (no atexit handlers, no static
// destructors) unless runExitHandlers. Only the calling thread lives on in
// the child; GoogleTest assertions there do not reach the parent, so report
// through the exit code and output.
MEXHOST_API ChildResult runInChild(const std::function<int()>& body, bool runExitHandlers = false);

}  // namespace mexhost

#endif  // MEXHOST_MEXHOST_H
