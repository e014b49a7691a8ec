// Output capture, environment settings and child processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "mexhost.h"
#include "testing/ScopedEnv.h"

namespace mexhost {
namespace {

using nubrel_testing::ScopedEnv;

using ::testing::HasSubstr;

// Checks that captured output, environment changes and child results reach the right place. The
// capture and child tests write through several routes, such as iostreams, stdio and raw
// descriptors, and compare what comes back. The environment test works on real process variables,
// so it sets a known start and cleans up after itself.
TEST(Capture, NestedCapturesEachGetTheirOwnText) {
  Captured inner;
  Captured outer = captureOutput([&inner] {
    std::printf("outer before\n");
    inner = captureOutput([] {
      std::cout << "inner out\n";
      std::cerr << "inner err\n";
      if (write(1, "inner raw\n", 10) != 10) std::abort();
    });
    std::fprintf(stderr, "outer err\n");
  });
  // Two lines of 10 bytes each. Their order is left open, since cout may be buffered while write
  // is not.
  EXPECT_EQ(inner.out.size(), 20u);
  EXPECT_THAT(inner.out, HasSubstr("inner out\n"));
  EXPECT_THAT(inner.out, HasSubstr("inner raw\n"));
  EXPECT_EQ(inner.err, "inner err\n");
  EXPECT_EQ(outer.out, "outer before\n");
  EXPECT_EQ(outer.err, "outer err\n");
}

TEST(Env, SettingsAreUndoneInReverseOrder) {
  setenv("MEXHOST_TEST_SET", "before", 1);
  unsetenv("MEXHOST_TEST_UNSET");
  {
    ScopedEnv env{{"MEXHOST_TEST_SET", std::nullopt}, {"MEXHOST_TEST_UNSET", std::string("now")}};
    // A second change to the same variable makes the order matter: undoing must pass through "now"
    // before reaching unset.
    env.set("MEXHOST_TEST_UNSET", std::string("again"));
    EXPECT_EQ(std::getenv("MEXHOST_TEST_SET"), nullptr);
    EXPECT_STREQ(std::getenv("MEXHOST_TEST_UNSET"), "again");
  }
  EXPECT_STREQ(std::getenv("MEXHOST_TEST_SET"), "before");
  EXPECT_EQ(std::getenv("MEXHOST_TEST_UNSET"), nullptr);
  unsetenv("MEXHOST_TEST_SET");
}

TEST(Child, ReportsExitCodeSignalExceptionAndOutput) {
  ChildResult normal = runInChild([] {
    std::cout << "child out\n";
    std::fprintf(stderr, "child err\n");
    return 7;
  });
  EXPECT_TRUE(normal.exited);
  EXPECT_EQ(normal.exitCode, 7);
  EXPECT_EQ(normal.out, "child out\n");
  EXPECT_EQ(normal.err, "child err\n");

  ChildResult killed = runInChild([] {
    // Restores the default action, so that an inherited handler cannot change how the abort ends
    // the child.
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
    return 0;
  });
  EXPECT_FALSE(killed.exited);
  EXPECT_EQ(killed.signal, SIGABRT);

  // The return type is spelled out because a body that only throws would deduce void.
  ChildResult thrown = runInChild([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_EQ(thrown.exitCode, 125);
  EXPECT_THAT(thrown.err, HasSubstr("boom"));

  ChildResult raised = runInChild([]() -> int { mexErrMsgIdAndTxt("child:id", "raised"); });
  EXPECT_EQ(raised.exitCode, 125);
  EXPECT_THAT(raised.err, HasSubstr("child:id: raised"));
}

}  // namespace
}  // namespace mexhost
