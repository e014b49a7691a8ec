// An AsynchronousIO that compresses the blocks it writes and decompresses
// the blocks it reads back, over an inner AsynchronousIO that sees only the
// stored bytes (the block checks, VerifyingAsyncIO, sit under it, so they
// cover what is on the disk and damaged bytes never reach the decompressor).
//
// Layout: fixed slots. A transfer of `size` bytes at `offset` is cut into
// pieces of pieceSize bytes (the last one shorter), piece j at offset +
// j * pieceSize in the file as well; each piece is written only as far as
// its compressed bytes go, rounded up to the inner alignment, and the rest
// of its slot is never written (a hole of a sparse file). A piece whose
// compressed size is above 4/5 of its own is stored as it is (raw, straight
// from the caller's buffer), so data that does not compress costs its
// compression attempt on a worker and nothing else; a piece of 512 KiB or
// more is first tried on three samples of 64 KiB (start, middle, end), and
// stored as it is without a whole attempt when none of them compresses. The size and form of
// every piece written are kept in memory (about 32 bytes a piece), with the
// CRC32C of its compressed bytes; a piece never written is read as it is.
//
// Threads: besides the background threads of VerifyingAsyncIO (one) and of
// BlockSinkSourceAsyncIO (two; velm/worker), these are the threads VELM starts:
// `threads` compressor workers and one I/O thread, which alone calls the
// inner object's transfers and waits (the inner object keeps its rule of
// one caller thread). iwrite and iread only queue the pieces and return;
// the caller's thread never compresses or decompresses: writes start as
// soon as a piece is compressed, reads as soon as a staging buffer is free,
// and a read piece is decompressed into the caller's buffer by a worker. A
// handle is finished when all its pieces are; the waits block on that.
//
// Memory: the staging area, min(2 * threads + 2, max(2, 64 MiB /
// pieceSize)) buffers of pieceSize bytes (with pieces of 4 MiB and 4
// threads, 10 x 4 MiB), allocated at construction; a piece waits for a
// free one.
//
// Failures: a transfer of the inner object that fails fails the handle
// with its code. A compressed piece whose bytes read back differ from those
// written (checked here as well, so also with the block checks off: LZ4
// decompresses many damaged bytes without noticing), or that does not
// decompress to exactly its size, writes "error: compressed block at offset
// <o> of file '<name>' is corrupt: the stack file was changed outside the
// stack" and fails the handle with EBADMSG; the caller's buffer then holds
// unspecified bytes. No value is ever made up. Raw pieces are checked by
// the block checks under this layer, as without compression.
//
// Lines: what the threads write (this layer's line above, the inner
// object's traces and error lines) is collected and written to
// VELM::logStream by the caller's thread, whole lines at the start and end
// of its next call (or at destruction): the log stream may be the host's.
//
// Threading: one caller thread, as for every AsynchronousIO. fileName,
// isOpen, alignment and removeFile go to the inner object at once.
#ifndef VELM_COMPRESS_COMPRESSINGASYNCIO_H
#define VELM_COMPRESS_COMPRESSINGASYNCIO_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "velm/asyncio/AsynchronousIO.h"
#include "velm/compress/BlockCodec.h"
#include "velm/compress/staging_memory.h"
#include "velm/file/IOSettings.h"

namespace VELM {

class CompressingAsyncIO final : public AsynchronousIO {
 public:
  // The piece size for blocks of blockSize bytes: blockSize / m for the
  // smallest m that gives pieces of at most 4 MiB (and at least 1 MiB) which
  // divide the block and are multiples of the alignment (and of 8); else the
  // whole block up to 32 MiB; else 0: such blocks are not compressed.
  static std::uint64_t pieceSizeFor(std::uint64_t blockSize, std::uint64_t alignment);

  // `inner` is borrowed and must outlive this object; `kind` is not Off.
  // Starts the threads; allocates the staging area. Throws std::bad_alloc
  // or std::system_error (no thread) with nothing left running. Lifecycle line from verbosity 1: "CompressingAsyncIO:
  // <lz4|zstd>, <t> threads, pieces of <n> B, staging <s> x <n> B".
  // Every stored size is a multiple of max(alignment, inner->alignment())
  // (direct I/O), pieceSize should be one too.
  CompressingAsyncIO(AsynchronousIO* inner, Compression kind, std::int32_t threads,
                     std::uint64_t pieceSize, int verbosity, std::uint64_t alignment = 1);
  // Waits for every operation still queued or in flight, then ends the
  // threads.
  ~CompressingAsyncIO() override;

