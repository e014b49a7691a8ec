// The POSIX calls of the file layer that differ between Linux and macOS, in
// one place: direct I/O, reserving disk space, read-ahead and caching
// advice. The macOS branches are built only on macOS (not on the Linux
// machines this code is tested on).
#ifndef VELM_FILE_POSIX_PLATFORM_H
#define VELM_FILE_POSIX_PLATFORM_H

#include <fcntl.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <cstdint>

namespace VELM {
namespace platform {

// open() flags that ask for direct I/O: O_DIRECT on Linux; macOS has none
// (setDirectAfterOpen turns the cache off instead).
inline int directOpenFlags() {
#if defined(O_DIRECT)
  return O_DIRECT;
#else
  return 0;
#endif
}

// Completes direct I/O on an open descriptor: macOS's F_NOCACHE. 0 or an
// errno value.
inline int setDirectAfterOpen(int fd) {
#if defined(__APPLE__)
  return ::fcntl(fd, F_NOCACHE, 1) == -1 ? errno : 0;
#else
  (void)fd;
  return 0;
#endif
}

// Reserves [offset, offset + length), without changing the file's size when
// `keepSize` is set (else the file grows to cover the range): 0 or
// -1 with errno (Linux: fallocate with FALLOC_FL_KEEP_SIZE; macOS:
// F_PREALLOCATE, which reserves at the end of the file).
inline int reserveSpace(int fd, std::int64_t offset, std::int64_t length, bool keepSize) {
#if defined(__APPLE__)
  fstore_t store = {F_ALLOCATEALL, F_PEOFPOSMODE, 0, length, 0};
  (void)offset;
  (void)keepSize;  // F_PREALLOCATE never changes the size
  return ::fcntl(fd, F_PREALLOCATE, &store) == -1 ? -1 : 0;
#else
  return ::fallocate(fd, keepSize ? FALLOC_FL_KEEP_SIZE : 0, offset, length);
#endif
}

// Whether the file of `fd` lives in memory (Linux's tmpfs and ramfs), where
// reserving ahead only commits memory early: fallocate there allocates and
// zeroes the pages under the file's lock, which the writes then wait for
// (measured: a 1 GiB push took 0.86-0.97 s with reservations ahead, 0.58-0.64
// s without). macOS: no.
inline bool inMemoryFileSystem(int fd) {
#if defined(__linux__)
  constexpr long kTmpfsMagic = 0x01021994;
  constexpr long kRamfsMagic = static_cast<long>(0x858458f6);
  struct statfs status {};
  if (::fstatfs(fd, &status) != 0) return false;
  const long type = static_cast<long>(status.f_type);
  return type == kTmpfsMagic || type == kRamfsMagic;
#else
  (void)fd;
  return false;
#endif
}

// posix_fadvise with "will need" or "don't need" (its result: 0 or an error
// number); macOS has none and takes no advice (0).
inline int adviseRange(int fd, long long offset, long long length, bool willNeed) {
#if defined(__APPLE__)
  (void)fd;
  (void)offset;
  (void)length;
  (void)willNeed;
  return 0;
#else
  return ::posix_fadvise(fd, offset, length, willNeed ? POSIX_FADV_WILLNEED : POSIX_FADV_DONTNEED);
#endif
}

}  // namespace platform
}  // namespace VELM

#endif  // VELM_FILE_POSIX_PLATFORM_H
