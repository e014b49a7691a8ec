/*
 * Answers the start-up code's questions with plain POSIX calls; the host name and environment text
 * come back as strings the caller owns.
 */
#include <unistd.h>

#include <cstdlib>

#include "gateway/platform.h"

const char* const kPlatformPathSeparator = "/";
const char* const kPlatformDefaultStreamType = "MB_AIO";

std::string platformHostName() {
  char host[65] = {};
  if (::gethostname(host, sizeof host) != 0) host[0] = '\0';
  // A truncated name may come back without a terminator, so the last byte is set here.
  host[sizeof host - 1] = '\0';
  return host;
}

long platformProcessId() { return static_cast<long>(::getpid()); }

std::optional<std::string> platformEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}
