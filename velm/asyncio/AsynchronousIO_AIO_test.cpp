// What is particular to POSIX asynchronous I/O: handle numbering and trace
// lines, the platform tuning, descriptors, cancel, signals, destruction.
#include <aio.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "velm/asyncio/AsynchronousIO_AIO.h"
#include "testing/asyncio_test_support.h"

namespace {

using nubrel_testing::CerrCapture;
using nubrel_testing::Fifo;
using nubrel_testing::readFile;
using nubrel_testing::LogCapture;
using nubrel_testing::pattern;
using nubrel_testing::ScopedEnv;
using VELM::AsynchronousIO_AIO;

constexpr std::uint64_t kBlock = 4096;

class AioTest : public nubrel_testing::FileTest<> {
 protected:
  CerrCapture cerr_;
  const VELM::IOSettings settings_ = nubrel_testing::suiteSettings();
};

// A FIFO stands in for the file where a request must stay in progress until
// the test lets it finish by reading.
class AioFifoTest : public AioTest {
 protected:
  void SetUp() override {
    AioTest::SetUp();
    fifo_ = std::make_unique<Fifo>(path());
    if (!fifo_->ok()) GTEST_SKIP() << "cannot make a FIFO in " << dir_.path();
  }
  std::unique_ptr<AsynchronousIO_AIO> make(std::uint32_t numBuffers) {
    return std::make_unique<AsynchronousIO_AIO>(path(), numBuffers, 0, settings_,
                                                nubrel_testing::fifoOptions());
  }
  // More than the pipe holds, so the write cannot finish unread.
  std::string blockingData(unsigned seed) const { return pattern(4 * fifo_->capacity(), seed); }

  std::unique_ptr<Fifo> fifo_;
};

TEST_F(AioTest, HandleNumberingAndTraceLines) {
  AsynchronousIO_AIO io(path(), 2, 2, settings_);
  log_.clear();
  const std::string data = pattern(kBlock, 1);
  std::string buffer(kBlock, '#');
  std::uint32_t w = 0, r = 0;
  {
    SCOPED_TRACE("reads and writes share one numbering from 1");
    ASSERT_EQ(0, io.iwrite(data.data(), kBlock, 0, &w));
    ASSERT_EQ(0, io.iread(buffer.data(), kBlock, kBlock, &r));
    EXPECT_EQ(1u, w);
    EXPECT_EQ(2u, r);
    EXPECT_EQ(
        "AsynchronousIO_AIO: assign handle 1 to write op at offset 0\n"
        "AsynchronousIO_AIO: assign handle 2 to read op at offset 4096\n",
        log_.text());
  }
  {
    SCOPED_TRACE("a wait reclaims; a read beyond the end is short without a size line");
    log_.clear();
    EXPECT_EQ(0, io.wait(&w));
    EXPECT_EQ("AsynchronousIO_AIO: reclaim handle 1\n", log_.text());
    log_.clear();
    EXPECT_EQ(EIO, io.wait(&r));
    EXPECT_EQ("AsynchronousIO_AIO: reclaim handle 2\n", log_.text());
  }
  {
    SCOPED_TRACE("the wrap skips 0 and handles still outstanding");
    std::uint32_t slots[4] = {};
    ASSERT_EQ(0, io.iwrite(data.data(), kBlock, 0, &slots[0]));
    EXPECT_EQ(3u, slots[0]);
    io.setNextHandle(0xFFFFFFFFu);
    ASSERT_EQ(0, io.iwrite(data.data(), kBlock, kBlock, &slots[1]));
    ASSERT_EQ(0, io.iwrite(data.data(), kBlock, 2 * kBlock, &slots[2]));
    EXPECT_EQ(0xFFFFFFFFu, slots[1]);
    EXPECT_EQ(1u, slots[2]);
    io.setNextHandle(0xFFFFFFFFu);
    ASSERT_EQ(0, io.iwrite(data.data(), kBlock, 3 * kBlock, &slots[3]));
    EXPECT_EQ(2u, slots[3]) << "0xFFFFFFFF, 0 and 1 are skipped";
    EXPECT_NE(std::string::npos,
              log_.text().find("assign handle 4294967295 to write op at offset 4096\n"));
    EXPECT_EQ(0, io.waitall(slots, 4));
    EXPECT_EQ(data + data + data + data, readFile(path()));
  }
}

std::size_t descriptorsOpenOn(const std::string& path) {
  std::size_t count = 0;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return 0;
  while (const dirent* entry = ::readdir(fds)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path) ++count;
  }
  ::closedir(fds);
  return count;
}

