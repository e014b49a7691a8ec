// The platform's side of the buffer pool: page size, physical memory,
// aligned allocation (posix_memalign and free on POSIX, _aligned_malloc and
// _aligned_free on Windows) and the first touch of its memory (madvise on
// Linux).
#ifndef VELM_BLOCKSTORE_BUFFER_MEMORY_H
#define VELM_BLOCKSTORE_BUFFER_MEMORY_H

#include <cstdint>

namespace VELM {

// The name of the aligned allocation call, for its error line.
extern const char* const kAlignedAllocatorName;

// The size of a memory page (4096 when the system does not tell).
std::uint64_t pageSize();
// The machine's physical memory, or the largest value when unknown.
std::uint64_t physicalMemory();
// `size` bytes starting at a multiple of `alignment` (a power of two), or
// nullptr with the errno value of the refusal in *error. Release with
// alignedFree, which takes nullptr too.
char* alignedAllocate(std::uint64_t size, std::uint64_t alignment, int* error);
void alignedFree(char* memory);
// Asks for large pages (2 MiB on x86-64) for the whole large pages inside
// `size` bytes at `memory`, so that its first touch costs one fault per
// large page instead of one per page. Nothing where the system has none.
void adviseLargePages(char* memory, std::uint64_t size);
// Commits the memory of the whole pages inside `size` bytes at `memory`
// without changing a byte, as a first write would (Linux: madvise
// MADV_POPULATE_WRITE). False where the system cannot (then nothing
// happened). Any thread; concurrent use of the memory is safe.
bool populate(char* memory, std::uint64_t size);

}  // namespace VELM

#endif  // VELM_BLOCKSTORE_BUFFER_MEMORY_H
