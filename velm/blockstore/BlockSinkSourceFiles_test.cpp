/*
 * Checks a block store that keeps each block in its own file behind one shared buffer, using real
 * files in temporary directories. Most tests fill the buffer through the fixture's put, then look
 * at file contents, returned pointers and codes, and captured log text. Because writeBlock only
 * marks the buffer as pending, a test must call sync or ask for another block before it expects a
 * file on disk. Files planted before a store is constructed exercise its cleanup of leftovers,
 * while files planted afterwards stand in for damage or foreign files.
 */
#include "velm/blockstore/BlockSinkSourceFiles.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/capture.h"
#include "testing/io_settings.h"
#include "testing/ScopedEnv.h"
#include "testing/files.h"
#include "testing/sanitizers.h"

namespace {

using nubrel_testing::LogCapture;
using nubrel_testing::readFile;
using nubrel_testing::TempDir;

// One row of the name table. The number goes in front of the last path component, so the directory
// part of base comes back unchanged in name.
struct NameCase {
  const char* base;
  std::uint64_t block;
  const char* name;
};

TEST(BlockSinkSourceFiles, BlockFileNames) {
  // A base that ends in a slash has an empty last component, so "/tmp/" with block 3 gives
  // "/tmp/3_". The largest 64-bit number takes 20 digits, which is also the longest digit string
  // the store's cleanup accepts.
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
    EXPECT_EQ(VELM::BlockSinkSourceFiles::blockFileName(c.base, c.block), c.name)
        << c.base << " block " << c.block;
  }
}

class FilesStore : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without its
  // directory.
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  // Fills the store's buffer with `fill` and writes it as `block`.
  int put(VELM::BlockSinkSourceFiles& store, std::uint64_t block, char fill) {
    // Asking for the buffer first is what moves data along: a pending block with another number is
    // written to its file here, and a pending block with the same number is dropped. The result
    // goes straight to memset, so put is only for stores that can still give a buffer.
    char* buffer = store.getFreeBlock(block);
    std::memset(buffer, fill, store.getBufferSize());
    // Zero means the block was accepted and no earlier write has failed; the block itself is not
    // on disk yet.
    return store.writeBlock(buffer, block);
  }

  // Outlives the stores that are local to a test body, so a block written by a store's destructor
  // still has its directory.
  TempDir dir_;
};

TEST_F(FilesStore, BlocksRoundTripAsWholeFilesAndMaxBlockGrows) {
  LogCapture log;
  VELM::BlockSinkSourceFiles store(dir_.file("s.bin"), 6, 0);
  EXPECT_EQ(store.getNumBuffers(), 1u);
  EXPECT_EQ(store.maxBlock(), 0u);

  ASSERT_EQ(put(store, 5, 'a'), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("5_s.bin"))) << "kept until the buffer is needed";
  // getFreeBlock(2) finds block 5 pending and writes it, which is why 5_s.bin can be read next.
  // The maximum stays 5 because 2 is lower.
  ASSERT_EQ(put(store, 2, 'b'), 0);
  EXPECT_EQ(readFile(dir_.file("5_s.bin")), "aaaaaa");
  EXPECT_EQ(store.maxBlock(), 5u);
  ASSERT_EQ(put(store, 2, 'c'), 0);  // rewritten before it was written: only the new contents
  ASSERT_EQ(store.sync(), 0);
  EXPECT_EQ(readFile(dir_.file("2_s.bin")), "cccccc");
  // Planted after construction, so the constructor's cleanup cannot take it. Its 25 bytes are
  // overwritten from the start by six and the rest is cut off; without the truncation the old tail
  // would follow "dddddd".
  std::ofstream(dir_.file("3_s.bin")) << "a longer file left behind";
  ASSERT_EQ(put(store, 3, 'd'), 0);
  ASSERT_EQ(store.sync(), 0);
  EXPECT_EQ(readFile(dir_.file("3_s.bin")), "dddddd");

  // The sync left nothing pending, so this is a real transfer from 5_s.bin into the buffer that
  // last held block 3.
  char* five = store.readBlock(5);
  ASSERT_NE(five, nullptr);
  EXPECT_EQ(std::string(five, 6), "aaaaaa");
  EXPECT_EQ(store.getFreeBlock(8), five) << "one buffer, contents unchanged";
  EXPECT_EQ(std::string(five, 6), "aaaaaa");

  // The highest block written is 5, so a missing file for block 9 is no error. The read moves no
  // bytes but still raises the maximum to 9.
  EXPECT_NE(store.readBlock(9), nullptr) << "a block above every block written reads as is";
  EXPECT_EQ(store.maxBlock(), 9u);
  EXPECT_EQ(store.sync(), 0);
  EXPECT_EQ(log.text(), "");
}

