// What is particular to Linux native asynchronous I/O: direct I/O always,
// alignment, trace and lifecycle lines, more requests than the kernel context
// holds, cancel, signals during waits, destruction with requests in flight.
#include "velm/asyncio/AsynchronousIO_LIBAIO.h"

#if VELM_HAVE_LIBAIO

#include <aio.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/direct_io.h"
#include "testing/asyncio_test_support.h"

namespace {

using nubrel_testing::AlignedBytes;
using nubrel_testing::readFile;
using nubrel_testing::pattern;
using nubrel_testing::ScopedEnv;
using VELM::AsynchronousIO_LIBAIO;

// The alignment that direct I/O asks of buffer, size and offset here; the tests build their
// requests from multiples of it and shift by less to provoke a refusal.
constexpr std::uint64_t kBlock = 4096;

// The fixture adds two things to the shared file test: a test is skipped where the file system
// refuses O_DIRECT, since no request could succeed there, and one set of settings serves every
// object it opens.
class LibaioTest : public nubrel_testing::FileTest<> {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before dir_ is used.
    if (HasFatalFailure()) return;
    if (!nubrel_testing::directIoWorksIn(dir_.path())) {
      GTEST_SKIP() << "the file system of " << dir_.path() << " refuses O_DIRECT";
    }
  }
  const VELM::IOSettings settings_ = nubrel_testing::suiteSettings();
};

TEST_F(LibaioTest, DirectWhateverTheSwitchSaysWithTracedHandles) {
  std::uint32_t contextSize = 0;
  {
    // Verbosity 2 brings the per-handle assign and reclaim lines. The inner scope destroys the
    // object before the log and the file size are examined, because the close line appears only
    // then.
    AsynchronousIO_LIBAIO io(path(), 4, 2, settings_);
    // Kept outside the scope: the io_setup line is checked after the object is gone.
    contextSize = io.contextSize();
    EXPECT_TRUE(io.isOpen());
    EXPECT_EQ(4096u, io.alignment());
    const AlignedBytes data(pattern(2 * kBlock, 1));
    std::uint32_t first = 0, second = 0;
    ASSERT_EQ(0, io.iwrite(data.data(), kBlock, 0, &first));
    ASSERT_EQ(0, io.iwrite(data.data() + kBlock, kBlock, kBlock, &second));
    // Handles count up from 1; 0 is left to mean a slot with no request.
    EXPECT_EQ(1u, first);
    EXPECT_EQ(2u, second);
    // Waiting in the reverse order of starting shows that handles are reclaimed as they are waited
    // for. The expected text joins both reclaim lines, 2 before 1, so their order is checked too.
    EXPECT_EQ(0, io.wait(&second));
    EXPECT_EQ(0, io.wait(&first));
    EXPECT_EQ(2 * static_cast<std::int64_t>(kBlock), io.logicalEnd());
  }
  const std::string text = log_.text();
  for (const std::string& line :
       {"open'ed file '" + path() + "': file descriptor ", std::string("open: O_DIRECT is on\n"),
        "AsynchronousIO_LIBAIO: io_setup for " + std::to_string(contextSize) + " requests\n",
        std::string("AsynchronousIO_LIBAIO: assign handle 1 to write op at offset 0\n"),
        std::string("AsynchronousIO_LIBAIO: assign handle 2 to write op at offset 4096\n"),
        std::string("AsynchronousIO_LIBAIO: reclaim handle 2\nAsynchronousIO_LIBAIO: reclaim handle 1\n"),
        std::string("close'd file with success\n")}) {
    // Each text may stand anywhere in the log; only lines joined in one string are tied to an
    // order.
    EXPECT_NE(std::string::npos, text.find(line)) << line << " missing in:\n" << text;
  }
  struct stat st {};
  ASSERT_EQ(0, ::stat(path().c_str(), &st));
  EXPECT_EQ(static_cast<off_t>(2 * kBlock), st.st_size) << "the reserve is given back";
}

