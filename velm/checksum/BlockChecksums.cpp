/*
 * Keeps one CRC32C per block number in a table that grows on demand, and compares later reads
 * against it. The calls that take bytes compute the CRC32C from 0 and pass it to their
 * counterparts that take a value, so both routes share one table and one error line.
 */
#include "velm/checksum/BlockChecksums.h"

#include <ios>
#include <ostream>
#include <utility>

#include "velm/checksum/crc32c.h"
#include "velm/diag/diag.h"

namespace VELM {

BlockChecksums::BlockChecksums(std::string fileName) : fileName_(std::move(fileName)) {}

void BlockChecksums::record(std::uint64_t block, const char* data, std::uint64_t size) {
  recordValue(block, crc32c(0, data, size));
}

void BlockChecksums::recordValue(std::uint64_t block, std::uint32_t value) {
  // Block 200 in an empty table takes the size from 64 through 128 to 256. The check of a block
  // looks only at the length of written_, so that must never exceed the length of values_.
  if (block >= values_.size()) {
    // Doubling keeps the growth of a long push to a few copies.
    std::uint64_t wanted = values_.empty() ? 64 : values_.size();
    while (wanted <= block) wanted *= 2;
    values_.resize(wanted, 0);
    written_.resize(wanted, false);
  }
  values_[block] = value;
  written_[block] = true;
}

bool BlockChecksums::recorded(std::uint64_t block) const {
  return block < written_.size() && written_[block];
}

bool BlockChecksums::check(std::uint64_t block, const char* data, std::uint64_t size,
                           const std::string* fileName) const {
  // Tested first, so an unrecorded block costs no pass over its bytes.
  if (!recorded(block)) return true;
  return checkValue(block, crc32c(0, data, size), fileName);
}

bool BlockChecksums::checkValue(std::uint64_t block, std::uint32_t read,
                                const std::string* fileName) const {
  if (!recorded(block) || read == values_[block]) return true;
  *logStream << "error: block " << block << " of file '" << (fileName ? *fileName : fileName_) << "' is corrupt: its CRC32C is "
             << std::hex << "0x" << read << " but 0x" << values_[block] << std::dec
             << " was written; the stack file was changed outside the stack\n";
  return false;
}

}  // namespace VELM
