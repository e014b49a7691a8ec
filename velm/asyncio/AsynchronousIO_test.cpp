// Behaviour every AsynchronousIO kind shares, run once per kind on real files.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "velm/asyncio/AsyncIOFactory.h"
#include "velm/asyncio/AsyncIOOneFile.h"
#include "velm/asyncio/AsynchronousIO.h"
#include "velm/asyncio/RequestQueue.h"
#include "testing/asyncio_test_support.h"

namespace {

using nubrel_testing::AlignedBytes;
using nubrel_testing::CerrCapture;
using nubrel_testing::readFile;
using nubrel_testing::pattern;
using nubrel_testing::ScopedEnv;
using VELM::AsynchronousIO;
using VELM::AsyncIOType;

// Unit of nearly all sizes and offsets below, so that the same requests also suit the kind opened
// with O_DIRECT, which takes only aligned ones.
constexpr std::uint64_t kBlock = 4096;

// The test parameter is the kind under test, so each TEST_P body runs once per available kind.
// Where kinds differ, a body asks the predicates below instead of naming kinds itself.
class AsyncIOKinds : public nubrel_testing::FileTest<::testing::TestWithParam<AsyncIOType>> {
 protected:
  // Verbosity defaults to 0 so that a test can compare the whole log with an exact text: lines
  // about normal progress are absent and only errors remain. A test that needs other settings than
  // the suite's passes its own.
  std::unique_ptr<AsynchronousIO> make(const std::string& path, int verbosity = 0,
                                       std::uint32_t numBuffers = 4,
                                       const VELM::IOSettings& settings = nubrel_testing::suiteSettings()) {
    return nubrel_testing::makeAsyncIO(GetParam(), path, numBuffers, verbosity, settings);
  }
  bool isAio() const { return GetParam() == VELM::AsyncIO_AIO; }
  bool isMpio() const { return GetParam() == VELM::AsyncIO_MPIO; }
  // The text after "failed: " when a file to remove is missing.
  // The kinds that run transfers in the background and finish a short one
  // at wait time (with its size line).
  bool finishesShortTransfers() const {
    return GetParam() == VELM::AsyncIO_AIO || GetParam() == VELM::AsyncIO_WINIO || isMpio();
  }
  // The file's contents. On Windows nobody else may open the file while the
  // object holds it, so the object goes first there.
  std::string contentsOf(std::unique_ptr<AsynchronousIO>& io) {
#ifdef _WIN32
    io.reset();
#else
    (void)io;
#endif
    return readFile(path());
  }
  // Always opened with O_DIRECT: aligned buffers, sizes and offsets only.
  bool direct() const { return GetParam() == VELM::AsyncIO_LIBAIO; }
  // Requests go through a queue whose waits report short transfers.
  bool queued() const { return finishesShortTransfers() || direct(); }

  CerrCapture cerr_;
};

// The overlap test that orders requests on one descriptor (AIO) or waits
// for an earlier one (MPIO), at the edges of the 64-bit ranges.
TEST(RangesOverlap, EdgesOfTheOffsetAndSizeRanges) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::int64_t offsetA;
    std::uint64_t sizeA;
    std::int64_t offsetB;
    std::uint64_t sizeB;
    bool overlap;
  };
  // The range of kAll bytes from kMin ends at -2^63 + 2^64 - 2 = 2^63 - 2, which is kMax - 1. A
  // byte at kMax - 1 is therefore shared and a byte at kMax is not. In the row starting at kMax -
  // 10, offset plus size does not fit in 64 signed bits, yet the range must still cover kMax.
  const Case cases[] = {
      {"the same range", 0, 4096, 0, 4096, true},
      {"adjacent", 0, 4096, 4096, 4096, false},
      {"one byte shared", 0, 4097, 4096, 4096, true},
      {"one inside the other", 0, 1 << 20, 8192, 4096, true},
      {"empty ranges share nothing", 0, 0, 0, 4096, false},
      {"empty inside another", 4096, 4096, 5000, 0, false},
      {"from the lowest offset over everything", kMin, kAll, kMax - 1, 1, true},
      {"from the lowest offset, one short of the last byte", kMin, kAll, kMax, 1, false},
      {"a size beyond the last offset", kMax - 10, kAll, kMax, 1, true},
      {"far apart", kMin, 1, kMax, 1, false},
      {"negative offsets", -8192, 4096, -4096, 4096, false},
      {"negative into positive", -4096, 8192, 0, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overlap does not depend on the order of the two ranges, so each row is also checked with its
    // arguments swapped, which puts the higher offset first once.
    EXPECT_EQ(c.overlap, VELM::rangesOverlap(c.offsetA, c.sizeA, c.offsetB, c.sizeB));
    EXPECT_EQ(c.overlap, VELM::rangesOverlap(c.offsetB, c.sizeB, c.offsetA, c.sizeA));
  }
}

