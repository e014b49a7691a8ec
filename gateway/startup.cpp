#include "gateway/startup.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "velm/diag/diag.h"

namespace {

// The value of `name`, or nullptr when it is unset or empty (the usual way
// of "unsetting" a variable in MATLAB and Octave is setenv(name, '')).
const char* nonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// `name` made absolute against the current directory, so that a later cd
// of the host does not move the stack file; unchanged when it is absolute
// already or the current directory cannot be read.
std::string absoluteName(const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  std::vector<char> cwd(4096);
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE || cwd.size() > (std::size_t{1} << 20)) return name;
    cwd.resize(cwd.size() * 2);
  }
  const std::string dir(cwd.data());
  return dir == "/" ? "/" + name : dir + "/" + name;
}

}  // namespace

std::string stackFileName(const std::string& tag) {
  if (const char* file = std::getenv("NUBREL_STACK_FILE")) return file;
  std::string prefix;
  if (const char* dir = nonEmptyEnv("NUBREL_STACK_DIR")) {
    prefix = std::string(dir) + "/";
  } else if (const char* tmp = nonEmptyEnv("TMP")) {
    prefix = std::string(tmp) + "/";
  }
  const long pid = static_cast<long>(::getpid());
  char host[65] = {};
  if (::gethostname(host, sizeof host) != 0) host[0] = '\0';
  host[sizeof host - 1] = '\0';
  return absoluteName(prefix + "nubrel-stack-" + tag + "-" + host + "-" + std::to_string(pid) + ".nbk");
}

std::uint64_t nubrelStartupVerbosity() {
  const std::uint64_t verbosity =
      clampToUInt64(envParameterStdout("NUBREL_STACK_VERBOSITY", 1, -1e200, 1e200));
  if (verbosity > 1) std::cout << "verbose: " << verbosity << "\n";
  return verbosity;
}

int nubrelVerbosityLevel(std::uint64_t verbosity) {
  constexpr std::uint64_t kMax = std::numeric_limits<int>::max();
  return static_cast<int>(verbosity < kMax ? verbosity : kMax);
}

std::uint64_t nubrelStartupNumBuffers() {
  const double a = envParameterStdout("NUBREL_AIO_NUM_THREADS", 8, 1, 1e200);
  const double b = envParameterStdout("AIO_THREADS", a, 1, 1e200);
  const double n = envParameterStdout("NUBREL_STACK_NUM_BUFFERS", b, 1, 1e200);
  return clampToUInt64(n);
}

std::uint64_t nubrelStartupBufferSize() {
  return clampToUInt64(envParameterStdout("NUBREL_STACK_BUFFER_SIZE", 1073741824.0, 1, 1e200));
}

VelmStreamType nubrelStartupStreamType() {
  const char* configured = nonEmptyEnv("NUBREL_ASYNC_IO_TYPE");
  const char* name = configured ? configured : "MB_AIO";
  const VelmStreamType type = parseVelmStreamType(name);  // reports an unknown name
  int unknown = 0;
  (void)parseVelmStreamType(name, &unknown);
  if (unknown) return static_cast<VelmStreamType>(velmStreamTypeCount());
  if (type == VELM_nullstream) {
    std::cout << "warning: nubrel_store: the stream type nullstream discards every pushed value; "
                 "no value can be popped back\n";
  }
  return type;
}

void nubrelWarnSmallBlocks(VelmStreamType type, std::uint64_t bufferSize, std::uint64_t numBuffers) {
  // Only these types cut the stream into blocks of bufferSize / numBuffers.
  const bool blocked = type == VELM_SBB_Files || type == VELM_MB_SyncIO || type == VELM_MB_OSHints ||
                       type == VELM_MB_AIO || type == VELM_MB_MPIO || type == VELM_MB_LIBAIO ||
                       type == VELM_MB_WIN;
  if (!blocked) return;
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::uint64_t floor = std::max<std::uint64_t>(4096, page > 0 ? static_cast<std::uint64_t>(page) : 0);
  const std::uint64_t block = numBuffers == 0 ? bufferSize : bufferSize / numBuffers;
  if (block >= floor) return;
  std::cout << "warning: nubrel_store: blocks of " << block << " bytes (NUBREL_STACK_BUFFER_SIZE "
            << bufferSize << " over " << numBuffers << " buffers) are smaller than " << floor
            << " bytes; each block costs a transfer of its own, far below disk speed\n";
}

NubrelBlockedStreamWrapper nubrelStartupStackFile(const std::string& name, std::uint64_t verbosity) {
  const std::uint64_t numBuffers = nubrelStartupNumBuffers();
  const std::uint64_t bufferSize = nubrelStartupBufferSize();
  const VelmStreamType type = nubrelStartupStreamType();
  nubrelWarnSmallBlocks(type, bufferSize, numBuffers);
  return NubrelBlockedStreamWrapper(type, name, bufferSize, numBuffers, nubrelVerbosityLevel(verbosity));
}
