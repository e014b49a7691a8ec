#include "velm/blocker/StreambufBlockerImpl.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>

#include "velm/diag/diag.h"

namespace VELM {

// Begins with an empty block 0 ready for writing, so reading straight away finds no valid bytes.
// The block size is checked first because every position calculation depends on it.
StreambufBlockerImpl::StreambufBlockerImpl(BlockSinkSource* store, int verbosity)
    : store_(store), position_(off_type(0)), verbosity_(verbosity) {
  if (store_ == nullptr) {
    *logStream << "error: StreambufBlocker: no block store\n";
    failed_ = true;
    return;
  }
  blockSize_ = store_->getBufferSize();
  const std::uint64_t half = store_->getNumBuffers() / 2;
  // Half the store's buffers, rounded down: 9 buffers give an amount of 4. The cap keeps a huge
  // count within 32 bits.
  amount_ = static_cast<std::int32_t>(
      std::min<std::uint64_t>(half, std::numeric_limits<std::int32_t>::max()));
  direction_ = -1;
  if (verbosity_ != 0) {
    *logStream << "StreambufBlocker: backend has buffer size " << blockSize_ << " B\n";
  }
  if (blockSize_ == 0 ||
      blockSize_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    *logStream << "error: StreambufBlocker: unusable block size " << blockSize_ << "\n";
    failed_ = true;
    return;
  }
  (void)beginBlock(0);  // a failure leaves ok() false
}

StreambufBlockerImpl::~StreambufBlockerImpl() = default;

int StreambufBlockerImpl::setPrefetchDirection(int direction) { return direction_ = direction; }

int StreambufBlockerImpl::prefetchDirection() { return direction_; }

int StreambufBlockerImpl::setPrefetchAmount(int amount) { return amount_ = amount; }

int StreambufBlockerImpl::prefetchAmount() { return amount_; }

// With blocks of 64 bytes and block 2 held, position 150 gives 150 - 128 = 22. The result may
// equal blockSize_, which means the next transfer has to change blocks first; callers test for
// that before touching buffer_.
std::uint64_t StreambufBlockerImpl::offsetInBlock() const {
  return static_cast<std::uint64_t>(off_type(position_)) - bufferBlock_ * blockSize_;
}

// Puts the object into its final failed state. Clearing dirty_ along with buffer_ keeps a later
// step from handing a null buffer to the store.
void StreambufBlockerImpl::fail(const std::string& what) {
  *logStream << "error: StreambufBlocker: " << what << "\n";
  failed_ = true;
  buffer_ = nullptr;
  dirty_ = false;
}

// Holds a block for writing without reading its stored contents. validEnd_ starts at 0, so only
// bytes written since then can be read back.
bool StreambufBlockerImpl::beginBlock(std::uint64_t block) {
  char* const fresh = store_->getFreeBlock(block);
  if (fresh == nullptr) {
    fail("the block store handed out no buffer for block " + std::to_string(block));
    return false;
  }
  buffer_ = fresh;
  bufferBlock_ = block;
  validEnd_ = 0;
  dirty_ = false;
  writable_ = true;
  return true;
}

bool StreambufBlockerImpl::loadBlock(std::uint64_t block) {
  char* const loaded = store_->readBlock(block);
  if (loaded == nullptr) {
    fail("the block store could not read block " + std::to_string(block));
    return false;
  }
  buffer_ = loaded;
  bufferBlock_ = block;
  // A loaded block counts as valid to its end, however much of it was ever written.
  validEnd_ = blockSize_;
  dirty_ = false;
  writable_ = false;  // a write of it may still be reading it
  if (verbosity_ != 0) *logStream << "Reading block " << block << "\n";

  // The block itself first, then the neighbours the reader will want next.
  const std::int64_t n = static_cast<std::int64_t>(block);
  const int direction = prefetchDirection();
  // The two directions count differently. For block 5 and an amount of 3, forward requests blocks
  // 6 and 7, while reverse requests 4, 3 and 2.
  if (direction > 0) {
    const std::int64_t amount = prefetchAmount();
    for (std::int64_t k = n + 1; k <= n + amount - 1; ++k) {
      if (verbosity_ != 0) *logStream << "prefetch: " << static_cast<std::int32_t>(k) << "\n";
      (void)store_->preReadBlock(static_cast<std::uint64_t>(k));  // a hint only
    }
  } else if (direction < 0) {
    const std::int64_t amount = prefetchAmount();
    // Stops at block 0: loading block 1 with an amount of 4 requests block 0 alone.
    for (std::int64_t k = n - 1; amount > 0 && k >= n - amount && k >= 0; --k) {
      if (verbosity_ != 0) {
        *logStream << "backw. prefetch block: " << static_cast<std::int32_t>(k) << "\n";
      }
      (void)store_->preReadBlock(static_cast<std::uint64_t>(k));  // a hint only
    }
  }
  return true;
}

// Passes the whole buffer on, without regard to validEnd_. The store may still be using the buffer
// when writeBlock returns, so writable_ is dropped and the next change has to go through
// claimBuffer.
bool StreambufBlockerImpl::writeCurrentBlock() {
  const int result = store_->writeBlock(buffer_, bufferBlock_);
  dirty_ = false;
  writable_ = false;
  if (result != 0) {
    fail("the block store could not write block " + std::to_string(bufferBlock_));
    return false;
  }
  return true;
}

// Before the first change of a loaded block (or of a block handed to the
// store since): the store may still be writing that buffer and hands back
// the one to change.
bool StreambufBlockerImpl::claimBuffer() {
  if (writable_) return true;
  char* const own = store_->modifyBlock(bufferBlock_);
  if (own == nullptr) {
    fail("the block store cannot give block " + std::to_string(bufferBlock_) + " for changing");
    return false;
  }
  // The address may differ from the old one, so pointers into the buffer must be formed after this
  // call. validEnd_ and the position stay as they are.
  buffer_ = own;
  writable_ = true;
  return true;
}

// The position stands at the end of the held block; reading goes on in the
// next one. A changed block is handed over first so that nothing is lost.
bool StreambufBlockerImpl::advanceForRead() {
  if (verbosity_ != 0) *logStream << "underflow at offset " << off_type(position_) << "\n";
  if (dirty_ && !writeCurrentBlock()) return false;
  return loadBlock(bufferBlock_ + 1);
}

// The position stands at the end of the held block (after a read or seek
// that ended there); writing goes on in a fresh next block, as after a
// block filled by writing.
bool StreambufBlockerImpl::advanceForWrite() {
  if (dirty_ && !writeCurrentBlock()) return false;
  return beginBlock(bufferBlock_ + 1);
}

// Makes the block for target the held one but leaves position_ to the caller, which must set it
// before offsetInBlock is used again.
bool StreambufBlockerImpl::moveTo(std::int64_t target) {
  const std::uint64_t t = static_cast<std::uint64_t>(target);
  const std::uint64_t start = bufferBlock_ * blockSize_;
  // The end of the block counts as inside: with 64-byte blocks and block 2 held, targets 128 to
  // 192 need no load. At 192 the next transfer decides whether block 3 is loaded or begun afresh.
  if (t >= start && t - start <= blockSize_) return true;
  if (dirty_ && !writeCurrentBlock()) return false;
  return loadBlock(t / blockSize_);
}

std::streamsize StreambufBlockerImpl::xsputn(const char* s, std::streamsize n) {
  if (verbosity_ > 1) *logStream << "xsputn " << n << " B\n";
  if (store_ != nullptr && blockSize_ != 0 && n > static_cast<std::streamsize>(blockSize_)) {
    *logStream << "warning: xsputn: this write is larger ("
               << formatByteSize(static_cast<std::uint64_t>(n)) << ") than the buffer size ("
               << formatByteSize(blockSize_) << ") by a factor of "
               << static_cast<double>(n) / static_cast<double>(blockSize_) << "\n";
    *logStream << "warning: xsputn: The BlockSinkSource has " << store_->getNumBuffers()
               << " buffers, of which " << prefetchAmount()
               << " will normally be used for prefetching.\n";
  }
  if (failed_) return 0;
  if (n <= 0) {
    if (n == 0) dirty_ = true;
    return 0;
  }

  const std::uint64_t total = static_cast<std::uint64_t>(n);
  std::uint64_t done = 0;
  while (done < total) {
    std::uint64_t off = offsetInBlock();
    if (off == blockSize_) {
      if (!advanceForWrite()) return 0;
      off = 0;
    }
    const std::uint64_t space = blockSize_ - off;
    const std::uint64_t chunk = std::min(space, total - done);
    if (!claimBuffer()) return 0;
    if (verbosity_ > 2) {
      *logStream << "xsputn " << n << " " << static_cast<const void*>(buffer_ + off) << " "
                 << space << " " << (total - done) << "\n";
    }
    // The store may get the next block's buffer ready: from the first byte
    // of a block, so that it has the whole block's time for it, except in
    // block 0, where only half a block shows that the stack grows at all.
    const std::uint64_t hintAt = bufferBlock_ == 0 ? blockSize_ / 2 : 0;
    if (off <= hintAt && off + chunk > hintAt) store_->prepareBlock(bufferBlock_ + 1);
    std::memcpy(buffer_ + off, s + done, chunk);
    done += chunk;
    off += chunk;
    position_ += static_cast<off_type>(chunk);
    validEnd_ = std::max(validEnd_, off);
    dirty_ = true;
    if (off == blockSize_) {
      // A full block goes to the store at once; the writer never holds more
      // than one unwritten block.
      if (verbosity_ > 1) {
        const char last = buffer_[blockSize_ - 1];
        *logStream << "overflow at offset " << (off_type(position_) - 1) << ": "
                   << static_cast<int>(static_cast<signed char>(last)) << " '" << last << "'\n";
      }
      if (!writeCurrentBlock() || !beginBlock(bufferBlock_ + 1)) return 0;
    }
  }
  return n;
}

// An eof argument asks for no character to be stored, so it is answered with success. Any other
// character takes the same path as a one-byte xsputn.
StreambufBlockerImpl::int_type StreambufBlockerImpl::overflow(int_type c) {
  if (failed_) return traits_type::eof();
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

std::streamsize StreambufBlockerImpl::xsgetn(char* s, std::streamsize n) {
  if (verbosity_ > 1) *logStream << "xsgetn " << n << " B\n";
  if (failed_ || n <= 0) return 0;

  const std::uint64_t total = static_cast<std::uint64_t>(n);
  std::uint64_t done = 0;
  while (done < total) {
    std::uint64_t off = offsetInBlock();
    if (off == blockSize_) {
      if (!advanceForRead()) return static_cast<std::streamsize>(done);
      off = 0;
    }
    // Only a block begun for writing can end early; the bytes past validEnd_ have not been written
    // since it was begun. The caller gets the count copied so far.
    if (off >= validEnd_) {
      *logStream << "error: nothing to read: " << done << "/" << n << "\n";
      return static_cast<std::streamsize>(done);
    }
    const std::uint64_t chunk = std::min(validEnd_ - off, total - done);
    std::memcpy(s + done, buffer_ + off, chunk);
    done += chunk;
    position_ += static_cast<off_type>(chunk);
  }
  return n;
}

// Returns the character straight from the held block without setting up a get area, and leaves
// position_ alone, so repeated calls give the same character.
StreambufBlockerImpl::int_type StreambufBlockerImpl::underflow() {
  if (failed_) return traits_type::eof();
  if (offsetInBlock() == blockSize_ && !advanceForRead()) return traits_type::eof();
  const std::uint64_t off = offsetInBlock();
  if (off >= validEnd_) return traits_type::eof();
  return traits_type::to_int_type(buffer_[off]);
}

// The inherited uflow would advance the get area's pointer, which isn't used here, so the step is
// taken on position_ instead.
StreambufBlockerImpl::int_type StreambufBlockerImpl::uflow() {
  const int_type c = underflow();
  if (!traits_type::eq_int_type(c, traits_type::eof())) position_ += 1;
  return c;
}

StreambufBlockerImpl::pos_type StreambufBlockerImpl::seekoff(off_type off,
                                                             std::ios_base::seekdir way,
                                                             std::ios_base::openmode mode) {
  if (verbosity_ > 1) *logStream << "seekoff " << off << ", " << static_cast<int>(way) << "\n";
  // Exactly one of in and out is accepted. The default argument of pubseekoff combines both and
  // therefore ends up here.
  if (mode != std::ios_base::in && mode != std::ios_base::out) {
    errorHandler("seekoff: stream type " + std::to_string(static_cast<int>(mode)));
    return position_;
  }
  switch (way) {
    case std::ios_base::cur: {
      // This is how tellg and tellp ask for the position; it is answered without touching any
      // block.
      if (off == 0) return position_;
      const off_type current = off_type(position_);
      // Only a positive step can exceed the range, since the current position is never negative; a
      // step to before 0 is caught by the next line.
      const bool wraps = off > 0 && current > std::numeric_limits<off_type>::max() - off;
      if (wraps || current + off < 0 || failed_) return pos_type(off_type(-1));
      const off_type target = current + off;
      if (!moveTo(target)) return pos_type(off_type(-1));
      pos_type moved(target);
      // A position built from a bare offset has a fresh conversion state, so the current one is
      // carried over.
      moved.state(position_.state());
      position_ = moved;
      return position_;
    }
    case std::ios_base::beg:
      return seekpos(pos_type(off), mode);
    case std::ios_base::end:
      errorHandler("seekoff: seeking from end-of-file not implemented");
      return position_;
    default:
      errorHandler("seekoff: invalid seek way " + std::to_string(static_cast<int>(way)));
      return position_;
  }
}

StreambufBlockerImpl::pos_type StreambufBlockerImpl::seekpos(pos_type pos,
                                                             std::ios_base::openmode) {
  const off_type target = off_type(pos);
  if (verbosity_ > 1) *logStream << "seekpos " << target << "\n";
  if (target < 0 || failed_) return pos_type(off_type(-1));
  if (!moveTo(target)) return pos_type(off_type(-1));
  // Set only once the block is in place, so a refused move leaves the old position.
  position_ = pos;
  return position_;
}

// Returns before using store_ when the object has failed, since store_ may then be null.
int StreambufBlockerImpl::sync() {
  if (failed_) return -1;
  if (dirty_) {
    if (verbosity_ != 0) *logStream << "sync: write dirty data\n";
    (void)writeCurrentBlock();  // a failure is in failed_; the store still finishes its work
  }
  // Called even if writing the held block has just failed, so that earlier writes are still
  // completed. The check of failed_ keeps a second error line from being printed.
  if (store_->sync() != 0 && !failed_) {
    fail("the block store could not finish its writes");
  }
  // Nothing runs in the background any more: writing may go on in the
  // same buffer.
  if (!failed_ && buffer_ != nullptr) writable_ = true;
  return failed_ ? -1 : 0;
}

}  // namespace VELM
