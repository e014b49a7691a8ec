/*
 * Opens one file, moves whole ranges with blocking positional calls and closes the descriptor at
 * the end. Descriptor, flags and mode are set only after a successful open, so a descriptor of -1
 * is what reserveAhead, duplicate and the destructor test. writeAt and readAt keep no position in
 * the object; their Transfer becomes a single result code in transferCode. Between construction
 * and destruction only reserveAhead changes the object, through reservedEnd_.
 */
#include "velm/asyncio/PosixFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <ostream>

#include "velm/diag/diag.h"

namespace VELM {

PosixFile::PosixFile(const std::string& fileName, int verbosity, Direct direct)
    : fileName_(fileName), verbosity_(verbosity) {
  oDirect_ = clampToInt32(envParameter("VELM_ODIRECT", 0, 0, 1));
  if (direct == kAlwaysDirect) oDirect_ = 1;

  // O_NOFOLLOW: a link planted at a predictable temporary path must not make
  // us create or truncate a file elsewhere. O_CLOEXEC: processes the host
  // starts do not inherit the stack file.
  int flags = O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  if (oDirect_ != 0) flags |= O_DIRECT;
  const int fd = ::open(fileName_.c_str(), flags, 0600);
  if (fd == -1) {
    // Saved first, because writing the log line may change errno and the value is tested again
    // below.
    const int error = errno;
    *logStream << "open() of file '" << fileName_ << "' failed: " << std::strerror(error) << "\n";
    if (error == EINVAL && oDirect_ != 0) {
      *logStream << "error: the file system of '" << fileName_ << "' refuses O_DIRECT (direct I/O)\n";
    }
    return;
  }
  descriptor_ = fd;
  openFlags_ = flags;
  mode_ = 0600;
  if (verbosity_ != 0) {
    *logStream << "open'ed file '" << fileName_ << "': file descriptor " << descriptor_ << "\n";
    if (oDirect_ != 0) *logStream << "open: O_DIRECT is on\n";
  }
}

PosixFile::~PosixFile() {
  if (descriptor_ == -1) return;
  // No retry on EINTR: on Linux the descriptor is released even then.
  if (::close(descriptor_) != 0) {
    const int error = errno;
    *logStream << "close failed: " << std::strerror(error) << "\n";
  } else if (verbosity_ != 0) {
    *logStream << "close'd file with success\n";
  }
  descriptor_ = -1;
}

PosixFile::Transfer PosixFile::writeAt(const char* buffer, std::uint64_t size,
                                       std::int64_t offset) const {
  Transfer done;
  while (done.count < size) {
    // Both buffer and file offset advance by done.count, so a short call resumes where it stopped.
    // A 3 GiB range needs at least two calls: 2147479552 bytes, then 1073745920.
    const std::uint64_t chunk = std::min(size - done.count, kMaxTransferPerCall);
    const ssize_t n = ::pwrite(descriptor_, buffer + done.count, chunk,
                               offset + static_cast<std::int64_t>(done.count));
    if (n < 0) {
      if (errno == EINTR) continue;
      done.error = errno;
      break;
    }
    if (n == 0) {  // no progress and no reason: retrying would spin
      done.error = EIO;
      break;
    }
    done.count += static_cast<std::uint64_t>(n);
  }
  return done;
}

PosixFile::Transfer PosixFile::readAt(char* buffer, std::uint64_t size, std::int64_t offset) const {
  Transfer done;
  while (done.count < size) {
    const std::uint64_t chunk = std::min(size - done.count, kMaxTransferPerCall);
    const ssize_t n = ::pread(descriptor_, buffer + done.count, chunk,
                              offset + static_cast<std::int64_t>(done.count));
    if (n < 0) {
      if (errno == EINTR) continue;
      done.error = errno;
      break;
    }
    // Unlike in writeAt, error stays 0 here; transferCode then gives EIO because the count is
    // short.
    if (n == 0) break;  // end of file
    done.count += static_cast<std::uint64_t>(n);
  }
  return done;
}

void PosixFile::reserveAhead(std::int64_t offset, std::uint64_t size) {
  if (descriptor_ == -1 || reservedEnd_ < 0 || offset < 0) return;
  constexpr std::uint64_t kMinAhead = 64ull << 20;
  const std::uint64_t maxEnd = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t start = static_cast<std::uint64_t>(offset);
  // Compared by subtraction, since start + size could overflow; the end is capped at the largest
  // signed offset.
  const std::uint64_t end = size > maxEnd - start ? maxEnd : start + size;
  if (end <= static_cast<std::uint64_t>(reservedEnd_)) return;
  // A 1 MiB write at offset 0 gets the 64 MiB minimum, so target is 65 MiB; a 16 MiB write gets
  // 128 MiB and target 144 MiB. Later writes ending within target return above without a system
  // call.
  const std::uint64_t ahead = size > kMinAhead / 8 ? (size > maxEnd / 8 ? maxEnd : size * 8) : kMinAhead;
  const std::uint64_t target = ahead > maxEnd - end ? maxEnd : end + ahead;
  int rc;
  do {
    rc = ::fallocate(descriptor_, FALLOC_FL_KEEP_SIZE, reservedEnd_,
                     static_cast<std::int64_t>(target) - reservedEnd_);
  } while (rc != 0 && errno == EINTR);
  // The value -1 makes every later call return at its first test.
  reservedEnd_ = rc == 0 ? static_cast<std::int64_t>(target) : -1;
}

int PosixFile::duplicate() const {
  if (descriptor_ == -1) return -1;
  return ::fcntl(descriptor_, F_DUPFD_CLOEXEC, 0);
}

int transferCode(const PosixFile::Transfer& transfer, std::uint64_t size) {
  // A size of 0 gives 0, as the transfer loops never run.
  if (transfer.count == size) return 0;
  return transfer.error != 0 ? transfer.error : EIO;
}

}  // namespace VELM
