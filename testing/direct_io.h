// Whether a directory's file system takes O_DIRECT, for tests that need
// direct I/O (MB_LIBAIO, VELM_ODIRECT=1) and skip where it is refused.
#ifndef NUBREL_TESTING_DIRECT_IO_H
#define NUBREL_TESTING_DIRECT_IO_H

#ifndef _WIN32
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <string>
#include <vector>

namespace nubrel_testing {

// True when a new file in `dir` opens with O_DIRECT and takes one aligned
// 4096-byte write. Leaves nothing behind.
inline bool directIoWorksIn(const std::string& dir) {
#ifdef _WIN32
  (void)dir;
  return false;  // no O_DIRECT; the overlapped kind has its own tests
#else
  std::string pattern = dir + "/direct_io_probe_XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int created = ::mkstemp(name.data());
  if (created == -1) return false;
  ::close(created);
  bool works = false;
  const int fd = ::open(name.data(), O_RDWR | O_DIRECT | O_CLOEXEC);
  if (fd != -1) {
    void* block = nullptr;
    if (::posix_memalign(&block, 4096, 4096) == 0) {
      std::fill(static_cast<char*>(block), static_cast<char*>(block) + 4096, 'x');
      works = ::pwrite(fd, block, 4096, 0) == 4096;
      ::free(block);
    }
    ::close(fd);
  }
  ::unlink(name.data());
  return works;
#endif
}

}  // namespace nubrel_testing

#endif  // NUBREL_TESTING_DIRECT_IO_H
