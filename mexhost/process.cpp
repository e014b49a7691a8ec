// Scenarios run in a fresh child process.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <system_error>

#include "mexhost.h"

namespace mexhost {

// Runs a function in a forked child and reports its exit code or signal and what it wrote. The
// child's descriptors 1 and 2 lead to memory files that the parent reads after the child has
// ended, so much output cannot block it as a full pipe would. An exception that leaves the body
// becomes exit code 125 with a message on stderr.
ChildResult runInChild(const std::function<int()>& body, bool runExitHandlers) {
  ChildResult result;
  const int out = memfd_create("mexhost-child-stdout", 0);
  const int err = memfd_create("mexhost-child-stderr", 0);
  if (out < 0 || err < 0) {
    // Saved first, because close may change errno.
    const int error = errno;
    if (out >= 0) close(out);
    if (err >= 0) close(err);
    throw std::system_error(error, std::generic_category(), "memfd_create");
  }
  flushStandardStreams();  // or the child would write the parent's pending output too
  const pid_t pid = fork();
  if (pid < 0) {
    const int error = errno;
    close(out);
    close(err);
    throw std::system_error(error, std::generic_category(), "fork");
  }
  if (pid == 0) {
    dup2(out, 1);
    dup2(err, 2);
    close(out);
    close(err);
    int code;
    try {
      code = body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "mexhost: child: exception: %s\n", e.what());
      code = 125;
    } catch (const MexError& e) {
      std::fprintf(stderr, "mexhost: child: MATLAB error %s: %s\n", e.identifier.c_str(),
                   e.message.c_str());
      code = 125;
    } catch (...) {
      std::fprintf(stderr, "mexhost: child: unknown exception\n");
      code = 125;
    }
    flushStandardStreams();
    // std::exit runs atexit handlers and static destructors; _exit skips them and the stdio flush,
    // hence the explicit flush above.
    if (runExitHandlers) std::exit(code);
    _exit(code);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      // Marks a failed wait, so neither an exit nor a signal is reported.
      status = -1;
      break;
    }
  }
  if (status != -1 && WIFEXITED(status)) {
    result.exited = true;
    // Only the low 8 bits survive: a body that returns 256 is reported as 0.
    result.exitCode = WEXITSTATUS(status);
  } else if (status != -1 && WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  result.out = readAll(out);
  result.err = readAll(err);
  close(out);
  close(err);
  return result;
}

}  // namespace mexhost
