#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <ostream>

#include "velm/diag/diag.h"
#include "velm/file/Win32File.h"
#include "velm/streams/FileOps.h"

namespace VELM {

int openPrivateFile(const std::string& path) {
  unsigned long error = 0;
  void* handle = win32::openPrivateFile(path, 0, &error);
  if (handle == nullptr) {
    errno = win32::errnoFromWin32(error);
    return -1;
  }
  // The C runtime's descriptor takes the handle over: closing it closes both.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY);
  if (fd < 0) {
    const int saved = errno;
    (void)win32::closeHandle(handle, &error);
    errno = saved;
  }
  return fd;
}

void removeFileLogged(const std::string& path, bool announceSuccess) {
  try {
    unsigned long error = 0;
    if (!win32::removeFile(path, &error)) {
      *logStream << "error: remove of file '" << path << "' failed: " << win32::errorText(error)
                 << "\n";
    } else if (announceSuccess) {
      *logStream << "removed file '" << path << "'\n";
    }
  } catch (...) {
    // Only a log stream with an exception mask can throw here.
  }
}

}  // namespace VELM