  int iwrite(const char* buffer, std::uint64_t size, std::int64_t offset,
             std::uint32_t* handle) override;
  int iread(char* buffer, std::uint64_t size, std::int64_t offset, std::uint32_t* handle) override;
  // iread and wait.
  int read(char* buffer, std::uint64_t size, std::int64_t offset) override;
  // Nothing is cancelled: queued pieces are cheap to finish. Always 0.
  int cancel(std::uint32_t* handle) override;
  int wait(std::uint32_t* handle) override;
  int waitany(std::uint32_t* handles, std::uint32_t count, std::uint32_t* index) override;
  int waitsome(std::uint32_t* handles, std::uint32_t count, std::int32_t* indices,
               std::int32_t* found, std::int32_t* codes = nullptr) override;
  int waitall(std::uint32_t* handles, std::uint32_t count, std::int32_t* codes = nullptr) override;
  std::string fileName() override { return name_; }
  bool isOpen() const override { return inner_->isOpen(); }
  std::uint64_t alignment() const override { return alignment_; }
  int removeFile() override { return inner_->removeFile(); }

  // Counters for benchmarks: bytes handed to iwrite, and the bytes written
  // to and read from the inner object.
  std::uint64_t logicalBytesWritten() const { return logicalWritten_; }
  std::uint64_t storedBytesWritten() const { return storedWritten_; }
  std::uint64_t storedBytesRead() const { return storedRead_; }
  std::uint64_t pieceSize() const { return pieceSize_; }
  std::uint32_t stagingBuffers() const { return static_cast<std::uint32_t>(slots_.size()); }

 private:
  struct Stored {
    std::uint64_t compressedSize;  // blosc's bytes; 0: stored raw
    std::uint64_t storedSize;      // the bytes on the disk
    std::uint32_t crc;             // CRC32C of the compressed bytes
  };
  struct Piece {
    std::uint32_t op;
    bool write;
    char* data;  // the caller's bytes of this piece
    std::uint64_t size;
    std::int64_t offset;
    int slot = -1;  // the staging buffer, -1 for none
    Stored stored{0, 0, 0};
  };
  struct Operation {
    std::uint32_t pending;
    int code = 0;
    bool done = false;
  };
  using Lock = std::unique_lock<std::mutex>;
  // Passes the threads' lines on when it is made and when it goes.
  class LinePasser {
   public:
    explicit LinePasser(CompressingAsyncIO* io) : io_(io) { io_->passLinesOn(); }
    ~LinePasser() { io_->passLinesOn(); }
    LinePasser(const LinePasser&) = delete;
    LinePasser& operator=(const LinePasser&) = delete;

   private:
    CompressingAsyncIO* io_;
  };
  void passLinesOn();

  std::uint32_t startOperation(std::uint32_t pieces);
  // Piece `j` of the transfer `op` of `size` bytes at `offset` from `data`.
  Piece pieceOf(std::uint32_t op, bool write, char* data, std::uint64_t size, std::int64_t offset,
                std::uint64_t j) const;
  void finishPiece(const Piece& piece, int code);
  void releaseSlot(int slot);
  bool anyDone(const std::uint32_t* handles, std::uint32_t count) const;
  int retire(std::uint32_t* handle);
  void workerLoop();
  void compressPiece(Piece& piece);
  int decompressPiece(const Piece& piece);
  void ioLoop();
  void stopThreads();
  // Moves the pieces that can start now from submit_ to `start`.
  void takeStartable(std::vector<Piece>& start);

  AsynchronousIO* inner_;
  std::string name_;
  BlockCodec codec_;
  std::uint64_t pieceSize_;
  std::uint64_t alignment_;
  int verbosity_;

  std::mutex mutex_;
  std::condition_variable workCv_;  // workers: a piece to (de)compress
  std::condition_variable ioCv_;    // I/O thread: a piece to start
  std::condition_variable doneCv_;  // caller: an operation finished
  bool stop_ = false;
  std::deque<Piece> compress_;
  std::deque<Piece> decompress_;
  std::deque<Piece> submit_;
  std::unordered_map<std::uint32_t, Operation> ops_;
  std::uint32_t lastHandle_ = 0;
  std::unordered_map<std::int64_t, Stored> index_;
  std::vector<StagingBuffer> slots_;
  std::vector<int> freeSlots_;

  std::atomic<std::uint64_t> logicalWritten_{0};
  std::atomic<std::uint64_t> storedWritten_{0};
  std::atomic<std::uint64_t> storedRead_{0};

  std::mutex linesMutex_;
  std::string lines_;  // whole lines from the threads, not yet passed on
  std::vector<std::unique_ptr<std::streambuf>> logBuffers_;
  std::vector<std::unique_ptr<std::ostream>> logs_;

  std::vector<std::thread> workers_;
  std::thread io_;
};

}  // namespace VELM

#endif  // VELM_COMPRESS_COMPRESSINGASYNCIO_H
