// The verifying decorator: every way a read can come back (read, and iread
// retired by wait, waitany, waitsome, waitall) is checked against what was
// last written, whatever changed the bytes in between.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "testing/MemoryAsyncIO.h"
#include "velm/asyncio/VerifyingAsyncIO.h"
#include "testing/asyncio_test_support.h"

namespace {

using nubrel_testing::LogCapture;
using nubrel_testing::pattern;

constexpr std::uint64_t kBlock = 64;

// Reads block `k` back through `io` in the way `how` names and gives the
// code the caller sees.
int readBack(VELM::VerifyingAsyncIO& io, std::uint64_t k, const std::string& how, char* into) {
  const std::int64_t offset = static_cast<std::int64_t>(k * kBlock);
  if (how == "read") return io.read(into, kBlock, offset);
  std::uint32_t slots[2] = {0, 0};
  (void)io.iread(into, kBlock, offset, &slots[1]);
  if (how == "wait") return io.wait(&slots[1]);
  if (how == "waitany") {
    std::uint32_t index = 9;
    const int code = io.waitany(slots, 2, &index);
    EXPECT_EQ(index, 1u);
    return code;
  }
  std::int32_t codes[2] = {-1, -1};
  if (how == "waitall") {
    const int result = io.waitall(slots, 2, codes);
    EXPECT_EQ(result, codes[1]);
    return codes[1];
  }
  std::int32_t indices[2] = {};
  std::int32_t found = 0;
  const int result = io.waitsome(slots, 2, indices, &found, codes);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(result, codes[1]);
  return codes[1];
}

TEST(VerifyingAsyncIO, EveryReadOfAChangedBlockFailsAndOthersPass) {
  struct Damage {
    const char* name;
    std::function<void(std::vector<char>&)> apply;
  };
  const Damage damages[] = {
      {"a flipped byte", [](std::vector<char>& f) { f[2 * kBlock + 17] ^= 0x20; }},
      {"an older block's bytes",
       [](std::vector<char>& f) {
         const std::string older = pattern(kBlock, 100);  // block 2's first contents
         std::memcpy(f.data() + 2 * kBlock, older.data(), kBlock);
       }},
      {"zeros", [](std::vector<char>& f) { std::memset(f.data() + 2 * kBlock, 0, kBlock); }},
  };
  for (const Damage& d : damages) {
    for (const char* how : {"read", "wait", "waitany", "waitsome", "waitall"}) {
      SCOPED_TRACE(std::string(d.name) + ", " + how);
      LogCapture log;
      nubrel_testing::MemoryAsyncIO disk;
      VELM::VerifyingAsyncIO io(&disk);
      std::uint32_t handle = 0;
      const std::string older = pattern(kBlock, 100);
      ASSERT_EQ(0, io.iwrite(older.data(), kBlock, 2 * kBlock, &handle));
      ASSERT_EQ(0, io.wait(&handle));
      for (std::uint64_t k = 0; k < 4; ++k) {
        const std::string block = pattern(kBlock, static_cast<unsigned>(k));
        ASSERT_EQ(0, io.iwrite(block.data(), kBlock, static_cast<std::int64_t>(k * kBlock), &handle));
        ASSERT_EQ(0, io.wait(&handle));
      }
      d.apply(disk.file);
      char buffer[kBlock];
      EXPECT_EQ(readBack(io, 1, how, buffer), 0);
      EXPECT_EQ(std::string(buffer, kBlock), pattern(kBlock, 1));
      EXPECT_EQ(readBack(io, 2, how, buffer), EBADMSG);
      EXPECT_NE(log.text().find("error: block 2 of file '"), std::string::npos) << log.text();
      EXPECT_EQ(readBack(io, 3, how, buffer), 0) << "the next read is checked afresh";
    }
  }
}

// Whenever the caller waits, reads the inner object has finished are retired
// inside and checked in the background; they stay the caller's to wait for,
// and a corrupt one fails when it is reported, whatever the disk holds by then.
TEST(VerifyingAsyncIO, ReadsFinishedBeforeTheirWaitAreCheckedWhenReported) {
  LogCapture log;
  nubrel_testing::MemoryAsyncIO disk;
  VELM::VerifyingAsyncIO io(&disk);
  std::vector<std::string> blocks;
  std::uint32_t handle = 0;
  for (std::uint64_t k = 0; k < 4; ++k) blocks.push_back(pattern(kBlock, static_cast<unsigned>(k)));
  for (std::uint64_t k = 0; k < 4; ++k) {
    ASSERT_EQ(0, io.iwrite(blocks[k].data(), kBlock, static_cast<std::int64_t>(k * kBlock), &handle));
  }
  // The writes are still outstanding: their checksums are needed first.
  disk.file[2 * kBlock + 5] ^= 0x01;
  char buffers[3][kBlock];
  std::uint32_t reads[3] = {};
  for (std::uint32_t k = 0; k < 3; ++k) {
    ASSERT_EQ(0, io.iread(buffers[k], kBlock, static_cast<std::int64_t>((k + 1) * kBlock), &reads[k]));
    ASSERT_NE(reads[k], 0u);
  }
  EXPECT_EQ(io.wait(&reads[2]), 0) << "block 3";
  EXPECT_EQ(reads[2], 0u);
  disk.file[2 * kBlock + 5] ^= 0x01;  // too late: block 2 was read already
  std::uint32_t again = 0;
  ASSERT_EQ(0, io.iread(buffers[2], kBlock, 0, &again));
  EXPECT_NE(again, reads[0]);
  EXPECT_NE(again, reads[1]);
  std::int32_t indices[2] = {-1, -1};
  std::int32_t codes[2] = {-1, -1};
  std::int32_t found = 0;
  EXPECT_EQ(io.waitsome(reads, 2, indices, &found, codes), EBADMSG);
  ASSERT_EQ(found, 2);
  EXPECT_EQ(indices[0], 0);
  EXPECT_EQ(indices[1], 1);
  EXPECT_EQ(codes[0], 0) << "block 1";
  EXPECT_EQ(codes[1], EBADMSG) << "block 2";
  EXPECT_EQ(std::string(buffers[0], kBlock), pattern(kBlock, 1));
  EXPECT_NE(log.text().find("error: block 2 of file '"), std::string::npos) << log.text();
  EXPECT_EQ(io.wait(&again), 0) << "block 0";
  std::uint32_t none[2] = {0, 0};
  EXPECT_EQ(io.waitall(none, 2), 0);
}

// Reads of large blocks go to the inner object in parts, each checked as it
// arrives: whichever part a change falls into, and however the parts are
// retired (all at once, or one per wait of the inner object), the read fails;
// a part cut short fails the read; an unchanged block comes back whole.
TEST(VerifyingAsyncIO, ReadsOfLargeBlocksInPartsAreCheckedWhole) {
  constexpr std::uint64_t kLarge = VELM::VerifyingAsyncIO::kSplitReadsFrom;
  struct Case {
    const char* name;
    std::uint64_t changeAt;  // a byte of block 1 to flip, or kLarge for none
    std::uint64_t cutAt;     // the file's new size, or 0 for none
    int expected;
  };
  const Case cases[] = {
      {"unchanged", kLarge, 0, 0},
      {"a byte in the first part", 5, 0, EBADMSG},
      {"a byte in the last part", kLarge - 3, 0, EBADMSG},
      {"a byte where two parts meet", kLarge / 4, 0, EBADMSG},
      {"the file cut in the third part", kLarge, kLarge + kLarge * 5 / 8, EIO},
  };
  const char* const hows[] = {"wait", "waitany", "waitsome", "waitall"};
  std::vector<std::string> blocks;
  for (unsigned k = 0; k < 3; ++k) blocks.push_back(pattern(kLarge, 20 + k));
  for (const bool oneAtATime : {false, true}) {
    for (const Case& c : cases) {
      for (const char* how : hows) {
        SCOPED_TRACE(std::string(c.name) + ", " + how + (oneAtATime ? ", parts one at a time" : ""));
        LogCapture log;
        nubrel_testing::MemoryAsyncIO disk(oneAtATime);
        VELM::VerifyingAsyncIO io(&disk);
        for (std::uint64_t k = 0; k < 3; ++k) {
          std::uint32_t h = 0;
          ASSERT_EQ(0, io.iwrite(blocks[k].data(), kLarge, static_cast<std::int64_t>(k * kLarge), &h));
          ASSERT_EQ(0, io.wait(&h));
        }
        if (c.changeAt < kLarge) disk.file[kLarge + c.changeAt] ^= 0x10;
        if (c.cutAt != 0) disk.file.resize(c.cutAt);
        std::string into(kLarge, '#');
        std::uint32_t slots[2] = {0, 0};
        (void)io.iread(into.data(), kLarge, static_cast<std::int64_t>(kLarge), &slots[1]);
        ASSERT_NE(slots[1], 0u);
        EXPECT_GT(disk.outstanding(), 1u) << "read in parts";
        int code = -1;
        if (std::string(how) == "wait") {
          code = io.wait(&slots[1]);
        } else if (std::string(how) == "waitany") {
          std::uint32_t index = 9;
          code = io.waitany(slots, 2, &index);
          EXPECT_EQ(index, 1u);
        } else if (std::string(how) == "waitall") {
          std::int32_t codes[2] = {-1, -1};
          (void)io.waitall(slots, 2, codes);
          code = codes[1];
        } else {
          std::int32_t indices[2] = {}, codes[2] = {-1, -1}, found = 0;
          while (slots[1] != 0) {
            (void)io.waitsome(slots, 2, indices, &found, codes);
          }
          EXPECT_EQ(found, 1);
          code = codes[1];
        }
        EXPECT_EQ(code, c.expected);
        EXPECT_EQ(slots[1], 0u);
        EXPECT_EQ(disk.outstanding(), 0u);
        if (c.expected == 0) {
          EXPECT_TRUE(into == blocks[1]);
        }
        if (c.expected == EBADMSG) {
          EXPECT_NE(log.text().find("error: block 1 of file 'memory' is corrupt"), std::string::npos)
              << log.text();
        }
      }
    }
  }
}

// The value of the newest write of a block counts, in whatever order the
// waits retire the writes; a buffer changed after its wait changes nothing.
TEST(VerifyingAsyncIO, TheNewestWriteOfABlockIsWhatReadsAreCheckedAgainst) {
  for (const bool newestFirst : {false, true}) {
    SCOPED_TRACE(newestFirst ? "newest waited for first" : "oldest waited for first");
    LogCapture log;
    nubrel_testing::MemoryAsyncIO disk;
    VELM::VerifyingAsyncIO io(&disk);
    std::string older = pattern(kBlock, 7);
    std::string newer = pattern(kBlock, 8);
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    ASSERT_EQ(0, io.iwrite(older.data(), kBlock, kBlock, &first));
    ASSERT_EQ(0, io.iwrite(newer.data(), kBlock, kBlock, &second));
    ASSERT_NE(first, second);
    if (newestFirst) {
      EXPECT_EQ(io.wait(&second), 0);
      EXPECT_EQ(io.wait(&first), 0);
    } else {
      std::uint32_t both[2] = {first, second};
      EXPECT_EQ(io.waitall(both, 2), 0);
    }
    newer.assign(kBlock, 'x');
    char buffer[kBlock];
    EXPECT_EQ(io.read(buffer, kBlock, kBlock), 0) << log.text();
    EXPECT_EQ(std::string(buffer, kBlock), pattern(kBlock, 8));
  }
}

TEST(VerifyingAsyncIO, TransfersOffTheBlockGridEndTheChecksWithAWarning) {
  LogCapture log;
  nubrel_testing::MemoryAsyncIO disk;
  VELM::VerifyingAsyncIO io(&disk);
  std::uint32_t handle = 0;
  const std::string block = pattern(kBlock, 3);
  ASSERT_EQ(0, io.iwrite(block.data(), kBlock, 0, &handle));
  ASSERT_EQ(0, io.wait(&handle));
  ASSERT_EQ(0, io.iwrite(block.data(), kBlock, 10, &handle));
  ASSERT_EQ(0, io.wait(&handle));
  EXPECT_NE(log.text().find("warning: VerifyingAsyncIO: transfers of 64 bytes at offset 10 do not match the "
                            "block size 64"),
            std::string::npos)
      << log.text();
  char buffer[kBlock];
  EXPECT_EQ(io.read(buffer, kBlock, 0), 0) << "no longer checked";
}

}  // namespace