TEST_F(AioTest, SpreadsRequestsOverUpToEightDescriptorsAndClosesThem) {
  if (::access("/proc/self/fd", R_OK) != 0) GTEST_SKIP() << "no /proc/self/fd";
  const std::pair<std::uint32_t, std::size_t> cases[] = {{1, 1}, {3, 3}, {8, 8}, {20, 8}};
  for (const auto& [numBuffers, expected] : cases) {
    SCOPED_TRACE("numBuffers " + std::to_string(numBuffers));
    {
      AsynchronousIO_AIO io(path(), numBuffers, 0, settings_);
      EXPECT_EQ(expected, io.descriptorCount());
      EXPECT_EQ(expected, descriptorsOpenOn(path()));
    }
    EXPECT_EQ(0u, descriptorsOpenOn(path()));
  }
}

// What the file at `path` (or the open descriptor `fd`) has allocated, in
// bytes, and its size; -1 for both when it cannot be looked at.
std::pair<std::int64_t, std::int64_t> allocatedAndSize(const std::string& path, int fd = -1) {
  struct stat status {};
  if ((fd != -1 ? ::fstat(fd, &status) : ::stat(path.c_str(), &status)) != 0) return {-1, -1};
  return {static_cast<std::int64_t>(status.st_blocks) * 512, static_cast<std::int64_t>(status.st_size)};
}

constexpr std::int64_t kMiB = 1 << 20;

// The space ahead is reserved off the caller's thread and asked for half a
// step before the writes reach the reserved end; however the object ends,
// nothing stays reserved beyond the file's size, even with a reservation
// still under way.
TEST_F(AioTest, SpaceIsReservedAheadOfTheWritesAndGivenBackAtTheEnd) {
  const std::string block = pattern(kMiB, 3);
  {
    SCOPED_TRACE("ahead of the writes");
    AsynchronousIO_AIO io(path("ahead"), 4, 0, settings_);
    std::uint32_t h = 0;
    ASSERT_EQ(0, io.iwrite(block.data(), block.size(), 0, &h));
    ASSERT_EQ(0, io.wait(&h));
    io.finishReservation();
    // 64 MiB past the write's end.
    if (allocatedAndSize(path("ahead")).first < 65 * kMiB) GTEST_SKIP() << "this file system reserves nothing";
    // Ends 34 MiB in, within what is reserved but past its end less half
    // the step (32 MiB): the next 64 MiB past this write are reserved.
    ASSERT_EQ(0, io.iwrite(block.data(), block.size(), 33 * kMiB, &h));
    ASSERT_EQ(0, io.wait(&h));
    io.finishReservation();
    const auto [allocated, size] = allocatedAndSize(path("ahead"));
    EXPECT_EQ(34 * kMiB, size);
    EXPECT_GE(allocated, 98 * kMiB) << "the next reservation was not asked for ahead";
    EXPECT_LE(allocated, 34 * kMiB + static_cast<std::int64_t>(VELM::PosixFile::kMaxReserveAhead));
  }
  EXPECT_LE(allocatedAndSize(path("ahead")).first, 35 * kMiB) << "the reserve is given back";

  const struct {
    const char* name;
    bool remove;
  } endings[] = {{"destroyed", false}, {"file removed, then destroyed", true}};
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    const std::string file = path(ending.remove ? "removed" : "destroyed");
    auto io = std::make_unique<AsynchronousIO_AIO>(file, 4, 0, settings_);
    // Looks at the file after its removal.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_NE(-1, fd);
    std::uint32_t h = 0;
    // The first write queues the first reservation; nothing waits for it
    // before the end.
    ASSERT_EQ(0, io->iwrite(block.data(), block.size(), 0, &h));
    ASSERT_EQ(0, io->wait(&h));
    if (ending.remove) {
      EXPECT_EQ(0, io->removeFile());
      const auto [allocated, size] = allocatedAndSize(file, fd);
      EXPECT_EQ(kMiB, size);
      EXPECT_LE(allocated, 2 * kMiB) << "space reserved beyond the size at removal";
    }
    io.reset();
    const auto [allocated, size] = allocatedAndSize(file, fd);
    EXPECT_EQ(kMiB, size);
    EXPECT_LE(allocated, 2 * kMiB) << "space reserved beyond the size after the close";
    ::close(fd);
  }
  EXPECT_EQ("", log_.text());
}

