/*
 * Turns environment variables into the checked values that the stack file is built from.
 * nubrelStartupStackFile runs the whole sequence: the number of buffers, the buffer size and the
 * stream type come first, because the small-block warning, the I/O settings and the prefetch
 * amount are computed from them. A malformed or out-of-range number is reported and replaced by
 * its default, and the two parameter helpers decide which stream gets the report. This code keeps
 * no values between calls, so a second call reads the environment again.
 */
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

// The front end's numbers: their error lines go to the front end's output.
double frontEndParameter(const char* name, double defaultValue, double minimum, double maximum) {
  return envParameter(nubrel::host::out(), name, defaultValue, minimum, maximum);
}

// The I/O library's numbers: their error lines go to its log stream.
std::int32_t libraryParameter(const char* name, double defaultValue, double minimum, double maximum) {
  // The range is checked on the double and the truncation comes after it: with 0..1, 0.7 passes
  // and becomes 0. A value such as 3e9 under a maximum of 1e200 also passes and ends as
  // 2147483647.
  return clampToInt32(envParameter(*VELM::logStream, name, defaultValue, minimum, maximum));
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
  // Host name and process id together tell apart the files of processes that share one directory,
  // also across machines.
  return platformAbsolutePath(prefix + "nubrel-stack-" + tag + "-" + platformHostName() + "-" +
                              std::to_string(platformProcessId()) + ".nbk");
}

std::uint64_t nubrelStartupVerbosity() {
  // The range is this wide so that a negative level is not reported as an error: -3 passes the
  // check and the clamp makes it 0.
  const std::uint64_t verbosity =
      clampToUInt64(frontEndParameter("NUBREL_STACK_VERBOSITY", 1, -1e200, 1e200));
  if (verbosity > 1) nubrel::host::out() << "verbose: " << verbosity << "\n";
  return verbosity;
}

int nubrelVerbosityLevel(std::uint64_t verbosity) {
  // The comparison is made in 64 bits before the cast; casting 4294967298 directly would typically
  // leave 2.
  constexpr std::uint64_t kMax = std::numeric_limits<int>::max();
  return static_cast<int>(verbosity < kMax ? verbosity : kMax);
}

std::uint64_t nubrelStartupNumBuffers() {
  // Each result is the default of the next read, so with NUBREL_AIO_NUM_THREADS=4 and the other
  // two unset the answer is 4, and a malformed AIO_THREADS falls back to 4, not 8. All three are
  // read even when a later one decides, so an error in an overridden variable is still reported.
  const double a = frontEndParameter("NUBREL_AIO_NUM_THREADS", 8, 1, 1e200);
  const double b = frontEndParameter("AIO_THREADS", a, 1, 1e200);
  const double n = frontEndParameter("NUBREL_STACK_NUM_BUFFERS", b, 1, 1e200);
  return clampToUInt64(n);
}

std::uint64_t nubrelStartupBufferSize() {
  return clampToUInt64(frontEndParameter("NUBREL_STACK_BUFFER_SIZE", 1073741824.0, 1, 1e200));
}

VelmStreamType nubrelStartupStreamType() {
  const auto configured = nonEmptyEnv("NUBREL_ASYNC_IO_TYPE");
  const char* name = configured ? configured->c_str() : kPlatformDefaultStreamType;
  const VelmStreamType type = parseVelmStreamType(name);  // reports an unknown name
  // The parse above yields a type for an unknown name too, so its result alone cannot tell a
  // misspelt name from a real choice; this second parse is made for the flag.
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
  // A count of 0 is treated as one buffer, which avoids a division by zero. The division rounds
  // down: with a floor of 4096, 32767 bytes over 8 buffers give blocks of 4095 and a warning,
  // 32768 give 4096 and none.
  const std::uint64_t block = numBuffers == 0 ? bufferSize : bufferSize / numBuffers;
  if (block >= floor) return;
  nubrel::host::out() << "warning: nubrel_store: blocks of " << block << " bytes (NUBREL_STACK_BUFFER_SIZE "
            << bufferSize << " over " << numBuffers << " buffers) are smaller than " << floor
            << " bytes; each block costs a transfer of its own, far below disk speed\n";
}

