// The host ending a pop of a nested value at each of its host events (every
// array it makes, every MATLAB function it calls, the arrays those make), in
// both ways a host has: an error that unwinds the MEX file's frames, and one
// that abandons them as MATLAB does (a longjmp past them, in a child
// process). After each one the stack pops exactly what was pushed.
#include <csetjmp>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mexhost.h"
#include "testing/child_process.h"
#include "testing/ScopedEnv.h"
#include "testing/files.h"
#include "testing/MexSession.h"
#include "testing/output_capture.h"

namespace {

using mexhost::ArrayPtr;
using mexhost::CallResult;
using mexhost::makeCell;
using mexhost::makeChar;
using mexhost::makeScalar;
using mexhost::makeStruct;
using nubrel_testing::MexSession;

const char* const kRestoredLine =
    "warning: nubrel_store: the previous call did not finish; the stack was restored to its state "
    "before it\n";

// A value whose pop makes arrays of every kind and calls back: an object
// rebuilt by its named function, a function handle through str2func, a
// struct, a sparse matrix, a char array, nested in cells.
mxArray* nestedValue() {
  return makeCell({1, 4},
                  {mexhost::makeDouble({1, 2, 3}),
                   mexhost::makeObject("FailurePoint", makeStruct({{"x", makeScalar(5)}})),
                   makeStruct({{"h", mexhost::makeFunctionHandle("sin")}, {"t", makeChar("ab")}}),
                   makeCell({1, 2}, {mexhost::makeSparse(3, 3, {{0, 1, 2.5}}), nullptr})});
}

class HostFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    mexhost::resetRegistry();
    mexhost::registerObjectClass("FailurePoint", "nubrel_cname");
  }
  void TearDown() override {
    mexhost::disarmHostFailure();
    mexhost::resetRegistry();
  }

  nubrel_testing::TempDir dir;
  nubrel_testing::ScopedEnv env{{"NUBREL_ASYNC_IO_TYPE", std::string("MB_SyncIO")},
                         {"NUBREL_STACK_BUFFER_SIZE", std::string("65536")},
                         {"NUBREL_STACK_NUM_BUFFERS", std::string("4")},
                         {"NUBREL_STACK_VERBOSITY", std::string("0")},
                         {"NUBREL_STACK_FILE", std::nullopt},
                         {"NUBREL_STACK_DIR", dir.path()}};
};

// The number of host events of one pop of `v` (pushed and pushed back):
// the pop's own, the mode array being made beforehand.
std::size_t eventsOfOnePop(MexSession& s, const mxArray* v, bool direct) {
  ArrayPtr pop(makeScalar(0));
  // The first pop of a kind of array makes more of them (the element sizes
  // are learnt once): counted is a later one.
  if (direct) {
    (void)s.popValue();
    s.pushValue(v);
  } else if (s.pop().failed || s.push(v).failed) {
    return 0;
  }
  mexhost::armHostFailure(std::numeric_limits<std::size_t>::max(), [] {});
  ArrayPtr popped;
  if (direct) {
    popped = s.popValue();
  } else {
    CallResult r = s.call(1, std::vector<const mxArray*>{pop.get()});
    if (!r.failed) popped = std::move(r.outputs[0]);
  }
  const std::size_t events = mexhost::hostEvents();
  mexhost::disarmHostFailure();
  if (!popped) return 0;
  if (direct) {
    s.pushValue(v);
  } else if (s.push(v).failed) {
    return 0;
  }
  return events;
}

