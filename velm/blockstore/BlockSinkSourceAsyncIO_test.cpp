#include "velm/blockstore/BlockSinkSourceAsyncIO.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testing/MemoryAsyncIO.h"
#include "testing/RecordingAsyncIO.h"
#include "testing/capture.h"
#include "testing/io_settings.h"
#include "testing/ScopedEnv.h"
#include "testing/files.h"
#include "testing/sanitizers.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Store = VELM::BlockSinkSourceAsyncIO;
using nubrel_testing::MemoryAsyncIO;
using nubrel_testing::RecordingAsyncIO;
using nubrel_testing::LogCapture;

constexpr std::uint64_t kBlock = 8;

// A store of `buffers` blocks of 8 bytes over a recorded in-memory file.
class AsyncStore : public ::testing::Test {
 protected:
  void build(std::uint64_t buffers, bool deferWrites = false, int verbosity = 0) {
    memory_ = std::make_unique<MemoryAsyncIO>(deferWrites);
    recorder_ = std::make_unique<RecordingAsyncIO>(memory_.get(), kBlock);
    store_ = std::make_unique<Store>(recorder_.get(), kBlock * buffers, buffers, verbosity);
  }

  // Takes a free buffer for `block`, fills it with `fill`, writes it; returns
  // the buffer.
  char* put(std::uint64_t block, char fill) {
    char* buffer = store_->getFreeBlock(block);
    if (buffer == nullptr) {
      ADD_FAILURE() << "no buffer for block " << block;
      return nullptr;
    }
    std::memset(buffer, fill, kBlock);
    EXPECT_EQ(store_->writeBlock(buffer, block), 0) << "block " << block;
    return buffer;
  }
  std::string fileBlock(std::uint64_t block) const {
    if (memory_->file.size() < (block + 1) * kBlock) return "";
    return std::string(memory_->file.data() + block * kBlock, kBlock);
  }
  std::vector<std::string> takeCalls() {
    std::vector<std::string> calls;
    calls.swap(recorder_->calls);
    return calls;
  }

  LogCapture log_;  // outlives the store, whose destructor may still trace
  std::unique_ptr<MemoryAsyncIO> memory_;
  std::unique_ptr<RecordingAsyncIO> recorder_;
  std::unique_ptr<Store> store_;
};

// Handed-over blocks stay unwritten until two newer ones follow; a buffer is
// then reused by distance once the writes that hold the others are done.
TEST_F(AsyncStore, WritesStartTwoBlocksBehindAndTheFarthestBufferIsReused) {
  build(4);
  std::vector<int> used;
  for (std::uint64_t b = 0; b < 4; ++b) {
    put(b, static_cast<char>('a' + b));
    used.push_back(store_->currentBuffer());
    if (b == 0) {
      for (std::uint32_t i = 1; i < 4; ++i) EXPECT_EQ(store_->blockOfBuffer(i), -1) << i;
    }
  }
  EXPECT_THAT(used, ElementsAre(0, 1, 2, 3));
  EXPECT_THAT(takeCalls(), ElementsAre("iwrite 0")) << "started when block 3 was asked for";
  EXPECT_EQ(store_->bufferState(3), Store::DIRTY);
  // Buffers 0 and 1 are being written, 2 and 3 are kept: the one to reuse
  // comes from waiting.
  ASSERT_NE(store_->getFreeBlock(4), nullptr);
  EXPECT_THAT(takeCalls(), ElementsAre("iwrite 1", "waitsome"));
  EXPECT_EQ(store_->currentBuffer(), 0);
  EXPECT_EQ(store_->pendingOperations(), 0);
  EXPECT_EQ(store_->bufferState(2), Store::DIRTY);
  ASSERT_EQ(store_->sync(), 0);
  for (std::uint64_t b = 0; b < 4; ++b) {
    EXPECT_EQ(fileBlock(b), std::string(kBlock, static_cast<char>('a' + b))) << b;
  }
}

