#include "velm/file/BufferCachingHint.h"

#include <fcntl.h>

#include <ostream>
#include <string>

#include "velm/diag/diag.h"
#include "velm/file/posix_platform.h"

namespace VELM {

BufferCachingHint::BufferCachingHint(int descriptor, int caching, int verbosity)
    : descriptor_(descriptor), caching_(caching), verbosity_(verbosity) {
  // Any non-zero value counts as a request for caching and skips both line and advice.
  if (caching_ != 0) return;
  if (verbosity_ != 0) {
    *logStream << "telling OS we don't want buffer caching on fd " << descriptor_ << "\n";
  }
  (void)adviseFileRange(descriptor_, 0, 0, RangeAdvice::DontNeed, verbosity_);
}

int adviseFileRange(int descriptor, long long offset, long long length, RangeAdvice advice,
                    int verbosity) {
  // posix_fadvise returns the error number instead of setting errno.
  const int code = platform::adviseRange(descriptor, offset, length, advice == RangeAdvice::WillNeed);
  if (code != 0) {
    logSystemError("error: posix_fadvise returned code " + std::to_string(code) + ", ", code);
  } else if (verbosity >= 2) {
    *logStream << "posix_fadvise: " << code << "\n";
  }
  return code;
}

}  // namespace VELM
