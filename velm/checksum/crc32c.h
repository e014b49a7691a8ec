// CRC32C (Castagnoli polynomial 0x1EDC6F41, reflected, initial value and
// final XOR 0xFFFFFFFF: the check value of "123456789" is 0xE3069283), as the
// end-to-end block checks use it.
//
// x86 processors with SSE4.2 compute it with the crc32 instruction, three
// independent streams at a time (about 8 bytes per cycle, so a block costs a
// small fraction of its copy); elsewhere a table-driven loop eight bytes at a
// time. The choice is made once per process from the processor's features.
//
// Threading: pure functions; any thread.
#ifndef VELM_CHECKSUM_CRC32C_H
#define VELM_CHECKSUM_CRC32C_H

#include <cstddef>
#include <cstdint>

namespace VELM {

// The CRC32C of `size` bytes at `data`, continuing from `crc` (the value of
// the bytes before; 0 for none), so crc32c(crc32c(0, a), b) is the value of
// a followed by b.
std::uint32_t crc32c(std::uint32_t crc, const void* data, std::size_t size);

// The CRC32C of a followed by b from crc32c(0, a), crc32c(0, b) and the
// length of b: so parts of a block can be summed on different threads.
std::uint32_t crc32cCombine(std::uint32_t first, std::uint32_t second, std::uint64_t secondSize);

// The same with the table-driven loop, whatever the processor: the reference
// the instruction path is tested against.
std::uint32_t crc32cPortable(std::uint32_t crc, const void* data, std::size_t size);

// True when crc32c uses the processor's crc32 instruction.
bool crc32cUsesInstruction();

}  // namespace VELM

#endif  // VELM_CHECKSUM_CRC32C_H
