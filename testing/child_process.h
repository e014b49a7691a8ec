// The one way tests fork: a body runs in a child process of its own, so that
// a crash, a hang, a process-wide setting or an abandoned frame of one case
// stays there. Plain C++ and POSIX (no GoogleTest, no VELM); not on Windows.
//
// The child's standard output and standard error go to files that the parent
// reads when the child has ended; a report (runJobInChild) goes through a
// channel of its own. Only the calling thread lives on in the child, so fork
// only from a process that has started no asynchronous I/O and no thread of
// its own. GoogleTest assertions in the child do not reach the parent: report
// through the exit code, the output or the report. (inFreshProcess in
// testing/fixtures.h is GoogleTest's re-executed process instead, for a body
// that checks with assertions or needs a process that never started
// anything.) The stand-in host's own mexhost::runInChild is its API, covered
// by its suite; the tests use this one.
#ifndef NUBREL_TESTING_CHILD_PROCESS_H
#define NUBREL_TESTING_CHILD_PROCESS_H

#include <functional>
#include <string>
#include <vector>

namespace nubrel_testing {

struct ChildOptions {
  // A child still running after this long is killed (SIGKILL): Hung.
  double timeoutSeconds = 600;
  // The child ends with std::exit (atexit handlers, static destructors)
  // instead of _exit.
  bool runExitHandlers = false;
};

struct ChildResult {
  // Finished: ended by exit (runInChild), or by exit 0 with a report
  // (runJobInChild); Crashed: by a signal, or a job without its report;
  // Hung: killed at the timeout.
  enum Kind { Finished, Crashed, Hung };
  Kind kind = Crashed;
  bool exited = false;  // ended by exit, not by a signal
  int exitCode = -1;    // when exited
  int signal = 0;       // when killed by a signal
  std::string why;      // how it ended when not Finished: signal, exit code or time
  std::string out;      // the child's standard output
  std::string err;      // the child's standard error
  std::string report;   // the job's report (runJobInChild)
};

// Runs `body` in a forked child, its return value being the exit code; an
// exception escaping `body` gives exit code 125 and a line on standard
// error. Throws std::system_error when the child cannot be started.
ChildResult runInChild(const std::function<int()>& body, const ChildOptions& options = {});

// Runs the bodies, at most `parallel` at once, and returns their results in
// order.
std::vector<ChildResult> runInChildren(const std::vector<std::function<int()>>& bodies, int parallel,
                                       const ChildOptions& options = {});

// A job returns its report as text. An exception escaping it becomes the
// report "exception: <what>"; under LeakSanitizer the child checks for leaks
// before it reports (a leak turns the report into "leaked: ...").
using ChildJob = std::function<std::string()>;

ChildResult runJobInChild(const ChildJob& job, double timeoutSeconds);

// Runs the jobs, at most `parallel` at once, and returns their results in
// job order.
std::vector<ChildResult> runJobsInChildren(const std::vector<ChildJob>& jobs, int parallel, double timeoutSeconds);

// The number of children to run at once: the processors available, at least
// 2 and at most 8.
int defaultParallelism();

}  // namespace nubrel_testing

#endif  // NUBREL_TESTING_CHILD_PROCESS_H
