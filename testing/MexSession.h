// One loaded MEX file driven as MATLAB drives nubrel_store, for the suites
// that go through the loaded file and for the benchmarks.
//
// Two ways of calling. Through the loader's MexFile::call, which checks the
// call (arrays left behind, misuse of the API) and captures what it prints:
// call, push, pop, query and scalar return what the host saw. And, for the
// benchmarks, through the session's call path: CallPath::Loader goes the same
// way; CallPath::Direct calls the file's exported mexFunction straight after
// the loader has loaded it, so a call costs what the MEX file itself does
// plus the matrix API calls it makes (the loader's checks and capture cost
// about 20 us per call; an empty MEX file costs 38 ns called directly).
// pushValue, popValue, count, flush, reset and callWithoutOutput take that
// path and throw std::runtime_error with the host's message when a call fails.
//
// Not copyable; one session per file at a time (the loader refuses a file
// that is loaded already). Single-threaded, as MATLAB calls a MEX file.
#ifndef NUBREL_TESTING_MEXSESSION_H
#define NUBREL_TESTING_MEXSESSION_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mexhost.h"

namespace nubrel_testing {

enum class CallPath { Loader, Direct };

class MexSession {
 public:
  // Loads `path` with the environment as it is now (its static
  // initialisation reads it); ok() tells whether that worked, error() why
  // not. With `echo`, what the load, the calls through the loader and the
  // clear print is passed on to std::cerr (a benchmark's diagnostics).
  explicit MexSession(const std::string& path, CallPath callPath = CallPath::Loader, bool echo = false);
  // Clears the file if still loaded (static destruction removes the stack
  // file). Never throws.
  ~MexSession();
  MexSession(const MexSession&) = delete;
  MexSession& operator=(const MexSession&) = delete;

  bool ok() const { return mex_ != nullptr; }
  const std::string& error() const { return error_; }
  const mexhost::Captured& loadOutput() const { return mex_->loadOutput(); }

  // Through the loader.
  mexhost::CallResult call(double mode, const mxArray* v = nullptr, int nlhs = 1);
  mexhost::CallResult push(const mxArray* v) { return call(1, v); }
  mexhost::CallResult pop() { return call(0); }
  mexhost::CallResult query(const char* what);
  // Any call, as the host makes it.
  mexhost::CallResult call(int nlhs, std::vector<const mxArray*> inputs) { return mex_->call(nlhs, std::move(inputs)); }
  // The scalar result of a mode, NaN when the call failed.
  double scalar(double mode);
  // Unloads now; the session is unusable afterwards.
  mexhost::ClearResult clear();

  // Through the call path; each throws std::runtime_error when the call
  // fails (or gives no value where one is due).
  double pushValue(const mxArray* value);  // nubrel_store(1, value): the count
  mexhost::ArrayPtr popValue();            // nubrel_store(0): owned by the caller
  double count();                          // nubrel_store(3)
  void flush();                            // nubrel_store(5)
  double reset();                          // nubrel_store(2): the count before
  // A call with no output requested (for a MEX file that does nothing).
  void callWithoutOutput(const std::vector<const mxArray*>& inputs);

 private:
  // A call through the call path with `nlhs` (0 or 1) outputs: the first
  // output (null with none requested).
  mexhost::ArrayPtr checkedCall(const std::vector<const mxArray*>& inputs, int nlhs = 1);
  double mode(int m);

  std::unique_ptr<mexhost::MexFile> mex_;
  std::string error_;
  CallPath path_;
  bool echo_;
  void* handle_ = nullptr;  // dlopen reference for direct calls
  void (*function_)(int, mxArray*[], int, const mxArray*[]) = nullptr;
  mexhost::ArrayPtr modes_[7];
};

// The beginning of the gateway's message for a stack that cannot be used.
constexpr const char* kInitMessage = "The stack failed to initialize properly and cannot be used.";

// The two ways a call may legitimately fail when the stack's I/O fails, and
// what a call left behind.
//
// The call failed with the stream failure: the stream library's failure
// exception, or a stream buffer's own exception that the iostream rethrew
// after setting its bad flag, reported on standard error by the gateway
// before it went to the host.
bool isStreamFailure(const mexhost::CallResult& r);
// The call was refused because the stack cannot be used.
bool isRefusal(const mexhost::CallResult& r);
// Arrays or allocations left behind, or misuse of the API: "" when none.
std::string leftovers(const mexhost::CallResult& r);

}  // namespace nubrel_testing

#endif  // NUBREL_TESTING_MEXSESSION_H
