// The switches of the file layer and of the asynchronous I/O above it, as one
// plain value that the chain assembly passes down to every constructor that
// needs one of them. The library never reads the environment itself: the
// front end fills the value once at start-up (from VELM_ODIRECT,
// VELM_BUFFER_CACHING, VELM_VERIFY, VELM_USE_AIO_INIT, AIO_THREADS, AIO_NUM,
// AIO_IDLE_TIME, NUBREL_MPIO_HINTS, VELM_COMPRESS and VELM_COMPRESS_THREADS),
// and tests set the fields they need.
// A default-constructed value holds the defaults of those variables.
//
// To add a setting: a field here with the default of its variable, an
// IOSetting for it, the IOSetting in the rows of the stream-type table whose
// chains use it, and its reading at start-up.
#ifndef VELM_FILE_IOSETTINGS_H
#define VELM_FILE_IOSETTINGS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace VELM {

// Tuning of the platform's asynchronous I/O (glibc's aio_init).
struct AioTuning {
  std::int32_t useAioInit = 1;  // 0: aio_init is not called
  std::int32_t threads = 0;     // largest number of worker threads; 0: the number of buffers
  std::int32_t num = 0;         // expected simultaneous requests; 0: the number of buffers
  std::int32_t idleTime = 10;   // seconds before an idle worker ends

  // This tuning with the counts left at 0 set to numBuffers (clamped to
  // 2147483647).
  AioTuning forBuffers(std::uint32_t numBuffers) const;
};

// The block compression of the block-buffered stream types (VELM_COMPRESS).
enum class Compression : std::int32_t {
  Off = 0,   // blocks go to the disk as they are
  Lz4 = 1,   // byte shuffle + LZ4: the fast choice
  Zstd = 2,  // byte shuffle + Zstandard: smaller, slower
};

// The value of VELM_COMPRESS: "0", "lz4" or "zstd" in any case, the empty
// text counting as "0". False for any other text (*kind unchanged).
bool parseCompression(const std::string& text, Compression* kind);

// The default of VELM_COMPRESS_THREADS: half the processor's cores, at least
// 1 and at most 4 (the user's computation runs beside the compressor).
std::int32_t defaultCompressThreads();

struct IOSettings {
  // Open the one file for direct I/O and align the buffers of the pool for it.
  std::int32_t oDirect = 0;
  // 0 asks the operating system not to keep the file's pages cached.
  std::int32_t bufferCaching = 0;
  // 1 checks every block read back from the disk against the CRC32C
  // recorded when it was written.
  std::int32_t verify = 1;
  AioTuning aioTuning;
  // The MPI-IO hints of MB_MPIO, "key=value" pairs separated by commas.
  std::string mpioHints;
  // Block compression of the block-buffered types, and its worker threads
  // (1 to 64).
  Compression compression = Compression::Off;
  std::int32_t compressThreads = defaultCompressThreads();
};

// The settings, each standing for the variables behind it, in the order in
// which a chain's objects use them (the stream-type table lists them per
// type).
enum class IOSetting : std::uint8_t {
  ODirect,        // VELM_ODIRECT
  BufferCaching,  // VELM_BUFFER_CACHING
  AioTuning,      // VELM_USE_AIO_INIT, AIO_THREADS, AIO_NUM, AIO_IDLE_TIME
  MpioHints,      // NUBREL_MPIO_HINTS
  Verify,         // VELM_VERIFY
  Compress,       // VELM_COMPRESS, VELM_COMPRESS_THREADS
};

// A constant list of settings (a range over IOSetting).
struct IOSettingList {
  const IOSetting* items = nullptr;
  std::size_t count = 0;

  constexpr const IOSetting* begin() const { return items; }
  constexpr const IOSetting* end() const { return items + count; }
};

template <std::size_t N>
constexpr IOSettingList ioSettingList(const IOSetting (&items)[N]) {
  return IOSettingList{items, N};
}

}  // namespace VELM

#endif  // VELM_FILE_IOSETTINGS_H