// Stepping back into the block handed over last costs no transfer; leaving
// it for another block writes it first.
TEST_F(FilesStore, BlockHandedOverLastIsServedFromTheBuffer) {
  // Capture starts before the store is built because the constructor already logs its buffer size
  // at this verbosity.
  LogCapture log;
  VELM::BlockSinkSourceFiles store(dir_.file("s.bin"), 4, 2);
  ASSERT_EQ(put(store, 0, 'a'), 0);
  char* back = store.readBlock(0);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(std::string(back, 4), "aaaa");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("0_s.bin")));
  // modifyBlock hands out the buffer and leaves the pending mark alone, so the edit below lands in
  // the copy that is still to be written.
  EXPECT_EQ(store.modifyBlock(0), back);
  back[3] = 'z';
  ASSERT_EQ(store.writeBlock(back, 0), 0);
  ASSERT_NE(store.getFreeBlock(1), nullptr);
  EXPECT_EQ(readFile(dir_.file("0_s.bin")), "aaaz");
  // Block 0 was handed over twice but has one write line, since the trace comes from the transfer
  // and not from writeBlock.
  EXPECT_EQ(log.text(), "BlockSinkSourceFiles: one buffer of size 4 B\n"
                        "BSSFile: block 0 is in the buffer\nBSSFile: write block 0 to file " +
                            dir_.file("0_s.bin") + "\n");
}

TEST_F(FilesStore, AStoreWithoutItsLockFileRefusesEveryBlock) {
  LogCapture log;
  VELM::BlockSinkSourceFiles store(dir_.file("missing/s.bin"), 4, 0);
  EXPECT_FALSE(store.ok());
  EXPECT_EQ(log.text(), "error: BlockSinkSourceFiles: the lock file '" + dir_.file("missing/lock_s.bin") +
                            "' could not be made: " + std::strerror(ENOENT) + "\n");
  EXPECT_EQ(store.getFreeBlock(0), nullptr);
  EXPECT_EQ(store.modifyBlock(0), nullptr);
  EXPECT_EQ(store.readBlock(0), nullptr);
  // With the directory present, the missing block file at the end shows that the store refused the
  // write, not that the path was unusable.
  std::filesystem::create_directory(dir_.file("missing"));
  char anything[4] = {};
  EXPECT_NE(store.writeBlock(anything, 1), 0);
  // Nothing is pending here; sync returns the error code that the refused writeBlock recorded.
  EXPECT_NE(store.sync(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("missing/1_s.bin")));
}

TEST_F(FilesStore, WriteThatCannotCreateTheFileFailsAndStaysFailed) {
  LogCapture log;
  VELM::BlockSinkSourceFiles store(dir_.file("s.bin"), 4, 0);
  ASSERT_TRUE(store.ok());
  // Made after construction, once the lock is held, so that the failure comes from opening the
  // block file and not from setting up the store.
  std::filesystem::create_directory(dir_.file("0_s.bin"));  // no file can be made there
  EXPECT_EQ(put(store, 0, 'a'), 0) << "written when the buffer is needed";
  EXPECT_NE(store.sync(), 0);
  EXPECT_NE(log.text().find("error: BlockSinkSourceFiles: write of block 0 to file '" + dir_.file("0_s.bin") +
                            "' failed: "),
            std::string::npos)
      << log.text();
  // The pending mark is cleared before the write is tried, so this call does not retry block 0. It
  // fails because the first error is kept.
  EXPECT_NE(store.sync(), 0);
  EXPECT_NE(put(store, 1, 'b'), 0) << "the stream has lost block 0";

  // A second store meets the same failure through getFreeBlock, which can only signal it with a
  // null pointer; the code follows from sync.
  VELM::BlockSinkSourceFiles other(dir_.file("t.bin"), 4, 0);
  std::filesystem::create_directory(dir_.file("0_t.bin"));
  ASSERT_EQ(put(other, 0, 'a'), 0);
  EXPECT_EQ(other.getFreeBlock(1), nullptr) << "the block that could not be written is lost";
  EXPECT_NE(other.sync(), 0);
}

