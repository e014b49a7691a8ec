// The loader, proven with the probe MEX file: static construction at load
// and destruction at clear, calls with their errors, callbacks and captured
// output, and what the host does about leaks and misuse.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>

#include "mexhost.h"
#include "testing/child_process.h"
#include "testing/ScopedEnv.h"

namespace mexhost {
namespace {

using nubrel_testing::ScopedEnv;

using ::testing::HasSubstr;
using ::testing::Not;

// Each test gets a freshly loaded probe, so its call counter starts at zero. The tests here need
// no explicit clear: the fixture's end destroys probe_, whose destructor runs it.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    probe_ = MexFile::load(MEXHOST_PROBE, &error);
    ASSERT_NE(probe_, nullptr) << error;
  }
  // Registered functions may refer to locals of the test body, such as seen in
  // CallbacksReachRegisteredFunctions. The reset keeps one test's functions from being called in
  // the next.
  void TearDown() override { resetRegistry(); }

  // probe(mode, args...)
  CallResult run(int nlhs, const std::string& mode, std::vector<const mxArray*> args = {}) {
    // text owns the mode string until the call has returned, because args holds plain pointers.
    // The mode goes in front, so the first of args becomes the probe's second input.
    ArrayPtr text(makeChar(mode));
    args.insert(args.begin(), text.get());
    return probe_->call(nlhs, args);
  }

  std::unique_ptr<MexFile> probe_;
};

TEST(Loader, StaticsAreBuiltAtLoadAndDestroyedAtClearEveryTime) {
  // Two rounds, since one would not show a reload: had the statics survived clear, the second
  // round would keep the first tag and count on from 3.
  for (const char* tag : {"first", "second"}) {
    SCOPED_TRACE(tag);
    ScopedEnv env{{"MEXHOST_PROBE_TAG", std::string(tag)}};
    std::string error;
    std::unique_ptr<MexFile> probe = MexFile::load(MEXHOST_PROBE, &error);
    ASSERT_NE(probe, nullptr) << error;
    // The environment is read at load.
    EXPECT_EQ(probe->loadOutput().out, std::string("probe: constructed, tag ") + tag + "\n");
    EXPECT_EQ(probe->name(), "probe");
    ASSERT_TRUE(probe->apiVersion().has_value());
    EXPECT_EQ(probe->apiVersion()->release, 0x2016bu);
    EXPECT_EQ(probe->apiVersion()->target, 0x07300000u);
    ArrayPtr mode(makeChar("calls"));
    for (double expected : {1.0, 2.0}) {
      CallResult r = probe->call(1, {mode.get()});
      ASSERT_FALSE(r.failed) << r.message;
      EXPECT_EQ(mxGetScalar(r.output()), expected) << "counts from 1 again after a reload";
    }
    ClearResult cleared = probe->clear();
    EXPECT_TRUE(cleared.unloaded) << cleared.error;
    EXPECT_EQ(cleared.out, "probe: destroyed after 2 calls\n");
    EXPECT_FALSE(probe->loaded());
    EXPECT_TRUE(probe->call(1, {mode.get()}).failed) << "a cleared file takes no calls";
  }
}

// As MATLAB's clear: the file's exit handler (the last one registered) runs
// before its static destructors, and its mexPrintf reaches the command
// window of a strict host as well as the standard output of a kind one.
TEST(Loader, ClearRunsTheExitHandlerFirst) {
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "kind");
    ScopedStrictMode mode(strict);
    std::string error;
    std::unique_ptr<MexFile> probe = MexFile::load(MEXHOST_PROBE, &error);
    ASSERT_NE(probe, nullptr) << error;
    ArrayPtr atexit(makeChar("atexit")), first(makeChar("first")), second(makeChar("second"));
    // The second registration replaces the first in the file's exit slot. These two calls are also
    // the count that the handler and the destructor print.
    for (const mxArray* text : {first.get(), second.get()}) {
      CallResult r = probe->call(1, {atexit.get(), text});
      ASSERT_FALSE(r.failed) << r.message;
      EXPECT_EQ(mxGetScalar(r.output()), 0.0);
    }
    ClearResult cleared = probe->clear();
    EXPECT_TRUE(cleared.unloaded) << cleared.error;
    // The kind text shows the order: handler, then destructor. The strict text lacks the
    // destructor's line because out then holds just the window, and what reached the standard
    // streams is dropped.
    EXPECT_EQ(cleared.out, strict ? "second after 2 calls\n"
                                  : "second after 2 calls\nprobe: destroyed after 2 calls\n");
  }
}

