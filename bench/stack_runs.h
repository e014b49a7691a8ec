// How the benchmark runs one configuration of the stack: the environment
// that selects the stream type, the buffer pool and direct I/O for a fresh
// load of the MEX file, a private run directory per child process, and the
// helpers both sides share (dropping the cached pages of a run directory,
// stamping and checking the values that travel through the stack).
#ifndef BENCH_STACK_RUNS_H
#define BENCH_STACK_RUNS_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/harness.h"

namespace bench {

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct StackConfig {
  std::string type = "MB_AIO";  // a stream type name
  bool direct = false;          // VELM_ODIRECT=1
  std::uint64_t pool = 1 * GiB; // NUBREL_STACK_BUFFER_SIZE
  std::uint64_t buffers = 8;    // NUBREL_STACK_NUM_BUFFERS
  bool verify = true;           // VELM_VERIFY (block checks)
};

// The variables for a load of the MEX file with `config`, its stack file in
// `runDir`, and diagnostics at verbosity 0 (1 with `verbose`). Variables
// that would change the configuration behind the benchmark's back
// (AIO_THREADS, NUBREL_AIO_NUM_THREADS, NUBREL_STACK_DIR, ...) are unset.
EnvChanges stackEnvironment(const StackConfig& config, const std::string& runDir, bool verbose);

// The stack file name inside a run directory.
std::string stackFileIn(const std::string& runDir);

// A fresh, empty directory under `parent` for one child process; removed with
// everything in it (one level) by the destructor, followed by a syncfs of the
// file system so that the next run starts on a quiet device.
class RunDirectory {
 public:
  explicit RunDirectory(const std::string& parent);
  RunDirectory(const RunDirectory&) = delete;
  RunDirectory& operator=(const RunDirectory&) = delete;
  ~RunDirectory();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes back and drops the cached pages of every regular file directly in
// `dir`. Returns how many files were dropped.
int dropDirectoryCache(const std::string& dir);

// The extra arguments and the child kinds of nubrel_bench: a child is this
// program started again with "--child=KIND" and the options it needs.
struct ChildRequest {
  std::string kind;
  std::vector<std::string> args;  // besides the common options
  EnvChanges env;
};
// Runs this program as a child with the common options of `o` (volumes,
// counts, pool, MEX paths) plus `request`; the child's RESULT lines come
// back, with "status" set to its exit status.
Result runSelfChild(const Options& o, const std::string& runDir, const ChildRequest& request);

// The value of "--name=value" in args, or `fallback`.
std::string argValue(const std::vector<std::string>& args, const std::string& name,
                     const std::string& fallback = "");

// Bytes of a 1 MiB double array, the unit of the large-value runs.
constexpr std::uint64_t kLargeValueBytes = 1 * MiB;
constexpr std::uint64_t kLargeValueDoubles = kLargeValueBytes / 8;

// Stamps value number i into the first and last element of a large value, and
// checks it on the way back.
void stampValue(double* data, std::uint64_t i);
bool hasStamp(const double* data, std::uint64_t i);

}  // namespace bench

#endif  // BENCH_STACK_RUNS_H