// Three writes are outstanding together and are waited for in file order, not in the order they
// were started. The handles are therefore indexed by position in the file.
TEST_P(AsyncIOKinds, WriteThenWaitLeavesTheDataInTheFile) {
  auto io = make(path());
  ASSERT_TRUE(io->isOpen());
  // The last piece has 100 bytes where alignment does not matter, so the file must end at 2 * 4096
  // + 100 = 8292 bytes, and at 12288 for the direct kind.
  const AlignedBytes a(pattern(kBlock, 1)), b(pattern(kBlock, 2)),
      c(pattern(direct() ? kBlock : 100, 3));
  std::uint32_t handles[3] = {};
  // Out of order, and (where sizes need no alignment) the last one short of a block.
  EXPECT_EQ(0, io->iwrite(b.data(), b.size(), kBlock, &handles[1]));
  EXPECT_EQ(0, io->iwrite(a.data(), a.size(), 0, &handles[0]));
  EXPECT_EQ(0, io->iwrite(c.data(), c.size(), 2 * kBlock, &handles[2]));
  for (std::uint32_t& h : handles) {
    // A started request has a non-zero handle, and wait sets it back to 0. The collective waits
    // rely on this, since they take 0 to mean an empty slot.
    EXPECT_NE(0u, h);
    EXPECT_EQ(0, io->wait(&h));
    EXPECT_EQ(0u, h);
  }
  io.reset();  // a reserve beyond the data is given back at the end
  EXPECT_EQ(a.str() + b.str() + c.str(), readFile(path()));
  EXPECT_EQ("", log_.text()) << "verbosity 0 writes no line";
}

// Each range is read once in the background and once blocking, and both ways must agree on the
// bytes delivered. Only whether a size line is logged may differ between them.
TEST_P(AsyncIOKinds, ReadsFillWhatTheFileHoldsAndReportShortRanges) {
  const std::string contents = pattern(2 * kBlock, 4);
  const AlignedBytes written(contents);
  auto io = make(path());
  std::uint32_t h = 0;
  // The contents are written through the object itself, which stays open for the reads, so no
  // second opening of the file is needed.
  ASSERT_EQ(0, io->iwrite(written.data(), written.size(), 0, &h));
  ASSERT_EQ(0, io->wait(&h));

  struct Case {
    const char* name;
    std::int64_t offset;
    std::uint64_t size;
    std::uint64_t available;  // bytes the file holds in the range
  };
  // The file holds 8192 bytes. "Crossing the end" starts at 8092 and asks for 4096, of which 100
  // exist.
  const Case anywhere[] = {
      {"inside", 1000, kBlock, kBlock},
      {"crossing the end", 2 * kBlock - 100, kBlock, 100},
      {"beyond the end", 3 * kBlock, kBlock, 0},
      {"empty", 0, 0, 0},
  };
  // The same four situations with multiples of the block only: "crossing the end" starts at 4096
  // and asks for 8192, of which 4096 exist.
  const Case aligned[] = {
      {"inside", kBlock, kBlock, kBlock},
      {"crossing the end", kBlock, 2 * kBlock, kBlock},
      {"beyond the end", 3 * kBlock, kBlock, 0},
      {"empty", 0, 0, 0},
  };
  for (const Case& c : direct() ? aligned : anywhere) {
    for (const bool background : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (background ? ", iread then wait" : ", read"));
      // Cleared for each run because the log is compared as a whole at the end of the loop body.
      log_.clear();
      // The filler makes untouched bytes recognisable, so the checks can tell a byte that was
      // never delivered from one that was.
      AlignedBytes bytes(c.size, '#');
      int code = 0;
      if (background) {
        ASSERT_EQ(0, io->iread(bytes.data(), c.size, c.offset, &h));
        code = io->wait(&h);
        EXPECT_EQ(0u, h);
      } else {
        code = io->read(bytes.data(), c.size, c.offset);
      }
      const std::string buffer = bytes.str();
      // Success means that the whole range was delivered. The empty read counts as complete (0 ==
      // 0), while a read beyond the end delivers nothing and must still fail.
      EXPECT_EQ(c.available == c.size, code == 0) << "code " << code;
      // The zero case is kept apart because substr throws when its start lies past the end of the
      // string, as 12288 does for contents of 8192 bytes.
      const std::string held =
          c.available == 0 ? "" : contents.substr(static_cast<std::size_t>(c.offset), c.available);
      EXPECT_EQ(held, buffer.substr(0, c.available));
      EXPECT_EQ(std::string(c.size - c.available, '#'), buffer.substr(c.available))
          << "bytes beyond the end keep their previous contents";
      // The blocking read of AsyncIO_LIBAIO is a queued request too.
      const bool sizeLine =
          queued() && (background || direct()) && c.available != 0 && c.available != c.size;
      // A transfer that moves no byte at all fails without this line, hence the "(or 0)" in its
      // text. For the unaligned "crossing the end" the sizes logged are 100 and 4096.
      const std::string expected =
          sizeLine
              ? "error: VELM: returnBlock: unexpected result size " + std::to_string(c.available) +
                    " that should have been " + std::to_string(c.size) + " (or 0)\n"
              : "";
      EXPECT_EQ(expected, log_.text());
    }
  }
}

