// One loaded MEX file driven as MATLAB drives nubrel_store: push, pop,
// count and flush calls through the stand-in host.
//
// Two ways of calling: through the loader's MexFile::call (which also checks
// the call and captures its output, costs that MATLAB does not have), or
// straight into the file's exported mexFunction after the loader has loaded
// it (CallPath::Direct): then a call costs what the MEX file itself does plus
// the matrix API calls it makes. The loader's checks and capture cost about
// 20 us per call (an empty MEX file: 38 ns called directly), which would
// show in every table, so the tables call directly; the small-value table
// shows both ways.
#ifndef BENCH_MEX_SESSION_H
#define BENCH_MEX_SESSION_H

#include <memory>
#include <string>
#include <vector>

#include "mexhost.h"

namespace bench {

using MxPtr = mexhost::ArrayPtr;

enum class CallPath { Loader, Direct };
// "--calls=loader" in args selects the loader; anything else calls directly.
CallPath callPathOf(const std::vector<std::string>& args);

class MexSession {
 public:
  // Loads the file (its static initialisation reads the environment now).
  // Throws std::runtime_error when it cannot be loaded.
  explicit MexSession(const std::string& path, CallPath callPath);
  // Clears the file (static destruction removes the stack file). Never throws.
  ~MexSession();
  MexSession(const MexSession&) = delete;
  MexSession& operator=(const MexSession&) = delete;

  // nubrel_store(1, value); returns the count. Throws std::runtime_error
  // with the host's message when the call fails.
  double push(const mxArray* value);
  // nubrel_store(0): the popped value, owned by the caller. Throws when the
  // call fails or gives no value.
  MxPtr pop();
  // nubrel_store(3) and nubrel_store(5).
  double count();
  void flush();
  // nubrel_store(4): the byte position of the top.
  double position();
  // nubrel_store(2): sets the count to 0; returns the count before.
  double reset();
  // Calls the file with `inputs` and no output requested (for a MEX file
  // that does nothing). Throws when the call fails.
  void callWithoutOutput(const std::vector<const mxArray*>& inputs);

 private:
  // The first output of a call with one output requested.
  MxPtr call(const std::vector<const mxArray*>& inputs);
  double mode(int m);

  std::unique_ptr<mexhost::MexFile> file_;
  CallPath path_;
  void* handle_ = nullptr;  // dlopen reference for direct calls
  void (*function_)(int, mxArray*[], int, const mxArray*[]) = nullptr;
  MxPtr modes_[7];
};

// A 131072x1 double array (1 MiB) filled with a pattern.
MxPtr makeLargeValue();
double* valueData(const mxArray* value);
bool isLargeValue(const mxArray* value);

}  // namespace bench

#endif  // BENCH_MEX_SESSION_H
