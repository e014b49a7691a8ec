// The block store that keeps every block in a file of its own and has exactly
// one buffer. Block k of base name "dir/name" is the file "dir/<k>_name"
// ("<k>_name" when the base name has no "/"), holding exactly
// getBufferSize() raw bytes. Every transfer is done at once; nothing is read
// ahead and no block file stays open between calls. A block written again
// overwrites its file in place. All files are opened under the file layer's
// policy (PosixFile).
// The block handed to writeBlock stays in the buffer and reaches its file
// when the buffer is needed for another block (readBlock or getFreeBlock of
// another block), at sync, or at destruction; readBlock of that block
// returns it without a transfer and getFreeBlock of it drops it unwritten
// (the caller rewrites it). So stepping back and forth across a block
// boundary costs one block file write and one read per step down and one
// write per step up, which one buffer cannot avoid.
//
// One owner: the constructor creates and locks the lock file "dir/lock_name"
// and holds it until the store is destroyed, so a second store (in this
// process or another) on the same base name is refused at once ("error:
// file '<dir/lock_name>' is in use by another stack") and touches none of
// the first one's block files; it then works on nothing (ok() false).
// Having taken the lock, the constructor removes the block files of the base
// name that an earlier store left behind (a killed process): every
// "dir/<k>_name" that is the caller's own regular file with one link;
// anything else at such a path is left alone. removeFiles removes the block
// files this store wrote and the lock file, each only while its path still
// names the file the store wrote; so after a crash the next store on the
// name leaves none of the first one's files behind.
//
// Checks (settings.verify, on by default): the CRC32C of every block
// written to its file is kept in memory (BlockChecksums) and every block
// read back from its file is checked against it; a block whose file changed
// gives nullptr after the line "error: block <k> of file '<name>' is
// corrupt: ...".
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
// - A buffer that could not be allocated (direct I/O), or a lock file that
//   could not be taken, makes getFreeBlock, modifyBlock and readBlock give nullptr and
//   writeBlock non-zero.
//
// Compression (settings.compression not Off, where the build has the
// compressor): each block file holds the block in BlockFilePacker's form,
// fewer bytes where the block compresses, the block as it is where it does
// not; a damaged compressed file fails the read as a corrupt block does.
//
// Threading: one caller thread.
#ifndef VELM_BLOCKSTORE_BLOCKSINKSOURCEFILES_H
#define VELM_BLOCKSTORE_BLOCKSINKSOURCEFILES_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velm/blockstore/BlockSinkSource.h"
#include "velm/blockstore/BufferArray.h"
#include "velm/checksum/BlockChecksums.h"
#include "velm/compress/BlockFilePacker.h"
#include "velm/file/IOSettings.h"
#include "velm/file/PosixFile.h"

namespace VELM {

class BlockSinkSourceFiles : public BlockSinkSource {
 public:
  // One buffer of bufferSize bytes (rounded up under direct I/O); at
  // verbosity 1 and above "BlockSinkSourceFiles: one buffer of size <n> B".
  // Direct I/O (the rounding of the buffer) as settings.oDirect says; the
  // block files themselves are opened as OpenOptions::blockFileWrite and
  // blockFileRead say. Takes the lock file (see above). May throw
  // std::bad_alloc.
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
  // The name of block k's file for the base name `baseName`.
  static std::string blockFileName(const std::string& baseName, std::uint64_t k);
  // "dir/lock_name".
  std::string lockFileName() const;
  // False when the store cannot work: its lock file was refused or could
  // not be made, or its buffer could not be allocated.
  bool ok();
  // Drops the block handed over last unwritten, then removes the files of
  // the blocks this store wrote, in block order, then
  // the lock file; each only while the path still names the file the store
  // wrote (removeOwnedFile and its lines, "removed file '<name>'" at
  // verbosity 1 and above). Never throws.
  void removeFiles();
  // The names of the block files this store wrote, in block order (the
  // block still in the buffer is not in a file yet).
  std::vector<std::string> writtenFileNames() const;
  // The highest block number read or written so far; 0 at the start.
  std::uint64_t maxBlock() const { return maxBlock_; }
  int verbosity() const { return verbosity_; }

 private:
  static std::string siblingName(const std::string& baseName, const std::string& prefix);
  // Removes what an earlier store of the base name left (see above); lines
  // as removeFiles.
  void removeEarlierBlockFiles();

  BufferArray pool_;
  std::string baseName_;
  PosixFile lock_;
  bool verify_;
  BlockChecksums sums_;
  // The file each block was last written to, by block number.
  std::vector<FileIdentity> written_;
  std::uint64_t maxBlock_ = 0;
  int verbosity_;
  // Set when blocks are compressed.
  std::unique_ptr<BlockFilePacker> packer_;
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