TEST(Loader, RefusesWhatItCannotLoad) {
  // One string serves the loads below: load clears it first, so text of an earlier failure cannot
  // satisfy a later check.
  std::string error;
  EXPECT_EQ(MexFile::load("/nonexistent/none.mexa64", &error), nullptr);
  EXPECT_THAT(error, HasSubstr("none.mexa64"));
  EXPECT_EQ(MexFile::load(MEXHOST_NO_ENTRY, &error), nullptr);
  EXPECT_THAT(error, HasSubstr("exports no mexFunction"));

  std::unique_ptr<MexFile> probe = MexFile::load(MEXHOST_PROBE, &error);
  ASSERT_NE(probe, nullptr) << error;
  EXPECT_EQ(MexFile::load(MEXHOST_PROBE, &error), nullptr);
  EXPECT_THAT(error, HasSubstr("loaded already"));
}

TEST_F(ProbeTest, ErrorsEndTheCallAndReachTheHost) {
  // One output is asked for in each row. An exceptionType is expected just where a C++ exception
  // reached the host; an int has no what(), hence the generic message. The text with 100%d checks
  // that a message without arguments is not treated as a format.
  const struct {
    const char* mode;
    const char* identifier;
    const char* message;
    const char* exceptionType;
  } cases[] = {
      {"error", "probe:error", "probe error 42: formatted", ""},
      {"error text", "", "probe error 100%d, not a format", ""},
      {"catch std", "probe:passes", "passes handlers for std::exception", ""},
      {"throw", "MATLAB:unexpectedCPPexception", "probe runtime error", "std::runtime_error"},
      {"throw int", "MATLAB:unexpectedCPPexception", "Unexpected unknown exception from MEX file.",
       "int"},
      {"no output", "MATLAB:unassignedOutputs",
       "One or more output arguments not assigned during call to \"probe\".", ""},
      {"bogus", "probe:mode", "unknown mode 'bogus'", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    CallResult r = run(1, c.mode);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.identifier, c.identifier);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.exceptionType, c.exceptionType);
    EXPECT_TRUE(r.outputs.empty());
    EXPECT_EQ(r.leakedArrays, 0u);
  }
  CallResult after = run(1, "calls");
  ASSERT_FALSE(after.failed) << "the MEX file stays usable";
  // Failed calls count too: the seven rows above and this one make 8.
  EXPECT_EQ(mxGetScalar(after.output()), 8.0);

  CallResult none = run(0, "no output");
  EXPECT_FALSE(none.failed) << "no output asked for, none given";
  ASSERT_EQ(none.outputs.size(), 1u) << "the first slot exists even for nlhs 0";
  EXPECT_EQ(none.output(), nullptr);
}

TEST_F(ProbeTest, CapturesEveryWayOfWriting) {
  CallResult r = run(1, "print");
  ASSERT_FALSE(r.failed) << r.message;
  // C++ streams, stdio, mexPrintf and raw writes end in the same descriptors, and finish flushes
  // the streams before it reads the files. The order among the lines is left open, since the
  // routes may be buffered apart.
  for (const char* line : {"cout line\n", "printf line\n", "mexPrintf 7\n", "raw stdout\n"})
    EXPECT_THAT(r.out, HasSubstr(line));
  for (const char* line : {"cerr line\n", "fprintf line\n", "raw stderr\n"})
    EXPECT_THAT(r.err, HasSubstr(line));
  EXPECT_THAT(r.out, Not(HasSubstr("cerr")));
  EXPECT_THAT(r.err, Not(HasSubstr("cout")));

  // A pipe that nobody reads during the call would block the probe once full; the capture goes to
  // files and is read afterwards. 300 lines of 1024 bytes give 307200 bytes on each stream.
  ArrayPtr lines(makeScalar(300));  // 300 kB on each stream, beyond any pipe buffer
  r = run(1, "flood", {lines.get()});
  ASSERT_FALSE(r.failed) << r.message;
  EXPECT_EQ(r.out.size(), 300u * 1024u);
  EXPECT_EQ(r.err.size(), 300u * 1024u);
}