// Writes in flight on the platform's threads while the reservations ahead
// of them are made on the object's: every byte arrives, and the reserve goes
// back at the end (run under ThreadSanitizer with the asynchronous I/O
// suite).
TEST_F(AioTest, WritesRaceTheReservationsAheadOfThem) {
  constexpr std::uint32_t kInFlight = 4;
  constexpr std::int64_t kWrite = 8 * kMiB;  // a step of 64 MiB: a reservation every few writes
  constexpr std::int64_t kWrites = 24;
  std::vector<std::string> buffers;
  // Bytes no reservation could leave there (it would leave zeros).
  for (std::uint32_t i = 0; i < kInFlight; ++i) buffers.emplace_back(kWrite, static_cast<char>('a' + i));
  {
    AsynchronousIO_AIO io(path(), kInFlight, 0, settings_);
    std::uint32_t handles[kInFlight] = {};
    for (std::int64_t i = 0; i < kWrites; ++i) {
      std::uint32_t& h = handles[i % kInFlight];
      if (h != 0) {
        ASSERT_EQ(0, io.wait(&h));
      }
      const std::string& data = buffers[i % kInFlight];
      ASSERT_EQ(0, io.iwrite(data.data(), data.size(), i * kWrite, &h));
    }
    ASSERT_EQ(0, io.waitall(handles, kInFlight));
  }
  const auto [allocated, size] = allocatedAndSize(path());
  ASSERT_EQ(kWrites * kWrite, size);
  EXPECT_LE(allocated, size + kMiB) << "space reserved beyond the size after the close";
  const std::string contents = nubrel_testing::readFileBytes(path(), static_cast<std::size_t>(size));
  for (std::int64_t i = 0; i < kWrites; ++i) {
    SCOPED_TRACE("write " + std::to_string(i));
    ASSERT_TRUE(nubrel_testing::sameBytes(buffers[i % kInFlight],
                                          contents.substr(i * kWrite, kWrite)));
  }
}

TEST_F(AioTest, AioInitLineAndParameters) {
  // glibc takes the numbers only from a call before the first request of the
  // process, and a huge AIO_NUM must not reach the other tests: each case
  // runs in a fresh process.
  // The tuning as start-up reads it (its variables and their error lines
  // are the start-up's tests).
  struct Case {
    const char* name;
    VELM::AioTuning tuning;
    std::uint32_t numBuffers;
    int verbosity;
    std::string line;     // the "AIOInit:" line ("" for none)
    std::int32_t useAioInit, threads, num, idleTime;
    bool refused;  // glibc cannot allocate a table for that many requests: done at once
  };
  const auto tuning = [](std::int32_t useAioInit, std::int32_t threads, std::int32_t num,
                         std::int32_t idleTime) {
    VELM::AioTuning t;
    t.useAioInit = useAioInit;
    t.threads = threads;
    t.num = num;
    t.idleTime = idleTime;
    return t;
  };
  // clang-format off
  const Case cases[] = {
      {"defaults", VELM::AioTuning(), 8, 1, "AIOInit: threads 8 num 8 idle_time 10\n",
       1, 8, 8, 10, false},
      {"set", tuning(2, 3, 5, 0),
       8, 1, "AIOInit: threads 3 num 5 idle_time 0\n",
       2, 3, 5, 0, false},
      {"switched off, the others still given", tuning(0, 0, 0, 10),
       8, 1, "",
       0, 8, 8, 10, false},
      {"counts follow the buffers", VELM::AioTuning(),
       4, 1, "AIOInit: threads 4 num 4 idle_time 10\n",
       1, 4, 4, 10, false},
      {"largest",
       tuning(1, 2147483647, 2147483647, 2147483647),
       8, 1, "AIOInit: threads 2147483647 num 2147483647 idle_time 2147483647\n",
       1, 2147483647, 2147483647, 2147483647, true},
      {"quiet", VELM::AioTuning(), 8, 0, "",
       1, 8, 8, 10, false},
  };
  // clang-format on

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    if (c.refused) {
      // Under a sanitizer the refused allocation must fail, not abort.
      for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char* old = std::getenv(name);
        const std::string options =
            std::string(old != nullptr ? old : "") + ":allocator_may_return_null=1";
        env.push_back(std::make_unique<ScopedEnv>(name, options.c_str()));
      }
    }
    nubrel_testing::inFreshProcess(dir_, [&] {
      CerrCapture cerr;
      LogCapture log;
      VELM::IOSettings settings = settings_;
      settings.aioTuning = c.tuning;
      AsynchronousIO_AIO io(path(), c.numBuffers, c.verbosity, settings);
      EXPECT_EQ("", cerr.text()) << "the tuning line goes to the log stream";
      if (c.line.empty()) {
        EXPECT_EQ(std::string::npos, log.text().find("AIOInit:")) << log.text();
      } else {
        EXPECT_NE(std::string::npos, log.text().find(c.line)) << log.text();
      }
      EXPECT_EQ(std::string::npos, log.text().find("error: ")) << log.text();
      const VELM::AIOInit& got = io.aioInit();
      EXPECT_EQ(c.useAioInit, got.useAioInit);
      EXPECT_EQ(c.threads, got.threads);
      EXPECT_EQ(c.num, got.num);
      EXPECT_EQ(c.idleTime, got.idleTime);
      // The first request shows whether the platform took the numbers.
      const std::string data = pattern(kBlock, 1);
      std::uint32_t h = 0;
      const int started = io.iwrite(data.data(), kBlock, 0, &h);
      const int code = io.wait(&h);
      EXPECT_EQ(0u, h);
      // Also when the platform refuses to queue it: the transfer is then done
      // at once.
      EXPECT_EQ(0, started);
      EXPECT_EQ(0, code);
      EXPECT_EQ(data, readFile(path()));
    });
  }
}

