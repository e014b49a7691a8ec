// Reading what a child or a redirected stream wrote, and flushing the
// standard streams before a fork or a redirection.
#include "mexhost.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <iostream>

namespace mexhost {

#ifdef _WIN32
std::string readAll(int fd) {
  // Windows has no pread; the capture files are read from their start.
  std::string text;
  char buffer[65536];
  (void)_lseek(fd, 0, SEEK_SET);
  for (int n; (n = _read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}
#else
std::string readAll(int fd) {
  std::string text;
  char buffer[65536];
  off_t offset = 0;
  bool seekable = true;
  for (;;) {
    const ssize_t n = seekable ? ::pread(fd, buffer, sizeof buffer, offset) : ::read(fd, buffer, sizeof buffer);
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
#endif

void flushStandardStreams() {
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace mexhost