TEST_F(ProbeTest, CallbacksReachRegisteredFunctions) {
  double seen = 0;
  // Checks both directions: seen proves that the input arrived, and plhs[0] = 41 + 1 that the
  // result went back. A nonzero return stands for failure.
  registerFunction("probe_target", [&seen](int, mxArray* plhs[], int nrhs, mxArray* prhs[]) {
    if (nrhs != 1) return 1;
    seen = mxGetScalar(prhs[0]);
    plhs[0] = mxCreateDoubleScalar(seen + 1);
    return 0;
  });
  // The return type is spelled out because the body has no return statement: mexErrMsgIdAndTxt
  // does not come back.
  registerFunction("probe_raises", [](int, mxArray*[], int, mxArray*[]) -> int {
    mexErrMsgIdAndTxt("probe:target", "target failed");
  });
  ArrayPtr name(makeChar("probe_target")), raising(makeChar("probe_raises"));
  ArrayPtr input(makeScalar(41)), trap(makeScalar(1));

  CallResult r = run(2, "callback", {name.get(), input.get()});
  ASSERT_FALSE(r.failed) << r.message;
  EXPECT_EQ(seen, 41.0);
  EXPECT_EQ(mxGetScalar(r.output(0)), 0.0);
  EXPECT_EQ(mxGetScalar(r.output(1)), 42.0);

  r = run(1, "callback", {raising.get(), input.get()});
  ASSERT_FALSE(r.failed) << "mexCallMATLABWithObject reports, never raises: " << r.message;
  EXPECT_NE(mxGetScalar(r.output()), 0.0);

  r = run(1, "callmatlab", {raising.get(), input.get()});
  EXPECT_TRUE(r.failed) << "mexCallMATLAB raises the function's error";
  EXPECT_EQ(r.identifier, "probe:target");

  // The third argument makes the probe set the trap flag, so the same error comes back as a
  // nonzero status instead of ending the call.
  r = run(1, "callmatlab", {raising.get(), input.get(), trap.get()});
  ASSERT_FALSE(r.failed) << "trapped: " << r.message;
  EXPECT_NE(mxGetScalar(r.output()), 0.0);
  EXPECT_EQ(r.leakedArrays, 0u);
}

TEST_F(ProbeTest, InputsGoInAndOutputsComeOutOwned) {
  // A nested value: a struct inside a cell, a sparse logical and an empty cell, so a copy that
  // stops at the first level or trips over a null cell shows up.
  ArrayPtr value(makeCell({1, 3}, {makeStruct({{"a", makeDouble({1, 2}, {}, {3, 4})}}),
                                   makeSparseLogical(2, 2, {{1, 1}}), nullptr}));
  ArrayPtr copy(mxDuplicateArray(value.get()));
  for (const char* mode : {"echo", "return input"}) {
    SCOPED_TRACE(mode);
    // With "return input" plhs[0] is the input itself. The host sees the input mark and duplicates
    // the array, so the caller does not end up with two owners of it.
    CallResult r = run(1, mode, {value.get()});
    ASSERT_FALSE(r.failed) << r.message;
    std::string why;
    EXPECT_TRUE(isIdentical(r.output(), value.get(), &why)) << why;
    EXPECT_NE(r.output(), value.get()) << "the caller owns its outputs";
    EXPECT_TRUE(isIdentical(value.get(), copy.get(), &why)) << "input changed: " << why;
    EXPECT_EQ(r.leakedArrays, 0u);
    EXPECT_EQ(r.leakedAllocations, 0u);
  }
  // An array given twice is an input during the call only (changing an input
  // outside a call would abort).
  CallResult twice = run(1, "echo", {value.get(), value.get()});
  ASSERT_FALSE(twice.failed) << twice.message;
  // The marks are restored in reverse. For {value, value} the saved states are false, true; going
  // forward would leave value marked as an input, and this mxSetCell would abort. Index 2 is the
  // empty third cell, so no element is displaced.
  mxSetCell(value.get(), 2, makeScalar(1));
  EXPECT_NE(mxGetCell(value.get(), 2), nullptr);
}

TEST_F(ProbeTest, WhatTheMexFileLeavesBehindIsFreedAndCounted) {
  CallResult r = run(1, "leak");
  ASSERT_FALSE(r.failed) << r.message;
  EXPECT_EQ(r.leakedArrays, 1u);
  EXPECT_EQ(r.leakedAllocations, 1u);
}

TEST_F(ProbeTest, MisuseFailsTheCallInsteadOfCrashing) {
  // Misuse is collected during the call and turned into a failure after the MEX function is done.
  // The message joins the collected lines, so HasSubstr allows for further ones.
  const struct {
    const char* kind;
    const char* message;
  } cases[] = {
      {"destroy input", "mxDestroyArray: destroys an input of the MEX call"},
      {"destroy twice", "mxDestroyArray: not a live array"},
      {"two containers", "mxSetCell: stores an array that another container owns already"},
      {"cell index", "mxSetCell: index 1 out of range for 1 elements"},
      {"store input", "mxSetCell: stores an input of the MEX call in a container"},
      {"free twice", "mxFree: a block that mxMalloc did not give, or that is freed already"},
      {"null array", "mxGetM: null array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ArrayPtr kind(makeChar(c.kind)), input(makeDouble({1, 2}));
    CallResult r = run(1, "misuse", {kind.get(), input.get()});
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.identifier, "mexhost:misuse");
    EXPECT_THAT(r.message, HasSubstr(c.message));
    // An ASSERT, because the comparison below would read a freed array if "destroy input" had
    // really freed it.
    ASSERT_TRUE(isLiveArray(input.get()));
    EXPECT_TRUE(isIdentical(input.get(), ArrayPtr(makeDouble({1, 2})).get()));
  }
}

