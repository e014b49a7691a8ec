#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "gateway/platform.h"

const char* const kPlatformPathSeparator = "/";
const char* const kPlatformDefaultStreamType = "MB_AIO";

std::string platformHostName() {
  char host[65] = {};
  if (::gethostname(host, sizeof host) != 0) host[0] = '\0';
  host[sizeof host - 1] = '\0';
  return host;
}

long platformProcessId() { return static_cast<long>(::getpid()); }

std::optional<std::string> platformEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string platformAbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::vector<char> cwd(4096);
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE || cwd.size() > (std::size_t{1} << 20)) return path;
    cwd.resize(cwd.size() * 2);
  }
  const std::string dir(cwd.data());
  return dir == "/" ? "/" + path : dir + "/" + path;
}

std::uint64_t platformPageSize() {
  const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<std::uint64_t>(page) : 0;
}