// The four steps share one object and one file, and their order matters: the first appends tail as
// block 3, which the waitany step reads back, and the last one overwrites block 0, which is no
// longer compared afterwards.
TEST_P(AsyncIOKinds, CollectiveWaitsOverMixedSlots) {
  const std::string contents = pattern(3 * kBlock, 5);
  const AlignedBytes written(contents), tail(pattern(kBlock, 6));
  auto io = make(path(), 0, 8);
  std::uint32_t h = 0;
  ASSERT_EQ(0, io->iwrite(written.data(), written.size(), 0, &h));
  ASSERT_EQ(0, io->wait(&h));
  AlignedBytes first(kBlock, '#'), third(kBlock, '#');

  {
    SCOPED_TRACE("waitsome until every slot is reported");
    // Slots 0 and 2 stay empty. The waits must skip them and still report positions in this array,
    // not positions among the outstanding requests.
    std::uint32_t slots[5] = {};
    ASSERT_EQ(0, io->iread(first.data(), kBlock, 0, &slots[1]));
    ASSERT_EQ(0, io->iwrite(tail.data(), kBlock, 3 * kBlock, &slots[3]));
    ASSERT_EQ(0, io->iread(third.data(), kBlock, 2 * kBlock, &slots[4]));
    std::set<std::int32_t> reported;
    // Three calls are enough, because each must report at least one slot. The bound keeps the test
    // finite if a slot is never reported.
    for (int call = 0; call < 5 && reported.size() < 3; ++call) {
      std::int32_t indices[5] = {-1, -1, -1, -1, -1}, codes[5] = {-1, -1, -1, -1, -1};
      std::int32_t found = -1;
      EXPECT_EQ(0, io->waitsome(slots, 5, indices, &found, codes));
      ASSERT_GE(found, 1) << "waitsome blocks until one operation is finished";
      for (std::int32_t k = 0; k < found; ++k) {
        if (k > 0) {
          EXPECT_LT(indices[k - 1], indices[k]) << "ascending indices";
        }
        EXPECT_TRUE(indices[k] == 1 || indices[k] == 3 || indices[k] == 4) << indices[k];
        // A slot reported earlier has been set to 0, so a later call must treat it as empty and
        // not report it again.
        EXPECT_TRUE(reported.insert(indices[k]).second) << "reported twice: " << indices[k];
        EXPECT_EQ(0u, slots[indices[k]]);
        // The two arrays are indexed differently: indices by order of report, codes by slot. With
        // indices {1, 4}, the results are in codes[1] and codes[4], and codes[0] means nothing.
        EXPECT_EQ(0, codes[indices[k]]);
      }
    }
    EXPECT_EQ((std::set<std::int32_t>{1, 3, 4}), reported);
    EXPECT_EQ(contents.substr(0, kBlock), first.str());
    EXPECT_EQ(contents.substr(2 * kBlock), third.str());
  }
  {
    SCOPED_TRACE("testsome never blocks and reports each finished slot once");
    std::uint32_t slots[4] = {};
    ASSERT_EQ(0, io->iread(first.data(), kBlock, kBlock, &slots[0]));
    ASSERT_EQ(0, io->iwrite(tail.data(), kBlock, 4 * kBlock, &slots[2]));
    std::set<std::int32_t> reported;
    // Only kinds built on RequestQueue can tell whether a request has finished without waiting for
    // it. For the others testsome is called once, and the requests are left to waitall.
    const bool polls = dynamic_cast<VELM::RequestQueue*>(io.get()) != nullptr;
    // Since testsome returns at once, the loop has to ask repeatedly. The deadline turns a request
    // that never finishes into a failed check instead of an endless loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (reported.size() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::int32_t indices[4] = {-1, -1, -1, -1}, codes[4] = {-1, -1, -1, -1};
      std::int32_t found = -1;
      EXPECT_EQ(0, io->testsome(slots, 4, indices, &found, codes));
      ASSERT_GE(found, 0);
      for (std::int32_t k = 0; k < found; ++k) {
        EXPECT_TRUE(indices[k] == 0 || indices[k] == 2) << indices[k];
        EXPECT_TRUE(reported.insert(indices[k]).second) << "reported twice: " << indices[k];
        EXPECT_EQ(0u, slots[indices[k]]);
        EXPECT_EQ(0, codes[indices[k]]);
      }
      if (!polls) break;  // a kind that cannot tell without waiting reports nothing
    }
    if (polls) {
      EXPECT_EQ((std::set<std::int32_t>{0, 2}), reported);
    }
    // For a polling kind both slots are 0 by now and waitall has nothing to do; for the others it
    // completes both requests. Either way the buffer may be compared only after this call.
    EXPECT_EQ(0, io->waitall(slots, 4)) << "what testsome left is waited for";
    EXPECT_EQ(contents.substr(kBlock, kBlock), first.str());
  }
  {
    SCOPED_TRACE("waitany reports one finished slot per call");
    std::uint32_t slots[4] = {};
    ASSERT_EQ(0, io->iread(first.data(), kBlock, kBlock, &slots[1]));
    ASSERT_EQ(0, io->iread(third.data(), kBlock, 3 * kBlock, &slots[3]));
    std::set<std::uint32_t> reported;
    for (int call = 0; call < 2; ++call) {
      // 99 is outside the array, so an index that was not written cannot be mistaken for a slot.
      std::uint32_t index = 99;
      EXPECT_EQ(0, io->waitany(slots, 4, &index));
      ASSERT_TRUE(index == 1 || index == 3) << index;
      EXPECT_EQ(0u, slots[index]);
      reported.insert(index);
    }
    // Two calls that reported the same slot would leave a single element in the set.
    EXPECT_EQ(2u, reported.size());
    std::uint32_t index = 99;
    EXPECT_EQ(0, io->waitany(slots, 4, &index));
    EXPECT_EQ(99u, index) << "no outstanding slot: index unchanged";
    EXPECT_EQ(contents.substr(kBlock, kBlock), first.str());
    // Block 3 was written by the waitsome step, so this also shows that an earlier write is
    // visible to a later read.
    EXPECT_EQ(tail.str(), third.str());
  }
  {
    SCOPED_TRACE("waitall, and waits over empty slots");
    std::uint32_t slots[3] = {};
    ASSERT_EQ(0, io->iwrite(tail.data(), kBlock, 0, &slots[0]));
    ASSERT_EQ(0, io->iread(first.data(), kBlock, 2 * kBlock, &slots[2]));
    // Only the entries of slots 0 and 2 are checked afterwards; slot 1 is empty and nothing is
    // required of its code.
    std::int32_t codes[3] = {-1, -1, -1};
    EXPECT_EQ(0, io->waitall(slots, 3, codes));
    EXPECT_EQ(0, codes[0]);
    EXPECT_EQ(0, codes[2]);
    for (std::uint32_t s : slots) EXPECT_EQ(0u, s);
    EXPECT_EQ(contents.substr(2 * kBlock), first.str());

    std::int32_t indices[3] = {7, 7, 7}, found = -1;
    // With nothing outstanding waitsome must return at once and set found to 0. The same call also
    // covers leaving out the array of codes.
    EXPECT_EQ(0, io->waitsome(slots, 3, indices, &found));
    EXPECT_EQ(0, found);
    EXPECT_EQ(0, io->waitall(slots, 3));
  }
}