// Every way an error ends a MEX call: the kind host unwinds the MEX file's
// frames, the strict one abandons them (no destructor runs) and frees the
// call's temporaries either way. A C++ exception unwinds in both. In the
// kind host a failing mexCallMATLABWithObject and a failed creation return
// to the MEX file, which then ends the call itself ("probe:notEnded").
TEST_F(ProbeTest, StrictModeEndsCallsWithoutUnwinding) {
  const struct {
    const char* how;
    const char* identifier;
    const char* message;
    bool unwoundInStrictMode;
    bool endsInKindHost;
  } cases[] = {
      {"error", "probe:guarded", "guarded error", false, true},
      {"error in handler", "probe:guarded", "after first", false, true},
      {"callback", "MATLAB:UndefinedFunction",
       "Undefined function 'probe_no_such_function' for input arguments of type 'double'.", false,
       false},
      {"callmatlab", "MATLAB:UndefinedFunction",
       "Undefined function 'probe_no_such_function' for input arguments of type 'double'.", false,
       true},
      {"nomem", "MATLAB:nomem", "Out of memory.", false, false},
      {"malloc", "MATLAB:nomem", "Out of memory.", false, false},
      {"throw", "MATLAB:unexpectedCPPexception", "guarded throw", true, true},
  };
  auto unwound = [this] {
    CallResult r = run(1, "unwound");
    return r.failed ? -1.0 : mxGetScalar(r.output());
  };
  for (bool strict : {false, true}) {
    ScopedStrictMode mode(strict);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.how) + (strict ? ", strict" : ", kind"));
      // The count goes on across rows and modes, so each row compares with its own starting value.
      const double before = unwound();
      ArrayPtr how(makeChar(c.how));
      CallResult r = run(1, "guarded", {how.get()});
      EXPECT_TRUE(r.failed);
      // For "callback" in the kind host ends is false, so the expected pair is "probe:notEnded"
      // and "callback did not end the call"; the strict host expects MATLAB:UndefinedFunction for
      // the same row.
      const bool ends = strict || c.endsInKindHost;
      EXPECT_EQ(r.identifier, ends ? c.identifier : "probe:notEnded");
      EXPECT_EQ(r.message, ends ? c.message : c.how + std::string(" did not end the call"));
      // For "throw" in strict mode this is true: abandoned must be false and the count must rise
      // by 1. For "error" it is false there, with abandoned set and the count unchanged.
      const bool unwinds = !strict || c.unwoundInStrictMode;
      EXPECT_EQ(r.abandoned, !unwinds);
      EXPECT_EQ(unwound(), before + (unwinds ? 1 : 0));
      // The scalar left behind, and the callback's input unless the call
      // got as far as destroying it.
      EXPECT_GE(r.leakedArrays, 1u);
    }
  }
  // A callback's error with the trap flag set comes back to the MEX file.
  ScopedStrictMode mode(true);
  ArrayPtr name(makeChar("probe_no_such_function")), input(makeScalar(1)), trapped(makeScalar(1));
  CallResult r = run(1, "callmatlab", {name.get(), input.get(), trapped.get()});
  ASSERT_FALSE(r.failed) << r.message;
  // Status 1, not a failed call: even a strict host returns to the probe when the error is
  // trapped.
  EXPECT_EQ(mxGetScalar(r.output()), 1.0);
}

