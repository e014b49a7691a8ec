#include "velm/asyncio/AsyncIOOneFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "velm/diag/diag.h"

namespace VELM {

int AsyncIOOneFile::removeFile() {
  if (std::remove(fileName_.c_str()) != 0) {
    const int error = errno;
    *logStream << "error: remove of file '" << fileName_ << "' failed: " << std::strerror(error)
               << "\n";
  }
  return 0;
}

int AsyncIOOneFile::waitall(std::uint32_t* handles, std::uint32_t count, std::int32_t* codes) {
  int result = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (handles[i] == 0) continue;
    const int code = wait(&handles[i]);
    if (codes != nullptr) codes[i] = code;
    if (result == 0) result = code;
  }
  return result;
}

}  // namespace VELM
