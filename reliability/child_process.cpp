/*
 * Runs jobs in forked children and sorts how they end into finished, crashed or hung.
 * runInChildren starts children up to the parallel limit, then polls them in passes. A child sends
 * its report through a pipe and its standard error into a memory file, which the parent reads only
 * once the child has ended. The map of running children is keyed by pid and holds the job's index,
 * so outcomes keep job order whatever order the children end in.
 */
#include "reliability/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <thread>

#include "mexhost.h"
#include "testing/sanitizers.h"

#if NUBREL_TESTING_ASAN
extern "C" int __lsan_do_recoverable_leak_check();
#endif

namespace nubrel_reliability {

namespace {

// Monotonic, so that setting the system clock cannot move a deadline.
double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

// A pipe may take only part of the text, so the loop resumes at `done`. Errors other than EINTR
// drop the rest silently.
void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

struct Running {
  std::size_t job;
  int reportFd;  // read end of the report pipe
  int errFd;     // the child's standard error (memfd)
  double deadline;
  std::string report;
};

// Ends in _exit, so the parent's static destructors and exit handlers don't run a second time in
// the child. An exception from the job becomes report text, and the parent counts that child as
// Finished.
[[noreturn]] void childMain(const ChildJob& job, int reportFd, int errFd) {
  (void)::dup2(errFd, 2);
  std::string report;
  try {
    report = job();
  } catch (const std::exception& e) {
    report = std::string("exception: ") + e.what();
  } catch (...) {
    report = "exception: unknown";
  }
#if NUBREL_TESTING_ASAN
  // Called by hand because _exit skips the leak check made at a normal exit.
  if (__lsan_do_recoverable_leak_check() != 0) report = "leaked: LeakSanitizer found leaks; " + report;
#endif
  writeAll(reportFd, report);
  ::close(reportFd);
  ::_exit(0);
}

std::string tail(const std::string& text, std::size_t n) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

}  // namespace

// 0 (unknown) or 1 processor gives 2, 6 gives 6, 32 gives 8.
int defaultParallelism() {
  const unsigned n = std::thread::hardware_concurrency();
  return n < 2 ? 2 : static_cast<int>(n > 8 ? 8 : n);
}

std::vector<ChildOutcome> runInChildren(const std::vector<ChildJob>& jobs, int parallel, double timeoutSeconds) {
  std::vector<ChildOutcome> outcomes(jobs.size());
  std::map<pid_t, Running> running;
  std::size_t next = 0;
  while (next < jobs.size() || !running.empty()) {
    // `parallel` must be at least 1: with 0 no job would start and the outer loop would never end.
    while (next < jobs.size() && static_cast<int>(running.size()) < parallel) {
      int pipeFds[2];
      if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        // The kind stays at its default, Crashed, and the job is not retried.
        outcomes[next].why = std::string("pipe: ") + std::strerror(errno);
        ++next;
        continue;
      }
      const int errFd = memfd_create("reliability-child-stderr", MFD_CLOEXEC);
      // Unflushed stdio text would be copied into the child and could be printed twice.
      std::fflush(nullptr);
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(pipeFds[0]);
        childMain(jobs[next], pipeFds[1], errFd);
      }
      ::close(pipeFds[1]);
      if (pid < 0) {
        outcomes[next].why = std::string("fork: ") + std::strerror(errno);
        ::close(pipeFds[0]);
        if (errFd >= 0) ::close(errFd);
        ++next;
        continue;
      }
      (void)::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
      // Only the read end is non-blocking; the child's writes still wait when the pipe is full.
      running[pid] = Running{next, pipeFds[0], errFd, now() + timeoutSeconds, {}};
      ++next;
    }
    bool progressed = false;
    for (auto it = running.begin(); it != running.end();) {
      Running& r = it->second;
      // Drain the pipe while the child runs, so that a long report never
      // blocks it.
      char chunk[4096];
      ssize_t n;
      while ((n = ::read(r.reportFd, chunk, sizeof chunk)) > 0) r.report.append(chunk, static_cast<std::size_t>(n));
      int status = 0;
      const pid_t done = ::waitpid(it->first, &status, WNOHANG);
      ChildOutcome& o = outcomes[r.job];
      if (done == 0 && now() < r.deadline) {
        ++it;
        continue;
      }
      if (done == 0) {
        ::kill(it->first, SIGKILL);
        (void)::waitpid(it->first, &status, 0);
        o.kind = ChildOutcome::Hung;
        o.why = "still running after " + std::to_string(static_cast<int>(timeoutSeconds)) + " s";
      } else {
        (void)::fcntl(r.reportFd, F_SETFL, 0);
        // Picks up what the child wrote between the last drain and its exit. The parent closed its
        // write end right after the fork, so later children don't inherit it and the read can
        // reach end of file.
        r.report += mexhost::readAll(r.reportFd);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !r.report.empty()) {
          o.kind = ChildOutcome::Finished;
          o.report = r.report;
        } else {
          o.kind = ChildOutcome::Crashed;
          o.why = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
                                            strsignal(WTERMSIG(status)) + ")"
                  : WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status)) + " without a report"
                                      : "ended oddly";
        }
      }
      if (r.errFd >= 0) {
        (void)::lseek(r.errFd, 0, SEEK_SET);
        o.err = tail(mexhost::readAll(r.errFd), 3000);
        ::close(r.errFd);
      }
      ::close(r.reportFd);
      it = running.erase(it);
      progressed = true;
    }
    // Sleeps a millisecond only when no child ended in this pass; otherwise a free slot is
    // refilled at once.
    if (!progressed && !running.empty()) ::usleep(1000);
  }
  return outcomes;
}

ChildOutcome runInChild(const ChildJob& job, double timeoutSeconds) {
  return runInChildren({job}, 1, timeoutSeconds).front();
}

}  // namespace nubrel_reliability
