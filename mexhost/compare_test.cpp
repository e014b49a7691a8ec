// isEqual, isEqualN and isIdentical over a table of value pairs, each with
// the verdict of all three and the first difference they must name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "mexhost.h"

namespace mexhost {
namespace {

using ::testing::HasSubstr;

// Sets the low bits of a quiet NaN, so payloads 1 and 2 give two NaNs that differ in their bytes
// alone. The bits are copied with memcpy because a conversion would turn the integer into an
// ordinary number.
double nanWithPayload(uint64_t payload) {
  const uint64_t bits = 0x7FF8000000000000ull | payload;
  double x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

// One row of the table. The arrays come from functions, so they are built when the row is tested
// and the table itself owns none.
struct CompareCase {
  const char* name;
  std::function<mxArray*()> a;
  std::function<mxArray*()> b;
  bool equal;      // isEqual
  bool equalN;     // isEqualN
  bool identical;  // isIdentical
  // A fragment is enough, but it must fit the messages of all modes that find a difference, and
  // with a on the left.
  const char* why;  // what the first difference says (all modes that differ)
};

const double nan = std::numeric_limits<double>::quiet_NaN();

// The modes disagree in five rows: NaN, NaN payloads, signed zeros, single NaN and sparse nzmax.
// In the other rows the three verdicts are the same. The two sparse rows on position separate the
// checks: entries (0,1) and (1,1) share the column starts 0, 0, 1, so the row indices must tell
// them apart, while (0,0) and (0,1) already differ in the starts, 0, 1, 1 against 0, 0, 1.
std::vector<CompareCase> cases() {
  // The nested path row covers the three kinds of step at once: {2} is the second cell, (2) the
  // second element of the 2x1 struct and .b its field. There "xy" and "xz" differ in their second
  // character, with codes 121 and 122.
  return {
      {"same doubles", [] { return makeDouble({1, 2, 3}); }, [] { return makeDouble({1, 2, 3}); },
       true, true, true, ""},
      {"one value differs", [] { return makeNumeric<int8_t>({1, 2, 3}); },
       [] { return makeNumeric<int8_t>({1, 3, 3}); }, false, false, false,
       "values differ at element 2: 2 vs 3"},
      {"NaN", [] { return makeDouble({1, nan}); }, [] { return makeDouble({1, nan}); }, false,
       true, true, "element 2: nan vs nan"},
      {"NaN payloads", [] { return makeScalar(nanWithPayload(1)); },
       [] { return makeScalar(nanWithPayload(2)); }, false, true, false, "element 1"},
      {"signed zeros", [] { return makeScalar(0.0); }, [] { return makeScalar(-0.0); }, true, true,
       false, "element 1: 0 vs -0"},
      {"single NaN", [] { return makeNumeric<float>({std::nanf("")}); },
       [] { return makeNumeric<float>({std::nanf("")}); }, false, true, true, "element 1"},
      {"class", [] { return makeDouble({1}); }, [] { return makeNumeric<float>({1}); }, false, false,
       false, "class double (6) vs single (7)"},
      {"char and uint16 with the same codes", [] { return makeChar("A"); },
       [] { return makeNumeric<uint16_t>({65}); }, false, false, false, "class char"},
      {"dimensions", [] { return makeDouble({1, 2}); }, [] { return makeDouble({1, 2}, {2, 1}); },
       false, false, false, "dimensions 1x2 vs 2x1"},
      {"complexity with zero imaginary part", [] { return makeComplexScalar(1, 0); },
       [] { return makeScalar(1); }, false, false, false, "complex vs real"},
      {"imaginary part", [] { return makeComplexScalar(1, 2); },
       [] { return makeComplexScalar(1, 3); }, false, false, false, "imaginary values differ"},
      {"sparse and full", [] { return makeSparse(1, 1, {{0, 0, 1.0}}); },
       [] { return makeScalar(1); }, false, false, false, "sparse vs full"},
      {"sparse nzmax", [] { return makeSparse(2, 2, {{1, 1, 4.0}}, false, 1); },
       [] { return makeSparse(2, 2, {{1, 1, 4.0}}, false, 3); }, true, true, false, "nzmax 1 vs 3"},
      {"sparse pattern", [] { return makeSparse(2, 2, {{0, 1, 4.0}}); },
       [] { return makeSparse(2, 2, {{1, 1, 4.0}}); }, false, false, false, "row indices differ"},
      {"sparse column", [] { return makeSparse(2, 2, {{0, 0, 4.0}}); },
       [] { return makeSparse(2, 2, {{0, 1, 4.0}}); }, false, false, false, "column starts differ"},
      {"sparse logical", [] { return makeSparseLogical(2, 2, {{0, 0}}); },
       [] { return makeSparseLogical(2, 2, {{0, 0}}); }, true, true, true, ""},
      {"unset cell elements", [] { return makeCell({1, 2}, {nullptr, makeScalar(1)}); },
       [] { return makeCell({1, 2}, {nullptr, makeScalar(1)}); }, true, true, true, ""},
      {"unset and empty element", [] { return makeCell({1, 1}, {nullptr}); },
       [] { return makeCell({1, 1}, {makeDouble({})}); }, false, false, false,
       "{1}: (unset) vs 0x0 double"},
      {"field order", [] { return makeStruct({{"a", makeScalar(1)}, {"b", makeScalar(2)}}); },
       [] { return makeStruct({{"b", makeScalar(2)}, {"a", makeScalar(1)}}); }, false, false, false,
       "field names (a,b) vs (b,a)"},
      {"empty structs keep field names", [] { return makeStruct({0, 0}, {"a"}, {}); },
       [] { return makeStruct({0, 0}, {"b"}, {}); }, false, false, false, "field names (a) vs (b)"},
      {"nested path",
       [] { return makeCell({1, 2}, {makeScalar(0), makeStruct({2, 1}, {"b"}, {makeScalar(1), makeChar("xy")})}); },
       [] { return makeCell({1, 2}, {makeScalar(0), makeStruct({2, 1}, {"b"}, {makeScalar(1), makeChar("xz")})}); },
       false, false, false, "{2}(2).b: values differ at element 2: 121 vs 122"},
      {"unset field", [] { return makeStruct({{"a", nullptr}}); },
       [] { return makeStruct({{"a", makeScalar(1)}}); }, false, false, false, ".a: (unset) vs"},
      {"function handle text", [] { return makeFunctionHandle("@(x) x"); },
       [] { return makeFunctionHandle("@(y) y"); }, false, false, false,
       "function handle '@(x) x' vs '@(y) y'"},
      {"objects of one class", [] { return makeObject("P", makeStruct({{"x", makeScalar(1)}})); },
       [] { return makeObject("P", makeStruct({{"x", makeScalar(1)}})); }, true, true, true, ""},
      {"object class names", [] { return makeObject("P"); }, [] { return makeObject("Q"); }, false,
       false, false, "class P (18) vs Q (18)"},
      {"object properties", [] { return makeObject("P", makeStruct({{"x", makeScalar(1)}})); },
       [] { return makeObject("P", makeStruct({{"x", makeScalar(2)}})); }, false, false, false,
       "<properties>.x: values differ"},
      {"object and its properties struct", [] { return makeObject("P"); },
       [] { return makeStruct({}); }, false, false, false, "class P"},
      {"unset and unset", [] { return nullptr; }, [] { return nullptr; }, true, true, true, ""},
      {"unset and a value", [] { return nullptr; }, [] { return makeScalar(1); }, false, false,
       false, "(unset) vs 1x1 double [1]"},
  };
}

TEST(Compare, TableOfCases) {
  for (const CompareCase& c : cases()) {
    // Names the row in a failure message, since the assertions are shared by the whole table.
    SCOPED_TRACE(c.name);
    // The owners release both arrays at the end of the pass, also when an expectation fails. A row
    // may build null, for an unset value.
    ArrayPtr a(c.a()), b(c.b());
    // Pairs each function with its expected verdict, so the three public comparisons go through
    // the same checks.
    const struct {
      const char* mode;
      bool (*compare)(const mxArray*, const mxArray*, std::string*);
      bool expected;
    } modes[] = {{"isEqual", isEqual, c.equal},
                 {"isEqualN", isEqualN, c.equalN},
                 {"isIdentical", isIdentical, c.identical}};
    for (const auto& m : modes) {
      SCOPED_TRACE(m.mode);
      // Starts with text in it, so the test fails if a comparison that finds no difference leaves
      // the old message standing.
      std::string why = "stale";
      EXPECT_EQ(m.compare(a.get(), b.get(), &why), m.expected) << why;
      // Swaps the arguments and passes no string, which covers both symmetry and a null why. The
      // message is not checked here, because its two sides would be exchanged.
      EXPECT_EQ(m.compare(b.get(), a.get(), nullptr), m.expected) << "not symmetric";
      if (m.expected) {
        EXPECT_EQ(why, "");
      } else {
        // The text is from the first call, so "2 vs 3" means 2 in a and 3 in b.
        EXPECT_THAT(why, HasSubstr(c.why));
      }
    }
  }
}

// Compares whole strings, unlike the table above, so a change in spacing or brackets shows up
// here.
TEST(Compare, DescribeNamesShapeClassAndContent) {
  // The sparse row checks that positions count from 1: entry (2,1) prints as (3,2). The last row
  // has 12 zeros, two more than are shown, so ten are printed and then the dots.
  const struct {
    std::function<mxArray*()> make;
    const char* text;
  } cases[] = {
      {[] { return makeDouble({1, 2.5, -3}); }, "1x3 double [1 2.5 -3]"},
      {[] { return makeComplexScalar(1, -2); }, "1x1 complex double [1-2i]"},
      {[] { return makeChar("ab"); }, "1x2 char 'ab'"},
      {[] { return makeSparse(3, 3, {{2, 1, 7.0}}); }, "3x3 sparse double [(3,2)=7]"},
      {[] { return makeCell({1, 2}, {makeLogical({true}), nullptr}); },
       "1x2 cell {1x1 logical [1], (unset)}"},
      {[] { return makeStruct({{"a", makeNumeric<int32_t>({5})}}); }, "1x1 struct {a: 1x1 int32 [5]}"},
      {[] { return makeFunctionHandle("@sin"); }, "1x1 function_handle @sin"},
      {[] { return makeDouble(std::vector<double>(12, 0)); }, "1x12 double [0 0 0 0 0 0 0 0 0 0 ...]"},
  };
  for (const auto& c : cases) {
    ArrayPtr a(c.make());
    EXPECT_EQ(describe(a.get()), c.text);
  }
  // Null is what an unset cell or field holds, and it has no shape or class to print.
  EXPECT_EQ(describe(nullptr), "(unset)");
}

}  // namespace
}  // namespace mexhost
