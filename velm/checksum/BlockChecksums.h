// The checksums of the blocks a stream has put on disk, kept in memory: one
// CRC32C (4 bytes) and one bit per block number up to the highest block
// written. A block store (or the asynchronous I/O decorator under it) records
// a block's value when it hands the block to the disk and checks every block
// it gets back from the disk before handing it out, so bytes changed on the
// disk (by another program, a faulty device, a cut or overwritten file) come
// back as a failed read, never as data. Blocks never written are not checked.
//
// The file's bytes are not touched: the values live in memory only, for the
// life of the stream.
//
// Threading: one caller thread.
#ifndef VELM_CHECKSUM_BLOCKCHECKSUMS_H
#define VELM_CHECKSUM_BLOCKCHECKSUMS_H

#include <cstdint>
#include <string>
#include <vector>

namespace VELM {

class BlockChecksums {
 public:
  // `fileName` names the file in the error line of a failed check.
  explicit BlockChecksums(std::string fileName);

  // The value of `size` bytes at `data` becomes block `block`'s. May throw
  // std::bad_alloc (the table grows to the highest block written).
  void record(std::uint64_t block, const char* data, std::uint64_t size);
  // True when block `block` was never recorded or its value matches the
  // `size` bytes at `data`. A mismatch writes "error: block <k> of file
  // '<name>' is corrupt: its CRC32C is <read> but <recorded> was written;
  // the stack file was changed outside the stack" to VELM::logStream and
  // gives false.
  // `fileName`, when given, names the file in the line instead.
  [[nodiscard]] bool check(std::uint64_t block, const char* data, std::uint64_t size,
                           const std::string* fileName = nullptr) const;
  // The same with the CRC32C of the bytes computed already (crc32c(0, data,
  // size)), for a caller that computes it elsewhere.
  void recordValue(std::uint64_t block, std::uint32_t value);
  [[nodiscard]] bool checkValue(std::uint64_t block, std::uint32_t value,
                                const std::string* fileName = nullptr) const;
  // True when block `block` has a recorded value.
  bool recorded(std::uint64_t block) const;

 private:
  std::string fileName_;
  std::vector<std::uint32_t> values_;
  std::vector<bool> written_;
};

}  // namespace VELM

#endif  // VELM_CHECKSUM_BLOCKCHECKSUMS_H