TEST_F(LibaioTest, MisalignedRequestsAreRefusedAndReported) {
  AsynchronousIO_LIBAIO io(path(), 4, 0, settings_);
  // Three blocks leave room for the shifted buffer: 512 + 4096 = 4608 of 12288 bytes.
  AlignedBytes bytes(3 * kBlock, 'a');
  // Each case breaks exactly one of the three alignment rules and keeps the other two, so a check
  // that is missing for one of them shows up by name.
  const struct {
    const char* name;
    char* buffer;
    std::uint64_t size;
    std::int64_t offset;
  } cases[] = {
      {"buffer", bytes.data() + 512, kBlock, 0},
      {"size", bytes.data(), 100, 0},
      {"offset", bytes.data(), kBlock, 512},
  };
  for (const auto& c : cases) {
    for (const bool write : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (write ? ", write" : ", read"));
      log_.clear();
      std::uint32_t h = 0;
      // Cleared each time, or the EINVAL of the previous round could satisfy the check below.
      errno = 0;
      const int started = write ? io.iwrite(c.buffer, c.size, c.offset, &h)
                                : io.iread(c.buffer, c.size, c.offset, &h);
      EXPECT_EQ(-1, started);
      EXPECT_EQ(EINVAL, errno);
      // A refused request still gets a handle: the start returns -1, and the wait gives the same
      // EINVAL and clears the slot to 0.
      EXPECT_NE(0u, h);
      EXPECT_EQ(EINVAL, io.wait(&h));
      EXPECT_EQ(0u, h);
      if (!write) {
        EXPECT_EQ(EINVAL, io.read(c.buffer, c.size, c.offset));
      }
      const std::string line = std::string("error: AsynchronousIO_LIBAIO: ") +
                               (write ? "write" : "read") + " of " + std::to_string(c.size) +
                               " bytes at offset " + std::to_string(c.offset) +
                               " is not aligned to 4096 bytes for O_DIRECT\n";
      // Position 0 means the refusal opens the log; further lines, as from the blocking read, may
      // follow it.
      EXPECT_EQ(0u, log_.text().find(line)) << log_.text();
    }
  }
  EXPECT_EQ(0, io.logicalEnd()) << "refused writes do not count";
}

// Far more requests than the kernel context has room for: submission waits
// for completions instead of failing.
TEST_F(LibaioTest, MoreRequestsThanTheContextHoldsAllComplete) {
  constexpr std::uint32_t kRequests = 1500;
  AsynchronousIO_LIBAIO io(path(), 1, 0, settings_);
  // The test proves something only if the context fills up: with 1500 requests it must hold fewer
  // than 750.
  ASSERT_LT(io.contextSize(), kRequests / 2);
  const AlignedBytes data(pattern(kRequests * kBlock, 2));
  std::vector<std::uint32_t> handles(kRequests, 0);
  for (std::uint32_t i = 0; i < kRequests; ++i) {
    ASSERT_EQ(0, io.iwrite(data.data() + i * kBlock, kBlock, i * kBlock, &handles[i])) << i;
  }
  // Filled with -1 so that an entry waitall leaves unwritten cannot pass for success.
  std::vector<std::int32_t> codes(kRequests, -1);
  EXPECT_EQ(0, io.waitall(handles.data(), kRequests, codes.data()));
  EXPECT_EQ(std::vector<std::int32_t>(kRequests, 0), codes);
  EXPECT_EQ("", log_.text());
  AlignedBytes back(kRequests * kBlock, '#');
  EXPECT_EQ(0, io.read(back.data(), back.size(), 0));
  EXPECT_TRUE(nubrel_testing::sameBytes(data.str(), back.str()));
}

