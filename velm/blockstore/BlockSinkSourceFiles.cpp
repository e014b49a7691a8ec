#include "velm/blockstore/BlockSinkSourceFiles.h"

#include <cerrno>
#include <cstdlib>
#include <new>
#include <ostream>
#include <string>

#include "velm/diag/diag.h"
#include "velm/file/file_ops.h"
#include "velm/file/PosixFile.h"

namespace VELM {

namespace {

// The text of errno, or of EIO when the failing call left errno at 0.
int orEIO(int saved) { return saved != 0 ? saved : EIO; }

}  // namespace

BlockSinkSourceFiles::BlockSinkSourceFiles(const std::string& baseName, std::uint64_t bufferSize,
                                           int verbosity, const IOSettings& settings)
    : pool_(bufferSize, 1, 0, settings),
      baseName_(baseName),
      lock_(lockFileName(), OpenOptions::privateFile(), 0),
      verify_(settings.verify != 0),
      sums_(baseName),
      verbosity_(verbosity) {
  if (settings.compression != Compression::Off && BlockCodec::available() &&
      pool_.getBuffer(0) != nullptr) {
    try {
      packer_ = std::make_unique<BlockFilePacker>(
          settings.compression, settings.compressThreads, pool_.getBufferSize(),
          settings.oDirect != 0 ? 4096 : 1);
    } catch (const std::bad_alloc&) {
      *logStream << "error: VELM_COMPRESS: no memory for the compressor; blocks are stored "
                    "uncompressed\n";
    }
  }

  if (verbosity_ != 0) {
    *logStream << "BlockSinkSourceFiles: one buffer of size " << pool_.getBufferSize() << " B\n";
  }
  if (pool_.getBuffer(0) == nullptr) {
    *logStream << "error: BlockSinkSourceFiles: no buffer could be allocated\n";
  }
  if (!lock_.isOpen() && !lock_.refused()) {
    logSystemError("error: BlockSinkSourceFiles: the lock file '" + lockFileName() +
                       "' could not be made: ",
                   lock_.openError());
  }
  if (lock_.isOpen()) removeEarlierBlockFiles();
}

void BlockSinkSourceFiles::removeEarlierBlockFiles() {
  // Nobody else holds the lock, so no live store uses these names: what is
  // there was left by a store that ended without removing its files (a
  // killed process). Its blocks may reach far beyond any this store will
  // write, and a clear must leave nothing of it behind.
#ifdef _WIN32
  const std::string::size_type slash = baseName_.find_last_of("/\\");
#else
  const std::string::size_type slash = baseName_.rfind('/');
#endif
  const std::string dir = slash == std::string::npos ? "." : baseName_.substr(0, slash + 1);
  const std::string suffix = "_" + (slash == std::string::npos ? baseName_ : baseName_.substr(slash + 1));
  const bool announce = verbosity_ >= 1;
  for (const std::string& entry : directoryEntries(dir)) {
    if (entry.size() <= suffix.size() || entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    const std::string digits = entry.substr(0, entry.size() - suffix.size());
    if (digits.size() > 20 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::uint64_t block = std::strtoull(digits.c_str(), nullptr, 10);
    if (std::to_string(block) != digits) continue;  // a leading zero, or beyond 64 bits
    const std::string name = blockFileName(block);
    // Only the caller's own plain files; anything else stays as it is, and
    // the write of that block, should it come, refuses it with its line.
    removeOwnedFile(name, ownRegularFile(name), announce);
  }
}

std::vector<std::string> BlockSinkSourceFiles::writtenFileNames() const {
  std::vector<std::string> names;
  for (std::uint64_t k = 0; k < written_.size(); ++k) {
    if (written_[k].known) names.push_back(blockFileName(k));
  }
  return names;
}

BlockSinkSourceFiles::~BlockSinkSourceFiles() {
  try {
    (void)writePending();  // a failure has written its error line; nobody is left to tell
  } catch (...) {
    // A destructor reports nothing through exceptions.
  }
}

std::string BlockSinkSourceFiles::siblingName(const std::string& baseName,
                                              const std::string& prefix) {
#ifdef _WIN32
  const std::string::size_type slash = baseName.find_last_of("/\\");  // both separate there
#else
  const std::string::size_type slash = baseName.rfind('/');
#endif
  if (slash == std::string::npos) return prefix + baseName;
  return baseName.substr(0, slash + 1) + prefix + baseName.substr(slash + 1);
}

std::string BlockSinkSourceFiles::blockFileName(const std::string& baseName, std::uint64_t k) {
  return siblingName(baseName, std::to_string(k) + "_");
}

std::string BlockSinkSourceFiles::blockFileName(std::uint64_t k) const {
  return blockFileName(baseName_, k);
}

std::string BlockSinkSourceFiles::lockFileName() const { return siblingName(baseName_, "lock_"); }

bool BlockSinkSourceFiles::ok() { return lock_.isOpen() && pool_.getBuffer(0) != nullptr; }

void BlockSinkSourceFiles::removeFiles() {
  // The stack is being thrown away: the block handed over last is never
  // written (the destructor would otherwise make its file again).
  pending_ = -1;
  const bool announce = verbosity_ >= 1;
  for (std::uint64_t k = 0; k < written_.size(); ++k) {
    removeOwnedFile(blockFileName(k), written_[k], announce);
  }
  removeOwnedFile(lockFileName(), lock_.identity(), announce);
}

int BlockSinkSourceFiles::writeBlock(char* buffer, std::uint64_t block) {
  if (block > maxBlock_) maxBlock_ = block;
  char* const own = pool_.getBuffer(0);
  if (own == nullptr || buffer != own || !lock_.isOpen()) {
    *logStream << "error: BlockSinkSourceFiles: write of block " << block << " to file '"
               << blockFileName(block) << "' failed: "
               << (own == nullptr      ? "no buffer"
                   : buffer != own     ? "not the store's buffer"
                                       : "the stack's files are not its own")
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
  {
    PosixFile file(name, OpenOptions::blockFileWrite(), 0);
    if (!file.isOpen()) {
      saved = file.openError();
    } else {
      if (block >= written_.size()) written_.resize(block + 1);
      written_[block] = file.identity();
      if (verify_) sums_.record(block, pool_.getBuffer(0), size);
      const std::int64_t before = file.size();
      std::uint64_t length = size;
      if (packer_ != nullptr) {
        saved = packer_->write(file, pool_.getBuffer(0), &length);
      } else {
        saved = transferCode(file.writeAt(pool_.getBuffer(0), size, 0), size);
      }
      if (saved == 0 && before > static_cast<std::int64_t>(length)) saved = file.truncate(length);
      const int closed = file.close();
      if (saved == 0) saved = closed;
    }
  }
  if (saved != 0) {
    logSystemError("error: BlockSinkSourceFiles: write of block " + std::to_string(block) +
                       " to file '" + name + "' failed: ",
                   orEIO(saved));
    if (writeError_ == 0) writeError_ = saved;
    return false;
  }
  return true;
}

char* BlockSinkSourceFiles::readBlock(std::uint64_t block) {
  if (block > maxBlock_) maxBlock_ = block;
  char* const own = pool_.getBuffer(0);
  if (own == nullptr || !lock_.isOpen()) return nullptr;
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
  {
    PosixFile file(name, OpenOptions::blockFileRead(), 0);
    if (file.isOpen() && packer_ != nullptr) {
      const int code = packer_->read(file, name, file.size(), own);
      if (code == EBADMSG) return nullptr;  // its line is written
      got = code == 0 ? size : 0;
    } else if (file.isOpen()) {
      got = file.readAt(own, size, 0).count;
    }
  }
  // A block that was written must come back whole; anything else would hand
  // the bytes of the block the buffer held before to the reader.
  if (got != size && static_cast<std::int64_t>(block) <= highestWritten_) {
    *logStream << "error: BlockSinkSourceFiles: read of block " << block << " from file '" << name
               << "' failed: " << got << " of " << size << " bytes read\n";
    return nullptr;
  }
  if (verify_ && got == size && !sums_.check(block, own, size, &name)) return nullptr;
  return own;
}

int BlockSinkSourceFiles::preReadBlock(std::uint64_t) { return 0; }

char* BlockSinkSourceFiles::getFreeBlock(std::uint64_t block) {
  char* const own = pool_.getBuffer(0);
  if (own == nullptr || !lock_.isOpen()) return nullptr;
  if (pending_ == static_cast<std::int64_t>(block)) {
    pending_ = -1;  // rewritten from its start: the copy handed over is dead
  } else if (!writePending()) {
    return nullptr;
  }
  return own;
}

char* BlockSinkSourceFiles::modifyBlock(std::uint64_t) {
  return lock_.isOpen() ? pool_.getBuffer(0) : nullptr;
}

std::uint64_t BlockSinkSourceFiles::getBufferSize() { return pool_.getBufferSize(); }

std::uint64_t BlockSinkSourceFiles::getNumBuffers() { return pool_.getNumBuffers(); }

int BlockSinkSourceFiles::sync() {
  (void)writePending();  // a failure is in writeError_
  return writeError_;
}

}  // namespace VELM
