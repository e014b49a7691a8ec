// The block store that keeps the whole stream in one file, block k at byte
// offset k * getBufferSize(), driven through an AsynchronousIO object, with a
// pool of buffers that caches blocks: full blocks are written behind the
// writer (iwrite), prefetched blocks are read in the background (iread), and
// a block still in the pool is handed back without a disk transfer. Buffers
// are reused by distance: the free buffer whose block lies farthest from the
// requested one, a buffer that holds no block first.
//
// Write-back with hysteresis: writeBlock only marks the buffer DIRTY (its
// block handed over, not yet written). The writes start at the next
// getFreeBlock or readBlock for the handed-over blocks beyond the newest two
// (with 4 or more buffers; one with 3, none with 1 or 2) in a forward sweep,
// beyond two while the stream keeps returning to blocks it has handed over
// (beyond half the pool less one, if more, as long as nothing had to be read
// from the disk since the last forward sweep), farthest from the block asked
// for first; when a buffer is needed and only DIRTY ones could
// give it; and for all of them at sync. getFreeBlock of a block that a DIRTY
// buffer holds drops that copy unwritten (the caller rewrites the block) and
// reuses its buffer. So a top that moves back and forth across a block
// boundary costs no transfer, and a forward sweep keeps its writes in flight
// two blocks behind the writer.
//
// Buffer ownership: from iwrite or iread until its handle has been waited
// for, a buffer belongs to its operation. The store never reuses such a
// buffer and never changes it. readBlock hands a buffer out at once when the
// pool holds the block, also while a write of it is outstanding (reading it
// does not disturb the write); it waits only for a prefetch of it. The caller
// calls modifyBlock before it changes a buffer from readBlock, which waits
// for the outstanding write of that buffer, if any. The buffer handed to the
// caller (the current buffer) is never taken for a prefetch, and a prefetch
// never makes the store write a DIRTY buffer: it does without.
//
// Write order: before a block is written, read or prefetched, every
// outstanding write of that block from another buffer is waited for, so an
// older write never lands after a newer one and a read never sees a block
// half written. A prefetch is skipped instead of waiting.
//
// One buffer works: when the current buffer is the only usable one,
// getFreeBlock and readBlock write it if it is DIRTY, wait for its operation
// and reuse it; prefetching is then off. Each change of block then costs the
// write of the block left (when it changed) and the read of the next.
//
// Failures (never reported as success):
// - A write that cannot be started, or that finishes with a failure code
//   (short transfers included), writes "error: BlockSinkSourceAsyncIO:
//   write of block <b> from buffer <i> failed: <text>"; that writeBlock or
//   the next writeBlock or sync returns non-zero, and every later one too.
// - readBlock of a block at or below the highest block written whose read
//   fails or comes back short writes "error: BlockSinkSourceAsyncIO: read of
//   block <b> into buffer <i> failed: <text>" and returns nullptr. A block
//   above every block written is not read: it comes back as whatever the
//   buffer holds. A failed prefetch leaves its buffer TRASH with block -1; the
//   block is then read at once when it is asked for.
// - Buffers whose aligned allocation failed are never used; with none left,
//   or with an `aio` that is null or whose file is not open (an error line
//   at construction), getFreeBlock and readBlock return nullptr.
//
// Diagnostics: trace lines from verbosity 2 on *VELM::logStream, each after
// the status prefix (one character per buffer: X TRASH, > BEING_WRITTEN,
// < BEING_READ, O LOADED, D DIRTY; then "(<pending>)" and a blank, or from verbosity 3
// a line of block distances and "0 = <base>: "), flushed after each line.
//
// Cost: a hand-over (getFreeBlock, writeBlock, readBlock, preReadBlock,
// modifyBlock) costs O(log n) in the number of buffers n: the buffers that
// may be taken are kept in BufferDistanceIndex trees (the farthest one is at
// an end of the blocks held), the holders of a block and the writes of a
// block are found by hashing, and waiting for finished operations lists only
// the outstanding ones. The first hand-over of block 0 costs O(n) once (the
// buffers never used give up block 0); the trace lines, from verbosity 2,
// cost O(n) each (the status prefix shows every buffer).
//
// First touch: the memory of a buffer is committed when it is first touched.
// A pool is not touched at construction (a small stack never pays for the
// buffers it does not use); when the writer begins a block (prepareBlock;
// half way through block 0), the next buffer never used is committed on two
// background threads, a half each, so that the writer finds its memory ready
// instead of faulting it in page by page (0.1-0.8 s per GiB here, most where
// the virtual machine's host must back the memory again). At most one buffer
// ahead of the writer is committed that way.
//
// Threading: one caller thread; only aio's workers touch buffers of
// outstanding operations. Two background threads (BackgroundWorker, started
// by the first prepareBlock that finds a buffer never used, ended with the
// store) commit memory of buffers never used and read or write no byte of
// them.
#ifndef VELM_BLOCKSTORE_BLOCKSINKSOURCEASYNCIO_H
#define VELM_BLOCKSTORE_BLOCKSINKSOURCEASYNCIO_H

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "velm/asyncio/AsynchronousIO.h"
#include "velm/blockstore/BlockSinkSource.h"
#include "velm/blockstore/BufferArray.h"
#include "velm/blockstore/BufferDistanceIndex.h"
#include "velm/file/IOSettings.h"
#include "velm/worker/BackgroundWorker.h"

