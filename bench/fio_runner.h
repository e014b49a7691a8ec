// fio as a second opinion on the physical limit: the same bytes, the same
// block size and the same number of requests in flight on one descriptor
// (io_uring, else libaio), buffered or direct. The report is fio's JSON.
#ifndef BENCH_FIO_RUNNER_H
#define BENCH_FIO_RUNNER_H

#include <cstdint>
#include <string>
#include <vector>

#include "bench/json.h"

namespace bench {

struct FioJob {
  std::string path;
  std::uint64_t volume = 0;
  std::uint64_t blockSize = 0;
  unsigned inFlight = 1;
  bool direct = false;
  bool write = true;
  std::string engine = "io_uring";
  bool onlyThisEngine = false;  // no fallback to libaio
  bool layOut = true;           // false: a fresh file that grows as it is written (--fallocate=none)
};

// The fio argument list for the job (without the program name), with the
// JSON report written to `reportPath`.
std::vector<std::string> fioArguments(const FioJob& job, const std::string& reportPath);

// Bytes per second of the job's direction summed over the jobs of a fio JSON
// report (jobs[*].write.bw_bytes or jobs[*].read.bw_bytes). NaN when the
// report cannot be parsed, lists no job, or a job carries an error code; then
// `error` (when given) says why.
double fioBandwidth(const std::string& reportJson, bool write, std::string* error = nullptr);

struct FioOutcome {
  double bytesPerSecond;  // NaN when fio was not run or failed
  std::string engine;     // the engine that ran
  std::string note;       // why there is no figure
};
// Runs fio from PATH with io_uring and, if that fails, with libaio; with
// onlyThisEngine with the job's engine alone. The
// report file lives beside the data file and is removed afterwards.
FioOutcome runFio(FioJob job);

// Whether an executable named fio is on PATH.
bool fioAvailable();

}  // namespace bench

#endif  // BENCH_FIO_RUNNER_H
