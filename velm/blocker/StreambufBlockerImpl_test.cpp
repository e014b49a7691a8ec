/*
 * Pins down which calls the stream buffer makes to its block store, and the bytes, positions and
 * stream states that result from reads, writes, seeks, flushes and store failures. The Blocker
 * tests stack an iostream on the stream buffer, a recorder and a real store; the recorder's list
 * empties when it is taken, so a test drains it before the part it measures. runSteps plays its
 * steps on one stream, so a step starts where the last one stopped and their order matters. The
 * tests near the end put the recorder below the pool store instead, where it sees transfers rather
 * than block calls.
 */
#include "velm/blocker/StreambufBlockerImpl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/MemoryAsyncIO.h"
#include "testing/RecordingAsyncIO.h"
#include "testing/RecordingBlockSinkSource.h"
#include "testing/capture.h"
#include "testing/ScopedEnv.h"
#include "testing/files.h"
#include "testing/io_settings.h"
#include "testing/sanitizers.h"
#include "velm/blockstore/BlockSinkSourceAsyncIO.h"
#include "velm/blockstore/BlockSinkSourceFiles.h"

// One test asks for memory no machine has: the suite links
// nubrel_refused_allocations, so sanitizer allocators return null then.

namespace {

using nubrel_testing::MemoryAsyncIO;
using nubrel_testing::RecordingAsyncIO;
using nubrel_testing::RecordingBlockSinkSource;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using nubrel_testing::LogCapture;
using nubrel_testing::TempDir;
using Calls = std::vector<std::string>;

// Small blocks keep positions easy to check by hand: position 11 is offset 3 of block 1.
constexpr std::uint64_t kBlock = 8;

// The stores the stream buffer runs over; its calls to them are the same.
struct StoreKind {
  // Also becomes the suffix of the test's name, so it must be unique and hold just letters, digits
  // or underscores.
  const char* name;
  // When false, rebuild() makes no directory and passes a null pointer to make.
  bool needsDirectory;
  std::function<std::unique_ptr<VELM::BlockSinkSource>(MemoryAsyncIO&, const TempDir*)> make;
};

void PrintTo(const StoreKind& kind, std::ostream* out) { *out << kind.name; }

const StoreKind kStores[] = {
    {"Files", true,
     [](MemoryAsyncIO&, const TempDir* dir) -> std::unique_ptr<VELM::BlockSinkSource> {
       return std::make_unique<VELM::BlockSinkSourceFiles>(dir->file("s.bin"), kBlock, 0);
     }},
    {"PoolOfOne", false,
     [](MemoryAsyncIO& memory, const TempDir*) -> std::unique_ptr<VELM::BlockSinkSource> {
       return std::make_unique<VELM::BlockSinkSourceAsyncIO>(&memory, kBlock, 1, 0);
     }},
    {"PoolOfFour", false,
     [](MemoryAsyncIO& memory, const TempDir*) -> std::unique_ptr<VELM::BlockSinkSource> {
       // The second argument is the budget for the buffers together: 4 * 8 = 32 bytes give four
       // buffers of one block.
       return std::make_unique<VELM::BlockSinkSourceAsyncIO>(&memory, 4 * kBlock, 4, 0);
     }},
};

// An iostream over the stream buffer over a recorded store of 8-byte blocks.
class Blocker : public ::testing::TestWithParam<StoreKind> {
 protected:
  Blocker() : memory_(/*deferWrites=*/true) {}

  void SetUp() override { rebuild(); }

  // A new chain over a new store (the directory stays).
  void rebuild() {
    // Top-down, because each layer holds a plain pointer to the one below: assigning the new store
    // first would destroy the old one under a recorder and a stream buffer that still point to it.
    io_.reset();
    blocker_.reset();
    recorder_.reset();
    store_.reset();
    if (GetParam().needsDirectory && !dir_) {
      dir_.emplace();
      ASSERT_TRUE(dir_->ok());
    }
    store_ = GetParam().make(memory_, dir_ ? &*dir_ : nullptr);
    recorder_ = std::make_unique<RecordingBlockSinkSource>(store_.get());
    // The constructor already asks the store for block 0, so a fresh record starts with
    // "getFreeBlock 0".
    blocker_ = std::make_unique<VELM::StreambufBlockerImpl>(recorder_.get(), 0);
    io_ = std::make_unique<std::iostream>(blocker_.get());
  }

