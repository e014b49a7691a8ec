// Damaged stacks: records cut short and sizes that claim more than the
// stack holds give the underrun error, never a crash or a large allocation.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "stack/record_format.h"
#include "testing/stack_test_support.h"

namespace {

using mexhost::ArrayPtr;
using mexhost::makeCell;
using mexhost::makeChar;
using mexhost::makeScalar;
using mexhost::makeStruct;
using nubrel_testing::Bytes;
using nubrel_testing::Outcome;
using nubrel_testing::StringStack;

using nubrel_testing::kUnderrun;

// No single allocation may come near a stack of a few hundred bytes: with
// the limit this low a pop that trusted a size would get a failed creation,
// not the underrun.
class SmallAllocations : public ::testing::Test {
 protected:
  void SetUp() override { mexhost::setAllocationLimit(1 << 16); }
  void TearDown() override { mexhost::setAllocationLimit(0); }
};

std::string recordOf(const mxArray* v) {
  StringStack s;
  const Outcome o = s.push(v);
  EXPECT_FALSE(o.failed) << o.message;
  return s.file.bytes();
}

void expectUnderrun(const std::string& bytes, const std::string& what) {
  StringStack s;
  s.file.setBytes(bytes);
  const Outcome o = s.pop();
  EXPECT_TRUE(o.hostError) << what;
  EXPECT_EQ(o.identifier, "nubrel:mexfile") << what;
  EXPECT_EQ(o.message, kUnderrun) << what;
  EXPECT_EQ(o.output, nullptr) << what;
  EXPECT_FALSE(s.stack.refused()) << what << ": the stream itself stays usable";
}

TEST_F(SmallAllocations, EveryCutOfARecordIsAnUnderrun) {
  const struct {
    const char* name;
    std::function<mxArray*()> make;
  } values[] = {
      {"double scalar", [] { return makeScalar(3); }},
      {"2x3 double", [] { return mexhost::makeDouble({1, 2, 3, 4, 5, 6}, {2, 3}); }},
      {"complex int16", [] { return mexhost::makeNumeric<std::int16_t>({1, 2}, {}, {3, 4}); }},
      {"char", [] { return makeChar("text"); }},
      {"sparse complex", [] { return mexhost::makeSparse(3, 2, {{0, 0, 1, 1}, {2, 1, 2, 0}}, true); }},
      {"function handle", [] { return mexhost::makeFunctionHandle("@(t) t.^2"); }},
      {"nested cell", [] { return makeCell({1, 3}, {makeScalar(1), nullptr, makeCell({1, 1}, {makeChar("ab")})}); }},
      {"struct array", [] {
         return makeStruct({1, 2}, {"f", "gg"}, {makeScalar(1), makeChar("x"), makeCell({0, 0}, {}), makeScalar(2)});
       }},
  };
  for (const auto& v : values) {
    ArrayPtr value(v.make());
    const std::string record = recordOf(value.get());
    // Keep at least the type id: fewer than 4 bytes is an empty stack.
    for (std::size_t cut = 1; cut + 4 <= record.size(); ++cut) {
      expectUnderrun(record.substr(cut), std::string(v.name) + " without its first " + std::to_string(cut) + " bytes");
    }
  }
}

// Overwrites the bytes that lie `fromTop` bytes below the end of `record`.
std::string patched(std::string record, std::size_t fromTop, const std::string& bytes) {
  record.replace(record.size() - fromTop, bytes.size(), bytes);
  return record;
}

TEST_F(SmallAllocations, SizesThatClaimMoreThanTheStackHoldsAreUnderruns) {
  ArrayPtr matrix(mexhost::makeDouble({1, 2, 3, 4, 5, 6}, {2, 3}));
  ArrayPtr sparse(mexhost::makeSparse(3, 2, {{0, 0, 1}, {2, 1, 2}}));
  ArrayPtr handle(mexhost::makeFunctionHandle("@sin"));
  ArrayPtr strct(makeStruct({{"ab", makeScalar(1)}, {"c", makeScalar(2)}}));
  ArrayPtr cell(makeCell({1, 2}, {makeScalar(1), makeScalar(2)}));
  const std::string m = recordOf(matrix.get());   // ... d0 d1 nd type
  const std::string sp = recordOf(sparse.get());  // ... jc nzmax d0 d1 nd type
  const std::string fh = recordOf(handle.get());  // text len type
  const std::string st = recordOf(strct.get());   // ... "ab" 2 "c" 1 nf type
  const std::string ce = recordOf(cell.get());    // ... d0 d1 nd type
  const std::uint64_t huge = std::uint64_t(1) << 62;
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"dimension count huge", patched(m, 8, Bytes().i32(0x7FFFFFFF))},
      {"dimension count negative", patched(m, 8, Bytes().i32(-2))},
      {"dimension count below two", patched(m, 8, Bytes().i32(1))},
      {"dimension huge", patched(m, 16, Bytes().u64(huge))},
      {"dimension product overflows", patched(m, 24, Bytes().u64(~0ull).u64(~0ull))},
      {"dimensions claim one more column", patched(m, 16, Bytes().u64(4))},
      {"dimensions claim a megabyte", patched(m, 16, Bytes().u64(1 << 16))},
      {"complex flag added", patched(m, 4, Bytes().u32(0xB7E48006))},
      {"nzmax huge", patched(sp, 32, Bytes().u64(huge))},
      {"nzmax one more", patched(sp, 32, Bytes().u64(3))},
      {"nzmax claims a megabyte", patched(sp, 32, Bytes().u64(1 << 17))},
      {"sparse columns huge", patched(sp, 16, Bytes().u64(huge))},
      // The byte counts fit alone but not added up, or n + 1 wraps.
      {"nzmax whose bytes add up past 2^64", patched(sp, 32, Bytes().u64(std::uint64_t(1) << 60))},
      {"sparse columns 2^64 - 1", patched(sp, 16, Bytes().u64(~0ull))},
      {"sparse with three dimensions", patched(sp, 24, Bytes().u64(3).u64(2).u64(1).i32(3).u32(0xB7E44006))},
      {"sparse int8", patched(sp, 4, Bytes().u32(0xB7E44008))},
      {"sparse complex logical", patched(sp, 4, Bytes().u32(0xB7E4C003))},
      {"column starts beyond nzmax", patched(sp, 40, Bytes().u64(9))},
      {"column starts decreasing", patched(sp, 48, Bytes().u64(5))},
      {"row index beyond the rows", patched(sp, 72, Bytes().u64(3))},
      {"text length huge", patched(fh, 8, Bytes().u32(0xFFFFFFFF))},
      {"text length one more", patched(fh, 8, Bytes().u32(5))},
      {"field count huge", patched(st, 8, Bytes().i32(0x7FFFFFFF))},
      {"field count negative", patched(st, 8, Bytes().i32(-1))},
      {"field name length huge", patched(st, 12, Bytes().u32(1000000000))},
      {"struct dimensions huge", patched(st, 4, Bytes().u64(huge).u64(huge).i32(2).u32(0xB7E40002))},
      {"cell dimensions huge", patched(ce, 24, Bytes().u64(huge).u64(4))},
      {"cell claims one more element", patched(ce, 16, Bytes().u64(3))},
      {"cell claims 100000 elements", patched(ce, 16, Bytes().u64(100000))},
      {"struct claims 100000 elements", patched(st, 4, Bytes().u64(1).u64(100000).i32(2).u32(0xB7E40002))},
  };
  for (const auto& c : cases) expectUnderrun(c.bytes, c.name);
}

TEST(DeepRecords, NestingBeyondTheLimitIsRefusedNotFollowed) {
  // Each word is a 1x1 cell whose element lies below it.
  Bytes words;
  for (int i = 0; i < nubrel::record::kMaxNestingDepth + 10; ++i) words.u32(0xB7E42001);
  StringStack s;
  s.file.setBytes(words);
  const Outcome o = s.pop();
  EXPECT_TRUE(o.hostError);
  EXPECT_EQ(o.identifier, "nubrel:mexfile");
  EXPECT_EQ(o.message, "nubrel_store: error: the stack holds values nested more than " +
                           std::to_string(nubrel::record::kMaxNestingDepth) + " levels deep");
}

}  // namespace