// Selects the operation with which waitForAll retires the requests, so that one test body can run
// over all four.
enum class WaitWith { Wait, Waitany, Waitsome, Waitall };

// Waits for every slot with the given operation; returns the code per slot
// (-1 for a slot that held 0). Fails when a call reports nothing, which is how
// a failed operation left outstanding would show.
std::vector<int> waitForAll(AsynchronousIO& io, std::vector<std::uint32_t>& slots, WaitWith how) {
  const auto count = static_cast<std::uint32_t>(slots.size());
  std::vector<int> codes(slots.size(), -1);
  auto outstanding = [&] {
    int n = 0;
    for (std::uint32_t s : slots) n += s != 0;
    return n;
  };
  // Each round either retires at least one slot or counts towards the limit. With four slots,
  // rounds 0 to 8 run and the next one records a failure and gives up, so a slot that is never
  // retired cannot hang the test.
  for (int calls = 0; outstanding() > 0; ++calls) {
    if (calls > 2 * static_cast<int>(count)) {
      ADD_FAILURE() << "slots stay outstanding";
      break;
    }
    switch (how) {
      case WaitWith::Wait:
        for (std::uint32_t i = 0; i < count; ++i) {
          if (slots[i] != 0) codes[i] = io.wait(&slots[i]);
        }
        break;
      case WaitWith::Waitany: {
        // Starts one past the last slot. If waitany reports nothing, the index stays out of range
        // and no entry of codes is touched.
        std::uint32_t index = count;
        // The code returned by waitany belongs to the one slot it reports, so it can be stored for
        // that slot directly.
        const int code = io.waitany(slots.data(), count, &index);
        if (index < count) codes[index] = code;
        break;
      }
      case WaitWith::Waitsome: {
        std::vector<std::int32_t> indices(count, -1), perSlot(count, -1);
        std::int32_t found = 0;
        const int result = io.waitsome(slots.data(), count, indices.data(), &found, perSlot.data());
        bool anyFailed = false;
        for (std::int32_t k = 0; k < found; ++k) {
          codes[indices[k]] = perSlot[indices[k]];
          anyFailed = anyFailed || perSlot[indices[k]] != 0;
        }
        // The result of the whole call is non-zero exactly when one of the slots it reported has
        // failed. Failures reported by earlier calls do not count again.
        EXPECT_EQ(anyFailed, result != 0);
        break;
      }
      case WaitWith::Waitall: {
        std::vector<std::int32_t> perSlot(count, -1);
        // waitall sets the slots to 0, so which of them held a request has to be noted before the
        // call. The others keep their -1 in codes.
        std::vector<bool> wasSet(count);
        for (std::uint32_t i = 0; i < count; ++i) wasSet[i] = slots[i] != 0;
        const int result = io.waitall(slots.data(), count, perSlot.data());
        bool anyFailed = false;
        for (std::uint32_t i = 0; i < count; ++i) {
          if (!wasSet[i]) continue;
          codes[i] = perSlot[i];
          anyFailed = anyFailed || perSlot[i] != 0;
        }
        EXPECT_EQ(anyFailed, result != 0);
        break;
      }
    }
  }
  return codes;
}