  void put(const std::string& bytes) { io_->write(bytes.data(), bytes.size()); }
  // Returns just the bytes that arrived: a short read is cut to gcount() and leaves the stream
  // failed.
  std::string get(std::size_t n) {
    std::string bytes(n, '\0');
    io_->read(bytes.data(), n);
    bytes.resize(io_->gcount());
    return bytes;
  }
  // Moves the position and can cause store calls, so it belongs after the checks of both. Asking
  // for more bytes than were written would fail the stream.
  std::string all(std::size_t n) {
    io_->seekg(0);
    return get(n);
  }
  Calls calls() { return recorder_->take(); }

  // Declaration order matters: members are destroyed in reverse, so the stream goes before the
  // layers under it, and the log capture outlives them and whatever they report on the way down.
  LogCapture log_;
  std::optional<TempDir> dir_;
  MemoryAsyncIO memory_;
  std::unique_ptr<VELM::BlockSinkSource> store_;
  std::unique_ptr<RecordingBlockSinkSource> recorder_;
  std::unique_ptr<VELM::StreambufBlockerImpl> blocker_;
  std::unique_ptr<std::iostream> io_;
};

// The expected call lists are shared by the stores, so they must hold for one buffer as well as
// for four.
INSTANTIATE_TEST_SUITE_P(Stores, Blocker, ::testing::ValuesIn(kStores),
                         [](const auto& info) { return std::string(info.param.name); });

struct PrefetchCase {
  int direction;
  // From block 7, amount 5 lists five blocks downwards (6 to 2) but four upwards (8 to 11), and
  // amount 1 upwards lists none. Downwards the list ends at block 0.
  int amount;
  std::uint64_t block;
  Calls prefetches;
};

TEST_P(Blocker, LoadingABlockPrefetchesItsNeighboursNearestFirst) {
  const PrefetchCase cases[] = {
      {-1, 5, 7, {"6", "5", "4", "3", "2"}}, {-1, 5, 2, {"1", "0"}}, {-1, 3, 0, {}}, {-1, 0, 7, {}},
      {1, 5, 7, {"8", "9", "10", "11"}},     {1, 1, 7, {}},          {0, 5, 7, {}},
  };
  // Blocks 0 to 11 get written, so the blocks named in the cases exist in the store.
  put(std::string(12 * kBlock, 'p'));
  io_->flush();
  for (const PrefetchCase& c : cases) {
    SCOPED_TRACE("direction " + std::to_string(c.direction) + " amount " +
                 std::to_string(c.amount) + " block " + std::to_string(c.block));
    // Leaves the case's block, so that the seek below has to load it. The calls made here, under
    // the previous case's settings, are dropped by the next line.
    io_->seekg(11 * kBlock + 1);  // some other block
    calls();
    EXPECT_EQ(blocker_->setPrefetchDirection(c.direction), c.direction);
    EXPECT_EQ(blocker_->setPrefetchAmount(c.amount), c.amount);
    io_->seekg(c.block * kBlock + 3);
    Calls expected = {"readBlock " + std::to_string(c.block)};
    for (const auto& k : c.prefetches) expected.push_back("preReadBlock " + k);
    EXPECT_EQ(calls(), expected);
    ASSERT_TRUE(io_->good());
  }
}

// Each step: what it does, the store calls it makes, the position after it.
struct Step {
  const char* what;
  std::function<void()> act;
  Calls calls;
  std::streamoff position;
};

// The record must be empty at the start. It is taken before the position is asked for, so a store
// call made by a tell would turn up in the next step's list.
void runSteps(const std::vector<Step>& steps, std::iostream& io, RecordingBlockSinkSource& rec) {
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    EXPECT_EQ(rec.take(), step.calls);
    EXPECT_TRUE(io.good());
    // Reading and writing share one position, so both tells must give the same answer after either
    // kind of step.
    EXPECT_EQ(io.tellp(), step.position);
    EXPECT_EQ(io.tellg(), step.position);
  }
}