TEST_F(AsyncStore, HandedOverBlockComesBackWithoutATransfer) {
  build(3, /*deferWrites=*/true);
  char* zero = put(0, 'a');
  put(1, 'b');
  takeCalls();

  char* again = store_->readBlock(0);
  EXPECT_EQ(again, zero);
  EXPECT_THAT(takeCalls(), ElementsAre()) << "the pool has it, unwritten";
  EXPECT_EQ(store_->bufferState(0), Store::DIRTY);
  EXPECT_EQ(store_->modifyBlock(0), again);
  std::memset(again, 'c', kBlock);
  ASSERT_EQ(store_->writeBlock(again, 0), 0);
  // Block 1 is asked for anew: its unwritten copy is dead and never written.
  ASSERT_NE(store_->getFreeBlock(1), nullptr);
  EXPECT_THAT(takeCalls(), ElementsAre());
  ASSERT_EQ(store_->sync(), 0);
  EXPECT_THAT(takeCalls(), ElementsAre("iwrite 0", "waitall"));
  EXPECT_EQ(fileBlock(0), "cccccccc");
  EXPECT_EQ(memory_->ownershipViolations, 0);
}

// A pop may read a block whose write is on its way; a push into it waits for
// that write first.
TEST_F(AsyncStore, ReadingNeverWaitsForAWriteChangingDoes) {
  build(4, /*deferWrites=*/true);
  for (std::uint64_t b = 0; b < 4; ++b) put(b, static_cast<char>('a' + b));
  ASSERT_EQ(store_->bufferState(0), Store::BEING_WRITTEN);
  takeCalls();

  char* zero = store_->readBlock(0);
  ASSERT_NE(zero, nullptr);
  for (const std::string& call : takeCalls()) EXPECT_NE(call, "wait") << "a read waited";
  EXPECT_EQ(std::string(zero, kBlock), "aaaaaaaa");
  EXPECT_EQ(store_->bufferState(0), Store::BEING_WRITTEN);

  EXPECT_EQ(store_->modifyBlock(0), zero);
  EXPECT_THAT(takeCalls(), ElementsAre("wait"));
  EXPECT_EQ(store_->bufferState(0), Store::LOADED);
  EXPECT_EQ(fileBlock(0), "aaaaaaaa") << "the write landed before the buffer could change";
  std::memset(zero, 'z', kBlock);
  ASSERT_EQ(store_->writeBlock(zero, 0), 0);
  ASSERT_EQ(store_->sync(), 0);
  EXPECT_EQ(fileBlock(0), "zzzzzzzz");
  EXPECT_EQ(memory_->ownershipViolations, 0);
  EXPECT_EQ(store_->modifyBlock(5), nullptr) << "not the block handed out";
}

TEST_F(AsyncStore, PrefetchedBlockIsWaitedForNotReadAgain) {
  build(3);
  for (std::uint64_t b = 0; b < 6; ++b) put(b, static_cast<char>('a' + b));
  ASSERT_EQ(store_->sync(), 0);
  takeCalls();

  const int present = store_->findBuffer(5);
  ASSERT_GE(present, 0);
  EXPECT_EQ(store_->preReadBlock(5), present) << "a block in the pool is not read";
  EXPECT_EQ(store_->preReadBlock(1), 0);
  const int reading = store_->findBuffer(1);
  ASSERT_GE(reading, 0);
  EXPECT_EQ(store_->bufferState(reading), Store::BEING_READ);
  EXPECT_NE(reading, store_->currentBuffer()) << "a prefetch never takes the caller's buffer";

  char* one = store_->readBlock(1);
  EXPECT_THAT(takeCalls(), ElementsAre("iread 1", "wait"));
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(std::string(one, kBlock), "bbbbbbbb");
  EXPECT_EQ(store_->bufferState(reading), Store::LOADED);
}

// A buffer handed over again while its write is outstanding (marked changed
// without a change): the write on its way already carries its contents.
TEST_F(AsyncStore, HandingABufferOverDuringItsWriteKeepsThatWrite) {
  build(2, /*deferWrites=*/false, /*verbosity=*/2);
  LogCapture& log = log_;
  put(0, 'a');
  put(1, 'b');  // two buffers: block 0's write starts when block 1 is asked for
  char* zero = store_->readBlock(0);
  ASSERT_NE(zero, nullptr);
  ASSERT_EQ(store_->writeBlock(zero, 0), 0);

  EXPECT_THAT(takeCalls(), ElementsAre("iwrite 0"));
  EXPECT_THAT(log.text(), HasSubstr("writeBlock: being written 0 0: "));
  EXPECT_EQ(store_->bufferState(0), Store::BEING_WRITTEN);
  EXPECT_EQ(store_->pendingOperations(), 1);
  ASSERT_EQ(store_->sync(), 0);
  EXPECT_EQ(fileBlock(0), "aaaaaaaa");
  EXPECT_EQ(fileBlock(1), "bbbbbbbb");
}

