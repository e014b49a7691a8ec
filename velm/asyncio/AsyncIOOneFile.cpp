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

}  // namespace VELM
