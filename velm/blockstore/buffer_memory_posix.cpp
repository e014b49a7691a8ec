#include <unistd.h>

#include <cstdlib>
#include <limits>

#include "velm/blockstore/buffer_memory.h"

namespace VELM {

const char* const kAlignedAllocatorName = "posix_memalign";

std::uint64_t pageSize() {
  const long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::uint64_t>(size) : 4096;
}

std::uint64_t physicalMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

char* alignedAllocate(std::uint64_t size, std::uint64_t alignment, int* error) {
  void* memory = nullptr;
  const int rc = ::posix_memalign(&memory, alignment, size);
  if (rc != 0) {
    *error = rc;
    return nullptr;
  }
  return static_cast<char*>(memory);
}

void alignedFree(char* memory) { std::free(memory); }

}  // namespace VELM