// An older write of a block must not land after a newer one from another
// buffer. The deferred fake lands writes when they are waited for and
// finishes one operation per waitsome, so the stale write of block 2 may
// still be outstanding when block 2 is written anew from another buffer.
TEST_F(AsyncStore, OlderWriteOfABlockNeverLandsAfterANewerOne) {
  build(3, /*deferWrites=*/true);
  put(0, 'a');
  put(1, 'b');
  put(2, 'o');
  put(3, 'c');
  ASSERT_NE(store_->getFreeBlock(4), nullptr);  // block 2's write is started
  char* fresh = store_->getFreeBlock(2);
  ASSERT_NE(fresh, nullptr);
  std::memset(fresh, 'n', kBlock);
  ASSERT_EQ(store_->writeBlock(fresh, 2), 0);
  ASSERT_EQ(store_->sync(), 0);

  EXPECT_EQ(fileBlock(2), "nnnnnnnn");
  EXPECT_EQ(memory_->ownershipViolations, 0);
}

// Block 1's buffer gives it up to a fresh buffer that is never written; the
// block read afterwards must wait for the write that is still on its way.
TEST_F(AsyncStore, ReadOfABlockWaitsForItsWriteFromABufferThatLostIt) {
  build(3, /*deferWrites=*/true);
  put(0, 'a');
  put(1, 'o');
  ASSERT_NE(store_->getFreeBlock(1), nullptr);
  char* one = store_->readBlock(1);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(std::string(one, kBlock), "oooooooo");
}

// A buffer handed out for new contents and left unwritten holds nothing: a
// flush must not make it a copy of its block.
TEST_F(AsyncStore, SyncKeepsAnUnwrittenBufferOutOfThePool) {
  build(3);
  put(0, 'a');
  put(1, 'b');
  ASSERT_EQ(store_->sync(), 0);
  char* abandoned = store_->getFreeBlock(1);
  ASSERT_NE(abandoned, nullptr);
  std::memset(abandoned, 'g', kBlock);
  ASSERT_EQ(store_->sync(), 0);
  ASSERT_NE(store_->readBlock(0), nullptr);
  char* one = store_->readBlock(1);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(std::string(one, kBlock), "bbbbbbbb");
}

TEST_F(AsyncStore, OneBufferServesEveryBlock) {
  build(1);
  for (std::uint64_t b = 0; b < 5; ++b) put(b, static_cast<char>('a' + b));
  EXPECT_EQ(store_->preReadBlock(1), 0);
  for (std::uint64_t b = 0; b < 5; ++b) {
    char* buffer = store_->readBlock(4 - b);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(std::string(buffer, kBlock), std::string(kBlock, static_cast<char>('e' - b)));
  }
  EXPECT_EQ(store_->sync(), 0);
  for (const std::string& call : takeCalls()) EXPECT_NE(call.rfind("iread", 0), 0u) << call;
}

// A duration in seconds; GoogleTest's simple regular expressions (Windows)
// have no character classes.
#if GTEST_USES_SIMPLE_RE
#define VELM_SECONDS "\\S+ s"
#else
#define VELM_SECONDS "[-0-9.e]+ s"
#endif

