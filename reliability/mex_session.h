// What the suites that go through a loaded MEX file share: calls by mode, and the two ways a call may legitimately fail
// when the stack's I/O fails (the stream failure itself, and the refusal of
// every later call).
#ifndef NUBREL_RELIABILITY_MEX_SESSION_H
#define NUBREL_RELIABILITY_MEX_SESSION_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mexhost.h"
#include "testing/files.h"

namespace nubrel_reliability {

// The beginning of the gateway's message for a stack that cannot be used.
constexpr const char* kInitMessage = "The stack failed to initialize properly and cannot be used.";

// The shared temporary directory and file helpers.
using nubrel_testing::TempDir;
using nubrel_testing::listDirectory;
using nubrel_testing::readFileBytes;
using nubrel_testing::removeTree;

// The call failed with the stream failure: the stream library's failure
// exception, or a stream buffer's own exception that the iostream rethrew
// after setting its bad flag, reported on standard error by the gateway
// before it went to the host.
bool isStreamFailure(const mexhost::CallResult& r);
// The call was refused because the stack cannot be used.
bool isRefusal(const mexhost::CallResult& r);
// Arrays or allocations left behind, or misuse of the API: "" when none.
std::string leftovers(const mexhost::CallResult& r);

// A loaded MEX file called by mode.
class StackSession {
 public:
  // Loads `path` with the environment as it is now; ok() tells whether that
  // worked (error() says why not).
  explicit StackSession(const std::string& path);
  bool ok() const { return mex_ != nullptr; }
  const std::string& error() const { return error_; }
  const mexhost::Captured& loadOutput() const { return mex_->loadOutput(); }

  mexhost::CallResult call(double mode, const mxArray* v = nullptr, int nlhs = 1);
  mexhost::CallResult push(const mxArray* v) { return call(1, v); }
  mexhost::CallResult pop() { return call(0); }
  mexhost::CallResult query(const char* what);
  // Any call, as the host makes it.
  mexhost::CallResult call(int nlhs, std::vector<const mxArray*> inputs) { return mex_->call(nlhs, std::move(inputs)); }
  // The scalar result of a mode, NaN when the call failed.
  double scalar(double mode);
  mexhost::ClearResult clear();

 private:
  std::unique_ptr<mexhost::MexFile> mex_;
  std::string error_;
};

}  // namespace nubrel_reliability

#endif  // NUBREL_RELIABILITY_MEX_SESSION_H