// A block goes to the store with its last byte, not when the next byte arrives: eight bytes give
// writeBlock 0 and a free block 1 at once. The 13 bytes from position 11 finish block 1 with five,
// fill block 2 with eight and leave block 3 held but unchanged, so the flush after them just
// syncs.
TEST_P(Blocker, WritingHandsEachFullBlockOverAtOnce) {
  EXPECT_THAT(calls(), ElementsAre("getFreeBlock 0"));
  runSteps(
      {
          {"exactly the free space",
           [&] { put("01234567"); },
           {"writeBlock 0", "getFreeBlock 1"},
           8},
          {"inside the block", [&] { put("abc"); }, {}, 11},
          {"flush of a changed block", [&] { io_->flush(); }, {"writeBlock 1", "sync"}, 11},
          {"flush without change", [&] { io_->flush(); }, {"sync"}, 11},
          {"across to a block end",
           [&] { put("defghijklmnop"); },
           {"writeBlock 1", "getFreeBlock 2", "writeBlock 2", "getFreeBlock 3"},
           24},
          {"a flush at the start of a new block", [&] { io_->flush(); }, {"sync"}, 24},
          {"a write of no bytes marks the block", [&] { put(""); }, {}, 24},
          {"so the flush writes it", [&] { io_->flush(); }, {"writeBlock 3", "sync"}, 24},
      },
      *io_, *recorder_);
  EXPECT_EQ(all(24), "01234567abcdefghijklmnop");
}

// The store hears that the next block follows once the writer has half of
// block 0 written (a stack that stays smaller asks for nothing more), and
// from then on with the first byte of every block, so that it has a whole
// block's time to get the next buffer ready.
TEST_P(Blocker, TellsTheStoreTheNextBlockFollowsAtHalfOfBlockZeroThenAtEachBlockStart) {
  // Off unless set, which is why the lists in the other tests show no prepareBlock.
  recorder_->recordPrepare = true;
  EXPECT_THAT(calls(), ElementsAre("getFreeBlock 0"));
  runSteps(
      {
          {"below half of block 0", [&] { put("012"); }, {}, 3},
          {"up to half", [&] { put("3"); }, {}, 4},
          {"past half", [&] { put("4"); }, {"prepareBlock 1"}, 5},
          {"the rest of block 0", [&] { put("567"); }, {"writeBlock 0", "getFreeBlock 1"}, 8},
          {"the first byte of block 1", [&] { put("a"); }, {"prepareBlock 2"}, 9},
          {"more of block 1", [&] { put("bcdef"); }, {}, 14},
          {"across into block 2 and 3",
           [&] { put("ghijklmnopqr"); },
           {"writeBlock 1", "getFreeBlock 2", "prepareBlock 3", "writeBlock 2", "getFreeBlock 3",
            "prepareBlock 4"},
           26},
          {"back into block 0 and over half of it",
           [&] {
             // The two changed bytes in block 3 are written before block 0 is loaded. Writing from
             // 2 to 6 passes half of 8, so the store is told of block 1 again: the notice is due
             // anew after a block is reloaded. modifyBlock comes before the first change to a
             // block that was read; a block from getFreeBlock needs none.
             io_->seekp(2);
             put("xyzw");
           },
           {"writeBlock 3", "readBlock 0", "modifyBlock 0", "prepareBlock 1"},
           6},
      },
      *io_, *recorder_);
}

TEST_P(Blocker, WriteLargerThanABlockWarnsAndIsSplit) {
  // The factor is the size over the block size: 20 / 8 = 2.5 and 9 / 8 = 1.125. The buffer count
  // differs between stores, so it is asked for rather than fixed.
  const auto warnings = [&](const char* size, const char* factor) {
    return std::string("warning: xsputn: this write is larger (") + size +
           ") than the buffer size (8 B) by a factor of " + factor +
           "\nwarning: xsputn: The BlockSinkSource has " +
           std::to_string(recorder_->getNumBuffers()) + " buffers, of which " +
           std::to_string(blocker_->prefetchAmount()) + " will normally be used for prefetching.\n";
  };
  calls();
  put("0123456789abcdefghij");
  EXPECT_EQ(log_.text(), warnings("20 B", "2.5"));
  EXPECT_THAT(calls(),
              ElementsAre("writeBlock 0", "getFreeBlock 1", "writeBlock 1", "getFreeBlock 2"));
  log_.clear();
  // From position 20, four bytes finish block 2 and five go into block 3.
  put(std::string(9, 'x'));
  EXPECT_EQ(log_.text(), warnings("9 B", "1.125"));
  EXPECT_THAT(calls(), ElementsAre("writeBlock 2", "getFreeBlock 3"));
  EXPECT_EQ(all(29), "0123456789abcdefghij" + std::string(9, 'x'));
}

