#include "velm/file/FileOps.h"

#include <unistd.h>

#include <cerrno>
#include <ostream>

#include "velm/diag/diag.h"
#include "velm/file/PosixFile.h"

namespace VELM {

int openPrivateFile(const std::string& path) {
  PosixFile file(path, OpenOptions::privateFile(), 0);
  if (!file.isOpen()) {
    errno = file.openError();
    return -1;
  }
  return file.release();
}

std::FILE* openPrivateStdioFile(const std::string& path, const char* mode) {
  const int fd = openPrivateFile(path);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, mode);
  if (file == nullptr) {
    const int error = errno;
    (void)::close(fd);
    errno = error;
  }
  return file;
}

int stdioDescriptor(std::FILE* file) { return ::fileno(file); }

void removeFileLogged(const std::string& path, bool announceSuccess) {
  try {
    std::string reason;
    if (removePath(path, &reason) != 0) {
      *logStream << "error: remove of file '" << path << "' failed: " << reason << "\n";
    } else if (announceSuccess) {
      *logStream << "removed file '" << path << "'\n";
    }
  } catch (...) {
    // Only a log stream with an exception mask can throw here; removal is
    // done by then and the owner is usually on its way to destruction.
  }
}

}  // namespace VELM
