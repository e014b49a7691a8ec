#include "velm/blockstore/BufferArray.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <ostream>

#include "velm/blockstore/buffer_memory.h"
#include "velm/diag/diag.h"

namespace VELM {

namespace {

// per rounded up to a multiple of alignment. A size so large that the
// rounding would wrap becomes the largest multiple that fits; its allocation
// is refused like any other impossible request.
std::uint64_t roundUp(std::uint64_t per, std::uint64_t alignment) {
  const std::uint64_t rest = per % alignment;
  if (rest == 0) return per;
  const std::uint64_t add = alignment - rest;
  if (per > std::numeric_limits<std::uint64_t>::max() - add) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    return max - max % alignment;
  }
  return per + add;
}

// Bytes that one buffer costs besides its data, at the least: its entry
// here, the allocator's header and the state a store keeps for it.
constexpr std::uint64_t kBookkeepingPerBuffer = 64;
// The stores number their buffers with signed 32-bit indices.
constexpr std::uint64_t kMaxBuffers = 2147483647;

}  // namespace

BufferArray::BufferArray(std::uint64_t totalSize, std::uint64_t numBuffers, int verbosity,
                         const IOSettings& settings, std::uint64_t minAlignment)
    : oDirect_(settings.oDirect),
      alignment_(std::max<std::uint64_t>(oDirect_ != 0 ? 512 : 1, minAlignment)),
      totalSize_(totalSize),
      bufferSize_(0),
      numBuffers_(numBuffers == 0 ? 1 : numBuffers) {
  std::uint64_t per = totalSize_ / numBuffers_;
  if (per == 0) per = 1;
  bufferSize_ = roundUp(per, alignment_);

  if (verbosity != 0) {
    *logStream << "Creating " << numBuffers_ << " buffers of size " << formatByteSize(bufferSize_)
               << "\n";
  }
  // The tables of a pool are written as they are made, so a count whose
  // bookkeeping alone exceeds the machine's memory does not fail cleanly: the
  // system runs out of memory and ends the process. Such a count, and one
  // beyond what a store can number, is refused as the allocation failure
  // it is, before anything is allocated.
  if (numBuffers_ > kMaxBuffers) {
    *logStream << "error: BufferArray: " << numBuffers_ << " buffers are more than the " << kMaxBuffers
               << " a block store can use\n";
    throw std::bad_alloc();
  }
  if (numBuffers_ > physicalMemory() / kBookkeepingPerBuffer) {
    *logStream << "error: BufferArray: " << numBuffers_
               << " buffers need more memory for their bookkeeping than the machine has ("
               << formatByteSize(physicalMemory()) << ")\n";
    throw std::bad_alloc();
  }
  buffers_.assign(numBuffers_, nullptr);

  if (alignment_ == 1) {
    try {
      // No large pages here (see the header).
      for (auto& entry : buffers_) entry = new char[bufferSize_];
    } catch (...) {
      release();
      throw;
    }
    return;
  }

  if (verbosity != 0) {
    *logStream << "BufferArray: O_DIRECT is on, align buffers at " << alignment_ << "\n";
  }
  if (bufferSize_ != per) {
    *logStream << "warning: BufferArray: buffersize was rounded upwards: " << per << " -> "
               << bufferSize_ << "\n";
  }
  // Sizes and offsets only need the sector alignment, but the addresses get a
  // whole page: a buffer that starts inside a page makes the kernel build
  // each transfer from pieces of twice as many pages, and direct writes ran
  // at a fifth of the disk's speed that way.
  const std::uint64_t addressAlignment = std::max(alignment_, pageSize());
  for (auto& entry : buffers_) {
    int rc = 0;
    entry = alignedAllocate(bufferSize_, addressAlignment, &rc);
    if (entry == nullptr) {
      logSystemError(std::string("error: ") + kAlignedAllocatorName + " failed: ", rc);
    } else {
      adviseLargePages(entry, bufferSize_);
    }
  }
}

BufferArray::~BufferArray() { release(); }

void BufferArray::release() {
  for (auto& entry : buffers_) {
    if (alignment_ > 1) {
      alignedFree(entry);
    } else {
      delete[] entry;
    }
    entry = nullptr;
  }
}

std::uint64_t BufferArray::getBufferSize() { return bufferSize_; }

std::uint64_t BufferArray::getNumBuffers() { return numBuffers_; }

std::uint64_t BufferArray::size() { return getNumBuffers(); }

char* BufferArray::getBuffer(std::uint64_t i) { return buffers_[i]; }

char** BufferArray::getBufferSlot(std::uint64_t i) { return &buffers_[i]; }

std::uint64_t BufferArray::usableBuffers() const {
  std::uint64_t usable = 0;
  for (const char* entry : buffers_) {
    if (entry != nullptr) ++usable;
  }
  return usable;
}

}  // namespace VELM
