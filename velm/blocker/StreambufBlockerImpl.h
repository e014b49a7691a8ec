// The block-buffered stream buffer over a BlockSinkSource. The stream is one
// byte sequence cut into blocks of the store's buffer size; one block is held
// at a time in the buffer that the store handed out last. Writing forward
// fills the block and hands it to writeBlock the moment its last byte is
// stored, then continues in a fresh block from getFreeBlock; with the first
// byte of a block (half way through block 0) it tells the store
// (prepareBlock) that the next one will follow. Before it first
// changes a block that readBlock gave, it asks modifyBlock for the buffer to
// change (the store may still be writing the one it holds); reading never
// waits for that. A seek out of
// the held block hands it to the store if it changed and loads the target
// block with readBlock, then asks preReadBlock for the neighbours in the
// prefetch direction: forward n+1 .. n+amount-1, reverse n-1 down to
// n-amount (not below 0), nearest first. A seek inside the held block (its
// end included) calls no store operation.
//
// There is one position for reading and writing. Reading returns what the
// store delivered for a loaded block; in a block begun by writing, only the
// bytes written so far can be read ("error: nothing to read: <done>/<n>" and
// a short count beyond). Writing into a block that was begun by writing
// replaces that whole block: its bytes after the last byte written are
// undefined, so a stream that is overwritten from an earlier position ends,
// block-wise, where the new data ends (the stack's way of use). Seeking
// relative to the end, an invalid direction, or input and output together go
// to VELM::errorHandler ("seekoff: seeking from end-of-file not
// implemented", "seekoff: invalid seek way <w>", "seekoff: stream type <m>")
// and leave the position unchanged. A seek below position 0 is refused (the
// error position; nothing changes). Character-wise access (sputc, sgetc,
// sbumpc) goes through overflow, underflow and uflow and keeps the position
// in step; putting characters back is not supported.
//
// Failures: a writeBlock or sync of the store that fails, a readBlock that
// gives nullptr, or a getFreeBlock that gives nullptr puts the stream buffer
// into its failed state with one "error: StreambufBlocker: ..." line: that
// write returns short (the iostream goes bad), that flush returns -1, that
// seek returns the error position or that read returns short (the iostream
// fails). From then on it refuses all work and never touches a buffer again;
// ok() is false. The destructor writes nothing: what must reach the store is
// written by sync (flush) before.
//
// Diagnostics at the stream buffer's own verbosity (the library's minus 2):
// lifecycle and block loads from 1, per-call traces from 2, buffer addresses
// from 3; the large-write warnings at every level.
//
// Threading: one caller thread. The store must outlive the stream buffer.
#ifndef VELM_BLOCKER_STREAMBUFBLOCKERIMPL_H
#define VELM_BLOCKER_STREAMBUFBLOCKERIMPL_H

#include <cstdint>
#include <ios>
#include <string>

#include "velm/blocker/StreambufBlocker.h"
#include "velm/blockstore/BlockSinkSource.h"

namespace VELM {

class StreambufBlockerImpl : public StreambufBlocker {
 public:
  // Starts an empty stream at position 0 in block 0 from getFreeBlock; reads
  // nothing. Prefetch: reverse, amount getNumBuffers() / 2. At verbosity 1
  // and above "StreambufBlocker: backend has buffer size <n> B". A null
  // store, a store with buffer size 0 or no buffer leaves ok() false.
  StreambufBlockerImpl(BlockSinkSource* store, int verbosity);
  ~StreambufBlockerImpl() override;

  // False when the stream buffer holds no buffer or has met a store failure;
  // its iostream must then be treated as bad.
  bool ok() const { return !failed_; }

  int setPrefetchDirection(int direction) override;
  int prefetchDirection() override;
  int setPrefetchAmount(int amount) override;
  int prefetchAmount() override;

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir way,
                   std::ios_base::openmode mode) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode mode) override;
  // 0, or -1 when the held block or an earlier write could not be stored.
  int sync() override;
  std::streamsize xsgetn(char* s, std::streamsize n) override;
  int_type underflow() override;
  int_type uflow() override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int_type overflow(int_type c) override;

 private:
  std::uint64_t offsetInBlock() const;
  bool moveTo(std::int64_t target);
  bool beginBlock(std::uint64_t block);
  bool loadBlock(std::uint64_t block);
  bool writeCurrentBlock();
  bool claimBuffer();
  bool advanceForRead();
  bool advanceForWrite();
  void fail(const std::string& what);

  BlockSinkSource* store_;
  std::uint64_t blockSize_ = 0;
  pos_type position_;
  char* buffer_ = nullptr;
  // The block held in buffer_; the position lies in it or at its end.
  std::uint64_t bufferBlock_ = 0;
  // Bytes of buffer_ that hold stream data: the whole block when it was
  // loaded, the bytes written so far when it was begun by writing.
  std::uint64_t validEnd_ = 0;
  bool dirty_ = false;
  // buffer_ may be changed: it came from getFreeBlock, modifyBlock or a
  // sync since; a loaded or handed-over buffer is changed only after
  // modifyBlock.
  bool writable_ = false;
  bool failed_ = false;
  std::int32_t amount_ = 0;
  std::int32_t direction_ = -1;
  std::int32_t verbosity_;
};

}  // namespace VELM

#endif  // VELM_BLOCKER_STREAMBUFBLOCKERIMPL_H
