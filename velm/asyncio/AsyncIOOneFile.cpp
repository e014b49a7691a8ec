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
  return waitEachSlot(handles, count, codes);
}

}  // namespace VELM
