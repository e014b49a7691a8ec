#include "host/command_window.h"

#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <vector>

#include "mex.h"
#include "velm/diag/diag.h"

namespace nubrel {
namespace host {

namespace {

enum class Sink { Held, Streams, Window };

Sink initialSink() {
#if defined(NUBREL_HOST_OCTAVE)
  return Sink::Held;  // decided at the first call, when the host can be asked
#elif defined(MEXHOST_MEX_H)
  return mexhostHasCommandWindow() != 0 ? Sink::Window : Sink::Streams;
#else
  return Sink::Window;
#endif
}

#ifdef NUBREL_HOST_OCTAVE
bool guiRunning() {
  mxArray* out = nullptr;
  mexSetTrapFlag(1);
  if (mexCallMATLAB(1, &out, 0, nullptr, "isguirunning") != 0 || out == nullptr) return false;
  const bool gui = mxGetNumberOfElements(out) == 1 && mxGetScalar(out) != 0;
  mxDestroyArray(out);
  return gui;
}
#endif

enum { kOut = 0, kErr = 1 };

// True on the thread while mexPrintf runs: a host that writes its own output
// to std::cout (Octave's terminal output) must not be routed back into it.
thread_local bool inHostPrint = false;

}  // namespace

struct OutputRouting::State {
  // Collects one stream's characters and hands over each complete line.
  class LineBuffer : public std::streambuf {
   public:
    LineBuffer(State& state, int stream) : state_(state), stream_(stream) {}
    // The start of a line not ended yet; taken when routing stops.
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
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      if (inHostPrint) return state_.original[stream_]->sputn(s, n);
      try {
        for (std::streamsize i = 0; i < n; ++i) {
          pending_.push_back(s[i]);
          if (s[i] == '\n') state_.emit(stream_, takePending());
        }
      } catch (...) {
        return 0;  // the stream sets its bad flag; nothing to report to
      }
      return n;
    }

   private:
    State& state_;
    const int stream_;
    std::string pending_;
  };

  struct HeldLine {
    int stream;
    std::string text;
  };

  State() : log(&buffers[kErr]) {}

  // Under the lock: a complete line (or, at the end, what is left).
  void emit(int stream, std::string text) {
    std::lock_guard<std::mutex> lock(mutex);
    if (sink == Sink::Window) {
      inHostPrint = true;
      mexPrintf("%s", text.c_str());
      inHostPrint = false;
    } else if (sink == Sink::Held) {
      held.push_back(HeldLine{stream, std::move(text)});
    } else {
      original[stream]->sputn(text.data(), static_cast<std::streamsize>(text.size()));
    }
  }

  void route() {
    original[kOut] = std::cout.rdbuf(&buffers[kOut]);
    original[kErr] = std::cerr.rdbuf(&buffers[kErr]);
    VELM::setLogStream(&log);
    routed = true;
  }

  // Gives the held lines to `to` and, for the streams, stops routing.
  void decide(Sink to) {
    std::vector<HeldLine> lines;
    {
      std::lock_guard<std::mutex> lock(mutex);
      sink = to;
      lines.swap(held);
    }
    for (HeldLine& line : lines) emit(line.stream, std::move(line.text));
    if (to == Sink::Streams) unroute();
  }

  void unroute() {
    if (!routed) return;
    for (int stream : {kOut, kErr}) {
      const std::string rest = buffers[stream].takePending();
      if (!rest.empty()) emit(stream, rest);
    }
    VELM::setLogStream(&std::cerr);
    std::cout.rdbuf(original[kOut]);
    std::cerr.rdbuf(original[kErr]);
    std::cout.flush();
    routed = false;
  }

  std::mutex mutex;
  Sink sink = Sink::Streams;
  bool routed = false;
  std::streambuf* original[2] = {nullptr, nullptr};
  std::vector<HeldLine> held;
  LineBuffer buffers[2] = {LineBuffer(*this, kOut), LineBuffer(*this, kErr)};
  std::ostream log;  // VELM's log stream, a line stream of standard error's
};

OutputRouting::OutputRouting() noexcept {
  try {
    const Sink sink = initialSink();
    if (sink == Sink::Streams) return;  // nothing to route
    state_.reset(new State);
    state_->sink = sink;
    state_->route();
  } catch (...) {
    state_.reset();  // the lines stay on the streams
  }
}

OutputRouting::~OutputRouting() {
  if (!state_) return;
  try {
    if (state_->sink == Sink::Held) {
      state_->decide(Sink::Streams);
    } else {
      state_->unroute();
    }
  } catch (...) {
  }
}

void OutputRouting::beforeCall() noexcept {
#ifdef NUBREL_HOST_OCTAVE
  if (!state_ || state_->sink != Sink::Held) return;
  try {
    state_->decide(guiRunning() ? Sink::Window : Sink::Streams);
  } catch (...) {
  }
#endif
}

bool OutputRouting::toCommandWindow() const noexcept { return state_ && state_->sink == Sink::Window; }

}  // namespace host
}  // namespace nubrel
