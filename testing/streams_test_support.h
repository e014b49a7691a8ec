// Test helpers of the streams suite: capture of the log stream, of standard
// error and of standard output, and the shared temporary directory.
#ifndef VELM_STREAMS_STREAMS_TEST_SUPPORT_H
#define VELM_STREAMS_STREAMS_TEST_SUPPORT_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "testing/capture.h"
#include "testing/files.h"
#include "velm/diag/diag.h"

namespace velm_streams_test {

using nubrel_testing::CerrCapture;
using nubrel_testing::LogCapture;

// Redirects file descriptor 1 (and so stdio's stdout) into a temporary file.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    saved = ::dup(1);
    std::FILE* target = std::tmpfile();
    sink = ::dup(::fileno(target));
    std::fclose(target);
    ::dup2(sink, 1);
  }
  ~StdoutCapture() { restore(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Ends the redirection and returns everything printed meanwhile.
  std::string finish() {
    restore();
    std::string result;
    char piece[4096];
    ::lseek(sink, 0, SEEK_SET);
    for (ssize_t got; (got = ::read(sink, piece, sizeof piece)) > 0;) result.append(piece, got);
    return result;
  }

 private:
  void restore() {
    if (saved < 0) return;
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    saved = -1;
  }

  int saved = -1;
  int sink = -1;
};

using nubrel_testing::TempDir;

using nubrel_testing::writeFile;

using nubrel_testing::readFile;

// -1 when the path does not exist.
inline long long fileSizeOf(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 ? static_cast<long long>(status.st_size) : -1;
}

#ifndef _WIN32
// Permission bits, or -1 when the path does not exist.
inline int fileModeOf(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0 ? static_cast<int>(status.st_mode & 07777) : -1;
}
#endif

}  // namespace velm_streams_test

#endif  // VELM_STREAMS_STREAMS_TEST_SUPPORT_H
