// The bytes that push appends for each kind of record, compared byte for
// byte, and the count and position that go with them.
#include "stack/record_format.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/stack_test_support.h"

namespace {

using mexhost::ArrayPtr;
using nubrel_testing::Bytes;
using nubrel_testing::hexDump;
using nubrel_testing::StringStack;

// The 12 bytes of a real 1x1 double: 8 for the value, then the type id, which is the cookie, the
// single-element flag 0x2000 and class 6. No dimensions are stored. The container cases use it for
// their nested records.
std::string scalarRecord(double v) { return Bytes().f64(v).u32(0xB7E42006); }

// The value is a factory, so an array is made only when its case runs, and the test then owns it.
// The bytes are listed from the lowest stream position up, with the type id last. The name also
// picks out the one case that is not compared after its pop.
struct LayoutCase {
  const char* name;
  std::function<mxArray*()> value;
  std::string bytes;
};

TEST(RecordLayout, EachKindOfValueIsStoredByteForByte) {
  // The same class in both forms: 'x' is 1x1, so the flag 0x2000 replaces its dimensions, while
  // 'ab' stores 1, 2 and the dimension count 2 before a type id without that flag.
  const std::string charX = Bytes().u16('x').u32(0xB7E42004);
  const std::string charAb = Bytes().u16('a').u16('b').u64(1).u64(2).i32(2).u32(0xB7E40004);
  // Type ids add up from the cookie, the flags and the class: 0xB7E4C006 is complex (0x8000),
  // sparse (0x4000) and double (6). In that case nzmax is 3 with one entry used, so values,
  // imaginary values and row indices each take three slots, the unused ones zero; the column
  // starts 0, 0, 1 follow, then nzmax and the dimensions 3 and 2.
  const LayoutCase cases[] = {
      {"double scalar 3", [] { return mexhost::makeScalar(3); },
       Bytes().raw("\x00\x00\x00\x00\x00\x00\x08\x40", 8).raw("\x06\x20\xe4\xb7", 4)},
      {"complex scalar", [] { return mexhost::makeComplexScalar(1.5, -2); },
       Bytes().f64(1.5).f64(-2).u32(0xB7E4A006)},
      {"single scalar", [] { return mexhost::makeNumeric<float>({0.5f}); },
       Bytes().raw("\x00\x00\x00\x3f", 4).u32(0xB7E42007)},
      {"int64 scalar", [] { return mexhost::makeNumeric<std::int64_t>({-2}); },
       Bytes().u64(~std::uint64_t(1)).u32(0xB7E4200E)},
      {"logical scalar", [] { return mexhost::makeLogical({true}); }, Bytes().u8(1).u32(0xB7E42003)},
      {"3x3 double",
       [] { return mexhost::makeDouble({1, 2, 3, 4, 5, 6, 7, 8, 9}, {3, 3}); },
       Bytes().f64(1).f64(2).f64(3).f64(4).f64(5).f64(6).f64(7).f64(8).f64(9).u64(3).u64(3).i32(2).u32(
           0xB7E40006)},
      {"4x5 double, more than a record end holds",
       [] {
         std::vector<double> v(20);
         for (int i = 0; i < 20; ++i) v[i] = i;
         return mexhost::makeDouble(v, {4, 5});
       },
       [] {
         // This lambda is called on the spot, while the table is built; the one above is stored
         // and called when the case runs.
         Bytes b;
         for (int i = 0; i < 20; ++i) b.f64(i);
         return b.u64(4).u64(5).i32(2).u32(0xB7E40006).str();
       }()},
      {"2x3 double", [] { return mexhost::makeDouble({1, 2, 3, 4, 5, 6}, {2, 3}); },
       Bytes().f64(1).f64(2).f64(3).f64(4).f64(5).f64(6).u64(2).u64(3).i32(2).u32(0xB7E40006)},
      {"0x0 double", [] { return mexhost::makeDouble({}); },
       Bytes().u64(0).u64(0).i32(2).u32(0xB7E40006)},
      {"2x1x2 logical", [] { return mexhost::makeLogical({true, false, false, true}, {2, 1, 2}); },
       Bytes().u8(1).u8(0).u8(0).u8(1).u64(2).u64(1).u64(2).i32(3).u32(0xB7E40003)},
      {"complex int16 row", [] { return mexhost::makeNumeric<std::int16_t>({1, -2}, {}, {3, 4}); },
       Bytes().i16(1).i16(-2).i16(3).i16(4).u64(1).u64(2).i32(2).u32(0xB7E4800A)},
      {"2x2 char", [] { return mexhost::makeChar(u"acbd", {2, 2}); },
       Bytes().u16('a').u16('c').u16('b').u16('d').u64(2).u64(2).i32(2).u32(0xB7E40004)},
      {"function handle", [] { return mexhost::makeFunctionHandle("@sin"); },
       Bytes().text("@sin").u32(4).u32(0xB7E42010)},
      {"struct a=1 b='x'",
       [] { return mexhost::makeStruct({{"a", mexhost::makeScalar(1)}, {"b", mexhost::makeChar("x")}}); },
       Bytes().append(scalarRecord(1)).append(charX).text("a").u32(1).text("b").u32(1).i32(2).u32(
           0xB7E42002)},
      {"2x1 struct, three fields",
       [] {
         // The values run element by element: 1, 2, 3 are x, yy and z of the first element, and 4,
         // 5, 6 those of the second. The names follow once, after all the values, however many
         // elements there are.
         return mexhost::makeStruct({2, 1}, {"x", "yy", "z"},
                                    {mexhost::makeScalar(1), mexhost::makeScalar(2), mexhost::makeScalar(3),
                                     mexhost::makeScalar(4), mexhost::makeScalar(5), mexhost::makeScalar(6)});
       },
       Bytes()
           .append(scalarRecord(1)).append(scalarRecord(2)).append(scalarRecord(3))
           .append(scalarRecord(4)).append(scalarRecord(5)).append(scalarRecord(6))
           .text("x").u32(1).text("yy").u32(2).text("z").u32(1).i32(3)
           .u64(2).u64(1).i32(2).u32(0xB7E40002)},
      {"struct with an unset field",
       [] { return mexhost::makeStruct({1, 1}, {"a"}, {nullptr}); },
       Bytes().u64(0).u64(0).i32(2).u32(0xB7E40006).text("a").u32(1).i32(1).u32(0xB7E42002)},
      {"cell {1, 'ab'}",
       [] { return mexhost::makeCell({1, 2}, {mexhost::makeScalar(1), mexhost::makeChar("ab")}); },
       Bytes().append(scalarRecord(1)).append(charAb).u64(1).u64(2).i32(2).u32(0xB7E40001)},
      {"cell with an unset element",
       [] { return mexhost::makeCell({2, 1}, {nullptr, mexhost::makeScalar(1)}); },
       Bytes().u32(0xB7E42000).append(scalarRecord(1)).u64(2).u64(1).i32(2).u32(0xB7E40001)},
      {"1x1 sparse 5", [] { return mexhost::makeSparse(1, 1, {{0, 0, 5}}); },
       Bytes().f64(5).u64(0).u64(0).u64(1).u64(1).u32(0xB7E46006)},
      {"sparse complex, nzmax 3",
       [] { return mexhost::makeSparse(3, 2, {{2, 1, 7, -1}}, true, 3); },
       Bytes().f64(7).f64(0).f64(0).f64(-1).f64(0).f64(0).u64(2).u64(0).u64(0).u64(0).u64(0).u64(1)
           .u64(3).u64(3).u64(2).i32(2).u32(0xB7E4C006)},
      {"sparse logical", [] { return mexhost::makeSparseLogical(2, 2, {{1, 0}}); },
       Bytes().u8(1).u64(1).u64(0).u64(1).u64(1).u64(1).u64(2).u64(2).i32(2).u32(0xB7E44003)},
  };
  for (const LayoutCase& c : cases) {
    // A new stack for each case makes the expected count 1 and the expected position the length of
    // the record alone.
    StringStack s;
    ArrayPtr v(c.value());
    const auto pushed = s.push(v.get());
    ASSERT_FALSE(pushed.failed) << c.name << ": " << pushed.message;
    // A container counts as one value here, whatever it holds.
    EXPECT_EQ(pushed.scalar(), 1) << c.name;
    EXPECT_EQ(hexDump(s.file.bytes()), hexDump(c.bytes)) << c.name;
    EXPECT_EQ(s.position(), static_cast<double>(c.bytes.size())) << c.name;

    const auto popped = s.pop();
    ASSERT_FALSE(popped.failed) << c.name << ": " << popped.message;
    std::string why;
    // A field that held no value comes back holding what was stored for it.
    if (std::string(c.name) != "struct with an unset field") {
      EXPECT_TRUE(mexhost::isIdentical(popped.output.get(), v.get(), &why)) << c.name << ": " << why;
    }
    // Popping a container counts its elements in and out again. For the cell {1, 'ab'} the count
    // goes from 1 to 3, each element takes one off, and the cell takes off the last. The marker of
    // an unset element takes nothing off itself, so the cell's loop does it.
    EXPECT_EQ(s.count(), 0) << c.name;
    EXPECT_EQ(s.position(), 0) << c.name;
  }
}

TEST(RecordLayout, SuccessivePushesAppendAndCountNestedValuesOnce) {
  StringStack s;
  ArrayPtr three(mexhost::makeScalar(3));
  ArrayPtr cell(mexhost::makeCell(
      {1, 3}, {mexhost::makeScalar(1), mexhost::makeScalar(2), mexhost::makeScalar(3)}));
  EXPECT_EQ(s.push(three.get()).scalar(), 1);
  EXPECT_EQ(s.position(), 12);
  EXPECT_EQ(s.push(three.get()).scalar(), 2);
  EXPECT_EQ(s.position(), 24);
  EXPECT_EQ(s.push(cell.get()).scalar(), 3);
  // The cell adds three scalar records of 12 bytes, then 24 bytes of its own: two 8-byte
  // dimensions, the 4-byte dimension count and the 4-byte type id. That makes 84.
  EXPECT_EQ(s.position(), 24 + 36 + 24);
  EXPECT_EQ(s.file.bytes().substr(0, 24), scalarRecord(3) + scalarRecord(3));
}

TEST(RecordLayout, AStructWithoutNameFieldAndAnObjectStoreTheSameStruct) {
  // A failed ASSERT leaves the test before the reset at its end, so the registry is also reset
  // here.
  mexhost::resetRegistry();
  mexhost::registerObjectClass("Point", nubrel::record::kClassNameField);
  ArrayPtr object(mexhost::makeObject("Point", mexhost::makeStruct({{"x", mexhost::makeScalar(2)}})));
  // The struct that the object is expected to be converted to, built by hand: its own field x,
  // then the name field holding the class name.
  ArrayPtr converted(mexhost::makeStruct(
      {{"x", mexhost::makeScalar(2)}, {"nubrel_cname", mexhost::makeChar("Point")}}));
  StringStack a, b;
  const auto viaObject = a.push(object.get());
  ASSERT_FALSE(viaObject.failed) << viaObject.message;
  EXPECT_EQ(viaObject.scalar(), 0) << "a value stored through its conversion gives 0";
  // The 0 that push returned is not the count: one value does lie on the stack.
  EXPECT_EQ(a.count(), 1);
  ASSERT_FALSE(b.push(converted.get()).failed);
  // With equal bytes, a pop cannot tell the two apart: either record is handed to the function
  // named in its name field.
  EXPECT_EQ(hexDump(a.file.bytes()), hexDump(b.file.bytes()));
  mexhost::resetRegistry();
}

}  // namespace
