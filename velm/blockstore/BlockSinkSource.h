// The store of numbered blocks under the block-buffered stream buffer. Block k
// holds the stream bytes [k * getBufferSize(), (k + 1) * getBufferSize()).
// Implementations: BlockSinkSourceFiles (one file per block, one buffer) and
// BlockSinkSourceAsyncIO (one file, a pool of buffers, background transfers).
//
// A buffer returned by readBlock or getFreeBlock stays the caller's until its
// next call of either. A buffer from getFreeBlock may be changed at once; a
// buffer from readBlock may be read at once (a background write of it may
// still be on its way, which reading does not disturb) and is changed only
// after modifyBlock. Once handed to writeBlock it may be written in the
// background: the caller does not change it again before its next readBlock,
// getFreeBlock or sync, and after sync it may change it again.
// Threading: one caller thread.
#ifndef VELM_BLOCKSTORE_BLOCKSINKSOURCE_H
#define VELM_BLOCKSTORE_BLOCKSINKSOURCE_H

#include <cstdint>

namespace VELM {

class BlockSinkSource {
 public:
  BlockSinkSource() = default;
  BlockSinkSource(const BlockSinkSource&) = delete;
  BlockSinkSource& operator=(const BlockSinkSource&) = delete;
  // Finishes outstanding transfers; reports nothing through exceptions.
  virtual ~BlockSinkSource() = default;

  // Takes the getBufferSize() bytes of `buffer` (the buffer last handed out)
  // as block `block`. 0 on success; non-zero when this write, or an earlier
  // background write whose failure had not been reported yet, failed: the
  // data of that block is lost and the caller must treat its stream as bad.
  [[nodiscard]] virtual int writeBlock(char* buffer, std::uint64_t block) = 0;
  // A buffer holding the block's contents, which becomes the caller's buffer.
  // nullptr when the block was written before and cannot be read back whole
  // (a failed or short read): the caller must fail its read or seek. A block
  // above every block written so far reads as whatever the buffer holds.
  virtual char* readBlock(std::uint64_t block) = 0;
  // The caller is about to change the buffer that readBlock handed out for
  // `block`: returns the buffer to change from now on (the same one once no
  // transfer in progress uses it, which may mean waiting for a write), still
  // holding the block's contents; nullptr when the store cannot provide one.
  virtual char* modifyBlock(std::uint64_t block) = 0;
  // Hint that the block will be read soon; may start reading it in the
  // background. Its result is informational.
  virtual int preReadBlock(std::uint64_t block) = 0;
  // A buffer the caller will fill as the new contents of the block; its
  // present contents are of no interest. nullptr only when the store has no
  // usable buffer (an allocation was refused).
  virtual char* getFreeBlock(std::uint64_t block) = 0;
  // Hint that getFreeBlock(block) will follow soon (the writer has begun the
  // block before it): the store may get a buffer ready for it in
  // the background, committing its memory. Does nothing by default.
  virtual void prepareBlock(std::uint64_t block) { (void)block; }
  virtual std::uint64_t getBufferSize() = 0;
  virtual std::uint64_t getNumBuffers() = 0;
  // Finishes every transfer in progress. 0, or non-zero when a write failed.
  [[nodiscard]] virtual int sync() = 0;
};

}  // namespace VELM

#endif  // VELM_BLOCKSTORE_BLOCKSINKSOURCE_H
