// Tells the operating system, once at construction, that the pages of the
// file need not stay cached (posix_fadvise POSIX_FADV_DONTNEED over the whole
// file), unless caching is requested (VELM_BUFFER_CACHING = 1, IOSettings::bufferCaching,
// passed in by the owning object). Lines: at verbosity 1 and above "telling OS we
// don't want buffer caching on fd <fd>"; a refused advice (a descriptor of -1
// included) "error: posix_fadvise returned code <code>, <text>"; at verbosity
// 2 and above "posix_fadvise: 0" after a successful one. Does nothing when
// destroyed.
#ifndef VELM_FILE_BUFFERCACHINGHINT_H
#define VELM_FILE_BUFFERCACHINGHINT_H

namespace VELM {

class BufferCachingHint {
 public:
  BufferCachingHint(int descriptor, int caching, int verbosity);

  int caching() const { return caching_; }

 private:
  int descriptor_;
  int caching_;
  int verbosity_;
};

// What an advice tells the operating system about a byte range.
enum class RangeAdvice { WillNeed, DontNeed };

// Gives one posix_fadvise advice (length 0: to the end of the file); writes the error line for a non-zero code
// and, at verbosity 2 and above, "posix_fadvise: 0" after success. Returns
// the code.
int adviseFileRange(int descriptor, long long offset, long long length, RangeAdvice advice,
                    int verbosity);

}  // namespace VELM

#endif  // VELM_FILE_BUFFERCACHINGHINT_H
