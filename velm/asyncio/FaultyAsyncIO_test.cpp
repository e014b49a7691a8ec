// The fault injector that tests of the layers above rely on.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "testing/FaultyAsyncIO.h"
#include "velm/asyncio/SynchronousIO.h"
#include "testing/asyncio_test_support.h"

namespace {

using nubrel_testing::readFile;
using nubrel_testing::LogCapture;
using nubrel_testing::pattern;
using nubrel_testing::TempDir;
using nubrel_testing::FaultyAsyncIO;

// Puts the injector in front of a SynchronousIO on a real file, so that each test can compare the
// codes reported with the bytes that reached the file or the buffer.
class FaultyAsyncIOTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  FaultyAsyncIO make(FaultyAsyncIO::Fault fault) {
    return FaultyAsyncIO(std::make_unique<VELM::SynchronousIO>(dir_.file("stack"), 0, 0, nubrel_testing::suiteSettings()), fault);
  }

  TempDir dir_;
  LogCapture log_;
  // The advice not to cache (tested on its own) drains every CPU's page lists.
};

// Each row starts the same four writes of 64 bytes and differs only in the fault. The codes and
// the final file together show that no write but the chosen ones is affected.
TEST_F(FaultyAsyncIOTest, FailsTheChosenWritesOnceOrFromThenOn) {
  const std::string block = pattern(64, 1);
  struct Case {
    const char* name;
    FaultyAsyncIO::Fault fault;
    std::vector<int> codes;    // of writes 1 to 4 at offsets 0, 64, 128, 192
    std::string fileExpected;  // per block: 'x' written, 'h' first half only, '.' not written
  };
  // A fault names the operation, which call of it is hit (counted from 1), whether later calls
  // fail too, the way it fails and the error code. With {Write, 3, true, Errno, EIO} writes 3 and
  // 4 fail. A short transfer carries no code of its own and is reported as EIO.
  const Case cases[] = {
      {"second fails once",
       {FaultyAsyncIO::Op::Write, 2, false, FaultyAsyncIO::Way::Errno, ENOSPC},
       {0, ENOSPC, 0, 0},
       "x.xx"},
      {"third on fails",
       {FaultyAsyncIO::Op::Write, 3, true, FaultyAsyncIO::Way::Errno, EIO},
       {0, 0, EIO, EIO},
       "xx"},
      {"first is short",
       {FaultyAsyncIO::Op::Write, 1, false, FaultyAsyncIO::Way::Short, 0},
       {EIO, 0, 0, 0},
       "hxxx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Closed before the file is read: on Windows nobody else may open it
      // while the object holds it.
      FaultyAsyncIO io = make(c.fault);
      std::uint32_t slots[4] = {};
      // Starting a write succeeds even when it is the one to fail; the fault shows only in the
      // code from the wait.
      for (int i = 0; i < 4; ++i) ASSERT_EQ(0, io.iwrite(block.data(), 64, 64 * i, &slots[i]));
      std::int32_t codes[4] = {-1, -1, -1, -1};
      const bool anyFails = c.codes != std::vector<int>{0, 0, 0, 0};
      EXPECT_EQ(anyFails, io.waitall(slots, 4, codes) != 0);
      for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(c.codes[i], codes[i]) << "write " << i + 1;
        EXPECT_EQ(0u, slots[i]);
      }
    }
    std::string expected;
    // A block that was skipped reads as zeros only because a later one was written behind it.
    // "x.xx" therefore gives 256 bytes, while "xx" ends at 128 as nothing follows. After 'h' the
    // second 32 bytes are such a gap too.
    for (const char b : c.fileExpected) {
      expected += b == 'x'   ? block
                  : b == 'h' ? block.substr(0, 32) + std::string(32, '\0')
                             : std::string(64, '\0');
    }
    EXPECT_EQ(expected, readFile(dir_.file("stack")));
  }
}

