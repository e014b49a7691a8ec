// What the tests of the asynchronous I/O layer and above share: every kind
// built here, the kinds' construction and thread setting for the tests, and
// a FIFO whose reader the test controls (a request on it stays in progress
// until the test drains it); with the fixtures of testing/fixtures.h and the
// environment scope.
#ifndef NUBREL_TESTING_ASYNCIO_TEST_SUPPORT_H
#define NUBREL_TESTING_ASYNCIO_TEST_SUPPORT_H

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

#include "testing/ScopedEnv.h"
#include "testing/fixtures.h"
#include "testing/sanitizers.h"
#include "velm/asyncio/AsyncIOFactory.h"
#include "velm/diag/diag.h"
#include "velm/file/IOSettings.h"
#include "velm/file/PosixFile.h"

namespace nubrel_testing {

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
  settings.aioTuning.threads = kThreadSanitizer ? 1 : threads;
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

}  // namespace nubrel_testing

#endif  // NUBREL_TESTING_ASYNCIO_TEST_SUPPORT_H
