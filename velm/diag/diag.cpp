#include "velm/diag/diag.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <mutex>
#include <new>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace VELM {

namespace {
std::ostream* sharedLogStream = &std::cerr;

// The threads with a stream of their own, by thread id. Not a thread_local:
// a thread-local variable keeps the MEX file from unloading on macOS (its
// dlclose does nothing then) and leaves LeakSanitizer a stale entry once the
// file is unloaded. Only the library's few worker threads register, and a
// line is rare: one lock per line while any is registered.
//
// Never destroyed: a worker thread that a static object's destructor joins
// (a chain held in a static, ended at exit or at the unload of the MEX
// file) unregisters while this file's statics may be gone already. It
// holds no memory while no thread is registered, so nothing is left behind
// when the file is unloaded.
using ThreadStreams = std::vector<std::pair<std::thread::id, std::ostream*>>;
struct ThreadRegistry {
  std::mutex mutex;  // its destructor is not trivial everywhere (libc++)
  ThreadStreams streams;
};
ThreadRegistry& threadRegistry() {
  alignas(ThreadRegistry) static unsigned char storage[sizeof(ThreadRegistry)];
  static ThreadRegistry* const registry = new (storage) ThreadRegistry();
  return *registry;
}
std::atomic<std::size_t> threadStreamCount{0};
}  // namespace

LogStreamHandle logStream;
ErrorHandler errorHandler = &defaultErrorHandler;

std::ostream& LogStreamHandle::operator*() const {
  if (threadStreamCount.load(std::memory_order_acquire) != 0) {
    const std::thread::id self = std::this_thread::get_id();
    ThreadRegistry& registry = threadRegistry();
    const std::lock_guard<std::mutex> lock(registry.mutex);
    for (const auto& entry : registry.streams) {
      if (entry.first == self) return *entry.second;
    }
  }
  return *sharedLogStream;
}

void setLogStream(std::ostream* stream) { sharedLogStream = stream; }

void setThreadLogStream(std::ostream* stream) {
  const std::thread::id self = std::this_thread::get_id();
  ThreadRegistry& registry = threadRegistry();
  const std::lock_guard<std::mutex> lock(registry.mutex);
  ThreadStreams& streams = registry.streams;
  streams.erase(std::remove_if(streams.begin(), streams.end(),
                               [&](const auto& entry) { return entry.first == self; }),
                streams.end());
  if (stream != nullptr) streams.emplace_back(self, stream);
  if (streams.empty()) ThreadStreams().swap(streams);
  threadStreamCount.store(streams.size(), std::memory_order_release);
}

void defaultErrorHandler(const std::string& message) {
  std::cerr << "error: velm: " << message << "\n";
}

void logSystemError(const std::string& text, int error) {
  *logStream << text << std::strerror(error) << "\n";
}

}  // namespace VELM

double envParameter(std::ostream& errors, const std::string& name, double defaultValue,
                    double minimum, double maximum) {
  const char* text = std::getenv(name.c_str());
  // An empty text must leave here: strtod would consume nothing and it would be reported as
  // invalid.
  if (text == nullptr || text[0] == '\0') return defaultValue;

  char* end = nullptr;
  const double value = std::strtod(text, &end);
  // The first test catches text with no number ("-"), the second a leftover tail ("8x", "8 ").
  // Leading blanks pass, since strtod skips them.
  if (end == text || *end != '\0') {
    errors << "error: parameter string \"" << name << "\" not a valid double: \"" << text
           << "\", using default value " << defaultValue << "\n";
    return defaultValue;
  }
  // Written as an acceptance test because every comparison with NaN is false, so NaN falls through
  // to the error line.
  if (minimum <= value && value <= maximum) return value;
  errors << "error: parameter value \"" << name << "\" out of range: " << value << "(\"" << text
         << "\"), using default value " << defaultValue << "\n";
  return defaultValue;
}

double envParameter(const std::string& name, double defaultValue, double minimum,
                    double maximum) {
  return envParameter(*VELM::logStream, name, defaultValue, minimum, maximum);
}

std::string formatByteSize(std::uint64_t count) {
  std::ostringstream text;
  if (count <= 1023) {
    text << count << " B";
    return text.str();
  }
  double scale;
  const char* unit;
  if (count <= 1048575) {
    scale = 1.0 / 1024.0;
    unit = " kB";
  } else if (count <= 1073741823) {
    scale = 9.5367431640625e-7;
    unit = " MB";
  } else {
    scale = 9.313225746154785e-10;
    unit = " GB";
  }
  // The unit is already chosen, so rounding can reach 1024: 1048575 gives 102400 hundredths and
  // prints "1024 kB".
  const double hundredths = std::round(static_cast<double>(count) * 100.0 * scale);
  text << hundredths / 100.0 << unit;
  return text.str();
}

std::uint64_t clampToUInt64(double value) {
  if (!(value > 0.0)) return 0;  // negative, zero and NaN
  // Tested before the cast, which is undefined for values the integer type cannot hold.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

std::int32_t clampToInt32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}