// A request that the system refuses must behave like any other: it occupies its slot, a wait
// retires it, and its code is not 0. One good write between the two bad requests shows that they
// do not disturb it.
TEST_P(AsyncIOKinds, FailedOperationsAreRetiredAndReported) {
  const AlignedBytes good(pattern(kBlock, 8));
  const struct {
    WaitWith how;
    const char* name;
  } waits[] = {{WaitWith::Wait, "wait"},
               {WaitWith::Waitany, "waitany"},
               {WaitWith::Waitsome, "waitsome"},
               {WaitWith::Waitall, "waitall"}};
  for (const auto& w : waits) {
    SCOPED_TRACE(w.name);
    // A new object for each operation opens the file again and truncates it, so what the previous
    // round wrote cannot satisfy the comparison at the end.
    auto io = make(path());
    log_.clear();
    AlignedBytes readBack(kBlock, '#');
    std::vector<std::uint32_t> slots(4, 0);
    // Offset plus size beyond the largest file offset, and a negative offset:
    // the system refuses both.
    const int started =
        io->iwrite(good.data(), kBlock, std::numeric_limits<std::int64_t>::max() - 10, &slots[0]);
    // The refusal may come at the start or only at the wait, depending on the kind. Both are
    // accepted here, because the code from the wait is what counts.
    EXPECT_TRUE(started == 0 || started == -1);
    ASSERT_EQ(0, io->iwrite(good.data(), kBlock, 0, &slots[2]));
    (void)io->iread(readBack.data(), kBlock, -static_cast<std::int64_t>(kBlock), &slots[3]);
    // Even a request refused at its start must leave a non-zero handle; otherwise the waits would
    // skip the slot and the failure would go unreported. Slot 1 is left empty on purpose.
    for (std::uint32_t i : {0, 2, 3}) EXPECT_NE(0u, slots[i]);

    const std::vector<int> codes = waitForAll(*io, slots, w.how);
    EXPECT_NE(0, codes[0]) << "a failed write is never reported as success";
    EXPECT_EQ(0, codes[2]);
    EXPECT_NE(0, codes[3]) << "a failed read is never reported as success";
    EXPECT_EQ(std::string(kBlock, '#'), readBack.str()) << "no bytes handed out for a failed read";
    // The object goes first so that any space reserved ahead is given back. The file must then
    // hold exactly the 4096 bytes of the good write.
    io.reset();
    EXPECT_EQ(good.str(), readFile(path()));
    EXPECT_NE(std::string::npos, log_.text().find("error: ")) << log_.text();
  }
}

