/*
 * Turns a buffer count, a text or the machine's core count into setting values, with no state
 * shared between the functions.
 */
#include "velm/file/IOSettings.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <thread>

namespace VELM {

AioTuning AioTuning::forBuffers(std::uint32_t numBuffers) const {
  constexpr std::uint32_t kMax = std::numeric_limits<std::int32_t>::max();
  // Clamped first, as a count above kMax would turn negative in the cast.
  const auto count = static_cast<std::int32_t>(numBuffers < kMax ? numBuffers : kMax);
  AioTuning tuning = *this;
  if (tuning.threads == 0) tuning.threads = count;
  if (tuning.num == 0) tuning.num = count;
  return tuning;
}

bool parseCompression(const std::string& text, Compression* kind) {
  std::string value = text;
  // tolower is undefined for negative char values, so each byte goes in as unsigned char.
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (value.empty() || value == "0") {
    *kind = Compression::Off;
  } else if (value == "lz4") {
    *kind = Compression::Lz4;
  } else if (value == "zstd") {
    *kind = Compression::Zstd;
  } else {
    return false;
  }
  return true;
}

std::int32_t defaultCompressThreads() {
  const unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency gives 0 when the count is unknown, which the clamp raises to 1; 6 cores
  // give 3.
  return static_cast<std::int32_t>(std::clamp(cores / 2, 1U, 4U));
}

}  // namespace VELM
