#include <malloc.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cerrno>
#include <limits>

#include "velm/blockstore/buffer_memory.h"

namespace VELM {

const char* const kAlignedAllocatorName = "_aligned_malloc";

std::uint64_t pageSize() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize > 0 ? info.dwPageSize : 4096;
}

std::uint64_t physicalMemory() {
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return std::numeric_limits<std::uint64_t>::max();
  return status.ullTotalPhys;
}

char* alignedAllocate(std::uint64_t size, std::uint64_t alignment, int* error) {
  // _aligned_malloc adds the alignment and its bookkeeping to the size
  // without checking: a size near the top would wrap into a small block.
  if (size > std::numeric_limits<std::size_t>::max() - alignment - 64) {
    *error = ENOMEM;
    return nullptr;
  }
  errno = 0;
  void* memory = _aligned_malloc(static_cast<std::size_t>(size), static_cast<std::size_t>(alignment));
  if (memory == nullptr) *error = errno != 0 ? errno : ENOMEM;
  return static_cast<char*>(memory);
}

void alignedFree(char* memory) { _aligned_free(memory); }

// Large pages need a privilege that a MEX host does not hold, and the first
// touch is left to the writer.
void adviseLargePages(char* memory, std::uint64_t size) {
  (void)memory;
  (void)size;
}

bool populate(char* memory, std::uint64_t size) {
  (void)memory;
  (void)size;
  return false;
}

}  // namespace VELM
