#include "velm/blockstore/BlockSinkSourceFiles.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>

#include "velm/diag/diag.h"

namespace VELM {

namespace {

// The text of errno, or of EIO when the failing call left errno at 0 (a
// file stream does not promise to set it).
const char* errnoText(int saved) { return std::strerror(saved != 0 ? saved : EIO); }

// Writes all `size` bytes from the start of the file, continuing partial
// transfers and retrying interrupted ones. False with errno set on failure.
bool writeAll(int fd, const char* data, std::uint64_t size) {
  std::uint64_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Reads up to `size` bytes from the start of the file; the count read.
std::uint64_t readUpTo(int fd, char* data, std::uint64_t size) {
  std::uint64_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, data + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  return done;
}

}  // namespace

BlockSinkSourceFiles::BlockSinkSourceFiles(const std::string& baseName, std::uint64_t bufferSize,
                                           int verbosity)
    : pool_(bufferSize, 1, 0), baseName_(baseName), verbosity_(verbosity) {
  if (verbosity_ != 0) {
    *logStream << "BlockSinkSourceFiles: one buffer of size " << pool_.getBufferSize() << " B\n";
  }
  if (pool_.getBuffer(0) == nullptr) {
    *logStream << "error: BlockSinkSourceFiles: no buffer could be allocated\n";
  }
}

BlockSinkSourceFiles::~BlockSinkSourceFiles() {
  try {
    (void)writePending();  // a failure has written its error line; nobody is left to tell
  } catch (...) {
    // A destructor reports nothing through exceptions.
  }
}

std::string BlockSinkSourceFiles::blockFileName(std::uint64_t k) const {
  const std::string number = std::to_string(k) + "_";
  const std::string::size_type slash = baseName_.rfind('/');
  if (slash == std::string::npos) return number + baseName_;
  return baseName_.substr(0, slash + 1) + number + baseName_.substr(slash + 1);
}

int BlockSinkSourceFiles::writeBlock(char* buffer, std::uint64_t block) {
  if (block > maxBlock_) maxBlock_ = block;
  char* const own = pool_.getBuffer(0);
  if (own == nullptr || buffer != own) {
    *logStream << "error: BlockSinkSourceFiles: write of block " << block << " to file '"
               << blockFileName(block)
               << "' failed: " << (own == nullptr ? "no buffer" : "not the store's buffer")
               << "\n";
    if (writeError_ == 0) writeError_ = EINVAL;
    return writeError_;
  }
  // Kept in the buffer until another block needs it: a stream that steps
  // back into this block finds it without a transfer.
  pending_ = static_cast<std::int64_t>(block);
  return writeError_;
}

bool BlockSinkSourceFiles::writePending() {
  if (pending_ < 0) return true;
  const std::uint64_t block = static_cast<std::uint64_t>(pending_);
  pending_ = -1;
  const std::string name = blockFileName(block);
  if (verbosity_ > 1) {
    *logStream << "BSSFile: write block " << block << " to file " << name << "\n";
  }
  if (static_cast<std::int64_t>(block) > highestWritten_) {
    highestWritten_ = static_cast<std::int64_t>(block);
  }

  // An existing block file is overwritten in place: the same bytes as a
  // truncating rewrite, without giving its disk blocks back and taking them
  // again. A longer file (left by a store with larger blocks) is cut to one
  // block. Block files may sit in a shared directory under predictable
  // names: they are created for the owner only, and a symbolic link or any
  // other non-regular file at the path is refused, never written through.
  const std::uint64_t size = pool_.getBufferSize();
  int saved = 0;
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    saved = errno;
  } else {
    struct stat status;
    if (::fstat(fd, &status) != 0) {
      saved = errno;
    } else if (!S_ISREG(status.st_mode)) {
      saved = EINVAL;
    } else if (!writeAll(fd, pool_.getBuffer(0), size)) {
      saved = errno != 0 ? errno : EIO;
    } else if (static_cast<std::uint64_t>(status.st_size) > size &&
               ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      saved = errno;
    }
    if (::close(fd) != 0 && saved == 0) saved = errno;
  }
  if (saved != 0) {
    *logStream << "error: BlockSinkSourceFiles: write of block " << block << " to file '" << name
               << "' failed: " << errnoText(saved) << "\n";
    if (writeError_ == 0) writeError_ = saved;
    return false;
  }
  return true;
}

char* BlockSinkSourceFiles::readBlock(std::uint64_t block) {
  if (block > maxBlock_) maxBlock_ = block;
  char* const own = pool_.getBuffer(0);
  if (own == nullptr) return nullptr;
  if (pending_ == static_cast<std::int64_t>(block)) {
    if (verbosity_ > 1) *logStream << "BSSFile: block " << block << " is in the buffer\n";
    return own;
  }
  // The block handed over last must reach its file before the buffer is
  // reused; if it cannot, the stream has lost data and gets no buffer.
  if (!writePending()) return nullptr;
  const std::string name = blockFileName(block);
  if (verbosity_ > 1) {
    *logStream << "BSSFile: read block " << block << " from file " << name << "\n";
  }

  const std::uint64_t size = pool_.getBufferSize();
  std::uint64_t got = 0;
  const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    got = readUpTo(fd, own, size);
    ::close(fd);
  }
  // A block that was written must come back whole; anything else would hand
  // the bytes of the block the buffer held before to the reader.
  if (got != size && static_cast<std::int64_t>(block) <= highestWritten_) {
    *logStream << "error: BlockSinkSourceFiles: read of block " << block << " from file '" << name
               << "' failed: " << got << " of " << size << " bytes read\n";
    return nullptr;
  }
  return own;
}

int BlockSinkSourceFiles::preReadBlock(std::uint64_t) { return 0; }

char* BlockSinkSourceFiles::getFreeBlock(std::uint64_t block) {
  char* const own = pool_.getBuffer(0);
  if (own == nullptr) return nullptr;
  if (pending_ == static_cast<std::int64_t>(block)) {
    pending_ = -1;  // rewritten from its start: the copy handed over is dead
  } else if (!writePending()) {
    return nullptr;
  }
  return own;
}

char* BlockSinkSourceFiles::modifyBlock(std::uint64_t) { return pool_.getBuffer(0); }

std::uint64_t BlockSinkSourceFiles::getBufferSize() { return pool_.getBufferSize(); }

std::uint64_t BlockSinkSourceFiles::getNumBuffers() { return pool_.getNumBuffers(); }

int BlockSinkSourceFiles::sync() {
  (void)writePending();  // a failure is in writeError_
  return writeError_;
}

}  // namespace VELM
