#include "velm/blockstore/BlockSinkSourceFiles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "velm/blockstore/test_support.h"

namespace {

using velm_test::LogCapture;
using velm_test::readFile;
using velm_test::TempDir;

struct NameCase {
  const char* base;
  std::uint64_t block;
  const char* name;
};

TEST(BlockSinkSourceFiles, BlockFileNames) {
  const NameCase cases[] = {
      {"data.bin", 12, "12_data.bin"},
      {"/tmp/run/data.bin", 0, "/tmp/run/0_data.bin"},
      {"/tmp/", 3, "/tmp/3_"},
      {"a/b/c", 7, "a/b/7_c"},
      {"x", ~std::uint64_t{0}, "18446744073709551615_x"},
#ifdef _WIN32
      // The separator of the stack file's generated name there.
      {"C:\\Temp\\nubrel-stack.nbk", 2, "C:\\Temp\\2_nubrel-stack.nbk"},
      {"C:\\a/b\\c", 5, "C:\\a/b\\5_c"},
#endif
  };
  for (const NameCase& c : cases) {
    VELM::BlockSinkSourceFiles store(c.base, 4, 0);
    EXPECT_EQ(store.blockFileName(c.block), c.name) << c.base << " block " << c.block;
  }
}

class FilesStore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  // Fills the store's buffer with `fill` and writes it as `block`.
  int put(VELM::BlockSinkSourceFiles& store, std::uint64_t block, char fill) {
    char* buffer = store.getFreeBlock(block);
    std::memset(buffer, fill, store.getBufferSize());
    return store.writeBlock(buffer, block);
  }

  TempDir dir_;
};

TEST_F(FilesStore, BlocksRoundTripAsWholeFilesAndMaxBlockGrows) {
  LogCapture log;
  VELM::BlockSinkSourceFiles store(dir_.file("s.bin"), 6, 0);
  EXPECT_EQ(store.getNumBuffers(), 1u);
  EXPECT_EQ(store.maxBlock(), 0u);

  ASSERT_EQ(put(store, 5, 'a'), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("5_s.bin"))) << "kept until the buffer is needed";
  ASSERT_EQ(put(store, 2, 'b'), 0);
  EXPECT_EQ(readFile(dir_.file("5_s.bin")), "aaaaaa");
  EXPECT_EQ(store.maxBlock(), 5u);
  ASSERT_EQ(put(store, 2, 'c'), 0);  // rewritten before it was written: only the new contents
  ASSERT_EQ(store.sync(), 0);
  EXPECT_EQ(readFile(dir_.file("2_s.bin")), "cccccc");
  std::ofstream(dir_.file("3_s.bin")) << "a longer file left behind";
  ASSERT_EQ(put(store, 3, 'd'), 0);
  ASSERT_EQ(store.sync(), 0);
  EXPECT_EQ(readFile(dir_.file("3_s.bin")), "dddddd");

  char* five = store.readBlock(5);
  ASSERT_NE(five, nullptr);
  EXPECT_EQ(std::string(five, 6), "aaaaaa");
  EXPECT_EQ(store.getFreeBlock(8), five) << "one buffer, contents unchanged";
  EXPECT_EQ(std::string(five, 6), "aaaaaa");

  EXPECT_NE(store.readBlock(9), nullptr) << "a block above every block written reads as is";
  EXPECT_EQ(store.maxBlock(), 9u);
  EXPECT_EQ(store.sync(), 0);
  EXPECT_EQ(log.text(), "");
}

// Stepping back into the block handed over last costs no transfer; leaving
// it for another block writes it first.
TEST_F(FilesStore, BlockHandedOverLastIsServedFromTheBuffer) {
  LogCapture log;
  VELM::BlockSinkSourceFiles store(dir_.file("s.bin"), 4, 2);
  ASSERT_EQ(put(store, 0, 'a'), 0);
  char* back = store.readBlock(0);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(std::string(back, 4), "aaaa");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("0_s.bin")));
  EXPECT_EQ(store.modifyBlock(0), back);
  back[3] = 'z';
  ASSERT_EQ(store.writeBlock(back, 0), 0);
  ASSERT_NE(store.getFreeBlock(1), nullptr);
  EXPECT_EQ(readFile(dir_.file("0_s.bin")), "aaaz");
  EXPECT_EQ(log.text(), "BlockSinkSourceFiles: one buffer of size 4 B\n"
                        "BSSFile: block 0 is in the buffer\nBSSFile: write block 0 to file " +
                            dir_.file("0_s.bin") + "\n");
}

TEST_F(FilesStore, WriteThatCannotCreateTheFileFailsAndStaysFailed) {
  LogCapture log;
  VELM::BlockSinkSourceFiles store(dir_.file("missing/s.bin"), 4, 0);

  EXPECT_EQ(put(store, 0, 'a'), 0) << "written when the buffer is needed";
  EXPECT_NE(store.sync(), 0);
  EXPECT_EQ(log.text(), "error: BlockSinkSourceFiles: write of block 0 to file '" +
                            dir_.file("missing/0_s.bin") + "' failed: " + std::strerror(ENOENT) +
                            "\n");
  EXPECT_NE(store.sync(), 0);
  std::filesystem::create_directory(dir_.file("missing"));
  EXPECT_NE(put(store, 1, 'b'), 0) << "the stream has lost block 0";

  VELM::BlockSinkSourceFiles other(dir_.file("gone/s.bin"), 4, 0);
  ASSERT_EQ(put(other, 0, 'a'), 0);
  EXPECT_EQ(other.getFreeBlock(1), nullptr) << "the block that could not be written is lost";
  EXPECT_NE(other.sync(), 0);
}

TEST_F(FilesStore, DamagedBlockFileOfAWrittenBlockIsAReadFailure) {
  struct Damage {
    const char* name;
    void (*apply)(const std::string& file);
  };
  const Damage damages[] = {
      {"cut short", [](const std::string& f) { std::filesystem::resize_file(f, 3); }},
      {"removed", [](const std::string& f) { std::filesystem::remove(f); }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    LogCapture log;
    VELM::BlockSinkSourceFiles store(dir_.file("d.bin"), 8, 0);
    ASSERT_EQ(put(store, 0, 'x'), 0);
    ASSERT_EQ(put(store, 1, 'y'), 0);
    damage.apply(dir_.file("0_d.bin"));

    EXPECT_EQ(store.readBlock(0), nullptr);
    EXPECT_NE(log.text().find("error: BlockSinkSourceFiles: read of block 0 from file '" +
                              dir_.file("0_d.bin") + "' failed"),
              std::string::npos)
        << log.text();
    EXPECT_NE(store.readBlock(1), nullptr) << "an intact block still reads";
  }
}

TEST_F(FilesStore, NoBufferMeansNoBlocks) {
  velm_test::ScopedEnv env("VELM_ODIRECT", "1");
  LogCapture log;
  VELM::BlockSinkSourceFiles store(dir_.file("n.bin"), velm_test::kRefusedBudget, 0);

  EXPECT_EQ(store.getFreeBlock(0), nullptr);
  EXPECT_EQ(store.readBlock(0), nullptr);
  EXPECT_NE(store.writeBlock(nullptr, 0), 0);
  EXPECT_NE(log.text().find("error: BlockSinkSourceFiles: no buffer could be allocated\n"),
            std::string::npos)
      << log.text();
  EXPECT_FALSE(std::filesystem::exists(dir_.file("0_n.bin")));
}

}  // namespace
