#include "velm/compress/staging_memory.h"

#include <cstdlib>
#ifdef _WIN32
#include <malloc.h>
#endif

namespace VELM {

void StagingFree::operator()(char* memory) const {
#ifdef _WIN32
  _aligned_free(memory);
#else
  std::free(memory);
#endif
}

StagingBuffer allocateStaging(std::uint64_t alignment, std::uint64_t size) {
#ifdef _WIN32
  return StagingBuffer(static_cast<char*>(
      _aligned_malloc(static_cast<std::size_t>(size), static_cast<std::size_t>(alignment))));
#else
  void* memory = nullptr;
  if (posix_memalign(&memory, static_cast<std::size_t>(alignment), static_cast<std::size_t>(size)) != 0) {
    return StagingBuffer();
  }
  return StagingBuffer(static_cast<char*>(memory));
#endif
}

}  // namespace VELM
