// What only the overlapped-I/O kind does: direct-I/O alignment checked before
// Windows sees a request, waits over more handles than one
// WaitForMultipleObjects takes, cancel of finished requests, failures
// reported by the wait that retires them, and destruction with requests
// outstanding.
#include "velm/asyncio/AsynchronousIO_WINIO.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "testing/capture.h"
#include "testing/asyncio_test_support.h"
#include "testing/files.h"
#include "testing/io_settings.h"

namespace {

using nubrel_testing::fileExists;
using nubrel_testing::readFile;
using nubrel_testing::AlignedBytes;
using nubrel_testing::pattern;
using VELM::AsynchronousIO_WINIO;

using WinIOTest = nubrel_testing::FileTest<>;

TEST_F(WinIOTest, DirectRequestsMustBeSectorAligned) {
  AsynchronousIO_WINIO io(path(), 1, nubrel_testing::directIOSettings(1));
  ASSERT_TRUE(io.isOpen());
  ASSERT_TRUE(io.direct());
  EXPECT_NE(std::string::npos, log_.text().find("open: FILE_FLAG_NO_BUFFERING is on\n"));
  const std::uint64_t sector = io.alignment();
  // Four sectors leave room for the shifted and the oversized case, which end one byte past the
  // first sector.
  const AlignedBytes buffer(4 * sector, '\0');
  ASSERT_NE(nullptr, buffer.data());
  const std::string data = pattern(2 * sector, 1);
  std::copy(data.begin(), data.end(), buffer.data());

  struct Case {
    const char* name;
    std::size_t bufferShift;
    std::uint64_t size;
    std::int64_t offset;
  };
  // Each case breaks one of the three conditions and keeps the other two, so none can hide behind
  // another.
  const Case misaligned[] = {
      {"buffer address", 1, sector, 0},
      {"size", 0, sector + 1, 0},
      {"offset", 0, sector, 7},
  };
  for (const Case& c : misaligned) {
    SCOPED_TRACE(c.name);
    log_.clear();
    std::uint32_t h = 0;
    errno = 0;
    // Wine would carry the request out: the refusal must come from us.
    EXPECT_EQ(-1, io.iwrite(buffer.data() + c.bufferShift, c.size, c.offset, &h));
    EXPECT_EQ(EINVAL, errno);
    // The refused request still got a handle, and it stays outstanding until the wait below clears
    // it.
    EXPECT_NE(0u, h);
    EXPECT_EQ(EINVAL, io.wait(&h));
    EXPECT_EQ(0u, h);
    // The comparison is exact: the refusal is logged once, by iwrite, and the wait adds no second
    // line.
    EXPECT_EQ("error: AsynchronousIO_WINIO: direct transfer of " + std::to_string(c.size) +
                  " bytes at offset " + std::to_string(c.offset) +
                  " is not aligned to the sector size " + std::to_string(sector) + "\n",
              log_.text());
  }
  EXPECT_EQ("", readFile(path())) << "nothing reached the file";

  std::uint32_t h = 0;
  // Address, size and offset are all multiples of the sector here, so the same object accepts the
  // request after its refusals.
  ASSERT_EQ(0, io.iwrite(buffer.data(), 2 * sector, static_cast<std::int64_t>(sector), &h));
  EXPECT_EQ(0, io.wait(&h));
  const AlignedBytes back(2 * sector, '\0');
  EXPECT_EQ(0, io.read(back.data(), 2 * sector, static_cast<std::int64_t>(sector)));
  EXPECT_EQ(data, back.str());
}

TEST_F(WinIOTest, WaitsOverMoreRequestsThanOneWaitTakes) {
  auto owned = std::make_unique<AsynchronousIO_WINIO>(path(), 0, nubrel_testing::directIOSettings(0));
  AsynchronousIO_WINIO& io = *owned;
  // The waits have to go round three groups of events, the last of them holding 22.
  constexpr std::uint32_t kCount = 150;  // more than two groups of 64
  constexpr std::size_t kSize = 512;
  std::vector<std::string> blocks;
  // A different seed for each block lets the comparisons show data that landed in the wrong place.
  for (std::uint32_t i = 0; i < kCount; ++i) blocks.push_back(pattern(kSize, static_cast<int>(i)));
  std::vector<std::uint32_t> handles(kCount, 0);
  for (std::uint32_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(0, io.iwrite(blocks[i].data(), kSize, static_cast<std::int64_t>(i * kSize),
                           &handles[i]));
  }
  // The codes start at -1, so an entry that waitsome reports but does not fill in is not taken for
  // success.
  std::vector<std::int32_t> indices(kCount), codes(kCount, -1);
  std::uint32_t seen = 0;
  // One call may retire any number of requests from one upwards. Their slots become 0 and are
  // passed over in later rounds, so the counts add up to exactly kCount.
  while (seen < kCount) {
    std::int32_t found = 0;
    EXPECT_EQ(0, io.waitsome(handles.data(), kCount, indices.data(), &found, codes.data()));
    ASSERT_GT(found, 0);
    for (std::int32_t k = 0; k < found; ++k) {
      EXPECT_EQ(0u, handles[indices[k]]);
      EXPECT_EQ(0, codes[indices[k]]);
    }
    seen += static_cast<std::uint32_t>(found);
  }
  // Reads of the same blocks, collected with waitany, lowest index first.
  std::vector<std::string> back(kCount, std::string(kSize, '\0'));
  for (std::uint32_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(0, io.iread(&back[i][0], kSize, static_cast<std::int64_t>(i * kSize), &handles[i]));
  }
  for (std::uint32_t n = 0; n < kCount; ++n) {
    // Starts out of range, so a call that leaves the index unset is caught before it is used as a
    // subscript.
    std::uint32_t index = kCount;
    EXPECT_EQ(0, io.waitany(handles.data(), kCount, &index));
    ASSERT_LT(index, kCount);
    EXPECT_EQ(0u, handles[index]);
  }
  EXPECT_TRUE(blocks == back) << "the reads give back what was written";
  EXPECT_EQ("", log_.text());
  owned.reset();  // nobody else may read the file while it is open
  std::string all;
  for (const std::string& b : blocks) all += b;
  EXPECT_TRUE(all == readFile(path())) << "the file holds every block in its place";
}

TEST_F(WinIOTest, CancelAndFailuresAreReportedByTheWait) {
  AsynchronousIO_WINIO io(path(), 0, nubrel_testing::directIOSettings(0));
  const std::string data = pattern(4096, 3);
  std::uint32_t h = 0;
  ASSERT_EQ(0, io.iwrite(data.data(), data.size(), 0, &h));
  // Finished already (Wine finishes inside WriteFile): Windows answers
  // ERROR_NOT_FOUND, which is no failure; the wait still retires it.
  const int cancelled = io.cancel(&h);
  // Either answer is right, depending on whether the write finished before the cancel reached it.
  // The wait gives 0 in both cases, because a cancelled write counts as replaced by the caller.
  EXPECT_TRUE(cancelled == 0 || cancelled == 1) << cancelled;
  EXPECT_NE(0u, h) << "cancel never clears the slot";
  EXPECT_EQ(0, io.wait(&h));
  // This object has handed out a single handle so far, so 12345 cannot be outstanding.
  std::uint32_t none = 12345;
  errno = 0;
  EXPECT_EQ(-1, io.cancel(&none));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(EINVAL, io.wait(&none)) << "a handle that is not outstanding";
  EXPECT_EQ(0u, none);

  // Reads beyond the end: wholly (EIO, no line) and partly (EIO and a line).
  std::string buffer(4096, '\0');
  // Offset 1048576 lies far past the 4096 bytes written, so no byte is moved.
  ASSERT_EQ(0, io.iread(&buffer[0], buffer.size(), 1 << 20, &h));
  EXPECT_EQ(EIO, io.wait(&h));
  EXPECT_EQ("", log_.text());
  // From 2048 the file has 2048 bytes left of the 4096 asked for. The first piece brings those,
  // the next finds the end of the file, and the wait reports the shortfall.
  ASSERT_EQ(0, io.iread(&buffer[0], buffer.size(), 2048, &h));
  EXPECT_EQ(EIO, io.wait(&h));
  EXPECT_EQ("error: VELM: returnBlock: unexpected result size 2048 that should have been 4096 (or 0)\n",
            log_.take());
  EXPECT_EQ(data.substr(2048), buffer.substr(0, 2048));
  EXPECT_EQ(EIO, io.read(&buffer[0], buffer.size(), 1 << 20));
}

TEST_F(WinIOTest, AFileThatCannotBeOpenedGivesFailingRequests) {
  AsynchronousIO_WINIO io(dir_.file("no/such/stack"), 0, nubrel_testing::directIOSettings(0));
  EXPECT_FALSE(io.isOpen());
  const std::string opened = log_.take();
  EXPECT_EQ(0u, opened.find("open() of file '" + dir_.file("no/such/stack") + "' failed: "))
      << opened;
  const std::string data = pattern(512, 4);
  std::uint32_t h = 0;
  // iwrite accepts the request although there is no file; the failure is kept in the record, and
  // the wait gives it out as EBADF.
  EXPECT_EQ(0, io.iwrite(data.data(), data.size(), 0, &h));
  EXPECT_EQ(EBADF, io.wait(&h));
  // Only the start of the line is compared, since the rest is the system's own error text.
  EXPECT_EQ(0u, log_.text().find("error: AsynchronousIO_WINIO: WriteFile of 512 bytes at offset 0 "
                                 "failed: "))
      << log_.text();
}

TEST_F(WinIOTest, DestructionWaitsForOutstandingRequestsAndLifecycleLines) {
  // Declared outside the block because the destructor may still be waiting for writes that read
  // from this buffer.
  const std::string data = pattern(64 * 1024, 5);
  {
    AsynchronousIO_WINIO io(path(), 2, nubrel_testing::directIOSettings(0));
    std::uint32_t handles[8] = {};
    for (std::uint32_t i = 0; i < 8; ++i) {
      ASSERT_EQ(0, io.iwrite(data.data(), data.size(), static_cast<std::int64_t>(i * data.size()),
                             &handles[i]));
    }
    // Handles count from 1 and blocks from 0, so handle 8 belongs to the write at 7 * 65536 =
    // 458752.
    EXPECT_NE(std::string::npos,
              log_.text().find("AsynchronousIO_WINIO: assign handle 8 to write op at offset " +
                               std::to_string(7 * data.size()) + "\n"));
    // Leaves just the destructor's output, which must open with the warning.
    log_.clear();
  }
  const std::string lines = log_.text();
  EXPECT_EQ(0u, lines.find("warning: AsynchronousIO_WINIO: 8 operations still outstanding at "
                           "destruction are cancelled or waited for\n"))
      << lines;
  EXPECT_NE(std::string::npos, lines.find("AsynchronousIO_WINIO: reclaim handle 8\n"));
  EXPECT_NE(std::string::npos, lines.find("close'd file with success\n"));
  // Cancelled writes may not have reached the file; whatever did is whole.
  const std::string contents = readFile(path());
  // The size is a multiple of 65536, which includes 0 when every write was cancelled in time.
  EXPECT_EQ(0u, contents.size() % data.size());
}

TEST_F(WinIOTest, RemovalWhileOpenAndNoneOfAFileNeverOpened) {
  {
    AsynchronousIO_WINIO io(path(), 0, nubrel_testing::directIOSettings(0));
    // The file is removed while the object still has it open; the check for its absence comes
    // after the block, when the object has closed it.
    EXPECT_EQ(0, io.removeFile());
    EXPECT_EQ(path(), io.fileName());
  }
  EXPECT_EQ("", log_.take());
  EXPECT_FALSE(fileExists(path())) << "gone once closed";
  const std::string missing = dir_.file("no/such/stack");
  AsynchronousIO_WINIO io(missing, 0, nubrel_testing::directIOSettings(0));
  // Drops the line about the failed open, so that the last check covers removeFile alone.
  log_.clear();
  EXPECT_EQ(0, io.removeFile());
  EXPECT_EQ("", log_.text()) << "a file that was never opened is not the stack's to remove";
}

}  // namespace
