// The compressed form of one block file (the one-file-per-block store): the
// block is cut into pieces of at most 4 MiB, each compressed where that
// saves a fifth or more and kept as it is otherwise, and the file holds a
// table, then the pieces back to back:
//   "VELMZ1\0\0", the piece count (8 bytes), per piece its compressed size
//   (8 bytes, 0: raw) and the CRC32C of its compressed bytes (4 bytes) and 4
//   zero bytes; the table and each piece padded with zeros to the alignment.
// A block that saves nothing at all is written as it is, exactly the block's
// bytes, as without compression; a file of the block's size is read that
// way.
//
// The pieces are compressed one after the other, each with blosc's own
// `threads` threads: the store has one buffer and transfers at once, so the
// caller waits for its block either way. Memory: one staging buffer of a
// piece.
//
// Threading: one caller thread.
#ifndef VELM_COMPRESS_BLOCKFILEPACKER_H
#define VELM_COMPRESS_BLOCKFILEPACKER_H

#include <cstdint>
#include <memory>

#include "velm/compress/BlockCodec.h"
#include "velm/compress/staging_memory.h"
#include "velm/file/PosixFile.h"

namespace VELM {

class BlockFilePacker {
 public:
  // Blocks of blockSize bytes, transfers aligned to `alignment` (direct
  // I/O); may throw std::bad_alloc.
  BlockFilePacker(Compression kind, std::int32_t threads, std::uint64_t blockSize,
                  std::uint64_t alignment);
  ~BlockFilePacker();
  BlockFilePacker(const BlockFilePacker&) = delete;
  BlockFilePacker& operator=(const BlockFilePacker&) = delete;

  // Writes the block at `data` to `file` from offset 0 and stores the bytes
  // of the block's form in *length (the caller cuts a file that was longer
  // before there).
  // 0, or the errno value of the failed write (EIO for a short one).
  [[nodiscard]] int write(const PosixFile& file, const char* data, std::uint64_t* length);
  // Reads a block written by write from a file of `length` bytes into
  // `data`. 0; EIO when the file is short or its table is not one this
  // writes; EBADMSG, after the line "error: compressed block file '<name>'
  // is corrupt: the stack file was changed outside the stack", when a piece
  // does not check out or does not decompress. `data` is then unspecified.
  [[nodiscard]] int read(const PosixFile& file, const std::string& name, std::int64_t length,
                         char* data);

 private:
  std::uint64_t tableSize() const;

  BlockCodec codec_;
  std::int32_t threads_;
  std::uint64_t blockSize_;
  std::uint64_t alignment_;
  std::uint64_t pieceSize_;
  std::uint64_t pieces_;
  StagingBuffer table_;
  StagingBuffer staging_;
};

}  // namespace VELM

#endif  // VELM_COMPRESS_BLOCKFILEPACKER_H
