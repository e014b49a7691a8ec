// Damaged stacks, as the fuzzer makes them but deterministic and in every
// build: the bytes of real stacks (one value of every class, and random
// values) with bytes changed, cut, repeated or spliced, popped until an
// error. Nothing may crash, loop, allocate beyond the stack or leak (see
// corrupt_stack.h).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "testing/gateway_test_support.h"
#include "reliability/corrupt_stack.h"
#include "reliability/random_values.h"

namespace {

using nubrel_testing::PopRun;
using nubrel_testing::popUntilError;

class CorruptStack : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nubrel_testing::prepareCorruptStackChecks(); }

  // The bytes of a stack holding `values`, pushed in order.
  static std::string stackOf(const std::vector<nubrel_testing::ValuePair>& values) {
    nubrel_testing::StringGateway stack;
    for (const auto& v : values) EXPECT_FALSE(stack.push(v.pushed.get()).failed) << v.kind;
    return stack.file.bytes();
  }

  static PopRun pop(const std::string& bytes) {
    return popUntilError(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
};

TEST_F(CorruptStack, UndamagedStackOfEveryClassPopsWhole) {
  const auto values = nubrel_testing::RandomValues::oneOfEach();
  const PopRun run = pop(stackOf(values));
  EXPECT_EQ(run.finding, "");
  EXPECT_EQ(run.pops, static_cast<int>(values.size()));
}

// Every byte of a stack of every class, set to each of a few values that
// turn lengths and counts into large ones, flags on, or cookies off.
TEST_F(CorruptStack, EveryByteChangedBreaksNoRule) {
  const std::string bytes = stackOf(nubrel_testing::RandomValues::oneOfEach());
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    for (unsigned char value : {0x00, 0x7F, 0xFF}) {
      std::string damaged = bytes;
      damaged[at] = static_cast<char>(value == 0x7F ? damaged[at] ^ 0x80 : value);
      const PopRun run = pop(damaged);
      ASSERT_EQ(run.finding, "") << "byte " << at << " of " << bytes.size() << " set to " << int(value);
    }
  }
}

// Random damage of random stacks: flipped bits, overwritten words, cut
// ends, repeated and spliced ranges. The failing seed is printed.
TEST_F(CorruptStack, RandomDamageOfRandomStacksBreaksNoRule) {
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    nubrel_testing::RandomValues values(seed);
    std::vector<nubrel_testing::ValuePair> pushed;
    for (int i = 0; i < 1 + static_cast<int>(seed % 5); ++i) pushed.push_back(values.next());
    std::string bytes = stackOf(pushed);
    std::mt19937 rng(seed);
    auto below = [&rng](std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    const int damages = 1 + static_cast<int>(below(4));
    std::string done;
    for (int d = 0; d < damages && !bytes.empty(); ++d) {
      const std::size_t at = below(bytes.size());
      switch (below(6)) {
        case 0:
          bytes[at] = static_cast<char>(bytes[at] ^ (1 << below(8)));
          done += " flip@" + std::to_string(at);
          break;
        case 1: {
          const std::uint32_t word = static_cast<std::uint32_t>(rng());
          bytes.replace(at, std::min<std::size_t>(4, bytes.size() - at), reinterpret_cast<const char*>(&word), 4);
          done += " word@" + std::to_string(at);
          break;
        }
        case 2:
          bytes.erase(0, at);
          done += " cut-bottom@" + std::to_string(at);
          break;
        case 3:
          bytes.resize(at);
          done += " cut-top@" + std::to_string(at);
          break;
        case 4: {
          const std::size_t length = below(bytes.size() - at) + 1;
          bytes.insert(at, bytes.substr(at, length));
          done += " repeat@" + std::to_string(at);
          break;
        }
        default: {
          const std::size_t from = below(bytes.size());
          const std::size_t length = below(64) + 1;
          bytes.insert(at, bytes.substr(from, length));
          done += " splice@" + std::to_string(at);
          break;
        }
      }
    }
    const PopRun run = pop(bytes);
    ASSERT_EQ(run.finding, "") << "seed " << seed << ", damage:" << done;
  }
}

}  // namespace

namespace {

// Inputs the stack fuzzer found, each a fault it showed (now mended).
TEST_F(CorruptStack, InputsTheFuzzerFoundBreakNoRule) {
  using nubrel_testing::Bytes;
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      // A struct without fields whose dimensions claim 131200 x 620756992
      // elements: pop walked every element (hours of spinning).
      {"struct without fields claiming 8e13 elements",
       Bytes().i32(0).u64(131200).u64(620756992).i32(2).u32(0xB7E40002)},
      // A struct whose "nubrel_cname" is a 0 x 822083584 char array: pop
      // made a buffer for the name as long as the columns claim (822 MB).
      {"class name field with many columns and no elements",
       Bytes().u64(0).u64(822083584).i32(2).u32(0xB7E40004).text("nubrel_cname").u32(12).i32(1).u32(0xB7E42002)},
      // The same with a struct without fields of 1 x 2^50 elements as the
      // field's value: the columns of an array that holds nothing.
      {"class name field holding a struct without fields and 2^50 columns",
       Bytes().i32(0).u64(1).u64(std::uint64_t{1} << 50).i32(2).u32(0xB7E40002).text("nubrel_cname").u32(12).i32(1).u32(0xB7E42002)},
  };
  for (const Case& c : cases) {
    const PopRun run = pop(c.bytes);
    EXPECT_EQ(run.finding, "") << c.what;
    EXPECT_EQ(run.pops, 1) << c.what;
  }
}

}  // namespace