TEST_F(AsyncStore, StatusPrefixShowsStatesCountAndDistances) {
  build(4, false, 2);
  LogCapture& log = log_;
  ASSERT_NE(store_->readBlock(5), nullptr);  // buffer 0 loaded
  log.clear();
  put(6, 'x');  // buffer 1 for block 6, then its write
  EXPECT_THAT(log.text(), MatchesRegex("OXXX\\(0\\) getFreeBlock: 1 6: " VELM_SECONDS "\n"
                                       "ODXX\\(0\\) writeBlock: keep 1 6: " VELM_SECONDS "\n"));
  EXPECT_EQ(store_->statusPrefix(), "ODXX(0) ");

  log.clear();
  ASSERT_EQ(store_->sync(), 0);
  EXPECT_THAT(log.text(), MatchesRegex("O>XX\\(1\\) write: iwrite 1 6: " VELM_SECONDS "\n"
                                       "OOXX\\(0\\) sync: : " VELM_SECONDS "\n"));

  // From verbosity 3: each buffer's block as a hex distance from the lowest
  // block (0 here, a buffer without block being -1), "l" beyond 15.
  Store deep(recorder_.get(), 4 * kBlock, 4, 3);
  ASSERT_NE(deep.readBlock(2), nullptr);
  char* buffer = deep.getFreeBlock(12);
  ASSERT_EQ(deep.writeBlock(buffer, 12), 0);
  ASSERT_NE(deep.readBlock(40), nullptr);
  EXPECT_EQ(deep.statusPrefix(), "ODOX(0)\n2cl \n0 = 0: ");
}

TEST_F(AsyncStore, FailedBackgroundWriteIsReportedByEveryLaterWriteAndSync) {
  build(2);
  LogCapture& log = log_;
  recorder_->failWritesOf = {1};
  put(0, 'a');
  put(1, 'b');  // started fine; its failure shows when it is waited for
  char* next = store_->getFreeBlock(2);
  ASSERT_NE(next, nullptr);
  EXPECT_NE(store_->writeBlock(next, 2), 0);
  EXPECT_NE(store_->sync(), 0);
  EXPECT_NE(store_->sync(), 0);
  EXPECT_THAT(log.text(), HasSubstr("error: BlockSinkSourceAsyncIO: write of block 1 from "
                                    "buffer 1 failed: " +
                                    std::string(std::strerror(EIO)) + "\n"));
}

TEST_F(AsyncStore, FailedReadOfAWrittenBlockGivesNoBuffer) {
  build(2);
  LogCapture& log = log_;
  for (std::uint64_t b = 0; b < 4; ++b) put(b, 'w');
  ASSERT_EQ(store_->sync(), 0);
  recorder_->failReadsOf = {0};

  EXPECT_EQ(store_->readBlock(0), nullptr);
  EXPECT_EQ(store_->currentBuffer(), -1);
  EXPECT_EQ(store_->findBuffer(0), -1);
  EXPECT_THAT(log.text(), HasSubstr("error: BlockSinkSourceAsyncIO: read of block 0 into buffer"));
  recorder_->failReadsOf.clear();
  char* zero = store_->readBlock(0);
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(std::string(zero, kBlock), "wwwwwwww");
}

TEST_F(AsyncStore, FailedPrefetchIsNeverHandedOut) {
  build(3);
  for (std::uint64_t b = 0; b < 6; ++b) put(b, static_cast<char>('a' + b));
  ASSERT_EQ(store_->sync(), 0);
  recorder_->failReadsOf = {0};
  ASSERT_EQ(store_->preReadBlock(0), 0);
  recorder_->failReadsOf.clear();  // the prefetch still fails; the read at once will not
  takeCalls();

  char* zero = store_->readBlock(0);
  EXPECT_THAT(takeCalls(), ElementsAre("wait", "read 0"));
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(std::string(zero, kBlock), "aaaaaaaa");
}

TEST_F(AsyncStore, BlockAboveEveryWrittenBlockIsNotRead) {
  build(2);
  put(0, 'a');
  takeCalls();
  EXPECT_NE(store_->readBlock(3), nullptr);
  EXPECT_EQ(store_->preReadBlock(4), 0);
  EXPECT_THAT(takeCalls(), ElementsAre("iwrite 0")) << "block 0's write starts, nothing is read";
}