TEST_P(AsyncIOKinds, FileInAMissingDirectoryGivesAnObjectWhoseTransfersFail) {
  const std::string missing = dir_.file("no/such/dir/stack");
  {
    // Settings constructed by default leave the advice against caching switched on. With no open
    // file it is given for descriptor -1, which produces the posix_fadvise line expected below on
    // POSIX systems.
    auto io = make(missing, 1, 4, VELM::IOSettings());
    ASSERT_NE(nullptr, io);
    EXPECT_FALSE(io->isOpen());
    const std::string text = log_.text();
#ifdef _WIN32
    // The system's own text for a missing directory; Windows gets no advice.
    EXPECT_EQ(0u, text.find("open() of file '" + missing + "' failed: ")) << text;
#else
    EXPECT_NE(std::string::npos,
              text.find("open() of file '" + missing + "' failed: No such file or directory\n"))
        << text;
    EXPECT_NE(std::string::npos,
              text.find("error: posix_fadvise returned code 9, Bad file descriptor\n"))
        << text;
#endif
    // Sixteen bytes in an ordinary string are enough for every kind here: with no open file the
    // transfer fails whatever its alignment.
    const std::string data = pattern(16, 9);
    std::uint32_t h = 0;
    (void)io->iwrite(data.data(), data.size(), 0, &h);
    // The result of iwrite is ignored, but the handle must be set, since the failure is collected
    // by the wait.
    EXPECT_NE(0u, h);
    EXPECT_NE(0, io->wait(&h));
    EXPECT_EQ(0u, h);
    std::string buffer(16, '#');
    EXPECT_NE(0, io->read(buffer.data(), buffer.size(), 0));
    EXPECT_EQ(std::string(16, '#'), buffer);
    // Leaves only what the destructor writes. At verbosity 1 closing a file is logged, so the
    // check after the scope shows that no close is reported for a file that was never open.
    log_.clear();
  }
  EXPECT_EQ(std::string::npos, log_.text().find("close")) << log_.text();
}

#ifndef _WIN32
TEST_P(AsyncIOKinds, SymbolicLinkAtThePathIsNotFollowed) {
  const std::string victim = dir_.file("victim"), link = path("planted");
  nubrel_testing::writeFile(victim, "keep me");
  ASSERT_EQ(0, ::symlink(victim.c_str(), link.c_str()));
  // The link is refused although its target is a regular file, and the error line appears even at
  // verbosity 0.
  auto io = make(link);
  EXPECT_FALSE(io->isOpen());
  EXPECT_EQ(log_.text(), "error: file '" + link +
                             "' is refused: it is a symbolic link, not a regular file\n");
  EXPECT_EQ("keep me", readFile(victim)) << "the link's target is not truncated";
}
#endif  // POSIX: links, permission bits, space reservation, advice, rlimit

