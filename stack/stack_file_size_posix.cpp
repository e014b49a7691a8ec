#include <sys/stat.h>

#include <cerrno>

#include "stack/stack_file_size.h"

namespace nubrel {

std::int64_t stackFileSize(const std::string& name, int* error, bool allocated) {
  struct stat status;
  if (::stat(name.c_str(), &status) != 0) {
    *error = errno;
    return -1;
  }
  // Without holes the size is the smaller figure (space reserved ahead is
  // not counted).
  const std::int64_t bytesAllocated = static_cast<std::int64_t>(status.st_blocks) * 512;
  if (allocated && bytesAllocated < static_cast<std::int64_t>(status.st_size)) return bytesAllocated;
  return static_cast<std::int64_t>(status.st_size);
}

}  // namespace nubrel
