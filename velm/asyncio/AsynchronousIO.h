// Block transfers at given offsets of one file, started and waited for through
// handles. Implementations: SynchronousIO, SynchronousIOOSHints (blocking
// calls), and over a RequestQueue AsynchronousIO_AIO (POSIX asynchronous I/O),
// AsynchronousIO_LIBAIO (Linux native), AsynchronousIO_MPIO (MPI-IO) and
// AsynchronousIO_WINIO (Windows overlapped I/O); createAsynchronousIO builds
// one by type.
//
// Failures, the same for every implementation: no exceptions (std::bad_alloc
// aside); a failure writes its "error: " line to VELM::logStream where it is
// found and travels as a code. iwrite and iread give 0 when the request was
// started and -1 with errno set when it was refused; a refused request gets
// its handle all the same, and the wait for it gives the refusal's code. read
// and the waits give 0 when the whole range was moved, otherwise an errno
// value: EIO for a short transfer (without a line for a read that lies wholly
// beyond the end of the file), the platform's code for a failed one. Every
// operation that a wait reports is retired, failed ones too. cancel gives the
// platform's answer and changes no slot.
//
// Handles are 32-bit; 0 names no operation. A non-zero handle is outstanding
// until a wait operation clears its slot. From iwrite/iread until then the
// buffer belongs to the operation: the caller neither changes nor reads nor
// frees it.
//
// Threading: every operation is called from one thread (under block
// compression, CompressingAsyncIO's I/O thread). Only the platform's worker
// threads (AIO) touch buffers of outstanding operations.
#ifndef VELM_ASYNCIO_ASYNCHRONOUSIO_H
#define VELM_ASYNCIO_ASYNCHRONOUSIO_H

#include <cstdint>
#include <string>

namespace VELM {

class AsynchronousIO {
 public:
  AsynchronousIO() = default;
  AsynchronousIO(const AsynchronousIO&) = delete;
  AsynchronousIO& operator=(const AsynchronousIO&) = delete;
  // Does not wait for outstanding operations; the owner waits before.
  virtual ~AsynchronousIO() = default;

  // Starts writing `size` bytes of `buffer` at `offset`; stores a non-zero
  // handle in *handle, also when the start failed. 0 when started, -1 when
  // the platform refused.
  virtual int iwrite(const char* buffer, std::uint64_t size, std::int64_t offset,
                     std::uint32_t* handle) = 0;
  // Starts reading `size` bytes at `offset` into `buffer`; the data is there
  // only after the handle has been waited for. Results as for iwrite.
  virtual int iread(char* buffer, std::uint64_t size, std::int64_t offset,
                    std::uint32_t* handle) = 0;
  // Reads at once; returns when done. 0 when the whole range was read;
  // non-zero when the read failed or came back short (the bytes not read keep
  // their previous contents). A read beyond the end of the file is short.
  virtual int read(char* buffer, std::uint64_t size, std::int64_t offset) = 0;
  // Asks the system to cancel; neither waits nor clears the slot.
  virtual int cancel(std::uint32_t* handle) = 0;
  // Blocks until the operation has finished, releases it and sets *handle to
  // 0. 0 when the whole transfer succeeded; otherwise a non-zero failure code
  // (an errno value; EIO for a short transfer). The operation is retired all
  // the same: a failed operation never stays outstanding.
  virtual int wait(std::uint32_t* handle) = 0;
  // Blocks until one listed operation has finished; stores the lowest array
  // index of a finished one in *index and clears its slot. With no non-zero
  // slot it returns at once, index unchanged. 0, or a failure code of the
  // operation reported.
  virtual int waitany(std::uint32_t* handles, std::uint32_t count, std::uint32_t* index) = 0;
  // Blocks until at least one listed operation has finished; writes the
  // ascending array indices of all finished ones (failed ones included) to
  // indices[0..*found-1] and clears their slots. When `codes` is given (an
  // array of `count`), codes[i] receives the result code of slot i for each
  // reported index i (0, or the failure code as for wait). With no non-zero
  // slot: at once, *found 0. Result: 0, or non-zero when any reported
  // operation failed.
  virtual int waitsome(std::uint32_t* handles, std::uint32_t count, std::int32_t* indices,
                       std::int32_t* found, std::int32_t* codes = nullptr) = 0;
  // As waitsome, but never blocks: reports the listed operations known to
  // have finished, possibly none (*found 0). By default none: a kind that
  // cannot tell without waiting reports nothing, and its callers wait later.
  virtual int testsome(std::uint32_t* handles, std::uint32_t count, std::int32_t* indices,
                       std::int32_t* found, std::int32_t* codes = nullptr) {
    (void)handles;
    (void)count;
    (void)indices;
    (void)codes;
    *found = 0;
    return 0;
  }
  // Waits for every non-zero slot in array order and clears all slots; codes
  // as for waitsome, written for every slot that was non-zero. Result: 0, or
  // non-zero when any of them failed.
  virtual int waitall(std::uint32_t* handles, std::uint32_t count,
                      std::int32_t* codes = nullptr) = 0;
  // A copy of the file name.
  virtual std::string fileName() = 0;
  // False when the file could not be opened (every transfer then fails).
  virtual bool isOpen() const = 0;
  // The alignment in bytes that every buffer address, size and offset of a
  // transfer must have (1: none); a block store builds its pool for it.
  virtual std::uint64_t alignment() const { return 1; }
  // Removes the file; the descriptor stays open. Always 0; a failure writes
  // the removal error line.
  virtual int removeFile() = 0;

 protected:
  // waitall as a wait on every non-zero slot in array order: the first
  // failure code, or 0.
  int waitEachSlot(std::uint32_t* handles, std::uint32_t count, std::int32_t* codes) {
    int result = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (handles[i] == 0) continue;
      const int code = wait(&handles[i]);
      if (codes != nullptr) codes[i] = code;
      if (result == 0) result = code;
    }
    return result;
  }
};

}  // namespace VELM

#endif  // VELM_ASYNCIO_ASYNCHRONOUSIO_H
