#include "velm/file/file_ops.h"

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
  opened.file = stdioOverDescriptor(file.release(), mode);
  if (opened.file == nullptr) {
    opened.error = errno;
    opened.identity = FileIdentity();
  }
  return opened;
}

int stdioDescriptor(std::FILE* file) { return descriptorOfStdio(file); }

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
    const int same = pathNamesFile(path, identity);
    if (same < 0) {
      logSystemError("error: remove of file '" + path + "' failed: ", errno);
      return;
    }
    if (same == 0) {
      *logStream << "error: remove of file '" << path
                 << "' refused: it is no longer the file the stack created\n";
      return;
    }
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
