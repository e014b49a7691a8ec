/*
 * Checks the child runner and the descriptor capture with real forks. Bodies that exit, abort,
 * throw or hang are run, and the parent compares the results; nothing is asserted inside a child,
 * where a failure would not reach the parent. The job tests add the order of reports and the rule
 * that a job without one has crashed.
 */
#include "testing/child_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/output_capture.h"

namespace {

using nubrel_testing::ChildJob;
using nubrel_testing::ChildOptions;
using nubrel_testing::ChildResult;
using ::testing::HasSubstr;

TEST(Child, ReportsHowEachBodyEnded) {
  const struct {
    const char* name;
    std::function<int()> body;
    ChildResult::Kind kind;
    int exitCode;  // when it exits
    int signal;    // when a signal ends it
    const char* out;
    const char* err;  // a part of standard error
  } cases[] = {
      {"exit code and output",
       [] {
         std::cout << "child out\n";
         std::fprintf(stderr, "child err\n");
         return 7;
       },
       ChildResult::Finished, 7, 0, "child out\n", "child err\n"},
      {"signal",
       [] {
         // A fork inherits signal handling, so the default is restored to make sure that abort
         // ends the child by SIGABRT.
         std::signal(SIGABRT, SIG_DFL);
         std::abort();
         return 0;
       },
       ChildResult::Crashed, -1, SIGABRT, "", ""},
      {"exception", []() -> int { throw std::runtime_error("boom"); }, ChildResult::Finished, 125, 0, "",
       "child: exception: boom"},
      {"hang", [] {
         for (;;) ::pause();
         return 0;
       },
       ChildResult::Hung, -1, SIGKILL, "", ""},
  };
  for (const auto& c : cases) {
    // The half second applies to every case, but only the hanging body is meant to use it up.
    const ChildResult r = nubrel_testing::runInChild(c.body, ChildOptions{/*timeoutSeconds=*/0.5});
    EXPECT_EQ(r.kind, c.kind) << c.name << ": " << r.why;
    // A hung child was killed, so it has not exited: its code stays -1 and its signal is SIGKILL.
    EXPECT_EQ(r.exited, c.kind == ChildResult::Finished) << c.name;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name;
    EXPECT_EQ(r.signal, c.signal) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    // An empty expected text matches anything, which leaves standard error unchecked for the
    // signal and hang cases.
    EXPECT_THAT(r.err, HasSubstr(c.err)) << c.name;
  }
}

TEST(Child, PendingOutputOfTheParentIsNotWrittenTwice) {
  nubrel_testing::DescriptorCapture capture;
  std::cout << "parent line\n";  // still in the parent's buffer at the fork
  const ChildResult r = nubrel_testing::runInChild([] { return 0; });
  // Without the flush before the fork, the child would inherit the buffered line and write it on
  // its own flush, into its own output file.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(capture.finish().out, "parent line\n");
}

TEST(Child, ExitHandlersRunOnlyWhenAskedFor) {
  static const auto body = [] {
    std::atexit([] { std::printf("exit handler\n"); });
    return 0;
  };
  // The handler is registered in both runs, but _exit skips it in the first.
  EXPECT_EQ(nubrel_testing::runInChild(body).out, "");
  EXPECT_EQ(nubrel_testing::runInChild(body, ChildOptions{600, /*runExitHandlers=*/true}).out, "exit handler\n");
}

TEST(ChildJobs, ReportsComeBackInJobOrderAndAJobWithoutOneCrashed) {
  const std::vector<ChildJob> jobs = {
      [] {
        ::usleep(100000);  // the slowest first: the order is the jobs', not the finishing
        return std::string("first");
      },
      [] { return std::string("second"); },
      []() -> std::string { throw std::runtime_error("refused"); },
      [] { return std::string(); },
      []() -> std::string { std::_Exit(3); },
  };
  // Five jobs with three slots: the last two start only as earlier ones end, while the first is
  // probably still asleep.
  const std::vector<ChildResult> r = nubrel_testing::runJobsInChildren(jobs, 3, 60);
  ASSERT_EQ(r.size(), jobs.size());
  EXPECT_EQ(r[0].kind, ChildResult::Finished);
  EXPECT_EQ(r[0].report, "first");
  EXPECT_EQ(r[1].report, "second");
  EXPECT_EQ(r[2].kind, ChildResult::Finished);
  EXPECT_EQ(r[2].report, "exception: refused");
  EXPECT_EQ(r[3].kind, ChildResult::Crashed);
  EXPECT_EQ(r[3].why, "exit code 0 without a report");
  // _Exit leaves from inside the job, before the wrapper can write a report, so the exit code is
  // all that remains.
  EXPECT_EQ(r[4].kind, ChildResult::Crashed);
  EXPECT_EQ(r[4].why, "exit code 3 without a report");
  const ChildResult hung = nubrel_testing::runJobInChild(
      []() -> std::string {
        for (;;) ::pause();
      },
      0.5);
  EXPECT_EQ(hung.kind, ChildResult::Hung);
  EXPECT_EQ(hung.why, "still running after 0.5 s");
}

TEST(DescriptorCapture, TakesBothDescriptorsAndNests) {
  nubrel_testing::DescriptorCapture outer;
  std::printf("outer out\n");
  // Declared outside the block so that the checks can wait until both captures have finished; a
  // failure message is then not captured itself.
  nubrel_testing::CapturedOutput inner;
  {
    nubrel_testing::DescriptorCapture capture;
    std::cout << "inner out\n";
    // std::cerr flushes after each output, so this line reaches the descriptor before the direct
    // write that follows it.
    std::cerr << "inner err\n";
    (void)::write(2, "direct\n", 7);
    inner = capture.finish();
    EXPECT_EQ(capture.finish().out, "") << "a second finish returns nothing";
  }
  std::fprintf(stderr, "outer err\n");
  const nubrel_testing::CapturedOutput all = outer.finish();
  EXPECT_EQ(inner.out, "inner out\n");
  EXPECT_EQ(inner.err, "inner err\ndirect\n");
  // The first printf may still sit in the stdio buffer when the inner capture begins; its text
  // must nevertheless land here and not in the inner result.
  EXPECT_EQ(all.out, "outer out\n");
  EXPECT_EQ(all.err, "outer err\n");
}

}  // namespace