TEST_F(HostFailure, AHostErrorAtAnyEventOfAPopLeavesTheValueOnTheStack) {
  MexSession s(NUBREL_STORE_MEX);
  ASSERT_TRUE(s.ok()) << s.error();
  ArrayPtr v(nestedValue());
  ArrayPtr below(makeScalar(7));
  ASSERT_FALSE(s.push(below.get()).failed);
  ASSERT_FALSE(s.push(v.get()).failed);
  const std::size_t events = eventsOfOnePop(s, v.get(), false);
  ASSERT_GT(events, 8u) << "the pop makes arrays and calls back";
  const double top = s.scalar(4);
  ArrayPtr pop(makeScalar(0));
  for (std::size_t k = 1; k <= events; ++k) {
    const std::string at = "host error at event " + std::to_string(k) + " of " + std::to_string(events);
    mexhost::armHostFailure(k, [] { throw mexhost::MexError{"test:injected", "injected"}; });
    const CallResult failed = s.call(1, std::vector<const mxArray*>{pop.get()});
    mexhost::disarmHostFailure();
    if (!failed.failed) {
      // An error inside the rebuild function or str2func is that function's
      // own failure, which the host call traps: the object comes back as its
      // struct, the handle as its text.
      EXPECT_TRUE(failed.out.find("warning: nubrel_store: the value comes back as the struct that was "
                                  "stored, since 'FailurePoint' did not rebuild it") != std::string::npos ||
                  failed.out.find("' comes back as its text, since str2func could not rebuild it") !=
                      std::string::npos)
          << at << ": " << failed.out;
      EXPECT_EQ(s.scalar(3), 1) << at;
      ASSERT_FALSE(s.push(v.get()).failed) << at;
      continue;
    }
    EXPECT_EQ(failed.identifier, "test:injected") << at << ": " << failed.message;
    EXPECT_TRUE(failed.misuse.empty()) << at;
    EXPECT_EQ(s.scalar(3), 2) << at;
    EXPECT_EQ(s.scalar(4), top) << at;
    // Popped again, then pushed back for the next event.
    const CallResult again = s.pop();
    ASSERT_FALSE(again.failed) << at << ": " << again.message;
    std::string why;
    EXPECT_TRUE(mexhost::isIdentical(again.output(), v.get(), &why)) << at << ": " << why;
    EXPECT_EQ(again.out, "") << at;
    EXPECT_EQ(again.leakedArrays, 0u) << at;
    ASSERT_FALSE(s.push(v.get()).failed) << at;
  }
  EXPECT_EQ(s.pop().failed, false);
  EXPECT_EQ(s.scalar(0), 7);
  EXPECT_EQ(s.scalar(3), 0);
}

std::jmp_buf abandon;

// Pops with the host abandoning the call at event `k`: true when it did.
// Nothing of this frame changes between setjmp and longjmp.
[[gnu::noinline]] bool abandonedAt(MexSession& s, std::size_t k) {
  if (setjmp(abandon) != 0) return true;
  mexhost::armHostFailure(k, [] { std::longjmp(abandon, 1); });
  (void)s.popValue();
  return false;
}

// MATLAB's way: the call ends at the event without any of the MEX file's
// code running after it. The next call finds the unfinished pop, puts the
// stack back and says so; then the value pops whole.
TEST_F(HostFailure, ACallAbandonedAtAnyEventOfAPopIsRepairedByTheNextCall) {
  const nubrel_testing::ChildResult child = nubrel_testing::runInChild([]() -> int {
    MexSession s(NUBREL_STORE_MEX, nubrel_testing::CallPath::Direct);
    if (!s.ok()) return 2;
    ArrayPtr v(nestedValue());
    ArrayPtr below(makeScalar(7));
    s.pushValue(below.get());
    s.pushValue(v.get());
    const std::size_t events = eventsOfOnePop(s, v.get(), true);
    if (events < 8) return 8;
    for (std::size_t k = 1; k <= events; ++k) {
      if (!abandonedAt(s, k)) {
        std::printf("event %zu: the pop finished\n", k);
        return 3;
      }
      mexhost::disarmHostFailure();
      nubrel_testing::DescriptorCapture capture;
      const double count = s.count();
      const nubrel_testing::CapturedOutput lines = capture.finish();
      if (lines.out != kRestoredLine) {
        std::printf("event %zu: the next call printed '%s'\n", k, lines.out.c_str());
        return 4;
      }
      if (count != 2) {
        std::printf("event %zu: count %g after the repair\n", k, count);
        return 5;
      }
      ArrayPtr again = s.popValue();
      std::string why;
      if (!mexhost::isIdentical(again.get(), v.get(), &why)) {
        std::printf("event %zu: %s\n", k, why.c_str());
        return 6;
      }
      s.pushValue(v.get());
    }
    (void)s.popValue();
    ArrayPtr last = s.popValue();
    return mxGetScalar(last.get()) == 7 && s.count() == 0 ? 0 : 7;
  });
  EXPECT_TRUE(child.exited) << "signal " << child.signal << "\n" << child.out << child.err;
  EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
}

