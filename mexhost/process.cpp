// Environment variables for a test's duration, and scenarios run in a fresh
// child process.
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
namespace {

void applySetting(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

std::string readAll(int fd) {
  std::string text;
  char buffer[65536];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = pread(fd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}

void flushStreams() {
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace

ScopedEnv::ScopedEnv(std::initializer_list<Setting> settings) {
  for (const Setting& s : settings) set(s.first, s.second);
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) applySetting(it->first, it->second);
}

ScopedEnv& ScopedEnv::set(const std::string& name, std::optional<std::string> value) {
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
  applySetting(name, value);
  return *this;
}

ChildResult runInChild(const std::function<int()>& body, bool runExitHandlers) {
  ChildResult result;
  const int out = memfd_create("mexhost-child-stdout", 0);
  const int err = memfd_create("mexhost-child-stderr", 0);
  if (out < 0 || err < 0) {
    const int error = errno;
    if (out >= 0) close(out);
    if (err >= 0) close(err);
    throw std::system_error(error, std::generic_category(), "memfd_create");
  }
  flushStreams();  // or the child would write the parent's pending output too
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
    flushStreams();
    if (runExitHandlers) std::exit(code);
    _exit(code);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      status = -1;
      break;
    }
  }
  if (status != -1 && WIFEXITED(status)) {
    result.exited = true;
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