// The buffer a scan of the pool in index order takes for `block`: the first
// idle buffer whose distance exceeds every distance met before it (the
// caller's buffer counts but is never taken; a buffer holding nothing is the
// farthest); a prefetch leaves alone the buffers of the block handed over
// last while the caller works next to it.
int scanChoice(const Store& store, std::uint32_t buffers, std::uint64_t block, bool prefetch,
               std::int64_t lastHandedOver) {
  const int current = store.currentBuffer();
  const std::int64_t here = current >= 0 ? store.blockOfBuffer(static_cast<std::uint32_t>(current)) : -1;
  const bool keepJustLeft = prefetch && lastHandedOver >= 0 && here >= 0 &&
                            here - lastHandedOver <= 1 && lastHandedOver - here <= 1;
  int best = -1;
  std::uint64_t farthest = 0;
  for (std::uint32_t i = 0; i < buffers; ++i) {
    const std::int64_t held = store.blockOfBuffer(i);
    if (store.handleOfBuffer(i) != 0 || store.bufferState(i) == Store::DIRTY) continue;
    if (keepJustLeft && held == lastHandedOver) continue;
    const bool none = held < 0 || (store.bufferState(i) == Store::TRASH && static_cast<int>(i) != current);
    const std::uint64_t h = static_cast<std::uint64_t>(held);
    const std::uint64_t d = none ? ~std::uint64_t{0} : h > block ? h - block : block - h;
    const bool better = d > farthest;
    if (better) farthest = d;
    if (static_cast<int>(i) == current) continue;
    if (best == -1 || better) best = static_cast<int>(i);
  }
  return best;
}

