// CRC32C against published check values, and the instruction path against
// the table path over lengths and alignments that reach every loop of both.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "velm/checksum/crc32c.h"

namespace {

// Runs both the dispatching function and the table loop on each input, so a fault common to the
// two still shows against the fixed values.
TEST(Crc32c, KnownValues) {
  struct Case {
    std::string bytes;
    std::uint32_t value;
  };
  const Case cases[] = {
      {"", 0x00000000u},
      {"a", 0xC1D04330u},
      {"123456789", 0xE3069283u},
      {std::string(32, '\0'), 0x8A9136AAu},
      {std::string(32, '\xff'), 0x62A8AB43u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VELM::crc32c(0, c.bytes.data(), c.bytes.size()), c.value) << c.bytes.size() << " bytes";
    EXPECT_EQ(VELM::crc32cPortable(0, c.bytes.data(), c.bytes.size()), c.value);
  }
}

TEST(Crc32c, EveryPathAgreesWithTheTableAtAnyLengthAndAlignment) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::vector<unsigned char> bytes(3 * 4096 * 3 + 64);
  for (auto& b : bytes) b = static_cast<unsigned char>(random());
  // The lengths sit around the loop limits: 3 * 4096 - 1 is one byte short of a three-stream pass,
  // and from an aligned start 3 * 4096 + 13 takes one pass, one 8-byte word and 5 single bytes.
  const std::size_t lengths[] = {0, 1, 7, 8, 9, 63, 4096, 3 * 4096 - 1, 3 * 4096, 3 * 4096 + 13,
                                 6 * 4096 + 5, 9 * 4096};
  // Offsets 0 to 8 cover each position within an 8-byte word. The longest run ends at 8 + 36864,
  // inside the 36928 bytes allocated.
  for (std::size_t offset = 0; offset < 9; ++offset) {
    for (std::size_t length : lengths) {
      const unsigned char* p = bytes.data() + offset;
      const std::uint32_t expected = VELM::crc32cPortable(0, p, length);
      EXPECT_EQ(VELM::crc32c(0, p, length), expected) << "offset " << offset << ", " << length << " bytes";
      // Continuing from a split anywhere gives the value of the whole.
      const std::size_t split = length / 3;
      EXPECT_EQ(VELM::crc32c(VELM::crc32c(0, p, split), p + split, length - split), expected);
    }
  }
}

TEST(Crc32c, PartsCombineIntoTheValueOfTheWhole) {
  std::string bytes(100000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  const std::uint32_t whole = VELM::crc32c(0, bytes.data(), bytes.size());
  // The two ends make one part empty: its CRC32C is 0, and a second size of 0 leaves the first
  // value unshifted.
  for (const std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{50000},
                                  std::size_t{99999}, bytes.size()}) {
    const std::uint32_t first = VELM::crc32c(0, bytes.data(), split);
    const std::uint32_t second = VELM::crc32c(0, bytes.data() + split, bytes.size() - split);
    // The size passed is that of the second part, because the first value is moved past those
    // bytes.
    EXPECT_EQ(VELM::crc32cCombine(first, second, bytes.size() - split), whole) << "split at " << split;
  }
}

}  // namespace