// Requests far larger than the device takes at once go out in pieces, a few
// at a time: every byte arrives where it belongs, out-of-order completions
// included, and a read that reaches past the logical end stops there.
TEST_F(LibaioTest, LargeRequestsGoOutInPiecesWithinTheDevicesDepth) {
  // Pieces of 64 KiB, three in flight. A queue passed in is taken as given, even below the 16 that
  // the object's own figures keep to.
  const AsynchronousIO_LIBAIO::DeviceQueue queue{64 << 10, 3};
  // 1060864 bytes: 16 pieces of 65536 and a last one of 12288, which is still a multiple of 4096.
  // Six such requests make 102 pieces for three places.
  constexpr std::uint64_t kLarge = (1 << 20) + 3 * kBlock;  // not a whole number of pieces
  constexpr std::uint32_t kRequests = 6;
  const AlignedBytes data(pattern(kRequests * kLarge, 6));
  {
    AsynchronousIO_LIBAIO io(path(), 4, 0, settings_, &queue);
    EXPECT_EQ(3u, io.contextSize());
    EXPECT_EQ(64u << 10, io.pieceBytes());
    std::vector<std::uint32_t> handles(kRequests, 0);
    for (std::uint32_t i = 0; i < kRequests; ++i) {
      ASSERT_EQ(0, io.iwrite(data.data() + i * kLarge, kLarge, i * kLarge, &handles[i]));
    }
    EXPECT_EQ(0, io.waitall(handles.data(), kRequests));
    AlignedBytes back(kRequests * kLarge, '#');
    for (std::uint32_t i = 0; i < kRequests; ++i) {
      ASSERT_EQ(0, io.iread(back.data() + i * kLarge, kLarge, i * kLarge, &handles[i]));
    }
    EXPECT_EQ(0, io.waitall(handles.data(), kRequests));
    EXPECT_TRUE(nubrel_testing::sameBytes(data.str(), back.str()));
    log_.clear();
    AlignedBytes beyond(2 * kLarge, '#');
    // Starts at the last request, so 2121728 bytes are asked for and only 1060864 exist. The
    // result is EIO, yet the bytes before the end must have been delivered.
    EXPECT_EQ(EIO, io.read(beyond.data(), beyond.size(), (kRequests - 1) * kLarge));
    EXPECT_EQ("error: VELM: returnBlock: unexpected result size " + std::to_string(kLarge) +
                  " that should have been " + std::to_string(2 * kLarge) + " (or 0)\n",
              log_.text());
    EXPECT_TRUE(nubrel_testing::sameBytes(data.str().substr((kRequests - 1) * kLarge),
                                          beyond.str().substr(0, kLarge)));
  }
  EXPECT_TRUE(nubrel_testing::sameBytes(data.str(), readFile(path())));
}

// The device's figures come from sysfs where the file lies on a block
// device, within their bounds, and are defaults elsewhere.
TEST_F(LibaioTest, DeviceQueueStaysWithinItsBounds) {
  AsynchronousIO_LIBAIO io(path(), 4, 0, settings_);
  EXPECT_GE(io.contextSize(), 16u);
  EXPECT_LE(io.contextSize(), 1024u);
  EXPECT_GE(io.pieceBytes(), 64u << 10);
  EXPECT_LE(io.pieceBytes(), 4u << 20);
  // Piece boundaries become offsets and buffer addresses of their own, so a piece size off the
  // alignment would break O_DIRECT.
  EXPECT_EQ(0u, io.pieceBytes() % AsynchronousIO_LIBAIO::kAlignment);
  // Descriptor -1 names no file and so no device, which leaves the defaults.
  const AsynchronousIO_LIBAIO::DeviceQueue none = AsynchronousIO_LIBAIO::DeviceQueue::of(-1);
  EXPECT_EQ(1u << 20, none.pieceBytes);
  EXPECT_EQ(128u, none.depth);
}

TEST_F(LibaioTest, CancelLeavesTheRequestToItsWait) {
  AsynchronousIO_LIBAIO io(path(), 4, 0, settings_);
  const AlignedBytes data(pattern(1 << 20, 3));
  std::uint32_t h = 0;
  ASSERT_EQ(0, io.iwrite(data.data(), data.size(), 0, &h));
  const int cancelled = io.cancel(&h);
  // Which of the two comes back depends on whether the write has already finished.
  EXPECT_TRUE(cancelled == AIO_NOTCANCELED || cancelled == AIO_ALLDONE) << cancelled;
  EXPECT_NE(0u, h) << "cancel does not clear the slot";
  EXPECT_EQ(0, io.wait(&h)) << "file requests run to their end";
  errno = 0;
  // A number never issued here, since only one request was started.
  std::uint32_t gone = 12345;
  EXPECT_EQ(-1, io.cancel(&gone));
  EXPECT_EQ(EINVAL, errno);
  AlignedBytes back(data.size(), '#');
  EXPECT_EQ(0, io.read(back.data(), back.size(), 0));
  EXPECT_TRUE(nubrel_testing::sameBytes(data.str(), back.str()));
}