// The lowest buffer other than the caller's that holds `block` validly.
int validHolder(const Store& store, std::uint32_t buffers, std::uint64_t block) {
  for (std::uint32_t i = 0; i < buffers; ++i) {
    if (static_cast<int>(i) != store.currentBuffer() && store.bufferState(i) != Store::TRASH &&
        store.blockOfBuffer(i) == static_cast<std::int64_t>(block)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Hand-over sequences, most on a large pool, each step checked against the scan:
// W b (getFreeBlock, fill, writeBlock), G b (getFreeBlock left unwritten),
// R b (readBlock), P b (preReadBlock); a sync after each step leaves nothing
// outstanding, so the choice is made on the state the test sees.
TEST_F(AsyncStore, HandOversTakeTheBufferAScanOfThePoolWouldTake) {
  constexpr std::uint32_t kBuffers = 4096;
  struct Step {
    char kind;
    std::uint64_t block;
  };
  struct Sequence {
    std::string name;
    std::uint32_t buffers;
    std::vector<Step> steps;
  };
  std::vector<Sequence> sequences;
  // The caller's buffer holds the farthest block and no buffer below it is
  // free: the scan takes the lowest one above it (block 6), not the farthest.
  sequences.push_back({"caller's buffer farthest, none below it", 3,
                       {{'W', 0}, {'W', 6}, {'W', 9}, {'R', 0}, {'R', 7}}});
  {
    std::vector<Step> steps;
    for (std::uint64_t b = 0; b < kBuffers + 300; ++b) steps.push_back({'W', b});
    for (std::uint64_t b = kBuffers + 300; b-- > kBuffers - 400;) steps.push_back({'R', b});
    sequences.push_back({"forward sweep past the pool, back down", kBuffers, steps});
  }
  {
    std::vector<Step> steps;
    for (std::uint64_t b = 0; b < 600; ++b) steps.push_back({'W', b});
    for (int k = 0; k < 400; ++k) {
      steps.push_back({'W', 300});
      steps.push_back({'R', 299});
      steps.push_back({'G', 300});
      steps.push_back({'R', static_cast<std::uint64_t>(k % 2 == 0 ? 0 : 599)});
      steps.push_back({'P', static_cast<std::uint64_t>(298 - k % 3)});
    }
    sequences.push_back({"oscillating across a boundary, far reads at both ends", kBuffers, steps});
  }
  {
    std::vector<Step> steps;
    std::mt19937_64 random(7);
    const char kinds[] = {'W', 'W', 'R', 'R', 'P', 'G'};
    for (int k = 0; k < 3000; ++k) {
      steps.push_back({kinds[random() % 6], random() % (2 * kBuffers)});
    }
    sequences.push_back({"random hand-overs", kBuffers, steps});
  }

  for (const Sequence& sequence : sequences) {
    const std::string& name = sequence.name;
    const std::vector<Step>& steps = sequence.steps;
    const std::uint32_t buffers = sequence.buffers;
    build(buffers);
    std::int64_t lastHandedOver = -1;
    std::int64_t highestWritten = -1;
    for (std::size_t k = 0; k < steps.size(); ++k) {
      const Step step = steps[k];
      const std::string where = name + ", step " + std::to_string(k) + " " + step.kind + " " +
                                std::to_string(step.block);
      if (step.kind == 'W' || step.kind == 'G') {
        int expected = validHolder(*store_, buffers, step.block);
        if (expected < 0) expected = scanChoice(*store_, buffers, step.block, false, lastHandedOver);
        char* buffer = store_->getFreeBlock(step.block);
        ASSERT_NE(buffer, nullptr) << where;
        ASSERT_EQ(store_->currentBuffer(), expected) << where;
        if (step.kind == 'W') {
          std::memset(buffer, 'w', kBlock);
          ASSERT_EQ(store_->writeBlock(buffer, step.block), 0) << where;
          lastHandedOver = static_cast<std::int64_t>(step.block);
          highestWritten = std::max(highestWritten, lastHandedOver);
        }
      } else if (step.kind == 'R') {
        int expected = store_->findBuffer(step.block);
        if (expected < 0) expected = scanChoice(*store_, buffers, step.block, false, lastHandedOver);
        ASSERT_NE(store_->readBlock(step.block), nullptr) << where;
        ASSERT_EQ(store_->currentBuffer(), expected) << where;
      } else {
        const int present = store_->findBuffer(step.block);
        const bool onDisk = static_cast<std::int64_t>(step.block) <= highestWritten;
        const int expected = present >= 0 || !onDisk
                                 ? present
                                 : scanChoice(*store_, buffers, step.block, true, lastHandedOver);
        const int result = store_->preReadBlock(step.block);
        if (present >= 0) {
          ASSERT_EQ(result, present) << where;
        }
        ASSERT_EQ(store_->findBuffer(step.block), expected) << where;
      }
      ASSERT_EQ(store_->sync(), 0) << where;
      ASSERT_EQ(store_->pendingOperations(), 0) << where;
    }
    store_.reset();
    EXPECT_EQ(memory_->outstanding(), 0u) << name;
  }
}

#ifdef __linux__
// Resident pages of the whole pages inside `size` bytes at `memory`.
std::uint64_t residentPages(const char* memory, std::uint64_t size) {
  const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(memory) + page - 1) / page * page;
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(memory) + size) / page * page;
  std::vector<unsigned char> pages((end - start) / page);
  if (mincore(reinterpret_cast<void*>(start), end - start, pages.data()) != 0) return 0;
  return static_cast<std::uint64_t>(std::count_if(pages.begin(), pages.end(),
                                                  [](unsigned char p) { return (p & 1) != 0; }));
}

// A buffer's memory is committed ahead of the writer only after the writer
// said it has begun the block before; never at construction, and
// never more than one buffer ahead. Buffers of 64 MiB: never from reused heap.
TEST(AsyncStoreFirstTouch, TheNextBufferIsCommittedInTheBackgroundOnlyWhenAskedFor) {
  constexpr std::uint64_t kBig = std::uint64_t{64} << 20;
  // An allocator may write the head of a block it hands out (AddressSanitizer
  // fills its first 4 KiB): only the pages behind it are counted.
  constexpr std::uint64_t kHead = 4096;
  const auto resident = [&](const char* buffer) { return residentPages(buffer + kHead, kBig - kHead); };
  const std::uint64_t pages = (kBig - kHead) / static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  for (const bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "with prepareBlock" : "without");
    LogCapture log;
    MemoryAsyncIO memory;
    Store store(&memory, 3 * kBig, 3, 0);
    char* zero = store.getFreeBlock(0);
    ASSERT_NE(zero, nullptr);
    if (prepared) store.prepareBlock(1);
    ASSERT_EQ(store.writeBlock(zero, 0), 0);
    char* one = store.getFreeBlock(1);
    ASSERT_NE(one, nullptr);
    ASSERT_EQ(store.writeBlock(one, 1), 0);
    char* two = store.getFreeBlock(2);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(resident(two), 0u) << "never prepared";
    if (!prepared) {
      EXPECT_EQ(resident(one), 0u);
      continue;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (resident(one) + 1 < pages && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(resident(one), pages - 1) << "committed in the background";
    store.prepareBlock(3);  // every buffer used: nothing more to commit
  }
}
#endif

TEST(AsyncStoreUnusable, NoBufferOrNoFileGivesNoBlocks) {
  LogCapture log;
  MemoryAsyncIO closed;
  closed.open = false;
  Store notOpen(&closed, 16, 2, 0);
  EXPECT_EQ(notOpen.getFreeBlock(0), nullptr);
  EXPECT_EQ(notOpen.readBlock(0), nullptr);
  EXPECT_THAT(log.text(),
              HasSubstr("error: BlockSinkSourceAsyncIO: the file 'memory' is not open"));

  MemoryAsyncIO memory;
  Store noBuffers(&memory, nubrel_testing::kRefusedBudget * 2, 2, 0, nubrel_testing::directIOSettings());
  EXPECT_EQ(noBuffers.getFreeBlock(0), nullptr);
  EXPECT_EQ(noBuffers.readBlock(0), nullptr);
  EXPECT_EQ(noBuffers.preReadBlock(0), 0);
  EXPECT_EQ(noBuffers.sync(), 0);
  EXPECT_THAT(log.text(), HasSubstr("error: BlockSinkSourceAsyncIO: no buffer could be allocated"));
}

}  // namespace

// What the operations below print, the status prefix before each line.
const char* const kExpectedTrace = R"(Creating 4 buffers of size 8 B
XXXX(0)
    
0 = 0: getFreeBlock: 0 0: T s
DXXX(0)
0   
0 = 0: writeBlock: keep 0 0: T s
DXXX(0)
0   
0 = 0: getFreeBlock: 1 1: T s
DDXX(0)
01  
0 = 0: writeBlock: keep 1 1: T s
DDXX(0)
01  
0 = 0: getFreeBlock: 2 2: T s
DDDX(0)
012 
0 = 0: writeBlock: keep 2 2: T s
>DDX(1)
012 
0 = 0: write: iwrite 0 0: T s
>DDX(1)
012 
0 = 0: getFreeBlock: 3 3: T s
>DDD(1)
0123
0 = 0: writeBlock: keep 3 3: T s
>>DD(2)
0123
0 = 0: write: iwrite 1 1: T s
O>DD(1)
0123
0 = 0: operation on buffer 0 has finished
O>DD(1)
0123
0 = 0: returnFinishedBuffers: waitsome: 1 operations have finished: T s
X>DD(1)
 012
0 = 1: getFreeBlock: 0 4: T s
D>DD(1)
3012
0 = 1: writeBlock: keep 0 4: T s
D>>D(2)
3012
0 = 1: write: iwrite 2 2: T s
DO>D(1)
3012
0 = 1: operation on buffer 1 has finished
DO>D(1)
3012
0 = 1: returnFinishedBuffers: waitsome: 1 operations have finished: T s
DX>D(1)
2 01
0 = 2: getFreeBlock: 1 5: T s
DD>D(1)
2301
0 = 2: writeBlock: keep 1 5: T s
D>>D(2)
2301
0 = 2: write: iwrite 1 5: T s
D>>D(2)
2301
0 = 2: readBlock: block is loaded 2 2: T s
D>>D(2)
2301
0 = 2: writeBlock: being written 2 2: T s
D>>D(2)
2301
0 = 2: readBlock: block is loaded 1 5: T s
DO>D(1)
2301
0 = 2: modifyBlock: wait for write 1 5: T s
DD>D(1)
2301
0 = 2: writeBlock: keep 1 5: T s
DD>>(2)
2301
0 = 2: write: iwrite 3 3: T s
DD>>(2)
2301
0 = 2: readBlock: block is loaded 1 5: T s
DD>>(2)
2301
0 = 2: preReadBlock: block is DIRTY 0 4: T s
DD>>(2)
2301
0 = 2: preReadBlock: block is BEING_WRITTEN 3 3: T s
DD>>(2)
2301
0 = 2: readBlock: block is loaded 0 4: T s
DD>>(2)
2301
0 = 2: preReadBlock: block is BEING_WRITTEN 3 3: T s
DD>>(2)
2301
0 = 2: preReadBlock: block is BEING_WRITTEN 2 2: T s
DD>>(2)
2301
0 = 2: readBlock: block is loaded 3 3: T s
DD>>(2)
2301
0 = 2: preReadBlock: block is BEING_WRITTEN 2 2: T s
DDO>(1)
2301
0 = 2: operation on buffer 2 has finished
DDO>(1)
2301
0 = 2: returnFinishedBuffers: waitsome: 1 operations have finished: T s
DD<>(2)
3402
0 = 1: preReadBlock: iread block 2 1: T s
DDO>(1)
3402
0 = 1: operation on buffer 2 has finished
DDO>(1)
3402
0 = 1: returnFinishedBuffers: waitsome: 1 operations have finished: T s
DDO>(1)
2301
0 = 2: readBlock: read 2 2: T s
DDOO(0)
2301
0 = 2: operation on buffer 3 has finished
DDOO(0)
2301
0 = 2: returnFinishedBuffers: waitsome: 1 operations have finished: T s
DDO<(1)
3410
0 = 1: preReadBlock: iread block 3 1: T s
DDOO(0)
3410
0 = 1: operation on buffer 3 has finished
DDOO(0)
3410
0 = 1: returnFinishedBuffers: waitsome: 1 operations have finished: T s
DDO<(1)
4520
0 = 0: preReadBlock: iread block 3 0: T s
DDOO(0)
4520
0 = 0: operation on buffer 3 has finished
DDOO(0)
4520
0 = 0: returnFinishedBuffers: waitsome: 1 operations have finished: T s
DDOO(0)
3410
0 = 1: readBlock: read 3 1: T s
DD<O(1)
4501
0 = 0: preReadBlock: iread block 2 0: T s
DD<O(1)
4501
0 = 0: readBlock: block is being read 2 0
DDOO(0)
4501
0 = 0: readBlock: wait 2 0: T s
>DOO(1)
4501
0 = 0: write: iwrite 0 4: T s
>>OO(2)
4501
0 = 0: write: iwrite 1 5: T s
OOOO(0)
4501
0 = 0: sync: : T s
)";

