#include "velm/blockstore/BlockSinkSourceAsyncIO.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <ostream>
#include <sstream>

#include "velm/diag/diag.h"

namespace VELM {

namespace {

double wallTime() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
    *logStream << "error: clock_gettime failed: " << std::strerror(errno) << "\n";
    return 0.0;
  }
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

const char* codeText(int code) { return std::strerror(code > 0 ? code : EIO); }

}  // namespace

const char* BlockSinkSourceAsyncIO::stateName(BufferState state) {
  switch (state) {
    case TRASH: return "TRASH";
    case BEING_WRITTEN: return "BEING_WRITTEN";
    case BEING_READ: return "BEING_READ";
    case LOADED: return "LOADED";
  }
  return "";
}

BlockSinkSourceAsyncIO::BlockSinkSourceAsyncIO(AsynchronousIO* aio, std::uint64_t totalSize,
                                               std::uint64_t numBuffers, int verbosity,
                                               const IOSettings& settings)
    : aio_(aio),
      verbosity_(verbosity),
      pool_(totalSize, numBuffers, verbosity, settings, aio != nullptr ? aio->alignment() : 1),
      count_(static_cast<std::uint32_t>(pool_.getNumBuffers())),
      bufferSize_(pool_.getBufferSize()),
      working_(true),
      usable_(count_, false),
      handles_(count_, 0),
      blockOf_(count_, 0),
      state_(count_, TRASH),
      op_(count_, Op::NONE),
      opBlock_(count_, -1),
      indices_(count_, 0),
      codes_(count_, 0) {
  if (aio_ == nullptr) {
    *logStream << "error: BlockSinkSourceAsyncIO: no asynchronous I/O object\n";
    working_ = false;
  } else if (!aio_->isOpen()) {
    *logStream << "error: BlockSinkSourceAsyncIO: the file '" << aio_->fileName()
               << "' is not open\n";
    working_ = false;
  }
  for (std::uint32_t i = 0; i < count_; ++i) usable_[i] = pool_.getBuffer(i) != nullptr;
  const std::uint64_t usableCount = pool_.usableBuffers();
  if (usableCount == 0) {
    *logStream << "error: BlockSinkSourceAsyncIO: no buffer could be allocated\n";
    working_ = false;
  } else if (usableCount < count_) {
    *logStream << "warning: BlockSinkSourceAsyncIO: " << (count_ - usableCount) << " of "
               << count_ << " buffers could not be allocated and are not used\n";
  }
}

BlockSinkSourceAsyncIO::~BlockSinkSourceAsyncIO() {
  try {
    (void)sync();  // failures have written their error lines; nobody is left to tell
  } catch (...) {
    // A destructor reports nothing through exceptions.
  }
}

std::uint64_t BlockSinkSourceAsyncIO::getBufferSize() { return bufferSize_; }

std::uint64_t BlockSinkSourceAsyncIO::getNumBuffers() { return pool_.getNumBuffers(); }

bool BlockSinkSourceAsyncIO::usable(std::uint32_t i) const { return usable_[i]; }

std::int64_t BlockSinkSourceAsyncIO::offsetOf(std::uint64_t block) const {
  return static_cast<std::int64_t>(block * bufferSize_);
}

bool BlockSinkSourceAsyncIO::writtenBefore(std::uint64_t block) const {
  return static_cast<std::int64_t>(block) <= highestWritten_;
}

std::string BlockSinkSourceAsyncIO::statusPrefix() const {
  static const char kSymbol[] = {'X', '>', '<', 'O'};
  std::ostringstream text;
  for (BufferState s : state_) text << kSymbol[s];
  text << "(" << numPending_ << ")";
  if (verbosity_ <= 2) {
    text << " ";
    return text.str();
  }
  std::int64_t base = std::numeric_limits<std::int64_t>::max();
  for (std::int64_t b : blockOf_) base = b < base ? b : base;
  if (base < 0 || blockOf_.empty()) base = 0;
  text << "\n";
  for (std::uint32_t i = 0; i < count_; ++i) {
    if (state_[i] == TRASH) {
      text << " ";
      continue;
    }
    const std::int32_t d = static_cast<std::int32_t>(blockOf_[i] - base);
    if (d <= 15) {
      text << std::hex << static_cast<std::uint32_t>(d) << std::dec;
    } else {
      text << "l";
    }
  }
  text << "\n0 = " << base << ": ";
  return text.str();
}

