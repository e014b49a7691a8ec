// The environment switches of the file layer and of the asynchronous I/O
// above it, as one value that the chain assembly passes down to every
// constructor that needs one of them.
//
// A setting is either fixed by the caller (tests build any configuration
// this way, without touching the process environment) or left to the
// environment: then it is read with envParameter (a bad value gives the
// default and its error line on the log stream) the first time an object
// asks for it, which is when that object is built, and kept from then on,
// so a chain reads each variable once and in the order its objects are
// built. Copies made after a read keep the value read.
//
// Threading: one thread (the one that builds the chain).
#ifndef VELM_FILE_IOSETTINGS_H
#define VELM_FILE_IOSETTINGS_H

#include <cstdint>
#include <optional>
#include <string>

namespace VELM {

// Tuning of the platform's asynchronous I/O (glibc's aio_init).
struct AioTuning {
  std::int32_t useAioInit = 1;  // 0: aio_init is not called
  std::int32_t threads = 1;     // largest number of worker threads
  std::int32_t num = 1;         // expected number of simultaneous requests
  std::int32_t idleTime = 10;   // seconds before an idle worker ends
};

// The block compression of the block-buffered stream types (VELM_COMPRESS).
enum class Compression : std::int32_t {
  Off = 0,   // blocks go to the disk as they are
  Lz4 = 1,   // byte shuffle + LZ4: the fast choice
  Zstd = 2,  // byte shuffle + Zstandard: smaller, slower
};

class IOSettings {
 public:
  // Every setting from the environment.
  IOSettings() = default;

  IOSettings& setODirect(std::int32_t value) {
    oDirect_ = value;
    return *this;
  }
  IOSettings& setBufferCaching(std::int32_t value) {
    bufferCaching_ = value;
    return *this;
  }
  IOSettings& setAioTuning(const AioTuning& value) {
    aioTuning_ = value;
    return *this;
  }
  IOSettings& setVerify(std::int32_t value) {
    verify_ = value;
    return *this;
  }
  IOSettings& setMpioHints(const std::string& value) {
    mpioHints_ = value;
    return *this;
  }
  IOSettings& setCompression(Compression value) {
    compression_ = value;
    return *this;
  }
  IOSettings& setCompressThreads(std::int32_t value) {
    compressThreads_ = value;
    return *this;
  }

  // VELM_ODIRECT (0..1, default 0, truncated): open the one file for direct
  // I/O and align the buffers of the pool for it.
  std::int32_t oDirect() const;
  // VELM_BUFFER_CACHING (0..1, default 0, truncated): 0 asks the operating
  // system not to keep the file's pages cached.
  std::int32_t bufferCaching() const;
  // VELM_VERIFY (0..1, default 1, truncated): 1 checks every block read back
  // from the disk against the CRC32C recorded when it was written.
  std::int32_t verify() const;
  // VELM_USE_AIO_INIT (0..1e200, default 1), AIO_THREADS (1..1e200, default
  // numBuffers), AIO_NUM (1..1e200, default numBuffers) and AIO_IDLE_TIME
  // (0..1e200, default 10), always all four and in this order, each
  // truncated and clamped to 2147483647. The defaults are those of the
  // first call.
  AioTuning aioTuning(std::uint32_t numBuffers) const;
  // NUBREL_MPIO_HINTS (text, default empty): the MPI-IO hints of MB_MPIO,
  // "key=value" pairs separated by commas.
  const std::string& mpioHints() const;
  // VELM_COMPRESS (text, default "0"): "0", "lz4" or "zstd", in any case.
  // Any other text writes "error: parameter string "VELM_COMPRESS" not one
  // of 0, lz4, zstd: "<text>", using default value 0" and gives Off.
  // Whether this build has the compressor is the chain's business.
  Compression compression() const;
  // VELM_COMPRESS_THREADS (1..64, default defaultCompressThreads(),
  // truncated): the compressor's worker threads.
  std::int32_t compressThreads() const;
  // Half the processor's cores, at least 1 and at most 4: the user's
  // computation runs beside the compressor.
  static std::int32_t defaultCompressThreads();

 private:
  mutable std::optional<std::int32_t> oDirect_;
  mutable std::optional<std::int32_t> bufferCaching_;
  mutable std::optional<AioTuning> aioTuning_;
  mutable std::optional<std::int32_t> verify_;
  mutable std::optional<std::string> mpioHints_;
  mutable std::optional<Compression> compression_;
  mutable std::optional<std::int32_t> compressThreads_;
};

}  // namespace VELM

#endif  // VELM_FILE_IOSETTINGS_H
