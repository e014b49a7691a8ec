/*
 * Passes page-cache advice for a range of a file to the operating system and logs the outcome. The
 * constructor drops the code adviseFileRange returns, so a refused advice costs a log line and
 * nothing else.
 */
#include "velm/asyncio/BufferCachingHint.h"

#include <fcntl.h>

#include <cstring>
#include <ostream>

#include "velm/diag/diag.h"

namespace VELM {

BufferCachingHint::BufferCachingHint(int descriptor, int caching, int verbosity)
    : descriptor_(descriptor), caching_(caching), verbosity_(verbosity) {
  // Any non-zero value leaves the page cache alone. The advice below gives length 0, which
  // posix_fadvise takes as up to the end of the file.
  if (caching_ != 0) return;
  if (verbosity_ != 0) {
    *logStream << "telling OS we don't want buffer caching on fd " << descriptor_ << "\n";
  }
  (void)adviseFileRange(descriptor_, 0, 0, POSIX_FADV_DONTNEED, verbosity_);
}

int BufferCachingHint::cachingFromEnvironment() {
  return clampToInt32(envParameter("VELM_BUFFER_CACHING", 0, 0, 1));
}

int adviseFileRange(int descriptor, long long offset, long long length, int advice, int verbosity) {
  // posix_fadvise returns the error number instead of setting errno.
  const int code = ::posix_fadvise(descriptor, offset, length, advice);
  if (code != 0) {
    *logStream << "error: posix_fadvise returned code " << code << ", " << std::strerror(code)
               << "\n";
  } else if (verbosity >= 2) {
    *logStream << "posix_fadvise: " << code << "\n";
  }
  return code;
}

}  // namespace VELM
