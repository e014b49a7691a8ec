// AsynchronousIO with blocking system calls: a write is done inside iwrite; a
// read started by iread is only recorded and done when its handle is waited
// for. SynchronousIOOSHints also tells the operating system at iread time that
// the range will be needed soon (posix_fadvise POSIX_FADV_WILLNEED), so that
// the kernel reads it ahead while the caller goes on.
//
// Handles: a write that moved all its bytes gets the fixed handle 1 (already
// finished). A write that failed or came up short writes its error line
// ("error: write on fd <fd> failed: <text>" or "error: failed to write all the
// data to fd <fd>: <count> != <size>: <text>") and gets a handle of its own,
// whose wait returns the failure code. Reads get 2, 3, ... in order; the
// numbering never issues 0 or 1 for a read, also when it wraps.
//
// Every transfer moves the whole range (partial calls are continued, calls
// interrupted by a signal retried). cancel does nothing. Destruction drops the
// recorded reads without performing them.
//
// Threading: one caller thread; no background work.
#ifndef VELM_ASYNCIO_SYNCHRONOUSIO_H
#define VELM_ASYNCIO_SYNCHRONOUSIO_H

#include <cstdint>
#include <map>
#include <string>

#include "velm/asyncio/AsyncIOOneFile.h"
#include "velm/file/BufferCachingHint.h"
#include "velm/file/IOSettings.h"

namespace VELM {

// A read recorded by iread and performed when its handle is waited for.
struct PendingRead {
  char* buffer = nullptr;
  std::uint64_t size = 0;
  std::int64_t offset = 0;
};

class SynchronousIO : public AsyncIOOneFile {
 public:
  // Opens (creates or truncates) the file; at verbosity 1 and above writes
  // "use os read hints = <0|1>". A file that cannot be opened still gives an
  // object whose transfers fail. Direct I/O and the caching advice as
  // `settings` say.
  SynchronousIO(const std::string& fileName, int verbosity, int useOsHints = 0,
                const IOSettings& settings = IOSettings());
  ~SynchronousIO() override;

  // 0 always (a failure is reported at wait on the handle it gets).
  int iwrite(const char* buffer, std::uint64_t size, std::int64_t offset,
             std::uint32_t* handle) override;
  // Records the read; 0 always. With hints, a refused advice writes its
  // error line and the read is still recorded.
  int iread(char* buffer, std::uint64_t size, std::int64_t offset, std::uint32_t* handle) override;
  // Does nothing: a write is finished, a recorded read is done at its wait.
  int cancel(std::uint32_t* handle) override;
  // Performs a recorded read through this object's read. A handle this
  // object never issued (or 0) is cleared without transfer and gives 0.
  int wait(std::uint32_t* handle) override;
  int waitany(std::uint32_t* handles, std::uint32_t count, std::uint32_t* index) override;
  // Every non-zero slot is finished by this call.
  int waitsome(std::uint32_t* handles, std::uint32_t count, std::int32_t* indices,
               std::int32_t* found, std::int32_t* codes = nullptr) override;

  // Makes `next` the handle of the next read (values below 2 give 2), so a
  // test can reach the wrap of the numbering.
  void setNextHandle(std::uint32_t next) { nextHandle_ = next < 2 ? 2 : next; }

 private:
  std::uint32_t issueHandle();

  int verbosity_;
  int useOsHints_;
  BufferCachingHint caching_;
  std::uint32_t nextHandle_ = 2;
  std::map<std::uint32_t, PendingRead> pendingReads_;
  // Writes that failed, by handle, with their failure code until waited for.
  std::map<std::uint32_t, int> failedWrites_;
};

class SynchronousIOOSHints final : public SynchronousIO {
 public:
  SynchronousIOOSHints(const std::string& fileName, int verbosity,
                       const IOSettings& settings = IOSettings());
  ~SynchronousIOOSHints() override;
};

}  // namespace VELM

#endif  // VELM_ASYNCIO_SYNCHRONOUSIO_H
