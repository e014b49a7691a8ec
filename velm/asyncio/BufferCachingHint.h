// Tells the operating system, once at construction, that the pages of the
// file need not stay cached (posix_fadvise POSIX_FADV_DONTNEED over the whole
// file), unless caching is requested (VELM_BUFFER_CACHING = 1, read by the
// owning object and passed in). Lines: at verbosity 1 and above "telling OS we
// don't want buffer caching on fd <fd>"; a refused advice (a descriptor of -1
// included) "error: posix_fadvise returned code <code>, <text>"; at verbosity
// 2 and above "posix_fadvise: 0" after a successful one. Does nothing when
// destroyed.
#ifndef VELM_ASYNCIO_BUFFERCACHINGHINT_H
#define VELM_ASYNCIO_BUFFERCACHINGHINT_H

namespace VELM {

class BufferCachingHint {
 public:
  BufferCachingHint(int descriptor, int caching, int verbosity);

  // The value of VELM_BUFFER_CACHING (0..1, default 0), truncated; an invalid
  // value is reported on the log stream and gives 0.
  static int cachingFromEnvironment();

  int caching() const { return caching_; }

 private:
  int descriptor_;
  int caching_;
  int verbosity_;
};

// Gives one posix_fadvise advice; writes the error line for a non-zero code
// and, at verbosity 2 and above, "posix_fadvise: 0" after success. Returns
// the code.
int adviseFileRange(int descriptor, long long offset, long long length, int advice, int verbosity);

}  // namespace VELM

#endif  // VELM_ASYNCIO_BUFFERCACHINGHINT_H
