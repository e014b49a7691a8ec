#include "velm/file/FileOps.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>

#include "velm/diag/diag.h"

namespace VELM {

PrivateStdioFile openPrivateStdioFile(const std::string& path, const char* mode) {
  PrivateStdioFile opened;
  PosixFile file(path, OpenOptions::privateFile(), 0);
  if (!file.isOpen()) {
    opened.error = file.openError();
    opened.refused = file.refused();
    errno = opened.error;
    return opened;
  }
  opened.identity = file.identity();
  const int fd = file.release();
  opened.file = ::fdopen(fd, mode);
  if (opened.file == nullptr) {
    opened.error = errno;
    opened.identity = FileIdentity();
    (void)::close(fd);
    errno = opened.error;
  }
  return opened;
}

int stdioDescriptor(std::FILE* file) { return ::fileno(file); }

namespace {

// Removes `path` with its lines (see removeFileLogged).
void removeWithLines(const std::string& path, bool announceSuccess) {
  std::string reason;
  if (removePath(path, &reason) != 0) {
    *logStream << "error: remove of file '" << path << "' failed: " << reason << "\n";
  } else if (announceSuccess) {
    *logStream << "removed file '" << path << "'\n";
  }
}

}  // namespace

void removeOwnedFile(const std::string& path, const FileIdentity& identity, bool announceSuccess) {
  if (!identity.known) return;
  try {
#ifndef _WIN32
    // On Windows nobody else can open the file while it is held, so its
    // path cannot name another one.
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0) {
      logSystemError("error: remove of file '" + path + "' failed: ", errno);
      return;
    }
    if (static_cast<std::uint64_t>(status.st_dev) != identity.device ||
        static_cast<std::uint64_t>(status.st_ino) != identity.inode) {
      *logStream << "error: remove of file '" << path
                 << "' refused: it is no longer the file the stack created\n";
      return;
    }
#endif
    removeWithLines(path, announceSuccess);
  } catch (...) {
    // Only a log stream with an exception mask can throw here; removal is
    // done by then and the owner is usually on its way to destruction.
  }
}

void removeFileLogged(const std::string& path, bool announceSuccess) {
  try {
    removeWithLines(path, announceSuccess);
  } catch (...) {
    // As above.
  }
}

}  // namespace VELM
