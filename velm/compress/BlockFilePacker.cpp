/*
 * Converts one block between memory and its file form, compressing piece by piece through a single
 * staging buffer. Writing places the pieces behind the space reserved for the table and the table
 * itself last, or falls back to the plain block when packing does not shorten the file. Reading
 * tells the two forms apart by file length alone, then walks the table and must advance through
 * the file by the same steps as the writer. Both directions overwrite the same table and staging
 * buffers, so calls on one object cannot overlap.
 */
#include "velm/compress/BlockFilePacker.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>

#include "velm/checksum/crc32c.h"
#include "velm/diag/diag.h"

namespace VELM {

namespace {

constexpr char kMagic[8] = {'V', 'E', 'L', 'M', 'Z', '1', '\0', '\0'};
constexpr std::uint64_t kEntry = 16;
constexpr std::uint64_t kPiece = 4ULL << 20;

// Copies the value in the machine's own byte order, at an address that need not be aligned.
void put64(char* at, std::uint64_t v) { std::memcpy(at, &v, 8); }
std::uint64_t get64(const char* at) {
  std::uint64_t v = 0;
  std::memcpy(&v, at, 8);
  return v;
}

}  // namespace

// The piece size is 4 MiB rounded down to the alignment, or the block size if smaller, and the
// count rounds up: a 10 MiB block at alignment 4096 gives pieces of 4, 4 and 2 MiB.
BlockFilePacker::BlockFilePacker(Compression kind, std::int32_t threads, std::uint64_t blockSize,
                                 std::uint64_t alignment)
    : codec_(kind, std::max(threads, 1)),
      threads_(std::max(threads, 1)),
      blockSize_(blockSize),
      alignment_(std::max<std::uint64_t>(alignment, 1)),
      // The file holds the pieces back to back: they need not divide the block.
      pieceSize_(std::max<std::uint64_t>(std::min(blockSize, kPiece / alignment_ * alignment_), 1)),
      pieces_((blockSize + pieceSize_ - 1) / pieceSize_) {
  const std::uint64_t memAlign = std::max<std::uint64_t>(alignment_, 4096);
  table_ = allocateStaging(memAlign, roundUpTo(tableSize(), memAlign));
  staging_ = allocateStaging(memAlign, roundUpTo(std::max<std::uint64_t>(pieceSize_, 1), memAlign));
  if (table_ == nullptr || staging_ == nullptr) throw std::bad_alloc();
}

BlockFilePacker::~BlockFilePacker() = default;

std::uint64_t BlockFilePacker::tableSize() const {
  // Three pieces need 16 + 48 = 64 bytes, which alignment 4096 turns into 4096.
  return roundUpTo(16 + kEntry * pieces_, alignment_);
}

int BlockFilePacker::write(const PosixFile& file, const char* data, std::uint64_t* length) {
  char* const table = table_.get();
  char* const staging = staging_.get();
  std::memset(table, 0, static_cast<std::size_t>(tableSize()));
  std::memcpy(table, kMagic, 8);
  put64(table + 8, pieces_);
  std::uint64_t at = tableSize();
  bool saved = false;
  for (std::uint64_t j = 0; j < pieces_; ++j) {
    const char* const piece = data + j * pieceSize_;
    const std::uint64_t n = std::min(pieceSize_, blockSize_ - j * pieceSize_);
    // The capacity enforces the minimum saving: a 4194304-byte piece must fit in 3355444 bytes,
    // otherwise compress gives 0 and the piece stays raw with a zero size in the table.
    const std::uint64_t size = codec_.compress(piece, n, staging, n - n / 5);
    const char* from = piece;
    std::uint64_t stored = n;
    if (size != 0) {
      stored = std::min(roundUpTo(size, alignment_), roundUpTo(n, alignment_));
      // Clears what earlier pieces left in staging, so the padding is zeros.
      std::memset(staging + size, 0, static_cast<std::size_t>(stored - size));
      put64(table + 16 + kEntry * j, size);
      const std::uint32_t crc = crc32c(0, staging, static_cast<std::size_t>(size));
      std::memcpy(table + 16 + kEntry * j + 8, &crc, 4);
      from = staging;
      saved = true;
    }
    const int code = transferCode(file.writeAt(from, stored, static_cast<std::int64_t>(at)), stored);
    if (code != 0) return code;
    at += stored;
  }
  // A packed file must stay shorter than the block, since read takes a file of the block's length
  // as plain. An 8192-byte block compressed to 3000 bytes at alignment 4096 needs 4096 + 4096, so
  // it is stored plain.
  if (!saved || at >= blockSize_) {
    // Nothing gained: the block as it is, which is what a file of the
    // block's size means.
    const int code = transferCode(file.writeAt(data, blockSize_, 0), blockSize_);
    *length = blockSize_;
    // The pieces may already have run past the block's end, and that tail must go or the length
    // would no longer mark a plain block.
    return code != 0 ? code : at > blockSize_ ? file.truncate(blockSize_) : 0;
  }
  *length = at;
  // Sizes and checksums are complete only after the loop, so the table goes out last.
  return transferCode(file.writeAt(table, tableSize(), 0), tableSize());
}

int BlockFilePacker::read(const PosixFile& file, const std::string& name, std::int64_t length,
                          char* data) {
  if (length == static_cast<std::int64_t>(blockSize_)) {
    return transferCode(file.readAt(data, blockSize_, 0), blockSize_);
  }
  char* const table = table_.get();
  char* const staging = staging_.get();
  // The order matters: the table buffer is compared only after a full read has filled it.
  if (length < static_cast<std::int64_t>(tableSize()) ||
      transferCode(file.readAt(table, tableSize(), 0), tableSize()) != 0 ||
      std::memcmp(table, kMagic, 8) != 0 || get64(table + 8) != pieces_) {
    return EIO;
  }
  std::uint64_t at = tableSize();
  for (std::uint64_t j = 0; j < pieces_; ++j) {
    char* const piece = data + j * pieceSize_;
    const std::uint64_t n = std::min(pieceSize_, blockSize_ - j * pieceSize_);
    const std::uint64_t size = get64(table + 16 + kEntry * j);
    if (size == 0) {
      const int code = transferCode(file.readAt(piece, n, static_cast<std::int64_t>(at)), n);
      if (code != 0) return code;
      at += n;
      continue;
    }
    std::uint32_t crc = 0;
    std::memcpy(&crc, table + 16 + kEntry * j + 8, 4);
    const std::uint64_t stored = roundUpTo(size, alignment_);
    // The size comes from the file, so it is bounded before it sets the length of a read into
    // staging, which holds one piece.
    if (size > n || stored > roundUpTo(pieceSize_, alignment_)) return EIO;
    const int code = transferCode(file.readAt(staging, stored, static_cast<std::int64_t>(at)), stored);
    if (code != 0) return code;
    // The checksum covers the compressed bytes without their padding and is compared before the
    // decompressor sees them.
    if (crc32c(0, staging, static_cast<std::size_t>(size)) != crc ||
        !codec_.decompress(staging, size, piece, n)) {
      *logStream << "error: compressed block file '" << name
                 << "' is corrupt: the stack file was changed outside the stack\n";
      return EBADMSG;
    }
    at += stored;
  }
  return 0;
}

}  // namespace VELM