// Or hands them out changed, reporting success (the silent corruption a
// check above must catch).
TEST_F(FaultyAsyncIOTest, FailsReadsWithoutHandingOutBytes) {
  const std::string block = pattern(64, 2);
  struct Case {
    const char* name;
    FaultyAsyncIO::Fault fault;
    bool background;
    int code;
    std::string expected;  // '#' where the buffer keeps its contents
  };
  // Op::Read hits iread and Op::SyncRead hits the blocking read, so both paths get the same three
  // ways. The corrupting one changes just byte 32, by XOR with 0x5A, and still reports 0.
  const Case cases[] = {
      {"iread fails",
       {FaultyAsyncIO::Op::Read, 1, false, FaultyAsyncIO::Way::Errno, EIO},
       true,
       EIO,
       std::string(64, '#')},
      {"iread short",
       {FaultyAsyncIO::Op::Read, 1, false, FaultyAsyncIO::Way::Short, 0},
       true,
       EIO,
       block.substr(0, 32) + std::string(32, '#')},
      {"read fails",
       {FaultyAsyncIO::Op::SyncRead, 1, false, FaultyAsyncIO::Way::Errno, EBADF},
       false,
       EBADF,
       std::string(64, '#')},
      {"read short",
       {FaultyAsyncIO::Op::SyncRead, 1, false, FaultyAsyncIO::Way::Short, 0},
       false,
       EIO,
       block.substr(0, 32) + std::string(32, '#')},
      {"iread changed silently",
       {FaultyAsyncIO::Op::Read, 1, false, FaultyAsyncIO::Way::Corrupt, 0},
       true,
       0,
       block.substr(0, 32) + static_cast<char>(block[32] ^ 0x5A) + block.substr(33)},
      {"read changed silently",
       {FaultyAsyncIO::Op::SyncRead, 1, false, FaultyAsyncIO::Way::Corrupt, 0},
       false,
       0,
       block.substr(0, 32) + static_cast<char>(block[32] ^ 0x5A) + block.substr(33)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyAsyncIO io = make(c.fault);
    std::uint32_t h = 0;
    // This write does not count towards the fault, which waits for the first call of its own
    // operation.
    ASSERT_EQ(0, io.iwrite(block.data(), 64, 0, &h));
    ASSERT_EQ(0, io.wait(&h));
    std::string buffer(64, '#');
    if (c.background) {
      ASSERT_EQ(0, io.iread(buffer.data(), 64, 0, &h));
      std::int32_t index = -1, found = 0, codes[1] = {-1};
      // The single handle serves as an array of one slot, so the result of the whole call and the
      // code of the slot must be equal.
      EXPECT_EQ(c.code, io.waitsome(&h, 1, &index, &found, codes));
      EXPECT_EQ(1, found);
      EXPECT_EQ(c.code, codes[0]);
      EXPECT_EQ(0u, h);
    } else {
      EXPECT_EQ(c.code, io.read(buffer.data(), 64, 0));
    }
    EXPECT_EQ(c.expected, buffer);
    EXPECT_EQ(1u, io.fired());
  }
}

// An interrupted waitsome returns 0 with found at 0, so a caller has to look at found and must not
// conclude from the result that something has finished.
TEST_F(FaultyAsyncIOTest, InterruptedWaitsomeReportsNothingAndKeepsTheSlots) {
  FaultyAsyncIO io =
      make({FaultyAsyncIO::Op::Waitsome, 1, false, FaultyAsyncIO::Way::Interrupt, 0});
  char buffer[8];
  std::uint32_t slots[2] = {};
  // Nothing has been written, so this read of 8 bytes is bound to be short. That gives the second
  // waitsome a failure to report.
  ASSERT_EQ(0, io.iread(buffer, 8, 0, &slots[1]));
  const std::uint32_t kept = slots[1];
  std::int32_t indices[2] = {-1, -1}, found = -1;
  EXPECT_EQ(0, io.waitsome(slots, 2, indices, &found));
  EXPECT_EQ(0, found);
  EXPECT_EQ(kept, slots[1]);
  // The fault applies to the first call only, so this one reaches the real wait and retires the
  // request that the interruption left in its slot.
  EXPECT_NE(0, io.waitsome(slots, 2, indices, &found)) << "an empty file: the read is short";
  EXPECT_EQ(1, found);
  EXPECT_EQ(1, indices[0]);
  EXPECT_EQ(0u, slots[1]);
}

}  // namespace