// Position 8 would be block 1 by division, but a seek there from block 0 stays at the end of the
// held block and fetches nothing. The next block is needed only once a byte of it is read or
// written.
TEST_P(Blocker, TellsAndSeeksInsideTheHeldBlockCallNothing) {
  calls();
  runSteps(
      {
          {"write", [&] { put("abcde"); }, {}, 5},
          {"bytes just written read back",
           [&] {
             io_->seekg(-3, std::ios::cur);
             EXPECT_EQ(get(3), "cde");
           },
           {},
           5},
          {"absolute seek inside", [&] { io_->seekp(1); }, {}, 1},
          {"to the block's end", [&] { io_->seekg(8); }, {}, 8},
          {"and back", [&] { io_->seekg(-7, std::ios::cur); }, {}, 1},
      },
      *io_, *recorder_);

  // The target would be 1 - 8 = -7. This fails the seek but not the stream buffer: ok() stays true
  // and the position stays at 1, unlike after a store failure.
  io_->seekg(-8, std::ios::cur);  // a pop below the start
  EXPECT_TRUE(io_->fail());
  // tellg() returns -1 on a failed stream, so the state has to be cleared before the position can
  // be checked.
  io_->clear();
  EXPECT_EQ(io_->tellg(), 1);
  EXPECT_TRUE(blocker_->ok());
  EXPECT_THAT(calls(), ElementsAre());
}

// Collects the messages of VELM::errorHandler for its lifetime.
class HandlerCapture {
 public:
  // The handler is a lambda without captures, so it finds the list through the static pointer.
  // Keep one instance alive at a time: a second would redirect messages_, and its destructor puts
  // back only the handler.
  HandlerCapture() : saved_(VELM::errorHandler) {
    messages_ = &messages;
    VELM::errorHandler = [](const std::string& message) { messages_->push_back(message); };
  }
  // Without this, later errors would be pushed into a list that no longer exists.
  ~HandlerCapture() { VELM::errorHandler = saved_; }
  HandlerCapture(const HandlerCapture&) = delete;
  HandlerCapture& operator=(const HandlerCapture&) = delete;

  std::vector<std::string> messages;

 private:
  static inline std::vector<std::string>* messages_ = nullptr;
  VELM::ErrorHandler saved_;
};

TEST_P(Blocker, MisuseGoesToTheErrorHandlerAndKeepsThePosition) {
  HandlerCapture handler;
  put("abcde");
  calls();

  // A refused seek returns the current position, 5, and not -1. That is why the same seek made
  // through the stream further down does not set failbit.
  EXPECT_EQ(blocker_->pubseekoff(0, std::ios::end, std::ios::in), 5);
  EXPECT_EQ(blocker_->pubseekoff(1, std::ios::cur, std::ios::in | std::ios::out), 5);
  EXPECT_EQ(blocker_->pubseekoff(1, static_cast<std::ios::seekdir>(7), std::ios::out), 5);
  io_->seekg(-1, std::ios::end);
  EXPECT_FALSE(io_->fail());

  // The numeric values of the open modes belong to the standard library, so the expected text is
  // computed.
  const std::string both = std::to_string(static_cast<int>(std::ios::in | std::ios::out));
  EXPECT_THAT(handler.messages,
              ElementsAre("seekoff: seeking from end-of-file not implemented",
                          "seekoff: stream type " + both, "seekoff: invalid seek way 7",
                          "seekoff: seeking from end-of-file not implemented"));
  EXPECT_EQ(io_->tellp(), 5);
  EXPECT_THAT(calls(), ElementsAre());
}