TEST_F(FilesStore, ASecondStoreOnTheSameNameIsRefusedAndTheFirstKeepsItsBlocks) {
  LogCapture log;
  VELM::BlockSinkSourceFiles first(dir_.file("s.bin"), 4, 0);
  ASSERT_EQ(put(first, 0, 'a'), 0);
  ASSERT_EQ(first.sync(), 0);
  {
    // The inner scope ends this store before the checks below, so they also cover its destructor.
    // Without the lock its constructor skips the cleanup, and having written no block it has none
    // to remove.
    VELM::BlockSinkSourceFiles second(dir_.file("s.bin"), 4, 0);
    EXPECT_FALSE(second.ok());
    EXPECT_EQ(second.getFreeBlock(0), nullptr);
    second.removeFiles();
  }
#ifdef _WIN32
  // The unshared handle refuses the second open itself.
  EXPECT_NE(log.text().find("error: BlockSinkSourceFiles: the lock file '" + dir_.file("lock_s.bin") + "'"),
            std::string::npos)
      << log.text();
#else
  // The exact match also shows that the constructor adds no second line of its own when the lock
  // was refused.
  EXPECT_EQ(log.text(), "error: file '" + dir_.file("lock_s.bin") + "' is in use by another stack\n");
#endif
  EXPECT_EQ(readFile(dir_.file("0_s.bin")), "aaaa");
  ASSERT_NE(first.getFreeBlock(1), nullptr);  // the buffer no longer holds block 0
  char* back = first.readBlock(0);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(std::string(back, 4), "aaaa");
}

TEST_F(FilesStore, ChangedBlockFilesFailTheirReadUnlessChecksAreOff) {
  struct Damage {
    const char* name;
    void (*apply)(const std::string& dir);
  };
  // Both replacements are four bytes, the full block size, so the length check passes and only the
  // checksum can tell. The second one is exactly what block 0 holds, as if a block had been stored
  // under the wrong number.
  const Damage damages[] = {
      {"a flipped byte", [](const std::string& d) { nubrel_testing::writeFile(d + "/1_c.bin", "yyzy"); }},
      {"an older block's bytes", [](const std::string& d) { nubrel_testing::writeFile(d + "/1_c.bin", "xxxx"); }},
  };
  for (const Damage& damage : damages) {
    for (int verify : {1, 0}) {
      SCOPED_TRACE(std::string(damage.name) + (verify ? ", checked" : ", unchecked"));
      TempDir dir;
      LogCapture log;
      VELM::IOSettings settings;
      settings.verify = verify;
      VELM::BlockSinkSourceFiles store(dir.file("c.bin"), 4, 0, settings);
      ASSERT_EQ(put(store, 0, 'x'), 0);
      ASSERT_EQ(put(store, 1, 'y'), 0);
      ASSERT_EQ(store.sync(), 0);  // block 1 reaches its file; its CRC is taken then
      damage.apply(dir.path());
      char* back = store.readBlock(1);
      if (verify) {
        EXPECT_EQ(back, nullptr);
        EXPECT_NE(log.text().find("error: block 1 of file '" + dir.file("1_c.bin") + "' is corrupt"),
                  std::string::npos)
            << log.text();
      } else {
        EXPECT_NE(back, nullptr) << "nothing to check against";
      }
      // A failed read is not sticky the way a failed write is: it leaves the write error unset and
      // other blocks stay readable.
      EXPECT_NE(store.readBlock(0), nullptr) << "an intact block still reads";
    }
  }
}

