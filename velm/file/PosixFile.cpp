#include "velm/file/PosixFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>

#include "velm/diag/diag.h"
#include "velm/file/posix_platform.h"

namespace VELM {

namespace {

// A refusal by the policy: the errno value the open fails with and the end
// of its line (after "error: file '<name>' ").
struct Refusal {
  int error = 0;
  std::string text;
};

Refusal kindRefusal(mode_t mode) {
  const char* kind = S_ISLNK(mode)    ? "symbolic link"
                     : S_ISDIR(mode)  ? "directory"
                     : S_ISFIFO(mode) ? "FIFO"
                     : S_ISCHR(mode)  ? "character device"
                     : S_ISBLK(mode)  ? "block device"
                     : S_ISSOCK(mode) ? "socket"
                                      : "special file";
  const int error = S_ISLNK(mode) ? ELOOP : S_ISDIR(mode) ? EISDIR : EINVAL;
  return {error, std::string("is refused: it is a ") + kind + ", not a regular file"};
}

// What the policy says of a file with this status: refused, or not.
bool acceptedKind(mode_t mode, const OpenOptions& options) {
  return S_ISREG(mode) || (options.acceptFifo && S_ISFIFO(mode));
}

Refusal checkStatus(const struct stat& status, const OpenOptions& options) {
  if (!acceptedKind(status.st_mode, options)) return kindRefusal(status.st_mode);
  if (status.st_uid != ::geteuid()) {
    return {EPERM, "is refused: it belongs to another user (uid " +
                       std::to_string(static_cast<unsigned long>(status.st_uid)) + ")"};
  }
  if (status.st_nlink != 1) {
    return {EMLINK, "is refused: it has " +
                        std::to_string(static_cast<unsigned long>(status.st_nlink)) + " hard links"};
  }
  return {};
}

// An exclusive lock on the whole file for this open file description: 0,
// EBUSY when another open holds one, or the errno value of the failure.
int lockExclusively(int fd) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
  if (errno == EAGAIN || errno == EACCES) return EBUSY;
  if (errno != EINVAL) return errno;
  // Kernels before 3.15 have no OFD locks; flock locks belong to the open
  // file description as well.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
  return errno == EWOULDBLOCK ? EBUSY : errno;
}

}  // namespace

