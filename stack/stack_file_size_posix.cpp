#include <sys/stat.h>

#include <cerrno>

#include "stack/stack_file_size.h"

namespace nubrel {

std::int64_t stackFileSize(const std::string& name, int* error) {
  struct stat status;
  if (::stat(name.c_str(), &status) != 0) {
    *error = errno;
    return -1;
  }
  // A compressed stack leaves holes where blocks compressed: the bytes the
  // file takes are the ones allocated. Without holes the size is the smaller
  // figure (space reserved ahead is not counted).
  const std::int64_t allocated = static_cast<std::int64_t>(status.st_blocks) * 512;
  if (allocated < static_cast<std::int64_t>(status.st_size)) return allocated;
  return static_cast<std::int64_t>(status.st_size);
}

}  // namespace nubrel
