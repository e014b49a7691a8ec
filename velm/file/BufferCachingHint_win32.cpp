#include "velm/file/BufferCachingHint.h"

namespace VELM {

// Windows has no advice for the pages of an open file (direct I/O is
// FILE_FLAG_NO_BUFFERING at the open): nothing is told, nothing is written.
BufferCachingHint::BufferCachingHint(int descriptor, int caching, int verbosity)
    : descriptor_(descriptor), caching_(caching), verbosity_(verbosity) {}

int adviseFileRange(int /*descriptor*/, long long /*offset*/, long long /*length*/,
                    RangeAdvice /*advice*/, int /*verbosity*/) {
  return 0;
}

}  // namespace VELM
