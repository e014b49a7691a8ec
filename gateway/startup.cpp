/*
 * Turns environment settings into the values the stack file is built from. nubrelStartupStackFile
 * gathers the buffer count, buffer size and stream type, then builds the object with the caller's
 * name and verbosity. Numbers are read as doubles within bounds and clamped to 64 bits afterwards;
 * no result is kept here between calls.
 */
#include "gateway/startup.h"

#include <cstdlib>
#include <iostream>
#include <limits>
#include <string>

#include "gateway/platform.h"
#include "velm/diag/diag.h"

std::string stackFileName(const std::string& tag) {
  if (const auto file = platformEnvironment("NUBREL_STACK_FILE")) return *file;
  std::string prefix;
  if (const auto dir = platformEnvironment("NUBREL_STACK_DIR")) {
    prefix = *dir + kPlatformPathSeparator;
  } else if (const auto tmp = platformEnvironment("TMP"); tmp && !tmp->empty()) {
    prefix = *tmp + kPlatformPathSeparator;
  }
  return prefix + "nubrel-stack-" + tag + "-" + platformHostName() + "-" +
         std::to_string(platformProcessId()) + ".nbk";
}

std::uint64_t nubrelStartupVerbosity() {
  const std::uint64_t verbosity =
      clampToUInt64(envParameterStdout("NUBREL_STACK_VERBOSITY", 1, -1e200, 1e200));
  if (verbosity > 1) std::cout << "verbose: " << verbosity << "\n";
  return verbosity;
}

int nubrelVerbosityLevel(std::uint64_t verbosity) {
  // The comparison comes before the cast, so a level of 3000000000 becomes 2147483647 and cannot
  // turn negative.
  constexpr std::uint64_t kMax = std::numeric_limits<int>::max();
  return static_cast<int>(verbosity < kMax ? verbosity : kMax);
}

std::uint64_t nubrelStartupNumBuffers() {
  // Each result is the next call's default: with 4 in the first variable, the second unset and 16
  // in the third, a and b are 4 and n is 16.
  const double a = envParameterStdout("NUBREL_AIO_NUM_THREADS", 8, 1, 1e200);
  const double b = envParameterStdout("AIO_THREADS", a, 1, 1e200);
  const double n = envParameterStdout("NUBREL_STACK_NUM_BUFFERS", b, 1, 1e200);
  return clampToUInt64(n);
}

std::uint64_t nubrelStartupBufferSize() {
  return clampToUInt64(envParameterStdout("NUBREL_STACK_BUFFER_SIZE", 1073741824.0, 1, 1e200));
}

VelmStreamType nubrelStartupStreamType() {
  const char* configured = std::getenv("NUBREL_ASYNC_IO_TYPE");
  const char* name = configured ? configured : kPlatformDefaultStreamType;
  const VelmStreamType type = parseVelmStreamType(name);  // reports an unknown name
  int unknown = 0;
  (void)parseVelmStreamType(name, &unknown);
  if (unknown) return static_cast<VelmStreamType>(velmStreamTypeCount());
  return type;
}

NubrelBlockedStreamWrapper nubrelStartupStackFile(const std::string& name, std::uint64_t verbosity) {
  // Separate locals fix the order of the reads, and so of their error lines; C++ leaves the order
  // of constructor arguments open.
  const std::uint64_t numBuffers = nubrelStartupNumBuffers();
  const std::uint64_t bufferSize = nubrelStartupBufferSize();
  const VelmStreamType type = nubrelStartupStreamType();
  return NubrelBlockedStreamWrapper(type, name, bufferSize, numBuffers, nubrelVerbosityLevel(verbosity));
}
