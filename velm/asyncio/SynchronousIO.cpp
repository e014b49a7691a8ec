/*
 * Offers the handle-based interface on top of blocking transfers. A write runs at once and yields
 * the shared handle 1 or, after a failure, an entry in failedWrites_; a read becomes an entry in
 * pendingReads_ and moves its bytes when waited for. wait looks a handle up in both maps, and
 * waitany and waitsome are built on it. Both maps take their keys from one counter, so a handle is
 * in at most one of them.
 */
#include "velm/asyncio/SynchronousIO.h"

#include <limits>
#include <ostream>
#include <string>

#include "velm/diag/diag.h"

namespace VELM {

// The base class has opened the file before caching_ is built, so the descriptor is already
// settled, -1 after a failed open.
SynchronousIO::SynchronousIO(const std::string& fileName, int verbosity, int useOsHints,
                             const IOSettings& settings)
    : AsyncIOOneFile(fileName, settings, verbosity),
      verbosity_(verbosity),
      useOsHints_(useOsHints),
      caching_(file_.descriptor(), settings.bufferCaching, verbosity) {
  if (verbosity_ != 0) *logStream << "use os read hints = " << useOsHints_ << "\n";
}

SynchronousIO::~SynchronousIO() = default;

std::uint32_t SynchronousIO::issueHandle() {
  for (;;) {
    const std::uint32_t handle = nextHandle_;
    // Advances before the test, so a handle in use is passed over. With 0xFFFFFFFF and 2
    // outstanding, a counter at 0xFFFFFFFF tries that, then 2, and issues 3.
    nextHandle_ = nextHandle_ == std::numeric_limits<std::uint32_t>::max() ? 2 : nextHandle_ + 1;
    // After a wrap a handle may still be outstanding from long ago.
    if (pendingReads_.count(handle) == 0 && failedWrites_.count(handle) == 0) return handle;
  }
}

int SynchronousIO::iwrite(const char* buffer, std::uint64_t size, std::int64_t offset,
                          std::uint32_t* handle) {
  file_.reserveAhead(offset, size);
  const PosixFile::Transfer done = file_.writeAt(buffer, size, offset);
  const int code = transferCode(done, size);
  if (code == 0) {
    *handle = 1;
    return 0;
  }
  // Separates a call that failed before moving anything from a partial transfer: 8 of 16 bytes
  // followed by an error takes the other branch and shows 8 != 16.
  if (done.count == 0 && done.error != 0) {
    logSystemError("error: write on fd " + std::to_string(file_.descriptor()) + " failed: ",
                   done.error);
  } else {
    logSystemError("error: failed to write all the data to fd " +
                       std::to_string(file_.descriptor()) + ": " +
                       std::to_string(static_cast<std::int64_t>(done.count)) + " != " +
                       std::to_string(size) + ": ",
                   code);
  }
  // Handle 1 would read as success at wait; this failure needs its own.
  *handle = issueHandle();
  failedWrites_[*handle] = code;
  return 0;
}

int SynchronousIO::iread(char* buffer, std::uint64_t size, std::int64_t offset,
                         std::uint32_t* handle) {
  *handle = issueHandle();
  // Only the pointer is kept, so the caller's buffer must stay valid until the wait.
  pendingReads_[*handle] = PendingRead{buffer, size, offset};
  if (useOsHints_ != 0) {
    (void)adviseFileRange(file_.descriptor(), offset, static_cast<long long>(size),
                          RangeAdvice::WillNeed, verbosity_);
  }
  return 0;
}

int SynchronousIO::cancel(std::uint32_t* /*handle*/) { return 0; }

int SynchronousIO::wait(std::uint32_t* handle) {
  const std::uint32_t h = *handle;
  *handle = 0;
  if (h == 0 || h == 1) return 0;
  const auto failed = failedWrites_.find(h);
  if (failed != failedWrites_.end()) {
    const int code = failed->second;
    failedWrites_.erase(failed);
    return code;
  }
  const auto pending = pendingReads_.find(h);
  if (pending == pendingReads_.end()) return 0;
  // Copied because the erase frees the entry. The entry goes before the transfer, so a failed read
  // is not kept for a retry.
  const PendingRead request = pending->second;
  pendingReads_.erase(pending);
  return read(request.buffer, request.size, request.offset);
}

// Takes the first non-zero slot, since no request finishes in the background: {0, 3, 2} performs
// read 3 and sets *index to 1.
int SynchronousIO::waitany(std::uint32_t* handles, std::uint32_t count, std::uint32_t* index) {
  for (std::uint32_t i = 0; i < count; ++i) {
    if (handles[i] == 0) continue;
    *index = i;
    return wait(&handles[i]);
  }
  return 0;
}

int SynchronousIO::waitsome(std::uint32_t* handles, std::uint32_t count, std::int32_t* indices,
                            std::int32_t* found, std::int32_t* codes) {
  *found = 0;
  int result = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (handles[i] == 0) continue;
    const int code = wait(&handles[i]);
    indices[(*found)++] = static_cast<std::int32_t>(i);
    if (codes != nullptr) codes[i] = code;
    // A failure does not stop the loop; the remaining slots are still waited for, and the first
    // failure is returned.
    if (result == 0) result = code;
  }
  return result;
}

SynchronousIOOSHints::SynchronousIOOSHints(const std::string& fileName, int verbosity,
                                           const IOSettings& settings)
    : SynchronousIO(fileName, verbosity, 1, settings) {}

SynchronousIOOSHints::~SynchronousIOOSHints() = default;

}  // namespace VELM
