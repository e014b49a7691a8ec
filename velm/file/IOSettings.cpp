#include "velm/file/IOSettings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ostream>
#include <thread>

#include "velm/diag/diag.h"

namespace VELM {

std::int32_t IOSettings::oDirect() const {
  if (!oDirect_) oDirect_ = clampToInt32(envParameter("VELM_ODIRECT", 0, 0, 1));
  return *oDirect_;
}

std::int32_t IOSettings::bufferCaching() const {
  if (!bufferCaching_) bufferCaching_ = clampToInt32(envParameter("VELM_BUFFER_CACHING", 0, 0, 1));
  return *bufferCaching_;
}

std::int32_t IOSettings::verify() const {
  if (!verify_) verify_ = clampToInt32(envParameter("VELM_VERIFY", 1, 0, 1));
  return *verify_;
}

AioTuning IOSettings::aioTuning(std::uint32_t numBuffers) const {
  if (!aioTuning_) {
    AioTuning tuning;
    tuning.useAioInit = clampToInt32(envParameter("VELM_USE_AIO_INIT", 1, 0, 1e200));
    tuning.threads = clampToInt32(envParameter("AIO_THREADS", numBuffers, 1, 1e200));
    tuning.num = clampToInt32(envParameter("AIO_NUM", numBuffers, 1, 1e200));
    tuning.idleTime = clampToInt32(envParameter("AIO_IDLE_TIME", 10, 0, 1e200));
    aioTuning_ = tuning;
  }
  return *aioTuning_;
}

const std::string& IOSettings::mpioHints() const {
  if (!mpioHints_) {
    const char* text = std::getenv("NUBREL_MPIO_HINTS");
    mpioHints_ = text != nullptr ? text : "";
  }
  return *mpioHints_;
}

Compression IOSettings::compression() const {
  if (!compression_) {
    const char* text = std::getenv("VELM_COMPRESS");
    std::string value = text != nullptr ? text : "";
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (value.empty() || value == "0") {
      compression_ = Compression::Off;
    } else if (value == "lz4") {
      compression_ = Compression::Lz4;
    } else if (value == "zstd") {
      compression_ = Compression::Zstd;
    } else {
      *logStream << "error: parameter string \"VELM_COMPRESS\" not one of 0, lz4, zstd: \""
                 << text << "\", using default value 0\n";
      compression_ = Compression::Off;
    }
  }
  return *compression_;
}

std::int32_t IOSettings::defaultCompressThreads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<std::int32_t>(std::clamp(cores / 2, 1U, 4U));
}

std::int32_t IOSettings::compressThreads() const {
  if (!compressThreads_) {
    compressThreads_ =
        clampToInt32(envParameter("VELM_COMPRESS_THREADS", defaultCompressThreads(), 1, 64));
  }
  return *compressThreads_;
}

}  // namespace VELM
