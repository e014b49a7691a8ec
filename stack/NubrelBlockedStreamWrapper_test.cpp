// The stack file object over the factory's streams: prefetch settings, the
// file's lifetime, failures to build.
#include "stack/NubrelBlockedStreamWrapper.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "mexhost.h"
#include "testing/stack_test_support.h"
#include "testing/ScopedEnv.h"
#include "testing/files.h"
#include "testing/sanitizers.h"
#include "velm/blocker/StreambufBlocker.h"

namespace {

using nubrel_testing::ScopedEnv;
using nubrel_testing::TempDir;
using nubrel_testing::StreamCapture;

// Any failure of stat counts as absent, not just a missing file.
bool exists(const std::string& path) {
  struct stat s;
  return ::stat(path.c_str(), &s) == 0;
}

// Null both when there is no stream and when its buffer is of another kind; a test that must tell
// these apart checks stream() first.
VELM::StreambufBlocker* blockerOf(NubrelFile& file) {
  return file.stream() ? dynamic_cast<VELM::StreambufBlocker*>(file.stream()->rdbuf()) : nullptr;
}

// Without a setting the amount follows from the buffer count: 8 / 2 + 1 = 5, 11 / 2 + 1 = 6, 1 / 2
// + 1 = 1. A given amount passes through unchanged, up to the largest int. The last row shows that
// verbosity 0 silences the line but still sets the amount.
TEST(StackFileObject, ABlockBufferedStreamPrefetchesInReverse) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::nullopt_t unset = std::nullopt;
  const struct {
    std::uint64_t buffers;
    std::optional<int> prefetch;
    int verbosity;
    int amount;
    std::string line;  // on standard output
  } cases[] = {
      {8, unset, 1, 5, "Setting prefetch amount to 5, in reverse direction\n"},
      {11, unset, 1, 6, "Setting prefetch amount to 6, in reverse direction\n"},
      {1, unset, 1, 1, "Setting prefetch amount to 1, in reverse direction\n"},
      {8, 2, 1, 2, "Setting prefetch amount to 2, in reverse direction\n"},
      {8, 2147483647, 1, 2147483647, "Setting prefetch amount to 2147483647, in reverse direction\n"},
      {8, unset, 0, 5, ""},
  };
  for (const auto& c : cases) {
    // Taken from the settings given, never from the environment.
    ScopedEnv env{{"NUBREL_STACK_PREFETCH", std::string("3")}};
    // In place before the file object is built, because the constructor itself writes the line.
    StreamCapture out(std::cout);
    StreamCapture err(std::cerr);
    StackStreamSettings settings;
    settings.prefetchAmount = c.prefetch;
    // The total grows with the count, so each buffer has 512 bytes: 8 buffers share 4096.
    NubrelBlockedStreamWrapper file(VELM_MB_SyncIO, dir.path() + "/s.nbk", 512 * c.buffers, c.buffers,
                                    c.verbosity, settings);
    EXPECT_EQ(out.text(), c.line) << c.buffers << " buffers";
    VELM::StreambufBlocker* blocker = blockerOf(file);
    // An assertion rather than an expectation, since the next lines dereference the pointer.
    ASSERT_NE(blocker, nullptr);
    EXPECT_EQ(blocker->prefetchAmount(), c.amount) << c.buffers << " buffers";
    EXPECT_EQ(blocker->prefetchDirection(), -1);
  }
}

// All four types reuse one name, so each round also relies on the previous round's file being
// gone.
TEST(StackFileObject, TheFileLivesFromConstructionToDestruction) {
  TempDir dir;
  const std::string name = dir.path() + "/s.nbk";
  for (VelmStreamType type : {VELM_fstream, VELM_CFile, VELM_MB_SyncIO, VELM_MB_AIO}) {
    StreamCapture out(std::cout);
    StreamCapture err(std::cerr);
    {
      // The inner block ends the object's life before the checks below it, while the capture lives
      // on and also catches what the destructor prints.
      NubrelBlockedStreamWrapper file(type, name, 4096, 2, 0);
      ASSERT_NE(file.stream(), nullptr) << velmStreamTypeName(type);
      EXPECT_TRUE(file.stream()->good()) << velmStreamTypeName(type);
      EXPECT_TRUE(exists(name)) << velmStreamTypeName(type);
      EXPECT_EQ(file.fileName(), name);
      // Nothing has been written yet, so the file exists with size 0; -1 would mean that its size
      // could not be read.
      EXPECT_EQ(file.fileSize(), 0) << velmStreamTypeName(type);
      EXPECT_EQ(file.sync(), 0) << velmStreamTypeName(type);
    }
    EXPECT_FALSE(exists(name)) << velmStreamTypeName(type);
    EXPECT_EQ(out.text(), "") << velmStreamTypeName(type);
  }
}

// Verbosity 1 would let a prefetch line through, so the exact match on the output proves that none
// was written. The missing directory does not stop either type from giving a stream, but it makes
// the size query fail.
TEST(StackFileObject, StreamsWithoutABlockBufferOrAFileGetNoPrefetchAndNoSize) {
  for (VelmStreamType type : {VELM_stringstream, VELM_nullstream}) {
    StreamCapture out(std::cout);
    StreamCapture err(std::cerr);
    NubrelBlockedStreamWrapper file(type, "/nonexistent-dir/s.nbk", 4096, 2, 1);
    ASSERT_NE(file.stream(), nullptr);
    EXPECT_EQ(blockerOf(file), nullptr);
    // Has to run before the output is compared: this call writes the expected line.
    EXPECT_EQ(file.fileSize(), -1);
    EXPECT_EQ(out.text(),
              "error: failed to stat() file '/nonexistent-dir/s.nbk': No such file or directory\n")
        << velmStreamTypeName(type);
  }
}

// The bare line is for a factory that returns nothing usable; text after a colon comes from a
// caught exception. The last row ends at the colon and so leaves the exception's wording open.
TEST(StackFileObject, AStreamThatCannotBeBuiltLeavesNoStream) {
  const struct {
    const char* name;
    VelmStreamType type;
    std::uint64_t bufferSize;
    std::uint64_t buffers;
    std::string line;
  } cases[] = {
      {"unavailable type", VELM_unused1, 4096, 1, "error: failed to create the iostream\n"},
      {"type beyond the table", static_cast<VelmStreamType>(15), 4096, 1,
       "error: failed to create the iostream\n"},
      {"buffers beyond memory", VELM_MB_SyncIO, std::uint64_t(1) << 50, 1,
       "error: failed to create the iostream: std::bad_alloc\n"},
      {"buffer table beyond memory", VELM_MB_SyncIO, 4096, std::uint64_t(1) << 60,
       "error: failed to create the iostream: "},
  };
  for (const auto& c : cases) {
    // ASan aborts instead of throwing.
    if (nubrel_testing::kAddressSanitizer && (c.bufferSize > (1u << 30) || c.buffers > (1u << 30))) continue;
    StreamCapture out(std::cout);
    StreamCapture err(std::cerr);
    // The constructor must return normally in every row, or the exception would fail the test
    // here.
    NubrelBlockedStreamWrapper file(c.type, "/nonexistent-dir/s.nbk", c.bufferSize, c.buffers, 0);
    EXPECT_EQ(file.stream(), nullptr) << c.name;
    EXPECT_EQ(file.sync(), -1) << c.name;
    // What failed, as the exception says it.
    EXPECT_EQ(out.text().substr(0, c.line.size()), c.line) << c.name;
    // The prefix comparison above does not look at the end of the output, so the line break is
    // checked separately.
    EXPECT_EQ(out.text().back(), '\n') << c.name;
  }
}

}  // namespace
