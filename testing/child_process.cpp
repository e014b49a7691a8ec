/*
 * Forks a child for each body, with three memory files to take its output, errors and report, and
 * polls the children until each has ended or passed its deadline. runInChildren does this work;
 * the other calls wrap it. A job becomes a body that writes its text to the report file, whose
 * descriptor childMain leaves in a global of the child's own copy of memory. The parent reads the
 * files only after it has reaped the child, so no child blocks on a full pipe.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>

#include "testing/sanitizers.h"

#if NUBREL_TESTING_ASAN
extern "C" int __lsan_do_recoverable_leak_check();
#endif

namespace nubrel_testing {

namespace {

// Monotonic seconds, so that setting the system clock does not move a deadline.
double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

// Goes on after a short write and gives up silently on an error; a job's report that stays empty
// for that reason is later counted as a crash.
void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// A file the child writes through; read from its first byte.
std::string readWhole(int fd) {
  std::string text;
  char chunk[4096];
  // The descriptor shares its file offset with the child, whose writes left it at the end; pread
  // with an offset of its own starts at byte 0 regardless.
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

void flushStandardStreams() {
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  std::fflush(nullptr);
}

// The child's files: standard output, standard error and the report.
struct ChildFiles {
  // -1 marks a slot not open, so close() can run after a partial construction and again from the
  // destructor.
  int fds[3] = {-1, -1, -1};
  ChildFiles() {
    static const char* names[] = {"nubrel-child-stdout", "nubrel-child-stderr", "nubrel-child-report"};
    for (int i = 0; i < 3; ++i) {
      // Close-on-exec keeps these out of programs the child may exec; the copies dup2 makes at 1
      // and 2 do not inherit the flag.
      fds[i] = ::memfd_create(names[i], MFD_CLOEXEC);
      if (fds[i] < 0) {
        // Saved first, because closing the files already made may overwrite errno.
        const int error = errno;
        close();
        throw std::system_error(error, std::generic_category(), "memfd_create");
      }
    }
  }
  ~ChildFiles() { close(); }
  ChildFiles(const ChildFiles&) = delete;
  ChildFiles& operator=(const ChildFiles&) = delete;
  void close() {
    for (int& fd : fds) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
};

// The report channel of the running child, set after the fork.
int childReportFd = -1;

// Must not return: the child would otherwise carry on in the parent's loop in runInChildren and
// fork children itself.
[[noreturn]] void childMain(const std::function<int()>& body, const ChildFiles& files, bool runExitHandlers) {
  (void)::dup2(files.fds[0], 1);
  (void)::dup2(files.fds[1], 2);
  childReportFd = files.fds[2];
  int code;
  try {
    code = body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "child: exception: %s\n", e.what());
    code = 125;
  } catch (...) {
    std::fprintf(stderr, "child: unknown exception\n");
    code = 125;
  }
  // _exit does not flush stdio or iostream buffers, so unflushed output would be lost.
  flushStandardStreams();
  if (runExitHandlers) std::exit(code);
  ::_exit(code);
}

struct Running {
  std::size_t index;
  std::unique_ptr<ChildFiles> files;
  double deadline;
};

// After a signal, exited and exitCode keep their defaults (false and -1), and kind stays Crashed.
void finish(ChildResult& r, int status, ChildFiles& files) {
  if (WIFEXITED(status)) {
    r.kind = ChildResult::Finished;
    r.exited = true;
    r.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
    r.why = "killed by signal " + std::to_string(r.signal) + " (" + strsignal(r.signal) + ")";
  } else {
    r.why = "ended oddly";
  }
  r.out = readWhole(files.fds[0]);
  r.err = readWhole(files.fds[1]);
  r.report = readWhole(files.fds[2]);
}

}  // namespace

// hardware_concurrency may return 0 when it cannot tell, which gives 2 here; 6 stays 6 and 32
// becomes 8.
int defaultParallelism() {
  const unsigned n = std::thread::hardware_concurrency();
  return n < 2 ? 2 : static_cast<int>(n > 8 ? 8 : n);
}

std::vector<ChildResult> runInChildren(const std::vector<std::function<int()>>& bodies, int parallel,
                                       const ChildOptions& options) {
  std::vector<ChildResult> results(bodies.size());
  std::map<pid_t, Running> running;
  std::size_t next = 0;
  // With no slot at all nothing would ever start and the loop below would not end.
  if (parallel < 1) parallel = 1;
  while (next < bodies.size() || !running.empty()) {
    while (next < bodies.size() && static_cast<int>(running.size()) < parallel) {
      auto files = std::make_unique<ChildFiles>();
      flushStandardStreams();  // or the child would write the parent's pending output too
      const pid_t pid = ::fork();
      if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
      if (pid == 0) childMain(bodies[next], *files, options.runExitHandlers);
      // The map owns the files until the entry is erased; the index ties the result to its body,
      // whatever the order of finishing.
      running[pid] = Running{next, std::move(files), now() + options.timeoutSeconds};
      ++next;
    }
    bool progressed = false;
    for (auto it = running.begin(); it != running.end();) {
      Running& r = it->second;
      int status = 0;
      pid_t done = ::waitpid(it->first, &status, WNOHANG);
      // An interrupted call counts as still running, so the child is polled again unless its
      // deadline has passed.
      if (done < 0 && errno == EINTR) done = 0;
      if (done == 0 && now() < r.deadline) {
        ++it;
        continue;
      }
      ChildResult& result = results[r.index];
      if (done == 0) {
        ::kill(it->first, SIGKILL);
        (void)::waitpid(it->first, &status, 0);
        // finish comes first, because it sets kind and why from the wait status (normally signal
        // 9); both are then overwritten. Output written before the kill is kept.
        finish(result, status, *r.files);
        result.kind = ChildResult::Hung;
        // A stream prints 0.5 as "0.5", where std::to_string would give "0.500000".
        std::ostringstream why;
        why << "still running after " << options.timeoutSeconds << " s";
        result.why = why.str();
      } else {
        finish(result, status, *r.files);
      }
      it = running.erase(it);
      progressed = true;
    }
    // Sleeps a millisecond only when no child ended in this round; otherwise the free slot is
    // filled at once.
    if (!progressed && !running.empty()) ::usleep(1000);
  }
  return results;
}

ChildResult runInChild(const std::function<int()>& body, const ChildOptions& options) {
  return runInChildren({body}, 1, options).front();
}

std::vector<ChildResult> runJobsInChildren(const std::vector<ChildJob>& jobs, int parallel, double timeoutSeconds) {
  std::vector<std::function<int()>> bodies;
  bodies.reserve(jobs.size());
  for (const ChildJob& job : jobs) {
    bodies.push_back([&job] {
      std::string report;
      try {
        report = job();
      } catch (const std::exception& e) {
        report = std::string("exception: ") + e.what();
      } catch (...) {
        report = "exception: unknown";
      }
#if NUBREL_TESTING_ASAN
      // Checked here because the child leaves through _exit, which skips the check LeakSanitizer
      // makes at exit.
      if (__lsan_do_recoverable_leak_check() != 0) report = "leaked: LeakSanitizer found leaks; " + report;
#endif
      writeAll(childReportFd, report);
      return 0;
    });
  }
  ChildOptions options;
  options.timeoutSeconds = timeoutSeconds;
  std::vector<ChildResult> results = runInChildren(bodies, parallel, options);
  for (ChildResult& r : results) {
    // Jobs exit with 0 after reporting, so another code means the process ended inside the job. An
    // empty report counts as a crash too, even when the job returned it. Signals and timeouts keep
    // the reason they already have.
    if (r.kind == ChildResult::Finished && (r.exitCode != 0 || r.report.empty())) {
      r.kind = ChildResult::Crashed;
      r.why = "exit code " + std::to_string(r.exitCode) + " without a report";
    }
  }
  return results;
}

ChildResult runJobInChild(const ChildJob& job, double timeoutSeconds) {
  return runJobsInChildren({job}, 1, timeoutSeconds).front();
}

}  // namespace nubrel_testing
