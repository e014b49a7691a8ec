// The staging memory of the compressing layer: buffers aligned for direct
// I/O, for the pieces in flight and a block file's table, and the rounding
// both need. Allocation failure is an empty buffer, never an exception.
#ifndef VELM_COMPRESS_STAGING_MEMORY_H
#define VELM_COMPRESS_STAGING_MEMORY_H

#include <cstdint>
#include <memory>

namespace VELM {

struct StagingFree {
  void operator()(char* memory) const;
};
using StagingBuffer = std::unique_ptr<char, StagingFree>;

// `size` bytes at a multiple of `alignment` (a power of two, at least the
// size of a pointer); empty when the system refuses.
StagingBuffer allocateStaging(std::uint64_t alignment, std::uint64_t size);

// `n` rounded up to a multiple of `unit` (> 0).
inline std::uint64_t roundUpTo(std::uint64_t n, std::uint64_t unit) { return (n + unit - 1) / unit * unit; }

}  // namespace VELM

#endif  // VELM_COMPRESS_STAGING_MEMORY_H