// A callback that the host ends without unwinding (MATLAB's Ctrl-C inside
// it, an error that does not unwind) never returns to the MEX file, and
// the MEX file cannot tell a later call of its own from a call made from
// inside that callback by the stack alone. Later calls, also from deeper
// stacks than the abandoned call's, are served (the first one repairs the
// stack), while a call from inside a live callback is still refused.
std::string nestedCallOutcome;

// Calls `body` with `levels` frames of 4 KiB below this one, each written.
template <typename Body>
[[gnu::noinline]] void fromDeeper(int levels, const Body& body) {
  volatile char frame[4096];
  for (std::size_t i = 0; i < sizeof frame; ++i) frame[i] = static_cast<char>(i);
  if (levels > 0) {
    fromDeeper(levels - 1, body);
  } else {
    body();
  }
  (void)frame[0];
}

// Pushes `v` through a conversion that abandons the call.
[[gnu::noinline]] bool pushAbandoned(MexSession& s, const mxArray* v) {
  if (setjmp(abandon) != 0) return true;
  (void)s.pushValue(v);
  return false;
}

TEST_F(HostFailure, ACallbackTheHostEndedNeverRefusesALaterCall) {
  const mexhost::ChildResult child = mexhost::runInChild([]() -> int {
    static MexSession* session = nullptr;
    MexSession s(NUBREL_STORE_MEX, nubrel_testing::CallPath::Direct);
    if (!s.ok()) return 2;
    session = &s;
    // A conversion that uses the stack itself: a nested call, refused.
    mexhost::registerStructConversion("Reentrant", [](const mxArray*) -> mxArray* {
      try {
        (void)session->count();
        nestedCallOutcome = "served";
      } catch (const std::runtime_error& e) {
        nestedCallOutcome = e.what();
      }
      return makeStruct({{"x", makeScalar(1)}, {"nubrel_cname", makeChar("Reentrant")}});
    });
    mexhost::registerFunction("Reentrant", [](int, mxArray* plhs[], int, mxArray*[]) {
      plhs[0] = mexhost::makeObject("Reentrant");
      return 0;
    });
    mexhost::registerStructConversion("Abandoning", [](const mxArray*) -> mxArray* {
      std::longjmp(abandon, 1);
    });
    ArrayPtr reentrant(mexhost::makeObject("Reentrant")), abandoning(mexhost::makeObject("Abandoning"));
    ArrayPtr below(makeScalar(7));
    const std::string refusal = "cannot be called from inside 'toStruct', which nubrel_store is running";
    int failure = 0;
    auto check = [&](const char* what, bool ok) {
      if (!ok && failure == 0) {
        std::printf("%s (nested call: '%s')\n", what, nestedCallOutcome.c_str());
        failure = 3;
      }
    };
    s.pushValue(below.get());
    check("the first nested call was served", s.pushValue(reentrant.get()) == 0 &&
                                                  nestedCallOutcome.find(refusal) != std::string::npos);
    check("the abandoned push finished", pushAbandoned(s, abandoning.get()));
    for (int levels : {32, 64}) {
      fromDeeper(levels, [&] {
        try {
          check("a later call from a deeper stack lost the count", s.count() == 2);
          nestedCallOutcome.clear();
          check("a nested call from a deeper stack was served",
                s.pushValue(reentrant.get()) == 0 && nestedCallOutcome.find(refusal) != std::string::npos);
          check("the pop did not rebuild the object", std::string(mxGetClassName(s.popValue().get())) == "Reentrant");
        } catch (const std::runtime_error& e) {
          check(e.what(), false);
        }
      });
    }
    (void)s.popValue();
    check("the value below was lost", mxGetScalar(s.popValue().get()) == 7 && s.count() == 0);
    return failure;
  });
  EXPECT_TRUE(child.exited) << "signal " << child.signal << "\n" << child.out << child.err;
  EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
}

}  // namespace
