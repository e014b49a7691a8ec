// MATLAB's strictness (mexhost.h, "Strict mode"): a MEX call that runs on a
// stack of its own and is abandoned, not unwound, when it ends with an error;
// the command window that collects mexPrintf. Windows has no ucontext: there
// a strict call runs on the caller's stack and its errors unwind.
#ifndef _WIN32
#include <ucontext.h>
#endif

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "mexhost/array.h"
#include "mexhost.h"

#if defined(__SANITIZE_ADDRESS__)
#define MEXHOST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MEXHOST_ASAN 1
#endif
#endif
#ifdef MEXHOST_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace mexhost {
namespace detail {
namespace {

// The MEX file's frames can go deep (nested cells and structs recurse); the
// pages are touched only as far as a call goes.
constexpr std::size_t kCallStackBytes = std::size_t{64} << 20;

bool readStrictSwitch() {
  const char* value = std::getenv("MEXHOST_STRICT");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

struct Strict {
  bool on = readStrictSwitch();
  std::string window;  // what mexPrintf printed since the last takeWindow
};

Strict& strict() {
  static Strict* s = new Strict;  // never destroyed, as the host state
  return *s;
}

// One MEX call on its own stack.
struct RunningCall {
  MexEntry entry = nullptr;
  int nlhs = 0;
  mxArray** plhs = nullptr;
  int nrhs = 0;
  const mxArray** prhs = nullptr;
  CallOutcome outcome;
#ifndef _WIN32
  ucontext_t host;
  ucontext_t mex;
#endif
  char* stack = nullptr;
  int callbackDepth = 0;
#ifdef MEXHOST_ASAN
  const void* hostBottom = nullptr;
  std::size_t hostSize = 0;
#endif
};

RunningCall* running = nullptr;

#ifndef _WIN32
// The call stack is reused call after call: an abandoned call's frames are
// simply overwritten, as MATLAB's longjmp leaves them.
char* callStack() {
  static char* stack = static_cast<char*>(std::malloc(kCallStackBytes));
  return stack;
}

#ifdef MEXHOST_ASAN
// What the abandoned frames pointed to stays reachable for the leak checker
// (as it stays allocated in MATLAB): their bytes are kept.
std::vector<std::unique_ptr<char[]>>& abandonedFrames() {
  static auto* frames = new std::vector<std::unique_ptr<char[]>>;
  return *frames;
}
#endif

[[noreturn]] void backToHost(RunningCall* call) {
#ifdef MEXHOST_ASAN
  if (call->outcome.abandoned) {
    char here = 0;
    char* top = call->stack + kCallStackBytes;
    const std::size_t used = static_cast<std::size_t>(top - &here);
    std::unique_ptr<char[]> copy(new char[used]);
    __asan_unpoison_memory_region(&here, used);
    std::memcpy(copy.get(), &here, used);
    abandonedFrames().push_back(std::move(copy));
  }
  // Null: this stack is left for good.
  __sanitizer_start_switch_fiber(nullptr, call->hostBottom, call->hostSize);
#endif
  setcontext(&call->host);
  std::abort();  // setcontext returns only when it fails
}

void entry() {
  RunningCall* call = running;
#ifdef MEXHOST_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &call->hostBottom, &call->hostSize);
#endif
  call->outcome = callCatching(call->entry, call->nlhs, call->plhs, call->nrhs, call->prhs);
  backToHost(call);
}
#endif

}  // namespace

CallOutcome callCatching(MexEntry function, int nlhs, mxArray* plhs[], int nrhs,
                         const mxArray* prhs[]) {
  CallOutcome o;
  try {
    function(nlhs, plhs, nrhs, prhs);
  } catch (const MexError& e) {
    o.failed = true;
    o.identifier = e.identifier;
    o.message = e.message;
  } catch (const std::exception& e) {
    o.failed = true;
    o.identifier = "MATLAB:unexpectedCPPexception";
    o.message = e.what();
    o.exceptionType = exceptionTypeName(&typeid(e));
  } catch (...) {
    o.failed = true;
    o.identifier = "MATLAB:unexpectedCPPexception";
    o.message = "Unexpected unknown exception from MEX file.";
    o.exceptionType = exceptionTypeName(nullptr);
  }
  return o;
}

bool strictMode() { return strict().on; }

void setStrictMode(bool on) { strict().on = on; }

void printToWindow(const std::string& text) { strict().window += text; }

std::string takeWindow() {
  std::string text;
  text.swap(strict().window);
  return text;
}

CallOutcome runStrictCall(MexEntry function, int nlhs, mxArray* plhs[], int nrhs,
                            const mxArray* prhs[]) {
  RunningCall call;
#ifdef _WIN32
  running = &call;
  call.outcome = callCatching(function, nlhs, plhs, nrhs, prhs);
  running = nullptr;
  return call.outcome;
#else
  call.entry = function;
  call.nlhs = nlhs;
  call.plhs = plhs;
  call.nrhs = nrhs;
  call.prhs = prhs;
  call.stack = callStack();
  if (call.stack == nullptr || getcontext(&call.mex) != 0) {
    call.outcome.failed = true;
    call.outcome.identifier = "mexhost:strict";
    call.outcome.message = "no stack for the MEX call";
    return call.outcome;
  }
#ifdef MEXHOST_ASAN
  // Redzones of frames abandoned by an earlier call.
  __asan_unpoison_memory_region(call.stack, kCallStackBytes);
#endif
  call.mex.uc_stack.ss_sp = call.stack;
  call.mex.uc_stack.ss_size = kCallStackBytes;
  call.mex.uc_link = nullptr;
  makecontext(&call.mex, entry, 0);
  running = &call;
#ifdef MEXHOST_ASAN
  void* fakeStack = nullptr;
  __sanitizer_start_switch_fiber(&fakeStack, call.stack, kCallStackBytes);
#endif
  // Comes back here when entry() ends the call, or when an error abandons it.
  swapcontext(&call.host, &call.mex);
#ifdef MEXHOST_ASAN
  __sanitizer_finish_switch_fiber(fakeStack, nullptr, nullptr);
#endif
  running = nullptr;
  return call.outcome;
#endif
}

void prepareStrictCalls() {
  // The first switch of stacks makes AddressSanitizer warn on standard
  // error; it belongs to no call's output.
  static const bool prepared = [] {
    mxArray* none[1] = {nullptr};
    (void)runStrictCall([](int, mxArray*[], int, const mxArray*[]) {}, 0, none, 0, nullptr);
    return true;
  }();
  (void)prepared;
}

bool strictCallRunning() { return running != nullptr; }

void endCallWithError(const std::string& identifier, const std::string& message) {
#ifdef _WIN32
  throw MexError{identifier, message};
#else
  if (running == nullptr || running->callbackDepth > 0) throw MexError{identifier, message};
  running->outcome.failed = true;
  running->outcome.abandoned = true;
  running->outcome.identifier = identifier;
  running->outcome.message = message;
  backToHost(running);
#endif
}

void creationFailed() {
  if (running != nullptr) endCallWithError("MATLAB:nomem", "Out of memory.");
}

CallbackScope::CallbackScope() {
  if (running != nullptr) ++running->callbackDepth;
}

CallbackScope::~CallbackScope() {
  if (running != nullptr) --running->callbackDepth;
}

}  // namespace detail

bool strictMode() { return detail::strictMode(); }

void setStrictMode(bool on) { detail::setStrictMode(on); }

ScopedStrictMode::ScopedStrictMode(bool on) : previous_(strictMode()) { setStrictMode(on); }

ScopedStrictMode::~ScopedStrictMode() { setStrictMode(previous_); }

}  // namespace mexhost
