/*
 * Swaps descriptors 1 and 2 for temporary files with dup2, keeping duplicates of the originals so
 * that restore can put them back before the captured text is read.
 */
#include "testing/output_capture.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace nubrel_testing {

namespace {

void flushStandardStreams() {
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

std::string readFromStart(int fd) {
  std::string text;
  char piece[4096];
  if (::lseek(fd, 0, SEEK_SET) != 0) return text;
  for (int got; (got = static_cast<int>(::read(fd, piece, sizeof piece))) > 0;) text.append(piece, got);
  return text;
}

}  // namespace

DescriptorCapture::DescriptorCapture() {
  flushStandardStreams();
  for (int fd = 1; fd <= 2; ++fd) {
    std::FILE* target = std::tmpfile();
    if (target == nullptr) continue;
    // The duplicate keeps the temporary file open after fclose has released the FILE.
    sink_[fd - 1] = ::dup(::fileno(target));
    std::fclose(target);
    if (sink_[fd - 1] < 0) continue;
    saved_[fd - 1] = ::dup(fd);
    (void)::dup2(sink_[fd - 1], fd);
  }
}

DescriptorCapture::~DescriptorCapture() {
  restore();
  for (int& fd : sink_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void DescriptorCapture::restore() {
  // Flushing comes before the descriptors are switched back, so buffered text still lands in the
  // temporary files.
  flushStandardStreams();
  for (int fd = 1; fd <= 2; ++fd) {
    int& saved = saved_[fd - 1];
    if (saved < 0) continue;
    (void)::dup2(saved, fd);
    ::close(saved);
    // Marking the slot empty makes a second restore, such as the destructor's after finish, leave
    // the descriptors alone.
    saved = -1;
  }
}

CapturedOutput DescriptorCapture::finish() {
  restore();
  CapturedOutput captured;
  if (sink_[0] >= 0) captured.out = readFromStart(sink_[0]);
  if (sink_[1] >= 0) captured.err = readFromStart(sink_[1]);
  for (int& fd : sink_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  return captured;
}

}  // namespace nubrel_testing