// Items that straddle a block boundary, reads that end exactly at a block's
// end, and changed blocks left by reading or writing on.
TEST_P(Blocker, BlockBoundariesKeepEveryByteAndBlockNumber) {
  put("ABCDEF");
  put("GHIJ");
  io_->flush();
  // With an amount of 0 a load adds no preReadBlock calls to the lists below.
  blocker_->setPrefetchAmount(0);
  calls();
  runSteps(
      {
          {"a pop of a straddling item",
           [&] {
             // From 10 back to 6 loads block 0, reading four bytes crosses into block 1, and going
             // back loads block 0 again. The flush left nothing changed, so no block is written on
             // the way.
             io_->seekg(-4, std::ios::cur);
             EXPECT_EQ(get(4), "GHIJ");
             io_->seekg(-4, std::ios::cur);
           },
           {"readBlock 0", "readBlock 1", "readBlock 0"},
           6},
          {"a read ending at the block's end, then back",
           [&] {
             // A read that ends at position 8 keeps block 0 held, so stepping back costs no call.
             EXPECT_EQ(get(2), "GH");
             io_->seekg(-2, std::ios::cur);
           },
           {},
           6},
          {"a changed block read to its end, then written on",
           [&] {
             io_->seekp(2);
             put("zz");
             EXPECT_EQ(get(4), "EFGH");
             put("K");
           },
           {"modifyBlock 0", "writeBlock 0", "getFreeBlock 1"},
           9},
          {"a changed block read across",
           [&] {
             // A changed block is written before another is loaded. Six of the seven bytes come
             // from block 0, and K comes from block 1.
             io_->seekg(1);
             put("q");
             EXPECT_EQ(get(7), "zzEFGHK");
           },
           {"writeBlock 1", "readBlock 0", "modifyBlock 0", "writeBlock 0", "readBlock 1"},
           9},
          {"a flush at a block's end writes the held block",
           [&] {
             // The read ends at position 8, yet the flush must write block 0, the block still
             // held, and not the block that 8 / 8 would name.
             io_->seekg(2);
             put("Z");
             EXPECT_EQ(get(5), "zEFGH");
             io_->flush();
           },
           {"readBlock 0", "modifyBlock 0", "writeBlock 0", "sync"},
           8},
      },
      *io_, *recorder_);
  EXPECT_EQ(all(9), "AqZzEFGHK");
}

// The held block is new, and three bytes have been written into it. A read of five gives those
// three, logs 3/5 and asks the store for nothing, since the rest of the buffer holds no data of
// the stream.
TEST_P(Blocker, ReadingPastTheBytesWrittenIntoANewBlockStopsThere) {
  put("abc");
  calls();
  io_->seekg(0);
  EXPECT_EQ(get(5), "abc");
  EXPECT_TRUE(io_->eof());
  EXPECT_TRUE(io_->fail());
  EXPECT_EQ(log_.text(), "error: nothing to read: 3/5\n");
  EXPECT_THAT(calls(), ElementsAre());
}

// put() and get() can move the buffer's pointers without a virtual call, so the position has to
// follow those pointers too. Ten characters also cross the boundary at 8.
TEST_P(Blocker, CharacterAccessKeepsThePositionInStep) {
  for (char c = 'a'; c < 'k'; ++c) io_->put(c);
  EXPECT_EQ(io_->tellp(), 10);
  io_->seekg(0);
  std::string back;
  for (int i = 0; i < 10; ++i) back += static_cast<char>(io_->get());
  EXPECT_EQ(back, "abcdefghij");
  EXPECT_EQ(io_->tellg(), 10);
  EXPECT_EQ(all(10), "abcdefghij");
}

// arm makes the store fail, act runs into it; state is the stream's whole state afterwards and
// line the whole log, so an extra flag or message fails the test.
struct FailureCase {
  const char* name;
  std::function<void(RecordingBlockSinkSource&)> arm;
  std::function<void(std::iostream&)> act;
  std::ios::iostate state;
  const char* line;
};