// The trace lines of every operation at verbosity 3, seconds masked: a push
// of six blocks, two blocks handed out again while they are being written, a pop with
// prefetches, a sync.
TEST_F(AsyncStore, TraceLinesOfEveryOperation) {
  build(4, /*deferWrites=*/true, /*verbosity=*/3);
  for (std::uint64_t b = 0; b < 6; ++b) put(b, static_cast<char>('a' + b));
  // Two blocks being written: one handed over as it is, one changed.
  char* two = store_->readBlock(2);
  ASSERT_NE(two, nullptr);
  ASSERT_EQ(store_->writeBlock(two, 2), 0);
  std::int64_t written = -1;
  for (std::uint32_t i = 0; i < 4; ++i) {
    if (store_->bufferState(i) == Store::BEING_WRITTEN && store_->blockOfBuffer(i) != 2) {
      written = store_->blockOfBuffer(i);
    }
  }
  ASSERT_GE(written, 0);
  char* other = store_->readBlock(static_cast<std::uint64_t>(written));
  ASSERT_EQ(store_->modifyBlock(static_cast<std::uint64_t>(written)), other);
  ASSERT_EQ(store_->writeBlock(other, static_cast<std::uint64_t>(written)), 0);
  for (std::uint64_t b = 6; b-- > 0;) {
    ASSERT_NE(store_->readBlock(b), nullptr) << b;
    for (std::uint64_t k = b; k-- > 0 && k + 2 >= b;) (void)store_->preReadBlock(k);
  }
  ASSERT_EQ(store_->sync(), 0);
  std::string text = log_.take();
  std::string masked;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find(" s\n", at)) != std::string::npos; at = end + 3) {
    const std::size_t colon = text.rfind(": ", end);
    masked += text.substr(at, colon + 2 - at) + "T s\n";
  }
  masked += text.substr(at);
  EXPECT_EQ(masked, kExpectedTrace);
}