// With several worker threads (the process's first request fixes their
// number: a fresh process per case), requests on different descriptors run
// side by side; two on one range must still run in submission order.
TEST_F(AioTest, CancelOfAFinishedWriteAndOrderOfWritesOnOneRange) {
  for (const std::uint32_t numBuffers : {1u, 8u}) {
    SCOPED_TRACE("numBuffers " + std::to_string(numBuffers));
    nubrel_testing::inFreshProcess(dir_, [&] {
      AsynchronousIO_AIO io(path(), numBuffers, 0, settings_);
      // A long older write and a short newer one over its start: run side by
      // side, the short one would finish first and be overwritten.
      for (unsigned round = 0; round < 10; ++round) {
        const std::string older = pattern(256 * kBlock, 2 * round),
                          newer = pattern(kBlock, 2 * round + 1);
        std::uint32_t first = 0, second = 0;
        ASSERT_EQ(0, io.iwrite(older.data(), older.size(), 0, &first));
        ASSERT_EQ(0, io.iwrite(newer.data(), newer.size(), 0, &second));
        ASSERT_EQ(0, io.wait(&second));
        EXPECT_EQ(AIO_ALLDONE, io.cancel(&first)) << "the older write on the range ran first";
        EXPECT_NE(0u, first) << "cancel leaves the slot";
        EXPECT_EQ(0, io.wait(&first));
        EXPECT_TRUE(nubrel_testing::sameBytes(newer + older.substr(kBlock), readFile(path())))
            << "the newer write lands last";
      }
      EXPECT_EQ("", log_.text());
    });
  }
}

TEST_F(AioFifoTest, CancelOfQueuedRequests) {
  for (const std::uint32_t numBuffers : {1u, 8u}) {
    SCOPED_TRACE("numBuffers " + std::to_string(numBuffers));
    nubrel_testing::inFreshProcess(dir_, [&] {
      auto io = make(numBuffers);
      const std::string blocked = blockingData(3), queued = pattern(100, 4);
      std::string readBuffer(10, '#');
      std::uint32_t running = 0, write = 0, read = 0;
      ASSERT_EQ(0, io->iwrite(blocked.data(), blocked.size(), 0, &running));
      // On the same range, so queued behind the blocked write.
      ASSERT_EQ(0, io->iwrite(queued.data(), queued.size(), 0, &write));
      ASSERT_EQ(0, io->iread(readBuffer.data(), readBuffer.size(), 0, &read));
      EXPECT_EQ(AIO_CANCELED, io->cancel(&write));
      EXPECT_EQ(AIO_CANCELED, io->cancel(&read));
      EXPECT_NE(0u, write) << "cancel leaves the slot";

      std::string drained;
      std::thread reader([&] { drained = fifo_->readToEnd(); });
      EXPECT_EQ(0, io->wait(&write)) << "a cancelled write has been replaced by its caller";
      EXPECT_EQ(ECANCELED, io->wait(&read)) << "a cancelled read delivers nothing";
      EXPECT_EQ(std::string(10, '#'), readBuffer);
      EXPECT_EQ(0, io->wait(&running));
      io.reset();  // closes the writing ends: the reader meets the end
      reader.join();
      EXPECT_TRUE(nubrel_testing::sameBytes(blocked, drained)) << "the cancelled write never ran";
      EXPECT_EQ(std::string::npos, log_.text().find("unexpected")) << log_.text();
    });
  }
}