// After a store failure the stream stays failed and touches no store (and
// no buffer) again.
TEST_P(Blocker, StoreFailuresFailTheStreamForGood) {
  const FailureCase cases[] = {
      {"write", [](auto& rec) { rec.failWritesOf = {1}; },
       [](std::iostream& io) { io.write("abcdefg", 7); }, std::ios::badbit,
       "error: StreambufBlocker: the block store could not write block 1\n"},
      {"flush", [](auto& rec) { rec.failSync = true; }, [](std::iostream& io) { io.flush(); },
       std::ios::badbit, "error: StreambufBlocker: the block store could not finish its writes\n"},
      {"seek", [](auto& rec) { rec.failReadsOf = {0}; }, [](std::iostream& io) { io.seekg(3); },
       std::ios::failbit, "error: StreambufBlocker: the block store could not read block 0\n"},
      {"read across", [](auto& rec) { rec.failReadsOf = {1}; },
       [](std::iostream& io) {
         // Positions 3 to 7 come from block 0 and the last three bytes need block 1. The read
         // comes up short, which sets eofbit along with failbit.
         io.seekg(3);
         char bytes[8];
         io.read(bytes, 8);
       },
       std::ios::failbit | std::ios::eofbit,
       "error: StreambufBlocker: the block store could not read block 1\n"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A failure is permanent for a stream buffer, so each case needs a new chain.
    rebuild();
    put("0123456789");
    // Leaves block 1 held but unchanged, so the seek and read cases reach their failing read
    // without a write first.
    io_->flush();
    calls();
    log_.clear();
    c.arm(*recorder_);
    c.act(*io_);
    EXPECT_EQ(io_->rdstate(), c.state);
    EXPECT_EQ(log_.text(), c.line);
    EXPECT_FALSE(blocker_->ok());

    // clear() resets just the stream's own flags. The stream buffer remembers its failure, so
    // after each clear() the next operation must fail again, with no call reaching the store.
    calls();
    io_->clear();
    put("more");
    EXPECT_TRUE(io_->bad());
    io_->clear();
    io_->seekg(1);
    EXPECT_TRUE(io_->fail());
    io_->clear();
    EXPECT_EQ(get(1), "");
    io_->clear();
    io_->flush();
    EXPECT_TRUE(io_->bad());
    EXPECT_THAT(calls(), ElementsAre());
  }
}

TEST_P(Blocker, NoBufferFromTheStoreMeansNoStream) {
  recorder_->noBuffer = true;
  // A second stream buffer is needed, because the fixture's own got its buffer in rebuild().
  VELM::StreambufBlockerImpl refused(recorder_.get(), 0);
  std::iostream io(&refused);
  EXPECT_FALSE(refused.ok());
  io.write("abc", 3);
  EXPECT_TRUE(io.bad());
  EXPECT_THAT(
      log_.text(),
      HasSubstr("error: StreambufBlocker: the block store handed out no buffer for block 0"));
}

// The whole chain over a pool whose transfers fail: a failed read never
// hands out stale bytes, a failed background write makes the stream bad.
class FailingPool : public ::testing::Test {
 protected:
  // Here the recorder sits between the pool and the memory, so failures hit single transfers. The
  // pointers passed up rely on the members being declared from the bottom layer to the top.
  FailingPool()
      : recorder_(&memory_, kBlock),
        store_(&recorder_, 2 * kBlock, 2, 0),
        blocker_(&store_, 0),
        io_(&blocker_) {}

  LogCapture log_;
  MemoryAsyncIO memory_;
  RecordingAsyncIO recorder_;
  VELM::BlockSinkSourceAsyncIO store_;
  VELM::StreambufBlockerImpl blocker_;
  std::iostream io_;
};

TEST_F(FailingPool, FailedReadOfAWrittenBlockFailsTheSeek) {
  // Five blocks through two buffers: block 0 has lost its buffer by the end, so the seek back has
  // to read it.
  io_.write(std::string(5 * kBlock, 'd').data(), 5 * kBlock);
  io_.flush();
  recorder_.failReadsOf = {0};
  io_.seekg(2);
  EXPECT_TRUE(io_.fail());
  char byte = 0;
  io_.clear();
  io_.read(&byte, 1);
  EXPECT_EQ(io_.gcount(), 0);
  EXPECT_THAT(log_.text(), HasSubstr("error: BlockSinkSourceAsyncIO: read of block 0"));
}

TEST_F(FailingPool, FailedBackgroundWriteMakesTheStreamBad) {
  recorder_.failWritesOf = {1};
  io_.write(std::string(5 * kBlock, 'd').data(), 5 * kBlock);
  // The failure of a background write may show only when the store collects that write, so the
  // state is checked after the flush.
  io_.flush();
  EXPECT_TRUE(io_.bad());
  EXPECT_THAT(log_.text(), HasSubstr("error: BlockSinkSourceAsyncIO: write of block 1"));
}

TEST(BlockerOverRefusedPool, IsNotGood) {
  LogCapture log;
  MemoryAsyncIO memory;
  // Two buffers share the budget, so one buffer alone already asks for kRefusedBudget bytes.
  VELM::BlockSinkSourceAsyncIO store(&memory, nubrel_testing::kRefusedBudget * 2, 2, 0,
                                     nubrel_testing::directIOSettings());
  VELM::StreambufBlockerImpl blocker(&store, 0);
  EXPECT_FALSE(blocker.ok());
}

}  // namespace