TEST_F(LibaioTest, DestructionWaitsForRequestsStillInFlight) {
  constexpr std::uint32_t kRequests = 8;
  // Declared outside the scope because the requests still read from this buffer while the
  // destructor waits.
  const AlignedBytes data(pattern(kRequests << 20, 4));
  {
    AsynchronousIO_LIBAIO io(path(), kRequests, 0, settings_);
    std::uint32_t handles[kRequests] = {};
    for (std::uint32_t i = 0; i < kRequests; ++i) {
      ASSERT_EQ(0, io.iwrite(data.data() + (i << 20), 1 << 20, i << 20, &handles[i]));
    }
  }
  // All 8 count as outstanding however fast the device was, because none was waited for.
  EXPECT_EQ("warning: AsynchronousIO_LIBAIO: 8 operations still outstanding at destruction are "
            "waited for\n",
            log_.text());
  EXPECT_TRUE(nubrel_testing::sameBytes(data.str(), readFile(path())));
}

// Empty but necessary: the default action of SIGUSR1 ends the process, and an ignored signal would
// not interrupt a system call.
extern "C" void onSignal(int) {}

// A stream of signals at the waiting thread: io_getevents comes back early
// with EINTR again and again, and no wait may end before its requests.
TEST_F(LibaioTest, SignalsDoNotEndAWait) {
  struct sigaction action {}, saved {};
  action.sa_handler = onSignal;  // no SA_RESTART: every signal interrupts
  ASSERT_EQ(0, ::sigaction(SIGUSR1, &action, &saved));
  constexpr std::uint32_t kRequests = 32;
  const AlignedBytes data(pattern(kRequests << 20, 5));
  std::atomic<bool> done{false};
  // Taken on the test's own thread; inside the lambda it would name the sender.
  const pthread_t waiter = ::pthread_self();
  std::thread sender([&] {
    while (!done) {
      ::pthread_kill(waiter, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  {
    AsynchronousIO_LIBAIO io(path(), 4, 0, settings_);
    // Every round writes the same 32 MiB to the same place, so one comparison at the end covers
    // them all.
    for (int round = 0; round < 4; ++round) {
      std::vector<std::uint32_t> handles(kRequests, 0);
      for (std::uint32_t i = 0; i < kRequests; ++i) {
        ASSERT_EQ(0, io.iwrite(data.data() + (i << 20), 1 << 20, i << 20, &handles[i]));
      }
      std::uint32_t left = kRequests;
      while (left > 0) {
        std::vector<std::int32_t> indices(kRequests, -1), codes(kRequests, -1);
        std::int32_t found = 0;
        EXPECT_EQ(0, io.waitsome(handles.data(), kRequests, indices.data(), &found, codes.data()));
        // Each return must bring at least one finished request, so left falls from 32 to 0 in at
        // most 32 calls.
        ASSERT_GE(found, 1) << "a signal ended waitsome without a finished request";
        left -= static_cast<std::uint32_t>(found);
      }
    }
  }
  // The sender is stopped and joined before the old disposition comes back; a late SIGUSR1 would
  // otherwise meet it instead of the empty handler.
  done = true;
  sender.join();
  ::sigaction(SIGUSR1, &saved, nullptr);
  // Interrupted waits are ordinary and must leave no line in the log.
  EXPECT_EQ("", log_.text());
  EXPECT_TRUE(nubrel_testing::sameBytes(data.str(), readFile(path())));
}

}  // namespace

#endif  // VELM_HAVE_LIBAIO
