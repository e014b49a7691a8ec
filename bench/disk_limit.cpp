/*
 * Measures how fast plain pwrite and pread can move a whole file. Both public functions end in
 * runTransfers, which opens one descriptor and fills one buffer per thread before the clock
 * starts, then lets the threads draw block numbers from a shared atomic counter until none are
 * left. The write side has to create and truncate the file first, since runTransfers opens it
 * without O_CREAT. The first thread to fail stores its message under a mutex and raises a flag
 * that stops the others, and the message is thrown only after all threads are joined.
 */
#include "bench/disk_limit.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench/harness.h"

namespace bench {
namespace {

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

void checkPlan(const TransferPlan& plan) {
  if (plan.blockSize == 0 || plan.inFlight == 0)
    throw std::invalid_argument("transfer plan needs a block size and at least one request");
  if (plan.direct && (plan.blockSize % 4096 != 0 || plan.volume % 4096 != 0))
    throw std::invalid_argument("direct transfers need 4096-byte multiples");
}

// Runs `inFlight` threads, each with its own descriptor opened with `flags`
// and its own buffer, over the blocks of the plan in the given order. The
// first error stops every thread and is rethrown.
double runTransfers(const TransferPlan& plan, int flags, bool writing, bool reverse) {
  checkPlan(plan);
  // Rounds up so that a partial tail gets a block of its own: volume 10000 with blockSize 4096
  // gives 3 blocks, the last one 10000 - 8192 = 1808 bytes long.
  const std::uint64_t blocks = (plan.volume + plan.blockSize - 1) / plan.blockSize;
  const unsigned n = plan.inFlight;
  std::vector<Descriptor> fds(n);
  std::vector<std::unique_ptr<char, FreeDeleter>> buffers;
  for (unsigned t = 0; t < n; ++t) {
    fds[t].fd = open(plan.path.c_str(), flags | (plan.direct ? O_DIRECT : 0));
    if (fds[t].fd < 0)
      throw std::runtime_error("open(" + plan.path + "): " + std::strerror(errno));
    buffers.emplace_back(allocateAligned(plan.blockSize));
  }
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex errorMutex;
  std::string error;
  auto worker = [&](unsigned t) {
    for (;;) {
      if (failed.load(std::memory_order_relaxed)) return;
      const std::uint64_t i = next.fetch_add(1);
      if (i >= blocks) return;
      const std::uint64_t block = reverse ? blocks - 1 - i : i;
      const std::uint64_t offset = block * plan.blockSize;
      const std::uint64_t size = std::min(plan.blockSize, plan.volume - offset);
      std::uint64_t done = 0;
      // One call may move fewer bytes than asked, so the loop resumes at offset + done. A return
      // of 0, as at the end of the file, counts as a failure, because repeating it would never
      // finish.
      while (done < size) {
        ssize_t r = writing ? pwrite(fds[t].fd, buffers[t].get() + done, size - done,
                                     off_t(offset + done))
                            : pread(fds[t].fd, buffers[t].get() + done, size - done,
                                    off_t(offset + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          std::lock_guard<std::mutex> lock(errorMutex);
          if (!failed.exchange(true))
            error = std::string(writing ? "pwrite(" : "pread(") + plan.path + ", offset " +
                    std::to_string(offset + done) + "): " +
                    (r < 0 ? std::strerror(errno) : "short transfer");
          return;
        }
        done += std::uint64_t(r);
      }
    }
  };
  const double start = now();
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < n; ++t) threads.emplace_back(worker, t);
  for (std::thread& th : threads) th.join();
  const double elapsed = now() - start;
  if (failed) throw std::runtime_error(error);
  return elapsed;
}

}  // namespace

double timedSequentialWrite(const TransferPlan& plan) {
  // Checked here as well as in runTransfers, so that a bad plan is refused before O_TRUNC empties
  // an existing file.
  checkPlan(plan);
  {
    Descriptor create;
    create.fd = open(plan.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (create.fd < 0)
      throw std::runtime_error("open(" + plan.path + "): " + std::strerror(errno));
    if (plan.preallocate) {
      // posix_fallocate returns its error code and does not set errno, hence strerror(rc).
      int rc = posix_fallocate(create.fd, 0, off_t(plan.volume));
      if (rc != 0) throw std::runtime_error("posix_fallocate(" + plan.path + "): " + std::strerror(rc));
    }
  }
  return runTransfers(plan, O_WRONLY, true, false);
}

double timedSequentialRead(const TransferPlan& plan, bool reverse) {
  return runTransfers(plan, O_RDONLY, false, reverse);
}

}  // namespace bench