VELM::IOSettings nubrelStartupIOSettings(VelmStreamType type, std::uint64_t numBuffers) {
  VELM::IOSettings settings;
  const VELM::StreamTypeInfo* const row = VELM::streamTypeInfo(type);
  if (row == nullptr || !row->built()) return settings;
  // As the chain passes it to the asynchronous I/O object.
  const double buffers = static_cast<std::uint32_t>(numBuffers == 0 ? 1 : numBuffers);
  // The row's order decides the order of the reads and so of the error lines, which the tests
  // compare as one text.
  for (const VELM::IOSetting setting : row->settings) {
    switch (setting) {
      case VELM::IOSetting::ODirect:
        settings.oDirect = libraryParameter("VELM_ODIRECT", 0, 0, 1);
        break;
      case VELM::IOSetting::BufferCaching:
        settings.bufferCaching = libraryParameter("VELM_BUFFER_CACHING", 0, 0, 1);
        break;
      case VELM::IOSetting::AioTuning:
        settings.aioTuning.useAioInit = libraryParameter("VELM_USE_AIO_INIT", 1, 0, 1e200);
        settings.aioTuning.threads = libraryParameter("AIO_THREADS", buffers, 1, 1e200);
        settings.aioTuning.num = libraryParameter("AIO_NUM", buffers, 1, 1e200);
        settings.aioTuning.idleTime = libraryParameter("AIO_IDLE_TIME", 10, 0, 1e200);
        break;
      case VELM::IOSetting::MpioHints:
        settings.mpioHints = platformEnvironment("NUBREL_MPIO_HINTS").value_or("");
        break;
      case VELM::IOSetting::Verify:
        settings.verify = libraryParameter("VELM_VERIFY", 1, 0, 1);
        break;
      case VELM::IOSetting::Compress: {
        const std::string text = platformEnvironment("VELM_COMPRESS").value_or("");
        if (!VELM::parseCompression(text, &settings.compression)) {
          *VELM::logStream << "error: parameter string \"VELM_COMPRESS\" not one of 0, lz4, zstd: \""
                           << text << "\", using default value 0\n";
        }
        // Read whatever VELM_COMPRESS says, so a bad thread count is reported even with
        // compression off.
        settings.compressThreads = libraryParameter(
            "VELM_COMPRESS_THREADS", VELM::defaultCompressThreads(), 1, 64);
        break;
      }
    }
  }
  return settings;
}

std::optional<int> nubrelStartupPrefetch(VelmStreamType type, std::uint64_t numBuffers) {
  const VELM::StreamTypeInfo* const row = VELM::streamTypeInfo(type);
  if (row == nullptr || !row->blockBuffered() || !row->built()) return std::nullopt;
  // The default rounds down before 1 is added, giving 5 for 8 buffers, 6 for 11 and 1 for 1, so it
  // cannot fall below the minimum.
  const double amount = frontEndParameter("NUBREL_STACK_PREFETCH",
                                          static_cast<double>(numBuffers / 2 + 1), 1, 1e200);
  // Beyond the int range the amount means "every buffer" anyway; the low 32
  // bits of it could be 0 or negative.
  return clampToInt32(static_cast<double>(clampToUInt64(amount)));
}

NubrelBlockedStreamWrapper nubrelStartupStackFile(const std::string& name, std::uint64_t verbosity) {
  const std::uint64_t numBuffers = nubrelStartupNumBuffers();
  const std::uint64_t bufferSize = nubrelStartupBufferSize();
  const VelmStreamType type = nubrelStartupStreamType();
  nubrelWarnSmallBlocks(type, bufferSize, numBuffers);
  StackStreamSettings settings;
  settings.io = nubrelStartupIOSettings(type, numBuffers);
  settings.prefetchAmount = nubrelStartupPrefetch(type, numBuffers);
  // Returned as a temporary, the wrapper is constructed directly in the caller's object; a named
  // local would need a copy or move constructor.
  return NubrelBlockedStreamWrapper(type, name, bufferSize, numBuffers, nubrelVerbosityLevel(verbosity),
                                    settings);
}
