// The stack object's construction and destruction: its lines, its stream
// roles and the exception masks.
#include "stack/NubrelMexStack.h"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>

#include "testing/stack_test_support.h"

namespace {

using nubrel_testing::StreamCapture;
using nubrel_testing::StringStackFile;

// Of the levels tried only 0 is silent: -1 prints the same two lines as 1 and 2, and 3 adds the
// exception mask. The 5 is badbit | failbit as libstdc++ numbers them (1 and 4), so a standard
// library with other values changes the expected text.
TEST(StackLifecycle, LinesFollowTheVerbosity) {
  const struct {
    int verbosity;
    const char* atCreation;
    const char* atDestruction;
  } cases[] = {
      {0, "", ""},
      {1, "Creating NubrelMexStack\n", "Destroying NubrelMexStack\n"},
      {2, "Creating NubrelMexStack\n", "Destroying NubrelMexStack\n"},
      {3, "Creating NubrelMexStack\nsetting exception bits: 5\n", "Destroying NubrelMexStack\n"},
      {-1, "Creating NubrelMexStack\n", "Destroying NubrelMexStack\n"},
  };
  for (const auto& c : cases) {
    StringStackFile file;
    std::string created, destroyed;
    {
      StreamCapture out(std::cout);
      auto stack = std::make_unique<NubrelMexStack>(&file, c.verbosity);
      created = out.text();
      stack.reset();
      // The capture still holds the creation lines, so they are cut off by length: at verbosity 1
      // the first 24 characters go and the destruction line remains.
      destroyed = out.text().substr(created.size());
    }
    EXPECT_EQ(created, c.atCreation) << "verbosity " << c.verbosity;
    EXPECT_EQ(destroyed, c.atDestruction) << "verbosity " << c.verbosity;
  }
}

TEST(StackLifecycle, OneStreamServesEveryRoleWithBadAndFailMasked) {
  StringStackFile file;
  NubrelMexStack stack(&file, 0);
  for (int role = 0; role < NubrelMexStack::kRoleCount; ++role) {
    EXPECT_EQ(stack.roleStream(role), &file.raw()) << "role " << role;
  }
  EXPECT_EQ(stack.dataStream(), &file.raw());
  EXPECT_EQ(file.raw().exceptions(), std::ios_base::badbit | std::ios_base::failbit);
  EXPECT_EQ(stack.count(), 0u);
  EXPECT_FALSE(stack.refused());
  // End-of-file is not masked: a read that meets the end sets both eof and
  // fail, and only the fail flag throws.
  file.raw().clear(std::ios_base::eofbit);
  // The clear() above does not throw because eofbit is outside the mask, yet end-of-file alone is
  // enough for the stack to be refused.
  EXPECT_TRUE(stack.refused());
}

TEST(StackLifecycle, AStackFileWithoutAStreamLeavesTheStackRefusedWithoutMasks) {
  StringStackFile noStream(false);
  StringStackFile failed;
  // Set while the mask is still empty, so setstate does not throw. Masking a stream that has
  // already failed throws at once, since exceptions() checks the current state again.
  failed.raw().setstate(std::ios_base::badbit);
  for (StringStackFile* file : {&noStream, &failed}) {
    StreamCapture out(std::cout);
    NubrelMexStack stack(file, 1);
    EXPECT_EQ(out.text(), "Creating NubrelMexStack\nerror: stack save stream is not good\n");
    EXPECT_TRUE(stack.refused());
    EXPECT_EQ(file->raw().exceptions(), std::ios_base::goodbit);
  }
}

}  // namespace
