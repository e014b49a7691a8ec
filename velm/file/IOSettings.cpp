#include "velm/file/IOSettings.h"

#include <cstdint>
#include <limits>

namespace VELM {

AioTuning AioTuning::forBuffers(std::uint32_t numBuffers) const {
  constexpr std::uint32_t kMax = std::numeric_limits<std::int32_t>::max();
  const auto count = static_cast<std::int32_t>(numBuffers < kMax ? numBuffers : kMax);
  AioTuning tuning = *this;
  if (tuning.threads == 0) tuning.threads = count;
  if (tuning.num == 0) tuning.num = count;
  return tuning;
}

}  // namespace VELM
