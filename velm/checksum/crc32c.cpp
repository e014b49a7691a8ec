#include "velm/checksum/crc32c.h"

#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define VELM_CRC32C_X86 1
#include <nmmintrin.h>
#endif

namespace VELM {

namespace {

// The reflected polynomial.
constexpr std::uint32_t kPolynomial = 0x82F63B78u;

// Eight tables: kTables[k][b] is the value of byte b followed by k zero bytes.
struct Tables {
  std::uint32_t t[8][256];
  Tables() {
    for (std::uint32_t b = 0; b < 256; ++b) {
      std::uint32_t c = b;
      for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
      t[0][b] = c;
    }
    for (std::uint32_t b = 0; b < 256; ++b) {
      for (int k = 1; k < 8; ++k) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
    }
  }
};

const Tables& tables() {
  static const Tables instance;
  return instance;
}

// Raw register update (no initial or final inversion).
std::uint32_t portableRaw(std::uint32_t state, const unsigned char* p, std::size_t n) {
  const Tables& tb = tables();
  while (n > 0 && (reinterpret_cast<std::uintptr_t>(p) & 7) != 0) {
    state = (state >> 8) ^ tb.t[0][(state ^ *p++) & 0xFF];
    --n;
  }
  while (n >= 8) {
    std::uint32_t lo;
    std::uint32_t hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    lo = __builtin_bswap32(lo);
    hi = __builtin_bswap32(hi);
#endif
    lo ^= state;
    state = tb.t[7][lo & 0xFF] ^ tb.t[6][(lo >> 8) & 0xFF] ^ tb.t[5][(lo >> 16) & 0xFF] ^
            tb.t[4][lo >> 24] ^ tb.t[3][hi & 0xFF] ^ tb.t[2][(hi >> 8) & 0xFF] ^
            tb.t[1][(hi >> 16) & 0xFF] ^ tb.t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) state = (state >> 8) ^ tb.t[0][(state ^ *p++) & 0xFF];
  return state;
}

// a * b modulo the polynomial, in the reflected representation (x^0 is the
// top bit).
std::uint32_t multiplyModP(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  for (std::uint32_t m = 1u << 31; m != 0; m >>= 1) {
    if (a & m) product ^= b;
    b = (b & 1) ? (b >> 1) ^ kPolynomial : b >> 1;
  }
  return product;
}

// x^(8 * bytes) modulo the polynomial: the factor that moves a register
// value past `bytes` zero bytes.
std::uint32_t shiftFactor(std::uint64_t bytes) {
  std::uint32_t result = 1u << 31;  // x^0
  std::uint32_t power = 1u << 23;   // x^8
  for (std::uint64_t n = bytes; n != 0; n >>= 1) {
    if (n & 1) result = multiplyModP(result, power);
    power = multiplyModP(power, power);
  }
  return result;
}

#ifdef VELM_CRC32C_X86

// Three streams of kStride bytes run side by side (the instruction's latency
// is three cycles, its throughput one per cycle); their values are joined by
// moving the first two past the bytes that follow them.
constexpr std::size_t kStride = 4096;

struct Shift {
  std::uint32_t once = shiftFactor(kStride);
};

const Shift& strideShift() {
  static const Shift instance;
  return instance;
}

__attribute__((target("sse4.2"))) std::uint32_t instructionRaw(std::uint32_t state,
                                                              const unsigned char* p,
                                                              std::size_t n) {
  while (n > 0 && (reinterpret_cast<std::uintptr_t>(p) & 7) != 0) {
    state = _mm_crc32_u8(state, *p++);
    --n;
  }
#if defined(__x86_64__)
  const std::uint32_t once = strideShift().once;
  while (n >= 3 * kStride) {
    std::uint64_t a = state;
    std::uint64_t b = 0;
    std::uint64_t c = 0;
    for (std::size_t i = 0; i < kStride; i += 8) {
      std::uint64_t wa;
      std::uint64_t wb;
      std::uint64_t wc;
      std::memcpy(&wa, p + i, 8);
      std::memcpy(&wb, p + kStride + i, 8);
      std::memcpy(&wc, p + 2 * kStride + i, 8);
      a = _mm_crc32_u64(a, wa);
      b = _mm_crc32_u64(b, wb);
      c = _mm_crc32_u64(c, wc);
    }
    state = multiplyModP(once, static_cast<std::uint32_t>(a)) ^ static_cast<std::uint32_t>(b);
    state = multiplyModP(once, state) ^ static_cast<std::uint32_t>(c);
    p += 3 * kStride;
    n -= 3 * kStride;
  }
  std::uint64_t wide = state;
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    wide = _mm_crc32_u64(wide, w);
    p += 8;
    n -= 8;
  }
  state = static_cast<std::uint32_t>(wide);
#else
  while (n >= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    state = _mm_crc32_u32(state, w);
    p += 4;
    n -= 4;
  }
#endif
  while (n-- > 0) state = _mm_crc32_u8(state, *p++);
  return state;
}

bool detectInstruction() {
  __builtin_cpu_init();  // may run before the runtime's own initialisation
  return __builtin_cpu_supports("sse4.2");
}

#endif  // VELM_CRC32C_X86

}  // namespace

bool crc32cUsesInstruction() {
#ifdef VELM_CRC32C_X86
  static const bool available = detectInstruction();
  return available;
#else
  return false;
#endif
}

std::uint32_t crc32cPortable(std::uint32_t crc, const void* data, std::size_t size) {
  return ~portableRaw(~crc, static_cast<const unsigned char*>(data), size);
}

std::uint32_t crc32cCombine(std::uint32_t first, std::uint32_t second, std::uint64_t secondSize) {
  return multiplyModP(shiftFactor(secondSize), first) ^ second;
}

std::uint32_t crc32c(std::uint32_t crc, const void* data, std::size_t size) {
#ifdef VELM_CRC32C_X86
  if (crc32cUsesInstruction()) {
    return ~instructionRaw(~crc, static_cast<const unsigned char*>(data), size);
  }
#endif
  return crc32cPortable(crc, data, size);
}

}  // namespace VELM