TEST_F(AioFifoTest, WritesProceedBehindTheWriter) {
  auto io = make(1);
  const std::string data = blockingData(5);
  std::uint32_t h = 0;
  ASSERT_FALSE(fifo_->neededDraining(data.size(), [&] {
    EXPECT_EQ(0, io->iwrite(data.data(), data.size(), 0, &h));
  })) << "iwrite waited for a transfer the pipe cannot take";

  std::string drained;
  std::thread reader([&] { drained = fifo_->read(data.size()); });
  EXPECT_EQ(0, io->wait(&h));
  reader.join();
  EXPECT_EQ(0u, h);
  EXPECT_TRUE(nubrel_testing::sameBytes(data, drained));
}

std::atomic<int> signalsHandled{0};
void countSignal(int) { signalsHandled.fetch_add(1); }

TEST_F(AioFifoTest, SignalDuringSuspensionDoesNotEndTheWait) {
  struct sigaction action {
  }, saved{};
  action.sa_handler = countSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the suspension ends with EINTR
  ASSERT_EQ(0, ::sigaction(SIGUSR1, &action, &saved));

  enum class How { Wait, Waitall, Waitsome };
  for (const How how : {How::Wait, How::Waitall, How::Waitsome}) {
    SCOPED_TRACE(how == How::Wait ? "wait" : how == How::Waitall ? "waitall" : "waitsome");
    auto io = make(1);
    const std::string data = blockingData(6);
    std::uint32_t h = 0;
    ASSERT_EQ(0, io->iwrite(data.data(), data.size(), 0, &h));
    const int before = signalsHandled.load();
    const pthread_t waiter = ::pthread_self();
    std::atomic<bool> draining{false};
    std::string drained;
    std::thread helper([&] {
      for (int i = 0; i < 20; ++i) {
        ::pthread_kill(waiter, SIGUSR1);
        ::usleep(2000);
      }
      draining = true;
      drained = fifo_->read(data.size());
    });
    int code = -1;
    std::int32_t index = -1, found = -1;
    switch (how) {
      case How::Wait:
        code = io->wait(&h);
        break;
      case How::Waitall:
        code = io->waitall(&h, 1);
        break;
      case How::Waitsome:
        code = io->waitsome(&h, 1, &index, &found);
        break;
    }
    const bool drainingAtReturn = draining.load();
    helper.join();
    EXPECT_GT(signalsHandled.load(), before);
    EXPECT_TRUE(drainingAtReturn) << "the wait ended while the write was blocked";
    EXPECT_EQ(0, code);
    EXPECT_EQ(0u, h);
    if (how == How::Waitsome) {
      EXPECT_EQ(1, found);
      EXPECT_EQ(0, index);
    }
    EXPECT_TRUE(nubrel_testing::sameBytes(data, drained));
  }
  ::sigaction(SIGUSR1, &saved, nullptr);
}

TEST_F(AioFifoTest, DestructionWaitsForOutstandingRequests) {
  constexpr std::size_t kPiece = 4096;
  auto io = make(1);
  const std::string blocked = blockingData(7), queued = pattern(100, 8);
  std::uint32_t first = 0, second = 0;
  ASSERT_EQ(0, io->iwrite(blocked.data(), blocked.size(), 0, &first));
  // On the one descriptor, so it waits behind the first.
  ASSERT_EQ(0, io->iwrite(queued.data(), queued.size(), 1 << 20, &second));

  std::promise<void> running, destroying;
  std::atomic<std::size_t> bytesRead{0};
  std::string drained;
  std::thread reader([&] {
    drained = fifo_->read(1);  // the first write has started: it cannot be cancelled
    bytesRead = drained.size();
    running.set_value();
    destroying.get_future().wait();
    for (;;) {
      const std::string piece = fifo_->read(kPiece);
      if (piece.empty()) break;  // every descriptor closed
      drained += piece;
      bytesRead += piece.size();
    }
  });
  running.get_future().wait();
  destroying.set_value();
  io.reset();
  // Once the write has finished, at most a pipe's worth is left unread, plus
  // the one piece the reader may hold without having counted it yet.
  const std::size_t readWhenDestroyed = bytesRead.load();
  reader.join();
  EXPECT_GE(readWhenDestroyed, blocked.size() - fifo_->capacity() - kPiece)
      << "the object was gone before its write had finished";
  // Unless the first write was done before the destructor came to cancel it,
  // the queued write is cancelled.
  EXPECT_TRUE(drained == blocked || drained == blocked + queued)
      << nubrel_testing::sameBytes(blocked, drained).message();
  EXPECT_NE(std::string::npos,
            log_.text().find("warning: AsynchronousIO_AIO: 2 operations still outstanding at "
                             "destruction are cancelled or waited for\n"))
      << log_.text();
}

}  // namespace