namespace VELM {

class BlockSinkSourceAsyncIO : public BlockSinkSource {
 public:
  enum BufferState : std::int32_t {
    TRASH = 0,          // holds no block that may be handed out
    BEING_WRITTEN = 1,  // a write of its block is outstanding
    BEING_READ = 2,     // a prefetch of its block is outstanding
    LOADED = 3,         // holds its block; nothing outstanding
    DIRTY = 4,          // holds its block, handed over and not yet written
  };
  // "TRASH", "BEING_WRITTEN", "BEING_READ", "LOADED", "DIRTY".
  static const char* stateName(BufferState state);

  // `aio` is not owned and must outlive the store. The pool is a BufferArray
  // of totalSize bytes in numBuffers buffers (at most 2^31 - 1) at this
  // verbosity, aligned for direct I/O as settings.oDirect says. May throw
  // std::bad_alloc.
  BlockSinkSourceAsyncIO(AsynchronousIO* aio, std::uint64_t totalSize, std::uint64_t numBuffers,
                         int verbosity, const IOSettings& settings = IOSettings());
  // Writes the DIRTY buffers and waits for every outstanding operation
  // (failures get their error lines).
  ~BlockSinkSourceAsyncIO() override;

  // Takes the current buffer as the block's contents (DIRTY; written later,
  // see above); `buffer` must be that buffer. Non-zero once a write failed.
  [[nodiscard]] int writeBlock(char* buffer, std::uint64_t block) override;
  // Never waits for a write; waits for a prefetch of the block; reads the
  // block at once when the pool does not hold it.
  char* readBlock(std::uint64_t block) override;
  // The current buffer once no write uses it (waits for one outstanding);
  // nullptr when `block` is not the current buffer's block.
  char* modifyBlock(std::uint64_t block) override;
  // The buffer index when the pool holds the block; else the iread result
  // (0 also when nothing was started: no data there yet, no buffer free
  // but the caller's, or a write of the block outstanding elsewhere).
  int preReadBlock(std::uint64_t block) override;
  char* getFreeBlock(std::uint64_t block) override;
  // Commits the memory of the lowest buffer never used (not the current one)
  // in the background; nothing once every buffer has been used.
  void prepareBlock(std::uint64_t block) override;
  std::uint64_t getBufferSize() override;
  std::uint64_t getNumBuffers() override;
  // Writes every DIRTY buffer and waits for every outstanding operation; 0,
  // or non-zero once a write has failed. Buffers without an operation keep
  // their state.
  [[nodiscard]] int sync() override;

  // Every buffer holding `block` loses it (block -1, TRASH; an outstanding
  // operation stays outstanding); then buffer `buffer` holds it.
  virtual void setBlockOfBuffer(std::uint64_t block, std::uint32_t buffer);
  // The lowest buffer that holds `block` in state BEING_WRITTEN, BEING_READ
  // or LOADED; -1 when none does.
  virtual int findBuffer(std::uint64_t block);

  // Observers for diagnostics and tests.
  BufferState bufferState(std::uint32_t i) const { return state_[i]; }
  std::int64_t blockOfBuffer(std::uint32_t i) const { return blockOf_[i]; }
  std::uint32_t handleOfBuffer(std::uint32_t i) const { return handles_[i]; }
  // The buffer last handed out by getFreeBlock or readBlock; -1 for none.
  int currentBuffer() const { return current_; }
  int pendingOperations() const { return numPending_; }
  // The status prefix that starts every trace line.
  std::string statusPrefix() const;

 private:
  enum class Op : std::uint8_t { NONE, WRITE, READ };

