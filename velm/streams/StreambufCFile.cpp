#include "velm/streams/StreambufCFile.h"

#include <cerrno>
#include <cstring>
#include <ostream>

#include "velm/diag/diag.h"

namespace VELM {

namespace {

const char* seekWayName(int whence) {
  switch (whence) {
    case SEEK_CUR:
      return "SEEK_CUR";
    case SEEK_END:
      return "SEEK_END";
    default:
      return "SEEK_SET";
  }
}

// The tail of a failed transfer's or position query's line, with each flag as
// 0 or 1: Microsoft's C runtime returns the flag's bit (16 for end of file)
// where glibc returns 1.
void writeFlags(std::ostream& out, std::FILE* file) {
  out << ", file error: " << static_cast<int>(std::ferror(file) != 0) << ", EOF "
      << static_cast<int>(std::feof(file) != 0) << "\n";
}

// fseek and ftell with 64-bit offsets: Windows' long has 32 bits, so its
// fseek and ftell would cut positions at 2 GiB.
#ifdef _WIN32
long long tellFile(std::FILE* file) { return _ftelli64(file); }
#else
long long tellFile(std::FILE* file) { return std::ftell(file); }
#endif

int seekFile(std::FILE* file, long long off, int whence) {
#ifdef _WIN32
  // Microsoft's C runtime drops stdio's read-ahead before it asks the system
  // to move; when the system refuses (a target below the start), the FILE is
  // left where the read-ahead ended, not where the caller was. Put it back.
  const long long before = _ftelli64(file);
  if (_fseeki64(file, off, whence) == 0) return 0;
  const int error = errno;
  if (before != -1) (void)_fseeki64(file, before, SEEK_SET);
  errno = error;
  return -1;
#else
  return std::fseek(file, off, whence);
#endif
}

}  // namespace

StreambufCFile::StreambufCFile(std::FILE* file, std::uint64_t bufferSize, int verbosity)
    : file(file), verbosity(verbosity) {
  if (verbosity != 0) *logStream << "create StreambufCFile\n";
  // Without a FILE the wrapper has already reported the failed open.
  if (file == nullptr) return;
  if (std::setvbuf(file, nullptr, _IOFBF, bufferSize) != 0) {
    const int error = errno;
    logSystemError("error: setvbuf failed: ", error);
    return;
  }
  if (verbosity != 0) {
    *logStream << "setting FILE to fully buffered with buffer size: "
               << formatByteSize(bufferSize) << "\n";
  }
}

StreambufCFile::~StreambufCFile() {
  if (verbosity == 0) return;
  try {
    *logStream << "destroy  StreambufCFile\n";
  } catch (...) {
    // A log stream with an exception mask must not take the destructor down.
  }
}

StreambufCFile::pos_type StreambufCFile::reportPosition(const char* operation) {
  const long long position = tellFile(file);
  if (position != -1) return pos_type(off_type(position));
  const int error = errno;
  if (error != 0 || std::ferror(file) != 0 || std::feof(file) != 0) {
    *logStream << "error: " << operation << ": ftell failed: " << std::strerror(error);
    writeFlags(*logStream, file);
    throw Fail_ftell();
  }
  return pos_type(off_type(-1));
}

StreambufCFile::pos_type StreambufCFile::seekoff(off_type off, std::ios_base::seekdir way,
                                                 std::ios_base::openmode which) {
  if (verbosity > 1) *logStream << "seekoff " << off << ", " << static_cast<int>(way) << "\n";
  if (file == nullptr) return pos_type(off_type(-1));
  errno = 0;
  if (which != std::ios_base::in && which != std::ios_base::out) {
    *logStream << "seekoff: invalid stream type " << static_cast<int>(which) << "\n";
    return reportPosition("seekoff");
  }
  int whence;
  switch (way) {
    case std::ios_base::cur:
      whence = SEEK_CUR;
      break;
    case std::ios_base::end:
      whence = SEEK_END;
      break;
    case std::ios_base::beg:
      whence = SEEK_SET;
      break;
    default:
      *logStream << "seekoff: invalid seek way " << static_cast<int>(way) << "\n";
      return reportPosition("seekoff");
  }
  // A relative seek by 0 is a pure position query and must not disturb stdio.
  if (!(whence == SEEK_CUR && off == 0) && seekFile(file, off, whence) != 0) {
    const int error = errno;
    *logStream << "error: seekoff: fseek(" << off << ", " << seekWayName(whence)
               << ") failed: " << std::strerror(error) << "\n";
    throw Fail_fseek();
  }
  return reportPosition("seekoff");
}

StreambufCFile::pos_type StreambufCFile::seekpos(pos_type pos, std::ios_base::openmode) {
  const off_type off = off_type(pos);
  if (verbosity > 1) *logStream << "seekpos " << off << "\n";
  if (file == nullptr) return pos_type(off_type(-1));
  errno = 0;
  if (seekFile(file, off, SEEK_SET) != 0) {
    const int error = errno;
    *logStream << "error: seekpos: fseek(" << off << ", SEEK_SET) failed: "
               << std::strerror(error) << "\n";
    throw Fail_fseek();
  }
  return reportPosition("seekpos");
}

int StreambufCFile::sync() {
  if (file == nullptr) return -1;
  turnTo(Direction::None);
  if (std::fflush(file) != 0) {
    const int error = errno;
    *logStream << "error: sync: fflush failed: " << std::strerror(error) << "\n";
    throw Fail_fflush();
  }
  return 0;
}

std::streamsize StreambufCFile::xsgetn(char* s, std::streamsize n) {
  if (verbosity > 1) *logStream << "xsgetn " << n << " B\n";
  // A negative count must never reach fread as a huge unsigned size.
  if (n <= 0 || file == nullptr) return 0;
  turnTo(Direction::Reading);
  errno = 0;
  if (std::fread(s, static_cast<std::size_t>(n), 1, file) == 1) return n;
  const int error = errno;
  *logStream << "error: xsgetn: fread(" << n << ", 1) failed: " << std::strerror(error);
  writeFlags(*logStream, file);
  throw Fail_fread();
}

std::streamsize StreambufCFile::xsputn(const char* s, std::streamsize n) {
  if (verbosity > 1) *logStream << "xsputn " << n << " B\n";
  if (n <= 0 || file == nullptr) return 0;
  turnTo(Direction::Writing);
  errno = 0;
  if (std::fwrite(s, static_cast<std::size_t>(n), 1, file) == 1) return n;
  const int error = errno;
  *logStream << "error: xsputn: fwrite(" << n << ", 1) failed: " << std::strerror(error);
  writeFlags(*logStream, file);
  throw Fail_fwrite();
}

void StreambufCFile::turnTo(Direction next) {
#ifdef _WIN32
  if (direction != Direction::None && direction != next) (void)std::fseek(file, 0, SEEK_CUR);
#endif
  direction = next;
}

StreambufCFile::int_type StreambufCFile::underflow() {
  if (verbosity > 1) *logStream << "error: underflow should not be called\n";
  return 0;
}

StreambufCFile::int_type StreambufCFile::uflow() {
  // The standard uflow would read *gptr() after underflow's 0, from a get
  // area that does not exist.
  (void)underflow();
  return traits_type::eof();
}

StreambufCFile::int_type StreambufCFile::overflow(int_type c) {
  if (verbosity > 1) *logStream << "error: overflow should not be called\n";
  // A character that is not written must not be reported as written.
  if (!traits_type::eq_int_type(c, traits_type::eof())) return traits_type::eof();
  return 0;
}

}  // namespace VELM
