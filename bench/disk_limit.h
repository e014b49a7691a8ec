// The physical limit of the file system: plain sequential pwrite and pread of
// whole blocks, several requests in flight (one thread and one descriptor per
// request), buffered or with O_DIRECT. No library of ours is involved.
#ifndef BENCH_DISK_LIMIT_H
#define BENCH_DISK_LIMIT_H

#include <cstdint>
#include <string>

namespace bench {

struct TransferPlan {
  std::string path;
  std::uint64_t volume = 0;     // bytes; with direct a multiple of 4096
  std::uint64_t blockSize = 0;  // bytes per request; with direct a multiple of 4096
  unsigned inFlight = 1;        // threads, each with its own descriptor and buffer
  bool direct = false;
  // Reserve the whole volume with fallocate before the clock starts, so that
  // no write extends the file (what fio does by default).
  bool preallocate = false;
};

// Creates or truncates the file (and preallocates it when asked), then writes `volume` bytes in blocks: each
// thread takes the next block number from a shared counter and pwrites it at
// block * blockSize, so the file grows front to back with up to inFlight
// writes outstanding. Returns the seconds from the first write to the end of
// the last one (buffers are allocated and filled before the clock starts; no
// fsync is timed). Throws std::runtime_error on a failed or short write.
double timedSequentialWrite(const TransferPlan& plan);

// Reads the first `volume` bytes of the file in blocks the same way, in
// ascending block order, or descending when `reverse`. Returns seconds.
// Throws on a failed or short read.
double timedSequentialRead(const TransferPlan& plan, bool reverse);

}  // namespace bench

#endif  // BENCH_DISK_LIMIT_H