// The stack's push/pop pair with the top just below a block boundary, over
// the pool store: once the pattern is under way, no transfer at all, for
// every buffer count from 2 up; one buffer pays a write per crossing.
TEST(BoundaryPairs, CostNoTransferOnceUnderWay) {
  struct Case {
    std::uint64_t buffers;
    bool transfers;
  };
  // An item across the boundary needs two blocks in turn. Two buffers can hold both; a single one
  // has to give up the changed block at each crossing.
  for (const Case c : {Case{1, true}, Case{2, false}, Case{3, false}, Case{4, false}, Case{8, false}}) {
    SCOPED_TRACE(std::to_string(c.buffers) + " buffers");
    LogCapture log;
    MemoryAsyncIO memory(/*deferWrites=*/true);
    RecordingAsyncIO recorder(&memory, kBlock);
    VELM::BlockSinkSourceAsyncIO store(&recorder, kBlock * c.buffers, c.buffers, 0);
    VELM::StreambufBlockerImpl blocker(&store, 0);
    std::iostream io(&blocker);
    // 22 bytes: blocks 0 and 1 are full and block 2 holds six, so a three-byte item runs from 22
    // to 25, across 24.
    const std::string below(3 * kBlock - 2, 'b');
    io.write(below.data(), static_cast<std::streamsize>(below.size()));
    std::vector<std::string> calls;
    for (int pair = 0; pair < 12; ++pair) {
      if (pair == 2) recorder.calls.clear();  // under way
      // The remainder keeps the number to one digit, so the item stays three bytes long for pairs
      // 10 and 11 too.
      const std::string item = "i" + std::to_string(pair % 10) + "x";
      io.write(item.data(), 3);  // across the boundary
      io.seekg(-3, std::ios::cur);
      char back[3] = {};
      io.read(back, 3);
      io.seekg(-3, std::ios::cur);
      io.seekp(io.tellg());
      ASSERT_EQ(std::string(back, 3), item);
    }
    // Copied before the flush and the final read, whose transfers are not part of the pattern.
    calls = recorder.calls;
    bool transferred = false;
    for (const std::string& call : calls) {
      // rfind with position 0 tests for a prefix. Other recorded calls do not count as transfers.
      transferred = transferred || call.rfind("iwrite", 0) == 0 || call.rfind("read", 0) == 0 ||
                    call.rfind("iread", 0) == 0;
    }
    EXPECT_EQ(transferred, c.transfers) << ::testing::PrintToString(calls);
    io.flush();
    ASSERT_TRUE(io.good());
    EXPECT_EQ(memory.ownershipViolations, 0);
    // The pairs worked in the blocks around the boundary, so the 22 bytes below the top must come
    // back unchanged.
    io.seekg(0);
    std::string all(below.size(), '\0');
    io.read(all.data(), static_cast<std::streamsize>(all.size()));
    EXPECT_EQ(all, below);
  }
}
