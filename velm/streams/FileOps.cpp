#include "velm/streams/FileOps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "velm/diag/diag.h"

namespace VELM {

namespace {

int refuse(int fd, int error) {
  (void)::close(fd);  // the refusal's errno is what the caller reports
  errno = error;
  return -1;
}

}  // namespace

int openPrivateFile(const std::string& path) {
  // No O_TRUNC here: a file planted by someone else (or a hard link to one
  // of ours) must be refused before anything is changed in it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat status;
  if (::fstat(fd, &status) != 0) return refuse(fd, errno);
  if (!S_ISREG(status.st_mode)) return refuse(fd, EINVAL);
  if (status.st_uid != ::geteuid()) return refuse(fd, EPERM);
  if (status.st_nlink != 1) return refuse(fd, EMLINK);
  if ((status.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) return refuse(fd, errno);
  if (::ftruncate(fd, 0) != 0) return refuse(fd, errno);
  return fd;
}

void removeFileLogged(const std::string& path, bool announceSuccess) {
  try {
    if (std::remove(path.c_str()) != 0) {
      const int error = errno;
      *logStream << "error: remove of file '" << path << "' failed: " << std::strerror(error)
                 << "\n";
    } else if (announceSuccess) {
      *logStream << "removed file '" << path << "'\n";
    }
  } catch (...) {
    // Only a log stream with an exception mask can throw here; removal is
    // done by then and the owner is usually on its way to destruction.
  }
}

}  // namespace VELM
