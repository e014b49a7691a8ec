/*
 * Reads a descriptor to its end and empties the process's output buffers.
 */
#include "testing/process.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <iostream>

namespace nubrel_testing {

std::string readAll(int fd) {
  std::string text;
  char buffer[65536];
  off_t offset = 0;
  bool seekable = true;
  for (;;) {
    const ssize_t n = seekable ? ::pread(fd, buffer, sizeof buffer, offset) : ::read(fd, buffer, sizeof buffer);
    // A pipe refuses pread with ESPIPE before a byte is taken, so the switch to read() loses
    // nothing.
    if (n < 0 && errno == ESPIPE && seekable) {
      seekable = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
}

void flushStandardStreams() {
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  // After the C++ streams, which by default pass their text on to stdio's buffers.
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace nubrel_testing