#ifndef _WIN32
TEST_P(AsyncIOKinds, CreatesAPrivateFileAndNarrowsAndTruncatesAnExistingOne) {
  struct stat st {};
  {
    // With the usual mask a file created with wider permissions could still end up as 0600. The
    // mask belongs to the whole process, so it is restored right after the opening.
    const mode_t savedMask = ::umask(0);  // the permission bits alone decide
    auto io = make(path("fresh"));
    ::umask(savedMask);
    ASSERT_TRUE(io->isOpen());
    ASSERT_EQ(0, ::stat(path("fresh").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
  }
  const std::string existing = path("existing");
  nubrel_testing::writeFile(existing, "old contents");
  // The file has contents and is readable by the group, so both effects of opening it are visible:
  // the size drops to 0 and the mode goes from 0640 to 0600.
  ASSERT_EQ(0, ::chmod(existing.c_str(), 0640));
  auto io = make(existing);
  ASSERT_TRUE(io->isOpen());
  ASSERT_EQ(0, ::stat(existing.c_str(), &st));
  EXPECT_EQ(0, st.st_size);
  EXPECT_EQ(0600u, st.st_mode & 0777u) << "the user's own file is narrowed to the owner";
}
#endif  // POSIX: links, permission bits, space reservation, advice, rlimit

#ifndef _WIN32
// Growing writes reserve the space ahead of them, but the file's size is
// always what was written: the stack reads its end from it.
TEST_P(AsyncIOKinds, GrowingWritesReserveSpaceAheadButKeepTheSize) {
  {
    const std::string probe = path("probe");
    const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_NE(-1, fd);
    // Asks for space the way the buffered kinds do, without changing the size. A refused
    // reservation is silent, so without this probe the test would fail on such a file system
    // instead of being skipped.
    const bool canReserve = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, kBlock) == 0;
    ::close(fd);
    if (!canReserve) GTEST_SKIP() << "the file system here cannot reserve space";
  }
  auto io = make(path());
  ASSERT_TRUE(io->isOpen());
  const AlignedBytes a(pattern(kBlock, 1)), b(pattern(direct() ? kBlock : 100, 2));
  std::uint32_t handles[2] = {};
  ASSERT_EQ(0, io->iwrite(a.data(), a.size(), 0, &handles[0]));
  // Leaves blocks 1 and 2 unwritten. The hole has to read as zeros even though reserved space may
  // lie beneath it.
  ASSERT_EQ(0, io->iwrite(b.data(), b.size(), 3 * kBlock, &handles[1]));
  ASSERT_EQ(0, io->waitall(handles, 2));
  // MB_AIO and MB_MPIO reserve on a thread of their own; the waits do not
  // wait for it.
  auto* const oneFile = dynamic_cast<VELM::AsyncIOOneFile*>(io.get());
  ASSERT_NE(nullptr, oneFile);
  oneFile->finishReservation();
  struct stat st {};
  ASSERT_EQ(0, ::stat(path().c_str(), &st));
  // st_blocks counts units of 512 bytes whatever the file system's block size, so 64 MiB are
  // 131072 units. The writes alone would account for only a few dozen at most.
  EXPECT_GE(static_cast<std::uint64_t>(st.st_blocks) * 512, 64u << 20) << "nothing reserved ahead";
  if (direct()) {
    // Direct writes beyond the end are synchronous: the reserve is part of
    // the file until the end, which cuts the file back to what was written.
    EXPECT_GE(st.st_size, static_cast<off_t>(64u << 20));
    std::uint32_t h = 0;
    AlignedBytes beyond(kBlock, '#');
    // Offset 16384 is where the second write ended. It lies inside the file as stat sees it but
    // past everything written, so the read must come back short and leave the buffer alone.
    ASSERT_EQ(0, io->iread(beyond.data(), kBlock, 4 * kBlock, &h));
    EXPECT_EQ(EIO, io->wait(&h)) << "the reserve is not data";
    EXPECT_EQ(std::string(kBlock, '#'), beyond.str());
    io.reset();
    ASSERT_EQ(0, ::stat(path().c_str(), &st));
  }
  // 3 * 4096 + 100 = 12388 bytes, or 16384 for the direct kind. The other kinds are still open
  // here, so their reserve must not show in the size even before the end.
  EXPECT_EQ(static_cast<off_t>(3 * kBlock + b.size()), st.st_size);
  const std::string contents = readFile(path());
  EXPECT_EQ(a.str(), contents.substr(0, kBlock));
  EXPECT_EQ(std::string(2 * kBlock, '\0'), contents.substr(kBlock, 2 * kBlock)) << "the hole reads as zeros";
  EXPECT_EQ(b.str(), contents.substr(3 * kBlock));
}
#endif  // POSIX: links, permission bits, space reservation, advice, rlimit

TEST_P(AsyncIOKinds, RemoveFileTwice) {
  auto io = make(path());
  EXPECT_EQ(0, io->removeFile());
  EXPECT_EQ("", log_.text());
#ifdef _WIN32
  // Windows removes an open file when its last handle closes; until then the
  // name stays and a second removal finds it.
  EXPECT_EQ(path(), io->fileName());
  io.reset();
  EXPECT_FALSE(nubrel_testing::fileExists(path()));
  return;
#endif
  EXPECT_NE(0, ::access(path().c_str(), F_OK));
  // Removing a file that is already gone still returns 0; only the log tells that there was
  // nothing to remove.
  EXPECT_EQ(0, io->removeFile());
  EXPECT_EQ("error: remove of file '" + path() + "' failed: " + std::strerror(ENOENT) + "\n",
            log_.text());
  EXPECT_EQ(path(), io->fileName());
}

#ifndef _WIN32
TEST_P(AsyncIOKinds, LifecycleLinesFollowTheSettings) {
  struct Case {
    const char* name;
    std::int32_t caching;
    std::int32_t oDirect;
    int verbosity;
    // Pieces of text that must or must not occur in the log, wherever they stand. Descriptor
    // numbers vary, so whole lines are not compared.
    std::vector<std::string> present, absent;
  };
  const Case cases[] = {
      {"defaults",
       0,
       0,
       1,
       {"open'ed file '", "telling OS we don't want buffer caching on fd ",
        "close'd file with success\n"},
       {"O_DIRECT", "posix_fadvise"}},
      {"caching kept", 1, 0, 1, {"open'ed file '"}, {"telling OS", "posix_fadvise"}},
      {"advice traced", 0, 0, 2, {"posix_fadvise: 0\n"}, {}},
      // Last: a file system without O_DIRECT skips the rest.
      {"direct I/O", 0, 1, 1, {"open: O_DIRECT is on\n"}, {}},
      {"quiet", 0, 1, 0, {}, {"open", "O_DIRECT", "telling", "close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VELM::IOSettings settings = nubrel_testing::suiteSettings();
    settings.bufferCaching = c.caching;
    settings.oDirect = c.oDirect;
    log_.clear();
    bool opened = false;
    {
      // Destroyed at the end of this scope, so that the line about closing is in the log before
      // the text is taken.
      auto io = make(path(), c.verbosity, 4, settings);
      opened = io->isOpen();
    }
    const std::string text = log_.text();
    // Only a case that asks for O_DIRECT may be skipped; a failed opening in the others is an
    // error. The skip leaves the whole test, including the cases that follow.
    if (!opened && c.oDirect == 1) {
      GTEST_SKIP() << "this file system refuses O_DIRECT: " << text;
    }
    ASSERT_TRUE(opened) << text;
    for (const std::string& line : c.present) {
      EXPECT_NE(std::string::npos, text.find(line)) << line << " missing in:\n" << text;
    }
    for (const std::string& piece : c.absent) {
      if (direct() && c.verbosity != 0 && piece == "O_DIRECT") continue;  // always on
      EXPECT_EQ(std::string::npos, text.find(piece)) << piece << " present in:\n" << text;
    }
    // Stronger than the list of absent pieces: at verbosity 0 the log must be entirely empty,
    // which also excludes lines that the list does not name.
    if (c.verbosity == 0) {
      EXPECT_EQ("", text);
    }
  }
}
#endif  // POSIX: links, permission bits, space reservation, advice, rlimit

#ifndef _WIN32
TEST_P(AsyncIOKinds, WriteCutShortByTheFileSizeLimitFails) {
  constexpr std::uint64_t kLimit = 1 << 20;
  // The limit and the ignored signal apply to the whole process, and a lowered hard limit cannot
  // normally be raised again, so they are set in a process of their own.
  nubrel_testing::inFreshProcess(dir_, [&] {
    // Made first: MPI's start writes files of its own larger than the limit.
    auto io = make(path());
    const rlimit limit{kLimit, kLimit};
    // Writing past the limit raises SIGXFSZ, whose default action ends the process. Once it is
    // ignored, the write returns EFBIG instead, which is the failure to be tested.
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &limit));
    ::signal(SIGXFSZ, SIG_IGN);
    const std::string data = pattern(2 * kLimit, 10);
    const AlignedBytes aligned(data);
    std::uint32_t h = 0;
    (void)io->iwrite(aligned.data(), aligned.size(), 0, &h);
    // Open MPI's continuation fails without an error code: a short write.
    EXPECT_EQ(isMpio() ? EIO : EFBIG, io->wait(&h))
        << "the first call moves 1 MiB, the continuation fails";
    EXPECT_EQ(0u, h);
    // The first MiB stays in the file: a failed request is reported as a whole, but the bytes it
    // did move are not taken back.
    EXPECT_TRUE(nubrel_testing::sameBytes(data.substr(0, kLimit), readFile(path())));
    const std::string sizeLine =
        "error: VELM: returnBlock: unexpected result size 1048576 that should have been 2097152 "
        "(or 0)\n";
    // The queued kinds other than MPIO log the system's error and then the size line, and MPIO
    // logs the size line alone. The remaining kinds write one line with the descriptor in the
    // middle, so it is matched in two pieces around that number.
    const std::vector<std::string> lines =
        isMpio()   ? std::vector<std::string>{sizeLine}
        : queued() ? std::vector<std::string>{" failed: File too large\n", sizeLine}
                   : std::vector<std::string>{"error: failed to write all the data to fd ",
                                              ": 1048576 != 2097152: File too large\n"};
    for (const std::string& line : lines) {
      EXPECT_NE(std::string::npos, log_.text().find(line)) << log_.text();
    }
  });
}
#endif  // POSIX: links, permission bits, space reservation, advice, rlimit

INSTANTIATE_TEST_SUITE_P(AllKinds, AsyncIOKinds, ::testing::ValuesIn(nubrel_testing::availableKinds()),
                         [](const ::testing::TestParamInfo<AsyncIOType>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names and requires them to be unique, so asyncIOTypeName has to keep
                           // to that for each kind.
                           return std::string(VELM::asyncIOTypeName(info.param));
                         });

}  // namespace
