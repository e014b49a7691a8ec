/*
 * Builds real pools and checks their buffer sizes, addresses and log text, and what happens when
 * memory is refused. One parameterized test runs the table of sizes, comparing the whole captured
 * log so that an extra or reordered line fails too. Separate tests cover requests that cannot be
 * met. The constructor writes the lines, so each LogCapture has to exist before its pool.
 */
#include "velm/blockstore/BufferArray.h"
#include "velm/blockstore/buffer_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>

#include "testing/capture.h"
#include "testing/ScopedEnv.h"
#include "testing/io_settings.h"
#include "testing/files.h"
#include "testing/sanitizers.h"

// One test asks for memory no machine has: the suite links
// nubrel_refused_allocations, so sanitizer allocators return null then.

namespace {

using nubrel_testing::LogCapture;
using nubrel_testing::ScopedEnv;

// total, count and oDirect go into the constructor; buffers, bufferSize and warning are what must
// come out. count and buffers differ when count is 0, which yields one buffer.
struct PoolCase {
  const char* name;
  std::uint64_t total;
  std::uint64_t count;
  bool oDirect;
  std::uint64_t buffers;
  std::uint64_t bufferSize;
  const char* warning;  // the whole rounding warning, or "" for none
};

class BufferArrayTable : public ::testing::TestWithParam<PoolCase> {};

TEST_P(BufferArrayTable, SizesAlignmentAndLines) {
  const PoolCase& c = GetParam();
  for (int verbosity : {0, 1}) {
    SCOPED_TRACE("verbosity " + std::to_string(verbosity));
    LogCapture log;
    VELM::BufferArray pool(c.total, c.count, verbosity, nubrel_testing::directIOSettings(c.oDirect ? 1 : 0));

    EXPECT_EQ(pool.getBufferSize(), c.bufferSize);
    EXPECT_EQ(pool.getNumBuffers(), c.buffers);
    EXPECT_EQ(pool.size(), c.buffers);
    EXPECT_EQ(pool.alignment(), c.oDirect ? 512u : 1u);
    // Stops here if an entry is null, since the loop below writes through every pointer.
    ASSERT_EQ(pool.usableBuffers(), c.buffers);
    for (std::uint64_t i = 0; i < c.buffers; ++i) {
      char* buffer = pool.getBuffer(i);
      ASSERT_NE(buffer, nullptr);
      EXPECT_EQ(*pool.getBufferSlot(i), buffer);
      if (c.oDirect) {
        // A whole page: direct transfers from a buffer inside a page are slow.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer) % 4096, 0u) << i;
      }
      std::memset(buffer, 0x5a, pool.getBufferSize());  // the whole buffer is ours
    }

    std::string expected;
    if (verbosity != 0) {
      expected += "Creating " + std::to_string(c.buffers) + " buffers of size " +
                  formatByteSize(c.bufferSize) + "\n";
      if (c.oDirect) expected += "BufferArray: O_DIRECT is on, align buffers at 512\n";
    }
    // Expected at both verbosities, and last, because the constructor reports rounding after the
    // two optional lines.
    expected += c.warning;
    EXPECT_EQ(log.text(), expected);
  }
}

// 1000 / 3 gives 333 and drops the remainder; direct I/O adds 179 to reach 512, so three buffers
// take 1536 bytes, more than the budget. 1024 / 2 is already 512 and brings no warning. 0 / 3 and
// 2 / 3 both give 0, which is raised to 1.
INSTANTIATE_TEST_SUITE_P(
    Pools, BufferArrayTable,
    ::testing::Values(PoolCase{"Split1000In3", 1000, 3, false, 3, 333, ""},
                      PoolCase{
                          "Split1000In3Direct", 1000, 3, true, 3, 512,
                          "warning: BufferArray: buffersize was rounded upwards: 333 -> 512\n"},
                      PoolCase{"Split1024In2Direct", 1024, 2, true, 2, 512, ""},
                      PoolCase{"ZeroBudget", 0, 3, false, 3, 1, ""},
                      PoolCase{"ZeroBudgetDirect", 0, 3, true, 3, 512,
                               "warning: BufferArray: buffersize was rounded upwards: 1 -> 512\n"},
                      PoolCase{"BudgetBelowCount", 2, 3, false, 3, 1, ""},
                      PoolCase{"ZeroCountIsOne", 100, 0, false, 1, 100, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The budget is doubled so that each of the two buffers asks for kRefusedBudget. Each refusal logs
// its own line, even at verbosity 0. The exact match also needs kRefusedBudget to be a multiple of
// 512, or a rounding warning would come first.
TEST(BufferArray, RefusedAlignedAllocationLeavesNullEntriesAndSaysSo) {
  LogCapture log;
  VELM::BufferArray pool(nubrel_testing::kRefusedBudget * 2, 2, 0, nubrel_testing::directIOSettings());

  EXPECT_EQ(pool.usableBuffers(), 0u);
  EXPECT_EQ(pool.getBuffer(0), nullptr);
  EXPECT_EQ(pool.getBuffer(1), nullptr);
  const std::string line =
      std::string("error: ") + VELM::kAlignedAllocatorName + " failed: " + std::strerror(ENOMEM) +
      "\n";
  EXPECT_EQ(log.text(), line + line);
}

TEST(BufferArray, RefusedPlainAllocationThrows) {
  if (nubrel_testing::kAddressSanitizer) GTEST_SKIP() << "the sanitizer's operator new aborts instead of throwing";
  EXPECT_THROW(VELM::BufferArray(nubrel_testing::kRefusedBudget, 1, 0), std::bad_alloc);
}

// 2^64 - 1 leaves 511 over a multiple of 512, and adding the missing 1 would wrap to 0. roundUp
// goes down to 2^64 - 512 instead, which the allocator refuses.
TEST(BufferArray, RoundingThatWouldWrapIsRefusedNotZero) {
  LogCapture log;
  VELM::BufferArray pool(~std::uint64_t{0}, 1, 0, nubrel_testing::directIOSettings());

  EXPECT_NE(pool.getBufferSize(), 0u);
  EXPECT_EQ(pool.getBufferSize() % 512, 0u);
  EXPECT_EQ(pool.usableBuffers(), 0u);
}

}  // namespace
