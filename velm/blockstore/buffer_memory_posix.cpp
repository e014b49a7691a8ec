#include <sys/mman.h>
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

namespace {

// The whole units of `unit` bytes inside [memory, memory + size): their
// start in *begin and their length (0 for none).
std::uint64_t inside(char* memory, std::uint64_t size, std::uint64_t unit, char** begin) {
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(memory);
  const std::uintptr_t first = (start + unit - 1) / unit * unit;
  const std::uintptr_t end = (start + size) / unit * unit;
  *begin = reinterpret_cast<char*>(first);
  return end > first ? end - first : 0;
}

}  // namespace

void adviseLargePages(char* memory, std::uint64_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uint64_t kLargePage = std::uint64_t{2} << 20;
  char* begin = nullptr;
  const std::uint64_t length = inside(memory, size, kLargePage, &begin);
  // Advice only: a kernel without transparent large pages refuses it, and
  // the memory works as before.
  if (length > 0) (void)::madvise(begin, length, MADV_HUGEPAGE);
#else
  (void)memory;
  (void)size;
#endif
}

bool populate(char* memory, std::uint64_t size) {
#if defined(__linux__)
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14; older headers lack it
#endif
  char* begin = nullptr;
  const std::uint64_t length = inside(memory, size, pageSize(), &begin);
  return length > 0 && ::madvise(begin, length, MADV_POPULATE_WRITE) == 0;
#else
  (void)memory;
  (void)size;
  return false;
#endif
}

}  // namespace VELM
