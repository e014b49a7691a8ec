// The block store that keeps every block in a file of its own and has exactly
// one buffer. Block k of base name "dir/name" is the file "dir/<k>_name"
// ("<k>_name" when the base name has no "/"), holding exactly
// getBufferSize() raw bytes. Every transfer is done at once with file
// streams; nothing is read ahead and no file stays open between calls. A
// block written again overwrites its file in place.
// The block handed to writeBlock stays in the buffer and reaches its file
// when the buffer is needed for another block (readBlock or getFreeBlock of
// another block), at sync, or at destruction; readBlock of that block
// returns it without a transfer and getFreeBlock of it drops it unwritten
// (the caller rewrites it). So stepping back and forth across a block
// boundary costs one block file write and one read per step down and one
// write per step up, which one buffer cannot avoid.
// No file is created by the constructor, and none is removed by the store:
// the stream wrapper removes the files 0 to maxBlock().
//
// Failures (a write or read of a block file that fails is never reported as
// success):
// - A block file that cannot be created or written whole writes "error:
//   BlockSinkSourceFiles: write of block <k> to file '<name>' failed:
//   <text>"; the readBlock or getFreeBlock that wrote it gives nullptr, and
//   from then on every writeBlock and sync returns non-zero (the stream has
//   lost data).
// - readBlock: for a block at or below the highest block written, a file that
//   cannot be opened or is shorter than a block writes "error:
//   BlockSinkSourceFiles: read of block <k> from file '<name>' failed: <got>
//   of <size> bytes read" and gives nullptr. A block above every block
//   written reads as far as its file goes (usually not at all: the buffer
//   keeps its previous contents).
// - A buffer that could not be allocated (direct I/O) makes getFreeBlock and
//   readBlock give nullptr and writeBlock non-zero.
//
// Threading: one caller thread.
#ifndef VELM_BLOCKSTORE_BLOCKSINKSOURCEFILES_H
#define VELM_BLOCKSTORE_BLOCKSINKSOURCEFILES_H

#include <cstdint>
#include <string>

#include "velm/blockstore/BlockSinkSource.h"
#include "velm/blockstore/BufferArray.h"
#include "velm/file/IOSettings.h"

namespace VELM {

class BlockSinkSourceFiles : public BlockSinkSource {
 public:
  // One buffer of bufferSize bytes (rounded up under direct I/O); at
  // verbosity 1 and above "BlockSinkSourceFiles: one buffer of size <n> B".
  // Direct I/O (the rounding of the buffer) as settings.oDirect() says; the
  // block files themselves are opened as OpenOptions::blockFileWrite and
  // blockFileRead say. May throw std::bad_alloc.
  BlockSinkSourceFiles(const std::string& baseName, std::uint64_t bufferSize, int verbosity,
                       const IOSettings& settings = IOSettings());
  // Writes the block handed over last (a failure gets its error line).
  ~BlockSinkSourceFiles() override;

  // `buffer` must be the store's buffer; the file is written later (see
  // above). Trace from verbosity 2, when it is written: "BSSFile: write
  // block <k> to file <name>".
  [[nodiscard]] int writeBlock(char* buffer, std::uint64_t block) override;
  // Reads into the store's only buffer and returns it. Trace from verbosity
  // 2: "BSSFile: read block <k> from file <name>", or "BSSFile: block <k> is
  // in the buffer" when it is the block handed over last.
  char* readBlock(std::uint64_t block) override;
  // Does nothing; 0.
  int preReadBlock(std::uint64_t block) override;
  // The only buffer, contents unchanged.
  char* getFreeBlock(std::uint64_t block) override;
  // The only buffer: nothing runs in the background.
  char* modifyBlock(std::uint64_t block) override;
  std::uint64_t getBufferSize() override;
  // 1.
  std::uint64_t getNumBuffers() override;
  // Writes the block handed over last; 0, or non-zero once a write has failed.
  [[nodiscard]] int sync() override;

  std::string blockFileName(std::uint64_t k) const;
  // The highest block number read or written so far; 0 at the start.
  std::uint64_t maxBlock() const { return maxBlock_; }
  int verbosity() const { return verbosity_; }

 private:
  BufferArray pool_;
  std::string baseName_;
  std::uint64_t maxBlock_ = 0;
  int verbosity_;
  // Writes the block handed over last, if any; false when that failed.
  bool writePending();

  // The block handed over last and not yet written, -1 for none.
  std::int64_t pending_ = -1;
  // Highest block whose file was written, -1 before the first.
  std::int64_t highestWritten_ = -1;
  // First write failure; sticky.
  int writeError_ = 0;
};

}  // namespace VELM

#endif  // VELM_BLOCKSTORE_BLOCKSINKSOURCEFILES_H