PosixFile::PosixFile(const std::string& fileName, const OpenOptions& options, int verbosity)
    : fileName_(fileName), options_(options), verbosity_(verbosity) {
  int flags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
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
  if (options_.direct) flags |= platform::directOpenFlags();
  const bool writes = options_.access != OpenOptions::Access::Read;

  Refusal refusal;
  int error = 0;
  int fd = -1;
  struct stat status;
  // Whatever is not a regular file is not even opened: opening a device or
  // a FIFO can have effects of its own, or block.
  if (::lstat(fileName_.c_str(), &status) == 0 && !acceptedKind(status.st_mode, options_)) {
    refusal = kindRefusal(status.st_mode);
  } else {
    // Never O_TRUNC: a file is emptied only after the checks and the lock,
    // so neither a refused file nor another stack's file loses a byte.
    fd = ::open(fileName_.c_str(), flags | O_NONBLOCK, 0600);
    if (fd == -1) {
      error = errno;
      // A link or a FIFO put there since the lstat.
      if (error == ELOOP) refusal = kindRefusal(S_IFLNK);
    } else if (::fstat(fd, &status) != 0) {
      error = errno;
    } else {
      refusal = checkStatus(status, options_);
      if (refusal.error == 0 && options_.lock) {
        const int locked = lockExclusively(fd);
        if (locked == EBUSY) {
          refusal = {EBUSY, "is in use by another stack"};
        } else {
          error = locked;
        }
      }
      if (refusal.error == 0 && error == 0 && writes) {
        if ((status.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) error = errno;
        if (error == 0 && options_.truncate && ::ftruncate(fd, 0) != 0) error = errno;
      }
      if (refusal.error == 0 && error == 0 && options_.direct) error = platform::setDirectAfterOpen(fd);
      // The descriptor blocks as usual from here on.
      if (refusal.error == 0 && error == 0) {
        const int statusFlags = ::fcntl(fd, F_GETFL);
        if (statusFlags == -1 || ::fcntl(fd, F_SETFL, statusFlags & ~O_NONBLOCK) != 0) error = errno;
      }
    }
  }
  if (refusal.error != 0) {
    refused_ = true;
    error = refusal.error;
    *logStream << "error: file '" << fileName_ << "' " << refusal.text << "\n";
  }
  if (fd != -1 && error != 0) (void)::close(fd);  // the refusal's errno is what counts
  if (error != 0) {
    openError_ = error;
    if (options_.report && !refused_) {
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
  inMemory_ = platform::inMemoryFileSystem(fd);
  mode_ = 0600;
  identity_.device = static_cast<std::uint64_t>(status.st_dev);
  identity_.inode = static_cast<std::uint64_t>(status.st_ino);
  identity_.known = true;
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
  const Reservation reservation = planReservation(offset, size, how, false);
  if (reservation.due()) settleReservation(reservation, reserve(reservation));
}

PosixFile::Reservation PosixFile::planReservation(std::int64_t offset, std::uint64_t size, Reserve how,
                                                  bool early) const {
  Reservation plan;
  plan.how = how;
  plan.from = reservedEnd_;
  plan.to = reservedEnd_;  // nothing due
  if (descriptor_ == -1 || reservedEnd_ < 0 || offset < 0) return plan;
  if ((!options_.reserve || inMemory_) && how == Reserve::KeepSize) return plan;
  constexpr std::uint64_t kMinAhead = 64ull << 20;
  const std::uint64_t maxEnd = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t start = static_cast<std::uint64_t>(offset);
  const std::uint64_t end = size > maxEnd - start ? maxEnd : start + size;
  // Both kinds stop at kMaxReserveAhead: with GrowSize the reserve is part
  // of the file's size, and a killed process leaves it there.
  const std::uint64_t ahead =
      size > kMaxReserveAhead / 8 ? kMaxReserveAhead : std::max(size * 8, kMinAhead);
  const std::uint64_t reserved = static_cast<std::uint64_t>(reservedEnd_);
  const std::uint64_t dueAfter = !early ? reserved : reserved > ahead / 2 ? reserved - ahead / 2 : 0;
  if (end <= dueAfter) return plan;
  const std::uint64_t target = ahead > maxEnd - end ? maxEnd : end + ahead;
  if (target > reserved) plan.to = static_cast<std::int64_t>(target);
  return plan;
}

int PosixFile::reserve(const Reservation& reservation) const {
  if (!reservation.due()) return 0;
  if (descriptor_ == -1) return EBADF;
  if (!options_.reserve || inMemory_) {
    // Only the size grows, the holes stay: direct writes inside the size
    // still go on in the background, and no space (or, on a file system in
    // memory, no memory) is taken ahead.
    const std::int64_t now = size();
    if (now < 0) return errno;
    if (now >= reservation.to) return 0;
    return ::ftruncate(descriptor_, static_cast<off_t>(reservation.to)) == 0 ? 0 : errno;
  }
  for (;;) {
    if (platform::reserveSpace(descriptor_, reservation.from, reservation.to - reservation.from,
                               reservation.how == Reserve::KeepSize) == 0) {
      return 0;
    }
    if (errno != EINTR) return errno != 0 ? errno : EIO;
  }
}

void PosixFile::settleReservation(const Reservation& reservation, int error) {
  if (!reservation.due() || reservedEnd_ < 0) return;
  if (error != 0) {
    // A refused fallocate may still have allocated part of the range.
    reservedEnd_ = -1;
    reservedBeyond_ = true;
    return;
  }
  reservedEnd_ = std::max(reservedEnd_, reservation.to);
  reservedBeyond_ = true;
}

void PosixFile::releaseReserved() {
  if (descriptor_ == -1 || !reservedBeyond_) return;
  reservedBeyond_ = false;
  const std::int64_t end = reservedEnd_;
  reservedEnd_ = 0;  // a later write reserves afresh
  const std::int64_t length = size();
  // After a refusal the end is not known (-1), but what was reserved before
  // it may still lie beyond the size.
  if (length < 0 || (end >= 0 && end <= length)) return;
  // Cutting the file to its own size frees the blocks beyond it (ext4, xfs
  // and tmpfs do; punching a hole past the end is a no-op on ext4). Where
  // that fails the space goes back when the file is removed.
  (void)(::ftruncate(descriptor_, static_cast<off_t>(length)) == 0);
}

int PosixFile::duplicate() const {
  if (descriptor_ == -1) return -1;
  return ::fcntl(descriptor_, F_DUPFD_CLOEXEC, 0);
}

std::vector<std::string> directoryEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* const d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  (void)::closedir(d);
  return names;
}

FileIdentity ownRegularFile(const std::string& path) {
  FileIdentity identity;
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_uid != ::geteuid() || status.st_nlink != 1) {
    return identity;
  }
  identity.device = static_cast<std::uint64_t>(status.st_dev);
  identity.inode = static_cast<std::uint64_t>(status.st_ino);
  identity.known = true;
  return identity;
}

int markCloseOnExec(const FileIdentity& identity) {
  if (!identity.known) return 0;
  DIR* const d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  const int own = ::dirfd(d);
  int marked = 0;
  while (const dirent* entry = ::readdir(d)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd < 0 || fd == own) continue;
    struct stat status;
    if (::fstat(static_cast<int>(fd), &status) != 0 ||
        static_cast<std::uint64_t>(status.st_dev) != identity.device ||
        static_cast<std::uint64_t>(status.st_ino) != identity.inode) {
      continue;
    }
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags == -1 || (flags & FD_CLOEXEC) != 0) continue;
    if (::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC) == 0) ++marked;
  }
  (void)::closedir(d);
  return marked;
}

int removePath(const std::string& path, std::string* systemText) {
  if (std::remove(path.c_str()) == 0) return 0;
  const int error = errno;
  if (systemText != nullptr) *systemText = std::strerror(error);
  return error;
}

int pathNamesFile(const std::string& path, const FileIdentity& identity) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return -1;
  return static_cast<std::uint64_t>(status.st_dev) == identity.device &&
                 static_cast<std::uint64_t>(status.st_ino) == identity.inode
             ? 1
             : 0;
}

std::FILE* stdioOverDescriptor(int descriptor, const char* mode) {
  std::FILE* file = ::fdopen(descriptor, mode);
  if (file == nullptr) {
    const int error = errno;
    (void)::close(descriptor);
    errno = error;
  }
  return file;
}

int descriptorOfStdio(std::FILE* file) { return ::fileno(file); }

}  // namespace VELM
