// The table of the blocks' checksums: its record, check and error line.
#include "velm/checksum/BlockChecksums.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/capture.h"

namespace {

TEST(BlockChecksums, RecordedBlocksAreCheckedOthersPass) {
  nubrel_testing::LogCapture log_;
  VELM::BlockChecksums sums("/tmp/s.nbk");
  std::string block(4096, 'x');
  sums.record(0, block.data(), block.size());
  sums.record(200, block.data(), block.size());  // the table grows past its first size
  EXPECT_TRUE(sums.check(0, block.data(), block.size()));
  EXPECT_TRUE(sums.check(200, block.data(), block.size()));
  EXPECT_TRUE(sums.check(5, "anything", 8)) << "never written";
  EXPECT_TRUE(sums.check(100000, "anything", 8)) << "beyond the table";
  EXPECT_EQ(log_.text(), "");

  block[4095] = 'y';
  EXPECT_FALSE(sums.check(200, block.data(), block.size()));
  EXPECT_NE(log_.text().find("error: block 200 of file '/tmp/s.nbk' is corrupt: its CRC32C is 0x"),
            std::string::npos)
      << log_.text();
  EXPECT_NE(log_.text().find("was written; the stack file was changed outside the stack\n"), std::string::npos);

  // A newer write of the block replaces its value.
  sums.record(200, block.data(), block.size());
  EXPECT_TRUE(sums.check(200, block.data(), block.size()));
}

}  // namespace
