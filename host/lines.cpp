#include "host/lines.h"

#include <cstring>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <vector>

#include "mex.h"

namespace nubrel {
namespace host {

namespace {

enum { kOut = 0, kErr = 1 };

class Sink;

// Collects one stream's characters and hands each complete line to the sink.
class LineBuffer : public std::streambuf {
 public:
  LineBuffer(Sink& sink, int stream) : sink_(sink), stream_(stream) {}
  // The start of a line not ended yet.
  std::string takePending() {
    std::string text;
    text.swap(pending_);
    return text;
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  Sink& sink_;
  const int stream_;
  std::string pending_;
};

class Sink {
 public:
  Sink() : streams_{std::ostream(&buffers_[kOut]), std::ostream(&buffers_[kErr])} {}
  ~Sink() {
    try {
      finish();
      setDestination(LineDestination::Streams);
    } catch (...) {
    }
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  std::ostream& stream(int which) { return streams_[which]; }

  void emit(int stream, std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (destination_ == LineDestination::Held) {
      held_.push_back(HeldLine{stream, std::move(text)});
    } else {
      write(stream, text);
    }
  }

  void flush(int stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (destination_ == LineDestination::Streams) standard(stream).flush();
  }

  void setDestination(LineDestination to) {
    std::lock_guard<std::mutex> lock(mutex_);
    destination_ = to;
    if (to == LineDestination::Held) return;
    std::vector<HeldLine> lines;
    lines.swap(held_);
    for (const HeldLine& line : lines) write(line.stream, line.text);
  }

  LineDestination destination() {
    std::lock_guard<std::mutex> lock(mutex_);
    return destination_;
  }

  void finish() {
    for (int stream : {kOut, kErr}) {
      std::string rest = buffers_[stream].takePending();
      if (!rest.empty()) emit(stream, std::move(rest));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (destination_ == LineDestination::Streams) {
      std::cout.flush();
      std::cerr.flush();
    }
  }

 private:
  struct HeldLine {
    int stream;
    std::string text;
  };

  static std::ostream& standard(int stream) { return stream == kOut ? std::cout : std::cerr; }

  // Under the lock. The standard streams are taken as they are now: a host
  // may point them elsewhere for a while (Octave's evalc does), and a
  // buffer of theirs is never kept here.
  void write(int stream, const std::string& text) {
    if (destination_ == LineDestination::Window) {
      mexPrintf("%s", text.c_str());
    } else {
      standard(stream).write(text.data(), static_cast<std::streamsize>(text.size()));
    }
  }

  std::mutex mutex_;
  LineDestination destination_ = LineDestination::Streams;
  std::vector<HeldLine> held_;
  LineBuffer buffers_[2] = {LineBuffer(*this, kOut), LineBuffer(*this, kErr)};
  std::ostream streams_[2];
};

std::streamsize LineBuffer::xsputn(const char* s, std::streamsize n) {
  try {
    for (std::streamsize i = 0; i < n; ++i) {
      pending_.push_back(s[i]);
      if (s[i] == '\n') sink_.emit(stream_, takePending());
    }
  } catch (...) {
    return 0;  // the stream sets its bad flag; nothing to report to
  }
  return n;
}

int LineBuffer::sync() {
  try {
    sink_.flush(stream_);
  } catch (...) {
    return -1;
  }
  return 0;
}

Sink& sink() {
  // Built at the first line (or when the MEX file's routing starts, before
  // every object that prints) and destroyed after them.
  static Sink s;
  return s;
}

}  // namespace

std::ostream& out() { return sink().stream(kOut); }

std::ostream& err() { return sink().stream(kErr); }

void writeSystemError(const std::string& text, int error) {
  out() << text << std::strerror(error) << "\n";
}

void setLineDestination(LineDestination destination) { sink().setDestination(destination); }

LineDestination lineDestination() { return sink().destination(); }

void finishLines() { sink().finish(); }

}  // namespace host
}  // namespace nubrel
