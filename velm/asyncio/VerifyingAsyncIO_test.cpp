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