void BlockSinkSourceAsyncIO::traceLine(const std::string& text) const {
  *logStream << statusPrefix() << text << "\n" << std::flush;
}

void BlockSinkSourceAsyncIO::trace(const std::string& text, double t0) const {
  std::ostringstream line;
  line << text << ": " << (wallTime() - t0) << " s";
  traceLine(line.str());
}

// The greatest distance goes to a buffer that holds nothing (a lost block, a
// never-used buffer, one left unwritten by the caller), then by block number.
std::uint64_t BlockSinkSourceAsyncIO::distance(std::uint32_t i, std::uint64_t block) const {
  if (blockOf_[i] < 0 || (state_[i] == TRASH && static_cast<int>(i) != current_)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  const std::uint64_t held = static_cast<std::uint64_t>(blockOf_[i]);
  return held > block ? held - block : block - held;
}

int BlockSinkSourceAsyncIO::chooseBuffer(std::uint64_t block, bool mayTakeCurrent) {
  for (;;) {
    int best = -1;
    std::uint64_t farthest = 0;
    bool othersExist = false;
    for (std::uint32_t i = 0; i < count_; ++i) {
      if (!usable(i)) continue;
      const bool isCurrent = static_cast<int>(i) == current_;
      if (!isCurrent) othersExist = true;
      if (handles_[i] != 0) continue;
      const std::uint64_t d = distance(i, block);
      const bool better = d > farthest;
      if (better) farthest = d;
      if (isCurrent) continue;
      if (best == -1 || better) best = static_cast<int>(i);
    }
    if (best != -1) return best;
    if (!othersExist) {
      // The caller's buffer is the only one: reuse it once its operation is
      // done. A prefetch never takes it.
      if (!mayTakeCurrent || current_ < 0) return -1;
      (void)waitBuffer(static_cast<std::uint32_t>(current_), false);  // retire records a failure
      return current_;
    }
    if (returnFinishedBuffers() < 0) return -1;
  }
}

int BlockSinkSourceAsyncIO::returnFinishedBuffers() {
  const double t0 = wallTime();
  std::int32_t found = 0;
  for (auto& code : codes_) code = 0;
  // The per-slot codes tell which operation failed; the summary adds nothing.
  (void)aio_->waitsome(handles_.data(), count_, indices_.data(), &found, codes_.data());
  int reported = 0;
  for (std::int32_t k = 0; k < found && k < static_cast<std::int32_t>(count_); ++k) {
    const std::int32_t index = indices_[k];
    if (index < 0 || index >= static_cast<std::int32_t>(count_)) continue;
    if (op_[index] == Op::NONE) continue;
    handles_[index] = 0;
    retire(static_cast<std::uint32_t>(index), codes_[index], false);
    ++reported;
    if (verbosity_ > 2) {
      std::ostringstream line;
      line << "operation on buffer " << index << " has finished";
      traceLine(line.str());
    }
  }
  if (verbosity_ > 1) {
    std::ostringstream line;
    line << "returnFinishedBuffers: waitsome: " << found << " operations have finished";
    trace(line.str(), t0);
  }
  if (reported == 0) {
    // Nothing finished although operations are outstanding: waiting again
    // would never end.
    *logStream << "error: BlockSinkSourceAsyncIO: waitsome reported no finished operation\n";
    return -1;
  }
  return 0;
}

int BlockSinkSourceAsyncIO::waitBuffer(std::uint32_t i, bool superseded) {
  if (handles_[i] == 0) return 0;
  const int code = aio_->wait(&handles_[i]);
  handles_[i] = 0;
  retire(i, code, superseded);
  return code;
}

// Books the end of buffer i's operation. A superseded write (cancelled
// because the same block follows from the same buffer) cannot lose data.
void BlockSinkSourceAsyncIO::retire(std::uint32_t i, int code, bool superseded) {
  const Op op = op_[i];
  const std::int64_t block = opBlock_[i];
  op_[i] = Op::NONE;
  opBlock_[i] = -1;
  if (op == Op::NONE) return;
  --numPending_;
  if (op == Op::WRITE) {
    if (code != 0 && !superseded) {
      *logStream << "error: BlockSinkSourceAsyncIO: write of block " << block << " from buffer "
                 << i << " failed: " << codeText(code) << "\n";
      if (writeError_ == 0) writeError_ = code;
    }
    if (state_[i] == BEING_WRITTEN) state_[i] = LOADED;
    return;
  }
  if (state_[i] == BEING_READ) {
    if (code == 0) {
      state_[i] = LOADED;
    } else {
      state_[i] = TRASH;
      blockOf_[i] = -1;
    }
  }
}

bool BlockSinkSourceAsyncIO::writeOutstanding(std::uint64_t block, int except) const {
  for (std::uint32_t j = 0; j < count_; ++j) {
    if (static_cast<int>(j) != except && op_[j] == Op::WRITE &&
        opBlock_[j] == static_cast<std::int64_t>(block)) {
      return true;
    }
  }
  return false;
}

void BlockSinkSourceAsyncIO::waitForWritesOf(std::uint64_t block, int except) {
  for (std::uint32_t j = 0; j < count_; ++j) {
    if (static_cast<int>(j) != except && op_[j] == Op::WRITE &&
        opBlock_[j] == static_cast<std::int64_t>(block)) {
      (void)waitBuffer(j, false);  // retire records a failure
    }
  }
}

void BlockSinkSourceAsyncIO::setBlockOfBuffer(std::uint64_t block, std::uint32_t buffer) {
  for (std::uint32_t j = 0; j < count_; ++j) {
    if (blockOf_[j] == static_cast<std::int64_t>(block)) {
      blockOf_[j] = -1;
      state_[j] = TRASH;
    }
  }
  blockOf_[buffer] = static_cast<std::int64_t>(block);
}

int BlockSinkSourceAsyncIO::findBuffer(std::uint64_t block) {
  for (std::uint32_t i = 0; i < count_; ++i) {
    if (blockOf_[i] == static_cast<std::int64_t>(block) && state_[i] != TRASH) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

char* BlockSinkSourceAsyncIO::getFreeBlock(std::uint64_t block) {
  const double t0 = wallTime();
  if (!working_) return nullptr;
  const int i = chooseBuffer(block, true);
  if (i < 0) return nullptr;
  current_ = i;
  setBlockOfBuffer(block, static_cast<std::uint32_t>(i));
  state_[i] = TRASH;
  if (verbosity_ > 1) {
    std::ostringstream line;
    line << "getFreeBlock: " << i << " " << block;
    trace(line.str(), t0);
  }
  return pool_.getBuffer(static_cast<std::uint64_t>(i));
}

int BlockSinkSourceAsyncIO::writeBlock(char* buffer, std::uint64_t block) {
  const double t0 = wallTime();
  if (!working_ || current_ < 0 || buffer == nullptr ||
      buffer != pool_.getBuffer(static_cast<std::uint64_t>(current_))) {
    *logStream << "error: BlockSinkSourceAsyncIO: write of block " << block
               << " refused: not the buffer last handed out\n";
    if (writeError_ == 0) writeError_ = EINVAL;
    return writeError_;
  }
  const std::uint32_t i = static_cast<std::uint32_t>(current_);
  if (handles_[i] != 0) {
    // The caller wrote into the buffer again while its write was outstanding:
    // that write must not land after this one.
    (void)aio_->cancel(&handles_[i]);
    (void)waitBuffer(i, opBlock_[i] == static_cast<std::int64_t>(block));
    if (verbosity_ > 1) {
      std::ostringstream line;
      line << "writeBlock: cancel and wait for pending write " << i << " " << block;
      trace(line.str(), t0);
    }
  }
  waitForWritesOf(block, static_cast<int>(i));
  for (std::uint32_t j = 0; j < count_; ++j) {
    if (j != i && blockOf_[j] == static_cast<std::int64_t>(block)) {
      blockOf_[j] = -1;
      state_[j] = TRASH;
    }
  }
  blockOf_[i] = static_cast<std::int64_t>(block);
  if (static_cast<std::int64_t>(block) > highestWritten_) {
    highestWritten_ = static_cast<std::int64_t>(block);
  }

  const int result = aio_->iwrite(buffer, bufferSize_, offsetOf(block), &handles_[i]);
  op_[i] = Op::WRITE;
  opBlock_[i] = static_cast<std::int64_t>(block);
  state_[i] = BEING_WRITTEN;
  ++numPending_;
  if (result != 0) {
    *logStream << "error: BlockSinkSourceAsyncIO: write of block " << block << " from buffer " << i
               << " failed: it could not be started\n";
    if (writeError_ == 0) writeError_ = result;
  }
  if (handles_[i] == 0) retire(i, result, false);  // nothing left to wait for
  if (verbosity_ > 1) {
    std::ostringstream line;
    line << "writeBlock: write " << i << " " << block;
    trace(line.str(), t0);
  }
  return writeError_;
}

char* BlockSinkSourceAsyncIO::readBlock(std::uint64_t block) {
  const double t0 = wallTime();
  if (!working_) return nullptr;
  int i = findBuffer(block);
  if (i >= 0 && state_[i] == BEING_READ) {
    if (verbosity_ > 2) {
      std::ostringstream line;
      line << "readBlock: block is being read " << i << " " << block;
      traceLine(line.str());
    }
    (void)waitBuffer(static_cast<std::uint32_t>(i), false);  // a failure leaves it TRASH
    if (verbosity_ > 1) {
      std::ostringstream line;
      line << "readBlock: wait " << i << " " << block;
      trace(line.str(), t0);
    }
    if (state_[i] != LOADED) i = -1;  // the prefetch failed: read it at once below
  } else if (i >= 0) {
    // A write still outstanding owns the buffer until it is waited for; the
    // caller may write into what it gets.
    (void)waitBuffer(static_cast<std::uint32_t>(i), false);  // retire records a failure
    if (verbosity_ > 1) {
      std::ostringstream line;
      line << "readBlock: block is loaded " << i << " " << block;
      trace(line.str(), t0);
    }
  }
  if (i >= 0) {
    current_ = i;
    return pool_.getBuffer(static_cast<std::uint64_t>(i));
  }

  waitForWritesOf(block, -1);
  i = chooseBuffer(block, true);
  if (i < 0) {
    current_ = -1;
    return nullptr;
  }
  current_ = i;
  char* const buffer = pool_.getBuffer(static_cast<std::uint64_t>(i));
  if (writtenBefore(block)) {
    const int code = aio_->read(buffer, bufferSize_, offsetOf(block));
    if (code != 0) {
      *logStream << "error: BlockSinkSourceAsyncIO: read of block " << block << " into buffer "
                 << i << " failed: " << codeText(code) << "\n";
      blockOf_[i] = -1;
      state_[i] = TRASH;
      current_ = -1;
      return nullptr;
    }
  }
  blockOf_[i] = static_cast<std::int64_t>(block);
  state_[i] = LOADED;
  if (verbosity_ > 1) {
    std::ostringstream line;
    line << "readBlock: read " << i << " " << block;
    trace(line.str(), t0);
  }
  return buffer;
}

int BlockSinkSourceAsyncIO::preReadBlock(std::uint64_t block) {
  const double t0 = wallTime();
  if (!working_) return 0;
  int i = findBuffer(block);
  if (i >= 0) {
    if (verbosity_ > 2) {
      std::ostringstream line;
      line << "preReadBlock: block is " << stateName(state_[i]) << " " << i << " " << block;
      trace(line.str(), t0);
    }
    return i;
  }
  // Nothing on disk yet, or a write of the block still on its way.
  if (!writtenBefore(block) || writeOutstanding(block, -1)) return 0;
  i = chooseBuffer(block, false);
  if (i < 0) return 0;
  const std::uint32_t u = static_cast<std::uint32_t>(i);
  const int result = aio_->iread(pool_.getBuffer(u), bufferSize_, offsetOf(block),
                                 &handles_[u]);
  op_[u] = Op::READ;
  opBlock_[u] = static_cast<std::int64_t>(block);
  blockOf_[u] = static_cast<std::int64_t>(block);
  state_[u] = BEING_READ;
  ++numPending_;
  if (handles_[u] == 0) retire(u, result, false);  // nothing left to wait for
  if (verbosity_ > 1) {
    std::ostringstream line;
    line << "preReadBlock: iread block " << i << " " << block;
    trace(line.str(), t0);
  }
  return result;
}

int BlockSinkSourceAsyncIO::sync() {
  const double t0 = wallTime();
  if (aio_ == nullptr) return writeError_;
  bool outstanding = false;
  for (std::uint32_t i = 0; i < count_; ++i) outstanding = outstanding || op_[i] != Op::NONE;
  if (outstanding) {
    for (auto& code : codes_) code = 0;
    (void)aio_->waitall(handles_.data(), count_, codes_.data());  // per-slot codes below
    for (std::uint32_t i = 0; i < count_; ++i) {
      handles_[i] = 0;
      retire(i, codes_[i], false);
    }
  }
  numPending_ = 0;
  if (verbosity_ > 1) trace("sync: ", t0);
  return writeError_;
}

}  // namespace VELM
