// Fixtures shared by the tests of the asynchronous I/O layer: the shared
// temporary directory, log capture and environment scope, and a FIFO whose
// reader the test controls (a request on it stays in progress until the test
// drains it).
#ifndef VELM_ASYNCIO_ASYNCIO_TEST_SUPPORT_H
#define VELM_ASYNCIO_ASYNCIO_TEST_SUPPORT_H

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/capture.h"
#include "testing/env.h"
#include "testing/files.h"
#include "testing/sanitizers.h"
#include "velm/asyncio/AsyncIOFactory.h"
#include "velm/diag/diag.h"
#include "velm/file/IOSettings.h"
#include "velm/file/PosixFile.h"

namespace asyncio_test {

using nubrel_testing::CerrCapture;
using nubrel_testing::LogCapture;
using nubrel_testing::ScopedEnv;
using nubrel_testing::TempDir;

// A fixture with a fresh temporary directory and the library's lines
// captured. Base is ::testing::Test or a ::testing::TestWithParam<...>.
template <class Base = ::testing::Test>
class FileTest : public Base {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()) << "no temporary directory"; }
  std::string path(const std::string& name = "stack") const { return dir_.file(name); }

  TempDir dir_;
  LogCapture log_;
};

// Compares byte strings without printing them whole: sizes and the first
// offset where they differ.
inline ::testing::AssertionResult sameBytes(const std::string& expected,
                                            const std::string& actual) {
  if (expected == actual) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
  return ::testing::AssertionFailure() << "expected " << expected.size() << " bytes, got "
                                       << actual.size() << ", first difference at " << at;
}

// Runs `body` in a fresh process and fails when any check in it failed (the
// failures are shown as the child's output). For what a process does once:
// glibc fixes its asynchronous I/O threads at the first request, and process
// limits stay. The child removes `dir` (its own copy of the test's directory)
// before it exits.
template <class Body>
void inFreshProcess(TempDir& dir, Body body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::testing::TestPartResultArray results;
        {
          ::testing::ScopedFakeTestPartResultReporter reporter(
              ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
          body();
        }
        dir.remove();
        bool failed = false;
        for (int i = 0; i < results.size(); ++i) {
          const ::testing::TestPartResult& result = results.GetTestPartResult(i);
          if (!result.failed()) continue;
          failed = true;
          std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "?",
                       result.line_number(), result.message());
        }
        std::exit(failed ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

using nubrel_testing::readFile;

using nubrel_testing::writeFile;

// Bytes that differ from block to block and from seed to seed.
inline std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  unsigned state = seed * 2654435761u + 1;
  for (char& c : bytes) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>('a' + (state >> 16) % 26);
  }
  return bytes;
}

// Bytes in memory aligned for direct I/O (4096), as a pool buffer is.
class AlignedBytes {
 public:
  explicit AlignedBytes(const std::string& bytes) : AlignedBytes(bytes.size(), '\0') {
    std::copy(bytes.begin(), bytes.end(), data_.get());
  }
  AlignedBytes(std::size_t size, char fill) : size_(size) {
#ifdef _WIN32
    void* memory = _aligned_malloc(size == 0 ? 4096 : size, 4096);
    if (memory == nullptr) throw std::bad_alloc();
#else
    void* memory = nullptr;
    if (::posix_memalign(&memory, 4096, size == 0 ? 4096 : size) != 0) throw std::bad_alloc();
#endif
    data_.reset(static_cast<char*>(memory));
    std::fill(data_.get(), data_.get() + size, fill);
  }
  char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::string str() const { return std::string(data_.get(), size_); }

 private:
  struct Free {
#ifdef _WIN32
    void operator()(char* p) const { _aligned_free(p); }
#else
    void operator()(char* p) const { std::free(p); }
#endif
  };
  std::size_t size_;
  std::unique_ptr<char, Free> data_;
};

// Every kind createAsynchronousIO builds here.
inline std::vector<VELM::AsyncIOType> availableKinds() {
  std::vector<VELM::AsyncIOType> kinds;
  for (std::uint32_t t = 0; t <= VELM::AsyncIO_WINIO; ++t) {
    const auto type = static_cast<VELM::AsyncIOType>(t);
    if (VELM::asyncIOTypeAvailable(type)) kinds.push_back(type);
  }
  return kinds;
}

// What the suites build their objects with: caching kept (the advice not
// to cache, tested on its own, drains every CPU's page lists and fails on a
// FIFO) and, under ThreadSanitizer, one worker thread of POSIX AIO; else
// `threads` of them (0: one per buffer). glibc's asynchronous I/O workers
// start further workers from inside themselves, out of ThreadSanitizer's
// sight, and it then crashes in them; with one worker no worker starts
// another.
inline VELM::IOSettings suiteSettings(std::int32_t threads = 0) {
  VELM::IOSettings settings;
  settings.bufferCaching = 1;
  settings.aioTuning.threads = nubrel_testing::kThreadSanitizer ? 1 : threads;
  return settings;
}

inline std::unique_ptr<VELM::AsynchronousIO> makeAsyncIO(VELM::AsyncIOType type,
                                                         const std::string& path,
                                                         std::uint32_t numBuffers, int verbosity,
                                                         const VELM::IOSettings& settings = suiteSettings()) {
  return VELM::createAsynchronousIO(type, path, numBuffers, verbosity, settings);
}


#ifndef _WIN32
// How the objects under test open a Fifo: read and write, not emptied, not
// locked, the FIFO accepted.
inline VELM::OpenOptions fifoOptions() {
  VELM::OpenOptions options;
  options.truncate = false;
  options.acceptFifo = true;
  return options;
}

// A FIFO at a path with a reader end held by the test. Opened for writing by
// the object under test, a write larger than capacity() cannot finish until
// the test reads.
class Fifo {
 public:
  explicit Fifo(const std::string& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) return;
    reader_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader_ != -1) (void)::fcntl(reader_, F_SETFL, 0);  // blocking reads from now on
  }
  ~Fifo() {
    if (reader_ != -1) ::close(reader_);
  }
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;

  bool ok() const { return reader_ != -1; }
  std::size_t capacity() const {
    const int size = ::fcntl(reader_, F_GETPIPE_SZ);
    return size > 0 ? static_cast<std::size_t>(size) : 65536;
  }
  // Reads until `count` bytes have come or every writer has closed.
  std::string read(std::size_t count) {
    std::string bytes;
    std::vector<char> chunk(65536);
    while (bytes.size() < count) {
      const ssize_t n = ::read(reader_, chunk.data(), std::min(chunk.size(), count - bytes.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bytes.append(chunk.data(), static_cast<std::size_t>(n));
    }
    return bytes;
  }
  std::string readToEnd() { return read(static_cast<std::size_t>(-1)); }

  // Runs `call`, which must return while `count` bytes wait for the pipe. A
  // call that waits for them instead (a hang) is freed after a minute by
  // reading them; then the answer is true.
  bool neededDraining(std::size_t count, const std::function<void()>& call) {
    std::mutex mutex;
    std::condition_variable returned;
    bool done = false, drained = false;
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> lock(mutex);
      if (!returned.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) {
        drained = true;
        (void)read(count);
      }
    });
    call();
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    returned.notify_one();
    watchdog.join();
    return drained;
  }

 private:
  int reader_ = -1;
};

#endif  // POSIX FIFOs

}  // namespace asyncio_test

#endif  // VELM_ASYNCIO_ASYNCIO_TEST_SUPPORT_H
