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

void removeOwnedFile(const std::string& path, const FileIdentity& identity, bool announceSuccess) {
  if (!identity.known) return;
  try {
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
    if (::unlink(path.c_str()) != 0) {
      logSystemError("error: remove of file '" + path + "' failed: ", errno);
    } else if (announceSuccess) {
      *logStream << "removed file '" << path << "'\n";
    }
  } catch (...) {
    // Only a log stream with an exception mask can throw here; removal is
    // done by then and the owner is usually on its way to destruction.
  }
}

}  // namespace VELM
