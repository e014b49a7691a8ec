// The compressor of the block-buffered stream types: one piece of a block
// at a time, with blosc's byte shuffle over 8-byte items (the doubles that
// most stacks hold) and LZ4 or Zstandard behind it, each call on its own
// context, so worker threads compress and decompress side by side.
//
// Built with blosc where the build finds it (Debian: libblosc-dev) and says
// so with VELM_WITH_BLOSC; without it available() is false and every call fails, and the chain refuses
// VELM_COMPRESS with its line.
//
// Threading: any thread; an object holds only its settings.
#ifndef VELM_COMPRESS_BLOCKCODEC_H
#define VELM_COMPRESS_BLOCKCODEC_H

#include <cstdint>

#include "velm/file/IOSettings.h"

namespace VELM {

class BlockCodec {
 public:
  // True when this build has the compressor.
  static bool available();
  // "lz4", "zstd", or "0" for Off.
  static const char* name(Compression kind);

  // `threads`: blosc's own threads for each call (1: the caller only).
  explicit BlockCodec(Compression kind, int threads = 1) : kind_(kind), threads_(threads) {}

  // Compresses n bytes at src into dst, which has room for `capacity` bytes.
  // The compressed size; 0 when it would not fit in capacity (the piece does
  // not compress that well), when n is 0 or too large for one call (about
  // 2 GiB), or without the compressor.
  std::uint64_t compress(const char* src, std::uint64_t n, char* dst,
                         std::uint64_t capacity) const;
  // Decompresses the `stored` bytes at src into the n bytes at dst. False
  // unless they are a whole compressed piece of exactly n bytes; damaged
  // input is refused or fails, and never makes the call read beyond
  // src + stored or write beyond dst + n (dst's contents are then
  // unspecified).
  [[nodiscard]] bool decompress(const char* src, std::uint64_t stored, char* dst,
                                std::uint64_t n) const;

 private:
  Compression kind_;
  int threads_;
};

}  // namespace VELM

#endif  // VELM_COMPRESS_BLOCKCODEC_H