  bool usable(std::uint32_t i) const;
  int chooseBuffer(std::uint64_t block, bool mayTakeCurrent);
  int farthestClean(std::uint64_t block) const;
  void leaveOutBlockJustLeft();
  std::uint32_t deferLimit() const;
  void settle(std::uint64_t block);
  void startWrite(std::uint32_t i);
  std::uint32_t listPending();
  // Retires the operations that waitsome reports; -1 when it reports none.
  int returnFinishedBuffers();
  int waitBuffer(std::uint32_t i);
  void retire(std::uint32_t i, int code);
  bool writeOutstanding(std::uint64_t block, int except) const;
  void waitForWritesOf(std::uint64_t block, int except);
  bool writtenBefore(std::uint64_t block) const;
  std::int64_t offsetOf(std::uint64_t block) const;
  // Every change of a buffer's state, block, operation or of current_ goes
  // through these, which keep the indexes below in step.
  void setState(std::uint32_t i, BufferState state);
  void setBlock(std::uint32_t i, std::int64_t block);
  void setCurrent(int i);
  void beginOperation(std::uint32_t i, Op op, std::uint64_t block);
  void dropHolders(std::uint64_t block, int except);
  void reindex(std::uint32_t i);
  void markTouched(std::uint32_t i);
  // When a traced operation began; the clock is read only from verbosity 2
  // on, when its lines are written.
  struct TraceStart {
    bool taken = false;
    std::chrono::steady_clock::time_point at;
  };
  TraceStart traceStart() const;
  // From verbosity `level` on, one line on *VELM::logStream, flushed: the
  // status prefix, the parts, and ": <seconds> s" since `start` when it was
  // taken.
  template <typename... Parts>
  void trace(int level, const TraceStart& start, const Parts&... parts) const;

  AsynchronousIO* aio_;
  int numPending_ = 0;
  int current_ = -1;
  int verbosity_;
  BufferArray pool_;
  std::uint32_t count_;
  std::uint64_t bufferSize_;
  // False when the store cannot work at all (no aio, file not open, no buffer).
  bool working_;
  // Buffers whose allocation succeeded; the others are never used.
  std::vector<bool> usable_;
  std::vector<std::uint32_t> handles_;
  std::vector<std::int64_t> blockOf_;
  std::vector<BufferState> state_;
  // What the outstanding operation of each buffer is, and its block (which
  // the buffer may have lost meanwhile).
  std::vector<Op> op_;
  // The buffer's block came from writeBlock (not from a read or prefetch).
  std::vector<bool> handedOver_;
  std::vector<std::int64_t> opBlock_;
  // Buffers that may be taken as they are (idle, not DIRTY), by the block
  // they hold (none: TRASH and not current, or block -1); and the DIRTY ones.
  BufferDistanceIndex clean_;
  BufferDistanceIndex dirty_;
  // Buffers never given a block: blockOf_ shows 0, but they hold nothing and
  // are not in holders_.
  std::vector<bool> fresh_;
  std::uint32_t freshLeft_;
  // blockOf_ inverted (blocks >= 0, fresh buffers left out), and the buffers
  // with an outstanding write by the block it writes (opBlock_).
  std::unordered_multimap<std::int64_t, std::uint32_t> holders_;
  std::unordered_multimap<std::int64_t, std::uint32_t> writes_;
  // Buffers with a non-zero handle, in index order.
  std::set<std::uint32_t> pending_;
  // Scratch for waitsome and waitall over the pending handles.
  std::vector<std::uint32_t> waitHandles_;
  std::vector<std::uint32_t> waitBuffers_;
  std::vector<std::int32_t> indices_;
  std::vector<std::int32_t> codes_;
  std::vector<std::uint32_t> leftOut_;
  std::vector<std::uint32_t> dropped_;
  std::uint32_t usableCount_ = 0;
  // The block last handed to writeBlock, -1 before the first.
  std::int64_t lastHandedOver_ = -1;
  // getFreeBlock calls for new blocks since the stream last returned to a
  // block it had handed over (at most 2).
  int forwardRun_ = 2;
  // A block was read from the disk since the last forward run began.
  bool readsFromDisk_ = false;
  // The highest block whose write was started.
  std::int64_t highestWritten_ = -1;
  int writeError_ = 0;
  // Buffers handed out, read into or committed ahead at least once; the
  // lowest index that may not be.
  std::vector<bool> touched_;
  std::uint32_t untouchedFrom_ = 0;
  // Declared after pool_: ends (and finishes its commit) before the buffers
  // are released.
  BackgroundWorker committers_[2];
};

}  // namespace VELM

#endif  // VELM_BLOCKSTORE_BLOCKSINKSOURCEASYNCIO_H
