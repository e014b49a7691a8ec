#include "gateway/startup.h"

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <limits>
#include <optional>
#include <string>

#include "gateway/platform.h"
#include "host/lines.h"
#include "velm/diag/diag.h"

namespace {

// The value of `name`, or nullopt when it is unset or empty (the usual way
// of "unsetting" a variable in MATLAB and Octave is setenv(name, '')).
std::optional<std::string> nonEmptyEnv(const char* name) {
  auto value = platformEnvironment(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

std::string stackFileName(const std::string& tag) {
  // Every name the stack uses is absolute from here on: its files stay where
  // they were made whatever the host's current folder is later (Octave's
  // run changes it).
  if (const auto file = nonEmptyEnv("NUBREL_STACK_FILE")) return platformAbsolutePath(*file);
  std::string prefix;
  if (const auto dir = nonEmptyEnv("NUBREL_STACK_DIR")) {
    prefix = *dir + kPlatformPathSeparator;
  } else if (const auto tmp = nonEmptyEnv("TMP")) {
    prefix = *tmp + kPlatformPathSeparator;
  }
  return platformAbsolutePath(prefix + "nubrel-stack-" + tag + "-" + platformHostName() + "-" +
                              std::to_string(platformProcessId()) + ".nbk");
}

std::uint64_t nubrelStartupVerbosity() {
  const std::uint64_t verbosity =
      clampToUInt64(envParameter(nubrel::host::out(), "NUBREL_STACK_VERBOSITY", 1, -1e200, 1e200));
  if (verbosity > 1) nubrel::host::out() << "verbose: " << verbosity << "\n";
  return verbosity;
}

int nubrelVerbosityLevel(std::uint64_t verbosity) {
  constexpr std::uint64_t kMax = std::numeric_limits<int>::max();
  return static_cast<int>(verbosity < kMax ? verbosity : kMax);
}

std::uint64_t nubrelStartupNumBuffers() {
  const double a = envParameter(nubrel::host::out(), "NUBREL_AIO_NUM_THREADS", 8, 1, 1e200);
  const double b = envParameter(nubrel::host::out(), "AIO_THREADS", a, 1, 1e200);
  const double n = envParameter(nubrel::host::out(), "NUBREL_STACK_NUM_BUFFERS", b, 1, 1e200);
  return clampToUInt64(n);
}

std::uint64_t nubrelStartupBufferSize() {
  return clampToUInt64(envParameter(nubrel::host::out(), "NUBREL_STACK_BUFFER_SIZE", 1073741824.0, 1, 1e200));
}

VelmStreamType nubrelStartupStreamType() {
  const auto configured = nonEmptyEnv("NUBREL_ASYNC_IO_TYPE");
  const char* name = configured ? configured->c_str() : kPlatformDefaultStreamType;
  const VelmStreamType type = parseVelmStreamType(name);  // reports an unknown name
  int unknown = 0;
  (void)parseVelmStreamType(name, &unknown);
  if (unknown) return static_cast<VelmStreamType>(velmStreamTypeCount());
  if (type == VELM_nullstream) {
    nubrel::host::out() << "warning: nubrel_store: the stream type nullstream discards every pushed value; "
                 "no value can be popped back\n";
  }
  return type;
}

void nubrelWarnSmallBlocks(VelmStreamType type, std::uint64_t bufferSize, std::uint64_t numBuffers) {
  // Only the block-buffered types cut the stream into blocks of
  // bufferSize / numBuffers.
  const VELM::StreamTypeInfo* const row = VELM::streamTypeInfo(type);
  if (row == nullptr || !row->blockBuffered()) return;
  const std::uint64_t floor = std::max<std::uint64_t>(4096, platformPageSize());
  const std::uint64_t block = numBuffers == 0 ? bufferSize : bufferSize / numBuffers;
  if (block >= floor) return;
  nubrel::host::out() << "warning: nubrel_store: blocks of " << block << " bytes (NUBREL_STACK_BUFFER_SIZE "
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