TEST_F(FilesStore, RemovalTakesTheBlocksWrittenAndTheLockFileAndNothingElse) {
  LogCapture log;
  {
    VELM::BlockSinkSourceFiles store(dir_.file("r.bin"), 4, 1);
    // Put there while the store holds the name: not one of its files.
    std::ofstream(dir_.file("7_r.bin")) << "not the store's";
    ASSERT_EQ(put(store, 0, 'a'), 0);
    ASSERT_EQ(put(store, 2, 'b'), 0);
    // Needing the buffer for block 7 also pushes pending block 2 to its file, so blocks 0 and 2
    // are on disk before the removal.
    EXPECT_NE(store.readBlock(7), nullptr);  // maxBlock 7: block 7 was never written
    ASSERT_EQ(put(store, 3, 'c'), 0);        // handed over, never written: dropped by the removal
    // Drops the constructor's buffer size line, which verbosity 1 turns on, so that only the
    // removal lines are compared.
    log.clear();
    store.removeFiles();
  }
  // Lines follow block numbers with the lock file last. Block 1 lies between the two written ones
  // but never had a file, so it gives no line.
  EXPECT_EQ(log.text(), "removed file '" + dir_.file("0_r.bin") + "'\nremoved file '" + dir_.file("2_r.bin") +
                            "'\nremoved file '" + dir_.file("lock_r.bin") + "'\n");
  // 7_r.bin survives although the maximum is 7, because removal walks the recorded files, which
  // end at block 2. The missing 3_r.bin shows that the destructor had nothing pending either.
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"7_r.bin"});
}

// A store that ended without removing its files (a killed process) leaves
// block files, up to any block number. The next store on the name, once it
// holds the lock, removes every one that is the user's own plain file, so
// that its clear leaves nothing behind; other names and other kinds of file
// stay as they are.
TEST_F(FilesStore, TheNextStoreOnANameRemovesTheBlockFilesLeftByAnEarlierOne) {
  // The suffix is "_r.bin" and what precedes it must be a number that prints back the same. "07"
  // parses to 7 and prints as "7", so it is kept; 18446744073709551616 saturates to a value ending
  // in 615 and fails the same comparison.
  const struct {
    const char* entry;
    bool removed;
  } cases[] = {
      {"0_r.bin", true},
      {"7_r.bin", true},
      {"123456789012_r.bin", true},
      {"18446744073709551615_r.bin", true},
      {"18446744073709551616_r.bin", false},  // beyond 64 bits: no block's name
      {"07_r.bin", false},
      {"7_r.bin.old", false},
      {"7_q_r.bin", false},
      {"x7_r.bin", false},
      {"_r.bin", false},
      {"r.bin", false},
      {"7_s.bin", false},
  };
  // These must exist before the store does, since the cleanup runs once, in the constructor.
  for (const auto& c : cases) std::ofstream(dir_.file(c.entry)) << "left";
  std::vector<std::string> kept;
  for (const auto& c : cases) {
    if (!c.removed) kept.push_back(c.entry);
  }
#ifndef _WIN32
  // A symbolic link and a file with a second link are never the store's.
  TempDir outside;
  ASSERT_TRUE(outside.ok());
  std::ofstream(outside.file("target")) << "someone's";
  // The names 8 and 9 would pass the number test, so it is the kind of file and its link count
  // that spare them.
  ASSERT_EQ(::symlink(outside.file("target").c_str(), dir_.file("8_r.bin").c_str()), 0);
  ASSERT_EQ(::link(outside.file("target").c_str(), dir_.file("9_r.bin").c_str()), 0);
  kept.push_back("8_r.bin");
  kept.push_back("9_r.bin");
#endif
  // The store holds its lock file while the directory is listed; it leaves the expected list again
  // after removeFiles.
  kept.push_back("lock_r.bin");
  std::sort(kept.begin(), kept.end());
  LogCapture log;
  {
    VELM::BlockSinkSourceFiles store(dir_.file("r.bin"), 4, 0);
    ASSERT_TRUE(store.ok());
    std::vector<std::string> now = dir_.entries();
    std::sort(now.begin(), now.end());
    EXPECT_EQ(now, kept);
    // The store works on: block 7 reads as never written, block 0 is its own.
    EXPECT_NE(store.readBlock(7), nullptr);
    ASSERT_EQ(put(store, 0, 'n'), 0);
    ASSERT_EQ(store.sync(), 0);
    EXPECT_EQ(readFile(dir_.file("0_r.bin")), std::string(4, 'n'));
    store.removeFiles();
  }
  EXPECT_EQ(log.text(), "") << "removals at verbosity 0 write nothing";
  kept.erase(std::find(kept.begin(), kept.end(), "lock_r.bin"));
  std::vector<std::string> after = dir_.entries();
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, kept);
  // A listing shows only names; reading the contents proves that the spared files were not emptied
  // or overwritten.
  for (const auto& c : cases) {
    if (!c.removed) {
      EXPECT_EQ(readFile(dir_.file(c.entry)), "left") << c.entry;
    }
  }
