// Captures for tests: the library's log stream and std::cerr, each pointed at
// a string for the lifetime of the object and restored afterwards.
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

// Redirects std::cerr's buffer (not file descriptor 2) into a string.
class CerrCapture {
 public:
  CerrCapture() : saved_(std::cerr.rdbuf(text_.rdbuf())) {}
  ~CerrCapture() { std::cerr.rdbuf(saved_); }
  CerrCapture(const CerrCapture&) = delete;
  CerrCapture& operator=(const CerrCapture&) = delete;

  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::streambuf* saved_;
};

}  // namespace nubrel_testing

#endif  // NUBREL_TESTING_CAPTURE_H
