// Captures for tests: the library's log stream and the standard streams,
// each pointed at a string for the lifetime of the object and restored
// afterwards. (The stand-in host's OutputCapture takes file descriptors 1
// and 2 instead, for what a MEX file prints.)
#ifndef NUBREL_TESTING_CAPTURE_H
#define NUBREL_TESTING_CAPTURE_H

#include <iostream>
#include <sstream>
#include <string>

#include "velm/diag/diag.h"

namespace nubrel_testing {

// Points VELM::logStream at a string.
class LogCapture {
 public:
  LogCapture() : saved_(VELM::logStream) { VELM::setLogStream(&text_); }
  ~LogCapture() { VELM::setLogStream(saved_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return text_.str(); }
  void clear() { text_.str(""); }
  // What was captured so far; starts afresh.
  std::string take() {
    std::string result = text_.str();
    text_.str("");
    return result;
  }

 private:
  std::ostream* saved_;
  std::ostringstream text_;
};

// Redirects a standard stream's buffer (not its file descriptor) into a
// string while alive.
class StreamCapture {
 public:
  explicit StreamCapture(std::ostream& stream) : stream_(stream), saved_(stream.rdbuf(text_.rdbuf())) {}
  ~StreamCapture() { stream_.rdbuf(saved_); }
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;

  std::string text() const { return text_.str(); }

 private:
  std::ostream& stream_;
  std::ostringstream text_;
  std::streambuf* saved_;
};

// std::cerr's buffer into a string.
class CerrCapture : public StreamCapture {
 public:
  CerrCapture() : StreamCapture(std::cerr) {}
};

}  // namespace nubrel_testing

#endif  // NUBREL_TESTING_CAPTURE_H