#ifndef _WIN32
  EXPECT_EQ(readFile(outside.file("target")), "someone's");
#endif
}

// A second store on the name is refused before it touches anything: the
// first one's block files stay.
TEST_F(FilesStore, ARefusedStoreRemovesNoBlockFile) {
  VELM::BlockSinkSourceFiles first(dir_.file("r.bin"), 4, 0);
  ASSERT_EQ(put(first, 5, 'f'), 0);
  ASSERT_EQ(first.sync(), 0);
  LogCapture log;
  {
    VELM::BlockSinkSourceFiles second(dir_.file("r.bin"), 4, 0);
    EXPECT_FALSE(second.ok());
  }
  EXPECT_EQ(readFile(dir_.file("5_r.bin")), std::string(4, 'f'));
  first.removeFiles();
}

// Mode 6 of this type sums the sizes of the block files written.
TEST_F(FilesStore, WrittenFileNamesAreTheBlockFilesInBlockOrder) {
  VELM::BlockSinkSourceFiles store(dir_.file("r.bin"), 4, 0);
  EXPECT_TRUE(store.writtenFileNames().empty());
  ASSERT_EQ(put(store, 3, 'a'), 0);
  EXPECT_TRUE(store.writtenFileNames().empty()) << "block 3 is still in the buffer";
  ASSERT_EQ(put(store, 0, 'b'), 0);
  ASSERT_EQ(store.sync(), 0);
  // Block 3 reached its file first, yet block 0 is listed first, because the record is indexed by
  // block number.
  EXPECT_EQ(store.writtenFileNames(), (std::vector<std::string>{dir_.file("0_r.bin"), dir_.file("3_r.bin")}));
  store.removeFiles();
}

// A block that was written must come back whole; otherwise the buffer would
// still hold the bytes of another block.
TEST_F(FilesStore, DamagedBlockFileOfAWrittenBlockIsAReadFailure) {
  struct Damage {
    const char* name;
    void (*apply)(const std::string& file);
  };
  // With 8-byte blocks the cut file yields 3 bytes and the removed one 0; both fall short for a
  // block known to be written.
  const Damage damages[] = {
      {"cut short", [](const std::string& f) { std::filesystem::resize_file(f, 3); }},
      {"removed", [](const std::string& f) { std::filesystem::remove(f); }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    LogCapture log;
    // Both rounds use the same base name. The first store is destroyed at the end of its round and
    // releases the lock, and the next constructor clears the block files it left.
    VELM::BlockSinkSourceFiles store(dir_.file("d.bin"), 8, 0);
    ASSERT_EQ(put(store, 0, 'x'), 0);
    ASSERT_EQ(put(store, 1, 'y'), 0);
    damage.apply(dir_.file("0_d.bin"));

    // Block 1 is still pending, so this call writes it first and only then fails on block 0. That
    // is why block 1 can be read afterwards.
    EXPECT_EQ(store.readBlock(0), nullptr);
    EXPECT_NE(log.text().find("error: BlockSinkSourceFiles: read of block 0 from file '" +
                              dir_.file("0_d.bin") + "' failed"),
              std::string::npos)
        << log.text();
    EXPECT_NE(store.readBlock(1), nullptr) << "an intact block still reads";
  }
}

TEST_F(FilesStore, NoBufferMeansNoBlocks) {
  LogCapture log;
  VELM::BlockSinkSourceFiles store(dir_.file("n.bin"), nubrel_testing::kRefusedBudget, 0,
                                   nubrel_testing::directIOSettings());

  EXPECT_EQ(store.getFreeBlock(0), nullptr);
  EXPECT_EQ(store.readBlock(0), nullptr);
  // A null argument equals the store's own null buffer, so the comparison of the two pointers
  // would let it through; the separate test for a missing buffer refuses it.
  EXPECT_NE(store.writeBlock(nullptr, 0), 0);
  EXPECT_NE(log.text().find("error: BlockSinkSourceFiles: no buffer could be allocated\n"),
            std::string::npos)
      << log.text();
  EXPECT_FALSE(std::filesystem::exists(dir_.file("0_n.bin")));
}

}  // namespace
