#include "velm/compress/BlockCodec.h"

#if defined(VELM_WITH_BLOSC)
#include <blosc.h>
#define VELM_HAVE_BLOSC 1
#else
#define VELM_HAVE_BLOSC 0
#endif

namespace VELM {

bool BlockCodec::available() { return VELM_HAVE_BLOSC != 0; }

const char* BlockCodec::name(Compression kind) {
  switch (kind) {
    case Compression::Lz4:
      return "lz4";
    case Compression::Zstd:
      return "zstd";
    case Compression::Off:
      break;
  }
  return "0";
}

#if VELM_HAVE_BLOSC

namespace {
// blosc's levels: 5 for LZ4 (its own default), 1 for Zstandard (zstd level 1;
// blosc maps 3 to zstd level 5, which compressed 5 to 10 x slower here for
// a few per cent of size).
constexpr int kLz4Level = 5;
constexpr int kZstdLevel = 1;
constexpr std::uint64_t kItemSize = 8;
}  // namespace

std::uint64_t BlockCodec::compress(const char* src, std::uint64_t n, char* dst,
                                   std::uint64_t capacity) const {
  if (kind_ == Compression::Off || n == 0 || n > BLOSC_MAX_BUFFERSIZE) return 0;
  const bool zstd = kind_ == Compression::Zstd;
  const int size = blosc_compress_ctx(zstd ? kZstdLevel : kLz4Level, BLOSC_SHUFFLE, kItemSize,
                                      static_cast<size_t>(n), src, dst,
                                      static_cast<size_t>(capacity), zstd ? "zstd" : "lz4", 0, threads_);
  return size > 0 ? static_cast<std::uint64_t>(size) : 0;
}

bool BlockCodec::decompress(const char* src, std::uint64_t stored, char* dst,
                            std::uint64_t n) const {
  if (n == 0 || n > BLOSC_MAX_BUFFERSIZE || stored < BLOSC_MIN_HEADER_LENGTH) return false;
  size_t nbytes = 0;
  // The header must describe exactly this piece: its sizes are what
  // decompression trusts.
  if (blosc_cbuffer_validate(src, static_cast<size_t>(stored), &nbytes) != 0 || nbytes != n) {
    return false;
  }
  size_t full = 0;
  size_t cbytes = 0;
  size_t blocksize = 0;
  blosc_cbuffer_sizes(src, &full, &cbytes, &blocksize);
  if (cbytes != stored) return false;
  const int size = blosc_decompress_ctx(src, dst, static_cast<size_t>(n), threads_);
  return size > 0 && static_cast<std::uint64_t>(size) == n;
}

#else

// Without the compressor nothing compresses; the settings stay unread.
std::uint64_t BlockCodec::compress(const char*, std::uint64_t, char*, std::uint64_t) const {
  (void)kind_;
  return 0;
}

bool BlockCodec::decompress(const char*, std::uint64_t, char*, std::uint64_t) const {
  (void)threads_;
  return false;
}

#endif

}  // namespace VELM
