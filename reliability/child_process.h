// Runs jobs each in a forked child process of its own, so that a crash or a
// hang of one job is seen as such instead of taking the test down with it.
//
// A job returns its report as text, which reaches the parent through a pipe.
// A child that ends by a signal, by an exit code other than 0 or without a
// report has crashed; one that runs beyond the timeout is killed and has
// hung. Under LeakSanitizer the child checks for leaks before it reports
// (a leak turns the report into "leaked: ...").
//
// Fork only from a process that has started no asynchronous I/O and no
// thread of its own: the child inherits no worker threads.
#ifndef NUBREL_RELIABILITY_CHILD_PROCESS_H
#define NUBREL_RELIABILITY_CHILD_PROCESS_H

#include <functional>
#include <string>
#include <vector>

namespace nubrel_reliability {

struct ChildOutcome {
  enum Kind { Finished, Crashed, Hung };
  Kind kind = Crashed;
  std::string report;  // the job's report (Finished)
  std::string why;     // signal or exit code (Crashed), the time (Hung)
  std::string err;     // the tail of the child's standard error
};

using ChildJob = std::function<std::string()>;

// Runs the jobs, at most `parallel` at once, and returns their outcomes in
// job order.
std::vector<ChildOutcome> runInChildren(const std::vector<ChildJob>& jobs, int parallel, double timeoutSeconds);

// Runs one job the same way.
ChildOutcome runInChild(const ChildJob& job, double timeoutSeconds);

// The number of jobs to run at once: the processors available, at least 2.
int defaultParallelism();

}  // namespace nubrel_reliability

#endif  // NUBREL_RELIABILITY_CHILD_PROCESS_H
