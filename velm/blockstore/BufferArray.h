// The pool of equally sized buffers that a block store owns. The buffer size
// is fixed here: the budget divided by the number of buffers, at least 1 byte,
// and under direct I/O (VELM_ODIRECT=1) rounded up to a multiple of 512 (the
// alignment()) with every buffer starting on a page boundary, so that whole
// blocks can move to and from a file opened with O_DIRECT at the disk's speed.
//
// Ownership: the array owns every buffer and releases each exactly once, the
// way it was obtained. Buffers are allocated once, never resized or moved;
// their contents are not initialised. Their memory is committed only as it is
// first touched. Under direct I/O in large pages where the system has them
// (2 MiB instead of 4 KiB: a first touch of 1 GiB costs 0.1 s instead of
// 0.8 s, and a 4 GiB push and pop of 128 MiB blocks took 1.6-2.0 s and
// 0.8 s in large pages, 4.8-5.4 s and 2.6-2.8 s without). Without direct I/O
// in ordinary pages: the first touch is off the writer's path anyway, and a
// buffered 4 GiB push on a fresh pool took 4.41 s with large pages against
// 3.65 s without (medians of 5 fresh processes in turn, ext4 on a virtual
// machine).
//
// Failures: without direct I/O an allocation failure ends the construction
// with std::bad_alloc (nothing leaks). So does, before anything is
// allocated and after an "error: BufferArray: ..." line, a number of buffers
// above 2147483647 or one whose bookkeeping (at least 64 bytes a buffer)
// exceeds the machine's physical memory: building its tables would run the
// system out of memory instead of failing. With direct I/O a refused aligned
// allocation writes "error: posix_memalign failed: <text>" and leaves that
// entry null; the array stays usable and usableBuffers() tells how many
// entries hold memory. A store must never hand out a null entry.
//
// Threading: built and used on one thread.
#ifndef VELM_BLOCKSTORE_BUFFERARRAY_H
#define VELM_BLOCKSTORE_BUFFERARRAY_H

#include <cstdint>
#include <vector>

#include "velm/file/IOSettings.h"

namespace VELM {

class BufferArray {
 public:
  // numBuffers 0 counts as 1. minAlignment raises the alignment for a file
  // that is always opened for direct I/O (4096 for libaio), whatever the
  // settings say; the pool is then built as under direct I/O. Lines on
  // *VELM::logStream: "Creating <n> buffers of size <size>" and, under
  // direct I/O, "BufferArray: O_DIRECT is on, align buffers at <alignment>"
  // when verbosity is not 0; the rounding warning
  // "warning: BufferArray: buffersize was rounded upwards: <per> -> <size>"
  // and allocation errors at every verbosity. Direct I/O as
  // settings.oDirect says. May throw std::bad_alloc.
  BufferArray(std::uint64_t totalSize, std::uint64_t numBuffers, int verbosity,
              const IOSettings& settings = IOSettings(), std::uint64_t minAlignment = 1);
  BufferArray(const BufferArray&) = delete;
  BufferArray& operator=(const BufferArray&) = delete;
  virtual ~BufferArray();

  virtual std::uint64_t getBufferSize();
  virtual std::uint64_t getNumBuffers();
  // The value of getNumBuffers().
  virtual std::uint64_t size();
  // Entry i (null when its allocation was refused). i must be below
  // getNumBuffers(); it is not checked.
  virtual char* getBuffer(std::uint64_t i);
  virtual char** getBufferSlot(std::uint64_t i);

  // The direct I/O setting taken at construction (0 or 1).
  std::int32_t oDirect() const { return oDirect_; }
  // 512 under direct I/O, else 1; at least minAlignment.
  std::uint64_t alignment() const { return alignment_; }
  // The budget given to the constructor.
  std::uint64_t totalSize() const { return totalSize_; }
  // Entries whose allocation succeeded.
  std::uint64_t usableBuffers() const;

 private:
  void release();

  std::int32_t oDirect_;
  std::uint64_t alignment_;
  std::uint64_t totalSize_;
  std::uint64_t bufferSize_;
  std::uint64_t numBuffers_;
  std::vector<char*> buffers_;
};

}  // namespace VELM

#endif  // VELM_BLOCKSTORE_BUFFERARRAY_H
