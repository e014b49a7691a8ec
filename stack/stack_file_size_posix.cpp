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
  return static_cast<std::int64_t>(status.st_size);
}

}  // namespace nubrel