TEST_F(ProbeTest, TrappedCallbacksReturnAnMException) {
  ScopedFunction failing("probe_fails", [](int, mxArray*[], int, mxArray*[]) -> int {
    mexErrMsgIdAndTxt("probe:fails", "failed with %d", 3);
  });
  ScopedFunction doubling("probe_doubles", [](int, mxArray* plhs[], int, mxArray* prhs[]) {
    plhs[0] = mxCreateDoubleScalar(2 * mxGetScalar(prhs[0]));
    return 0;
  });
  for (bool strict : {false, true}) {
    ScopedStrictMode mode(strict);
    SCOPED_TRACE(strict ? "strict" : "kind");
    ArrayPtr fails(makeChar("probe_fails")), doubles(makeChar("probe_doubles")), input(makeScalar(4));
    CallResult r = run(2, "trap", {fails.get(), input.get()});
    ASSERT_FALSE(r.failed) << r.message;
    EXPECT_EQ(textOf(r.output(0)), "probe:fails");
    EXPECT_EQ(textOf(r.output(1)), "failed with 3");
    EXPECT_EQ(r.leakedArrays, 0u) << "the MException was destroyed";
    r = run(1, "trap", {doubles.get(), input.get()});
    ASSERT_FALSE(r.failed) << r.message;
    EXPECT_EQ(mxGetScalar(r.output()), 8.0);
  }
}

TEST_F(ProbeTest, StrictModeShowsOnlyTheCommandWindow) {
  CallResult kind = run(1, "window");
  ASSERT_FALSE(kind.failed) << kind.message;
  EXPECT_EQ(mxGetScalar(kind.output()), 0.0);

  ScopedStrictMode mode(true);
  CallResult window = run(1, "window");
  ASSERT_FALSE(window.failed) << window.message;
  EXPECT_EQ(mxGetScalar(window.output()), 1.0);
  CallResult r = run(1, "print");
  ASSERT_FALSE(r.failed) << r.message;
  // Compared whole, not by substring: text from cout, printf or a raw write must not get into out.
  // It is still there in hidden, so a test can look at it.
  EXPECT_EQ(r.out, "mexPrintf 7\n");
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.hidden.out, HasSubstr("cout line\n"));
  EXPECT_THAT(r.hidden.err, HasSubstr("cerr line\n"));

  ArrayPtr object(makeObject("ProbeClass"));
  EXPECT_EQ(static_cast<int>(mxGetClassID(object.get())), kStrictObjectClassId);
  EXPECT_GT(kStrictObjectClassId, 0x1FFF) << "outside the enumeration";
}

// A file with an STB_GNU_UNIQUE symbol (or the NODELETE flag) stays loaded
// after dlclose, and its static destructors do not run at clear.
TEST(LoaderUnclean, ClearReportsAFileThatStaysLoaded) {
  // Run in a child process because the file cannot be unloaded: it would stay in the test program
  // for the tests that follow.
  nubrel_testing::ChildResult child = nubrel_testing::runInChild([] {
    std::string error;
    std::unique_ptr<MexFile> file = MexFile::load(MEXHOST_UNCLEAN, &error);
    if (file == nullptr) {
      std::printf("load failed: %s\n", error.c_str());
      return 2;
    }
    ClearResult cleared = file->clear();
    // Printed after clear has given the streams back, so the text reaches child.out. The brackets
    // make an empty destructor output visible as [].
    std::printf("unloaded=%d error=%s destructor output=[%s]\n", int(cleared.unloaded),
                cleared.error.c_str(), cleared.out.c_str());
    return 0;
  });
  ASSERT_TRUE(child.exited) << child.err;
  ASSERT_EQ(child.exitCode, 0) << child.out << child.err;
  EXPECT_THAT(child.out, HasSubstr("unloaded=0"));
  EXPECT_THAT(child.out, HasSubstr("is still loaded after dlclose"));
  EXPECT_THAT(child.out, HasSubstr("destructor output=[]"));
}

TEST(ExportCheck, PassesTheProbeAndNamesEveryFaultOfTheUncleanFile) {
  auto check = [](const char* file) {
    // The checker started by system inherits the child's streams, so runInChild collects its
    // output, and the child's exit code repeats the checker's. 99 marks an end without an exit
    // code and matches neither 0 nor 1 below.
    return nubrel_testing::runInChild([file] {
      const std::string command = std::string(MEXHOST_CHECK_EXPORTS) + " " + file;
      const int status = std::system(command.c_str());
      return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
    });
  };
  nubrel_testing::ChildResult clean = check(MEXHOST_PROBE);
  EXPECT_EQ(clean.exitCode, 0) << clean.out << clean.err;
  nubrel_testing::ChildResult unclean = check(MEXHOST_UNCLEAN);
  EXPECT_EQ(unclean.exitCode, 1) << unclean.out << unclean.err;
  EXPECT_THAT(unclean.err, HasSubstr("extra_symbol"));
  EXPECT_THAT(unclean.err, HasSubstr("UNIQUE"));
  EXPECT_THAT(unclean.err, HasSubstr("NODELETE"));
}

}  // namespace
}  // namespace mexhost
