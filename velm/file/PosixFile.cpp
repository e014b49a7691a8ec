#include "velm/file/PosixFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <ostream>

#include "velm/diag/diag.h"
#include "velm/file/PosixPlatform.h"

namespace VELM {

namespace {

// The errno value that refuses the open file `fd` under `options`, or 0.
// Emptying comes last: a refused file is left untouched.
int checkOpened(int fd, const OpenOptions& options) {
  const bool checks = options.refuseNonRegular || options.refuseOthersFile ||
                      options.refuseHardLinks || options.narrowMode;
  if (!checks) return 0;
  struct stat status;
  if (::fstat(fd, &status) != 0) return errno;
  if (options.refuseNonRegular && !S_ISREG(status.st_mode)) return EINVAL;
  if (options.refuseOthersFile && status.st_uid != ::geteuid()) return EPERM;
  if (options.refuseHardLinks && status.st_nlink != 1) return EMLINK;
  if (options.narrowMode && (status.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    return errno;
  }
  if (options.truncate && ::ftruncate(fd, 0) != 0) return errno;
  return 0;
}

bool hasRefusals(const OpenOptions& options) {
  return options.refuseNonRegular || options.refuseOthersFile || options.refuseHardLinks ||
         options.narrowMode;
}

}  // namespace

PosixFile::PosixFile(const std::string& fileName, const OpenOptions& options, int verbosity)
    : fileName_(fileName), options_(options), verbosity_(verbosity) {
  int flags = O_NOFOLLOW | O_CLOEXEC;
  switch (options_.access) {
    case OpenOptions::Access::Read:
      flags |= O_RDONLY;
      break;
    case OpenOptions::Access::Write:
      flags |= O_WRONLY;
      break;
    case OpenOptions::Access::ReadWrite:
      flags |= O_RDWR;
      break;
  }
  if (options_.create) flags |= O_CREAT;
  // With refusals the file is emptied only after they have passed: a file
  // planted by someone else (or a hard link to one of ours) must be refused
  // before anything is changed in it.
  if (options_.truncate && !hasRefusals(options_)) flags |= O_TRUNC;
  if (options_.direct) flags |= platform::directOpenFlags();
  const int fd = ::open(fileName_.c_str(), flags, 0600);
  int error = fd == -1 ? errno : checkOpened(fd, options_);
  if (error == 0 && options_.direct) error = platform::setDirectAfterOpen(fd);
  if (fd != -1 && error != 0) (void)::close(fd);  // the refusal's errno is what counts
  if (error != 0) {
    openError_ = error;
    if (options_.report) {
      logSystemError("open() of file '" + fileName_ + "' failed: ", error);
      if (error == EINVAL && options_.direct) {
        *logStream << "error: the file system of '" << fileName_ << "' refuses O_DIRECT (direct I/O)\n";
      }
    }
    errno = error;
    return;
  }
  descriptor_ = fd;
  openFlags_ = flags;
  mode_ = 0600;
  if (options_.report && verbosity_ != 0) {
    *logStream << "open'ed file '" << fileName_ << "': file descriptor " << descriptor_ << "\n";
    if (options_.direct) *logStream << "open: O_DIRECT is on\n";
  }
}

int PosixFile::close() {
  if (descriptor_ == -1) return 0;
  // No retry on EINTR: on Linux the descriptor is released even then.
  const int error = ::close(descriptor_) != 0 ? errno : 0;
  descriptor_ = -1;
  return error;
}

std::int64_t PosixFile::size() const {
  struct stat status;
  if (::fstat(descriptor_, &status) != 0) return -1;
  return static_cast<std::int64_t>(status.st_size);
}

int PosixFile::truncate(std::uint64_t length) const {
  return ::ftruncate(descriptor_, static_cast<off_t>(length)) != 0 ? errno : 0;
}

void PosixFile::closeDuplicate(int descriptor) { (void)::close(descriptor); }

PosixFile::Transfer PosixFile::writeAt(const char* buffer, std::uint64_t size,
                                       std::int64_t offset) const {
  Transfer done;
  while (done.count < size) {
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
    if (n == 0) break;  // end of file
    done.count += static_cast<std::uint64_t>(n);
  }
  return done;
}

void PosixFile::reserveAhead(std::int64_t offset, std::uint64_t size, Reserve how) {
  if (descriptor_ == -1 || reservedEnd_ < 0 || offset < 0) return;
  constexpr std::uint64_t kMinAhead = 64ull << 20;
  const std::uint64_t maxEnd = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t start = static_cast<std::uint64_t>(offset);
  const std::uint64_t end = size > maxEnd - start ? maxEnd : start + size;
  if (end <= static_cast<std::uint64_t>(reservedEnd_)) return;
  const std::uint64_t ahead = size > kMinAhead / 8 ? (size > maxEnd / 8 ? maxEnd : size * 8) : kMinAhead;
  const std::uint64_t target = ahead > maxEnd - end ? maxEnd : end + ahead;
  int rc;
  do {
    rc = platform::reserveSpace(descriptor_, reservedEnd_, static_cast<std::int64_t>(target) - reservedEnd_,
                                how == Reserve::KeepSize);
  } while (rc != 0 && errno == EINTR);
  reservedEnd_ = rc == 0 ? static_cast<std::int64_t>(target) : -1;
}

int PosixFile::duplicate() const {
  if (descriptor_ == -1) return -1;
  return ::fcntl(descriptor_, F_DUPFD_CLOEXEC, 0);
}

int removePath(const std::string& path, std::string* systemText) {
  if (std::remove(path.c_str()) == 0) return 0;
  const int error = errno;
  if (systemText != nullptr) *systemText = std::strerror(error);
  return error;
}

}  // namespace VELM
