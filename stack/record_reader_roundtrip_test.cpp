// Every kind of value comes back from the pop that matches its push; refused
// pushes leave the stack as it was; what pop cannot rebuild is reported.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "stack/record_format.h"
#include "testing/stack_test_support.h"

namespace {

using mexhost::ArrayPtr;
using mexhost::makeCell;
using mexhost::makeChar;
using mexhost::makeDouble;
using mexhost::makeScalar;
using mexhost::makeStruct;
using nubrel_testing::Bytes;
using nubrel_testing::Outcome;
using nubrel_testing::StringStack;

using nubrel_testing::kUnderrun;

// Registers the object classes of these tests and drops them afterwards.
class Registry : public ::testing::Test {
 protected:
  // The reset comes first, since it drops registrations: called after registerObjectClass it would
  // take "Point" away again. The second argument is the field in which the struct form of a Point
  // carries the name of its rebuild function, so pop can find the way back to the object.
  void SetUp() override {
    mexhost::resetRegistry();
    mexhost::registerObjectClass("Point", nubrel::record::kClassNameField);
  }
  // Also drops the conversions that a test body registered with lambdas referring to its local
  // arrays, which are gone by now.
  void TearDown() override { mexhost::resetRegistry(); }
};

// The class has to be registered before such an object is pushed: a class without a struct
// conversion, like "Opaque" below, has its push refused.
mxArray* point(double x, double y) {
  return mexhost::makeObject("Point", makeStruct({{"x", makeScalar(x)}, {"y", makeScalar(y)}}));
}

// Four values in a 2x2 array that include both ends of the type's range. For float, L::min() is
// the smallest positive normal number, not the most negative one, so the negative side is covered
// for the signed integers alone.
template <typename T>
mxArray* extremes() {
  using L = std::numeric_limits<T>;
  return mexhost::makeNumeric<T>({L::min(), L::max(), T(0), T(1)}, {2, 2});
}

// The middle element has a zero imaginary part while its neighbours do not, so the imaginary parts
// 4, 0, 6 must keep their places next to 1, 2, 3.
template <typename T>
mxArray* complexRow() {
  return mexhost::makeNumeric<T>({T(1), T(2), T(3)}, {}, {T(4), T(0), T(6)});
}

// One row of the round trip table. The array is made when the test asks for it, not when the table
// is built, and whoever calls `make` owns the result.
struct Value {
  const char* name;
  std::function<mxArray*()> make;
  // True when the value itself is an object, for which push returns 0 instead of the new count. It
  // stays false for a cell that merely holds objects: that push returns the count as usual.
  bool viaConversion = false;
};

// The order matters little to the test, but all values go on one stack, so a record that reads too
// many or too few bytes also disturbs its neighbours. A new kind of value needs just a row here.
std::vector<Value> everyKindOfValue() {
  // The lambdas that use these two locals capture them by copy ([=]), because they run after this
  // function has returned; a reference would dangle.
  const double nan = std::nan("1234");
  const double inf = std::numeric_limits<double>::infinity();
  return {
      {"double scalar", [] { return makeScalar(3); }},
      {"negative zero", [] { return makeScalar(-0.0); }},
      {"NaN scalar with payload", [=] { return makeScalar(nan); }},
      {"signalling NaN scalar", [] { return makeScalar(std::numeric_limits<double>::signaling_NaN()); }},
      {"smallest subnormal scalar", [] { return makeScalar(std::numeric_limits<double>::denorm_min()); }},
      {"complex scalar with zero imaginary part", [] { return mexhost::makeComplexScalar(2, 0); }},
      {"single scalar", [] { return mexhost::makeNumeric<float>({-1.5f}); }},
      {"uint64 scalar beyond doubles", [] { return mexhost::makeNumeric<std::uint64_t>({~0ull - 1}); }},
      {"char scalar", [] { return makeChar("z"); }},
      {"sparse 1x1 zero", [] { return mexhost::makeSparse(1, 1, {}); }},
      {"cell of one scalar", [] { return makeCell({1, 1}, {makeScalar(5)}); }},
      {"five dimensions", [] {
         // The eight elements are 2*1*2*1*2. The inner dimensions of 1 must survive, and the
         // quarter makes each value differ from its index.
         std::vector<double> v(8);
         for (int i = 0; i < 8; ++i) v[i] = i + 0.25;
         return makeDouble(v, {2, 1, 2, 1, 2});
       }},
      {"NaN with payload and infinities", [=] { return makeDouble({nan, inf, -inf}); }},
      {"row", [] { return makeDouble({1, 2, 3, 4, 5}); }},
      {"column", [] { return makeDouble({1, 2, 3, 4}, {4, 1}); }},
      {"2x3x4", [] {
         // 24 is 2*3*4; a vector of another length would not match the dimensions given below.
         std::vector<double> v(24);
         for (int i = 0; i < 24; ++i) v[i] = i * 0.5;
         return makeDouble(v, {2, 3, 4});
       }},
      {"0x0", [] { return makeDouble({}); }},
      {"1x0", [] { return makeDouble({}, {1, 0}); }},
      {"0x3", [] { return makeDouble({}, {0, 3}); }},
      {"2x0x3", [] { return makeDouble({}, {2, 0, 3}); }},
      {"complex scalar", [] { return mexhost::makeComplexScalar(1, -1); }},
      {"complex 2x2", [] { return makeDouble({1, 2, 3, 4}, {2, 2}, {5, 6, 7, 8}); }},
      {"complex empty", [] { return makeDouble({}, {0, 2}, {}); }},
      {"single", [] { return extremes<float>(); }},
      {"complex single", [] { return complexRow<float>(); }},
      {"int8", [] { return extremes<std::int8_t>(); }},
      {"uint8", [] { return extremes<std::uint8_t>(); }},
      {"int16", [] { return extremes<std::int16_t>(); }},
      {"uint16", [] { return extremes<std::uint16_t>(); }},
      {"int32", [] { return extremes<std::int32_t>(); }},
      {"uint32", [] { return extremes<std::uint32_t>(); }},
      {"int64", [] { return extremes<std::int64_t>(); }},
      {"uint64", [] { return extremes<std::uint64_t>(); }},
      {"complex int8", [] { return complexRow<std::int8_t>(); }},
      {"complex uint64", [] { return complexRow<std::uint64_t>(); }},
      {"int32 scalar", [] { return mexhost::makeNumeric<std::int32_t>({-7}); }},
      {"logical scalar", [] { return mexhost::makeLogical({true}); }},
      {"logical 2x3", [] { return mexhost::makeLogical({true, false, true, true, false, false}, {2, 3}); }},
      {"logical 0x1", [] { return mexhost::makeLogical({}, {0, 1}); }},
      {"char row", [] { return makeChar("hello, world"); }},
      {"char 2x3", [] { return makeChar(u"abcdef", {2, 3}); }},
      {"char wide", [] { return makeChar(u"\u00e9\u4e2d", {1, 2}); }},
      {"char 0x0", [] { return makeChar(""); }},
      {"char 1x0", [] { return makeChar(u"", {1, 0}); }},
      {"sparse", [] { return mexhost::makeSparse(3, 4, {{0, 0, 1}, {2, 0, 2}, {1, 3, -3}}); }},
      {"sparse complex", [] { return mexhost::makeSparse(2, 2, {{1, 1, 1, 2}, {0, 0, 0, -1}}, true); }},
      {"sparse all-zero", [] { return mexhost::makeSparse(5, 5, {}); }},
      {"sparse nzmax above the nonzeros", [] { return mexhost::makeSparse(4, 1, {{3, 0, 9}}, false, 10); }},
      {"sparse 1x1", [] { return mexhost::makeSparse(1, 1, {{0, 0, 4}}); }},
      {"sparse 0x0", [] { return mexhost::makeSparse(0, 0, {}); }},
      {"sparse logical", [] { return mexhost::makeSparseLogical(4, 3, {{0, 0}, {3, 0}, {2, 2}}); }},
      {"sparse logical empty", [] { return mexhost::makeSparseLogical(0, 3, {}); }},
      {"cell nested three deep with unset elements", [] {
         // A nullptr is an element that was never set. It has to come back unset, not as an empty
         // double, on the second and on the third level alike.
         return makeCell({1, 3}, {makeScalar(1),
                                  makeCell({2, 2}, {makeChar("a"), nullptr,
                                                    makeCell({1, 2}, {nullptr, makeChar("x")}), makeScalar(2)}),
                                  makeCell({0, 0}, {})});
       }},
      {"cell all unset", [] { return makeCell({1, 2}, {nullptr, nullptr}); }},
      {"cell 0x0", [] { return makeCell({0, 0}, {}); }},
      {"struct", [] { return makeStruct({{"a", makeScalar(1)}, {"b", makeChar("x")}}); }},
      {"struct 0x0 with fields", [] { return makeStruct({0, 0}, {"alpha", "beta"}, {}); }},
      {"struct without fields", [] { return makeStruct({1, 1}, {}, {}); }},
      {"struct 1x3 without fields", [] { return makeStruct({1, 3}, {}, {}); }},
      {"struct 2x1 holding cells and structs", [] {
         // Two elements with three fields take six values, listed as c, s, n for the first element
         // and again for the second. The same field holds differently shaped values in the two
         // elements, so nothing about one can be reused for the other.
         return makeStruct(
             {2, 1}, {"c", "s", "n"},
             {makeCell({1, 2}, {makeScalar(1), nullptr}),
              makeStruct({{"inner", makeCell({1, 1}, {makeChar("deep")})}}), makeDouble({1, 2}),
              makeCell({0, 0}, {}), makeStruct({1, 2}, {"p"}, {makeScalar(3), makeChar("q")}),
              mexhost::makeLogical({false})});
       }},
      {"function handle", [] { return mexhost::makeFunctionHandle("@(x) x + 1"); }},
      {"function handle by name", [] { return mexhost::makeFunctionHandle("sin"); }},
      {"object", [] { return point(1, 2); }, true},

      {"objects inside a cell and a struct", [] {
         // The second Point lies two levels down, in a field of a struct in a cell, so the
         // conversion on push and the rebuilding on pop must both reach into nested values.
         return makeCell({1, 2}, {point(3, 4), makeStruct({{"p", point(5, 6)}})});
       }},
  };
}

// Pushes the whole table first and then pops it in reverse. `positions[i]` is the stream position
// before push i, so it is also where pop i has to end, and after that pop exactly i values are
// left.
TEST_F(Registry, EveryKindOfValueComesBackFromItsPopWithCountAndPosition) {
  StringStack s;
  const std::vector<Value> values = everyKindOfValue();
  // Keeps the pushed arrays alive until their pops, as they are what the results are compared
  // with.
  std::vector<ArrayPtr> pushed;
  std::vector<double> positions;
  for (const Value& v : values) {
    positions.push_back(s.position());
    pushed.emplace_back(v.make());
    const Outcome o = s.push(pushed.back().get());
    ASSERT_FALSE(o.failed) << v.name << ": " << o.message;
    // The value was added to `pushed` before the push, so its size is the expected new count: 1
    // for the first row. The real count is checked on the next line for converted objects too.
    EXPECT_EQ(o.scalar(), v.viaConversion ? 0.0 : static_cast<double>(pushed.size())) << v.name;
    EXPECT_EQ(s.count(), static_cast<double>(pushed.size())) << v.name;
    // Even an empty array or a struct without fields takes up bytes, at least its type id.
    EXPECT_GT(s.position(), positions.back()) << v.name;
  }
  // The index is unsigned, so the test and the decrement share one expression: the body sees size
  // - 1 down to 0, and the loop ends before a wrapped index is used.
  for (std::size_t i = values.size(); i-- > 0;) {
    const Outcome o = s.pop();
    ASSERT_FALSE(o.failed) << values[i].name << ": " << o.message;
    std::string why;
    EXPECT_TRUE(mexhost::isIdentical(o.output.get(), pushed[i].get(), &why))
        << values[i].name << ": " << why << "\n got " << mexhost::describe(o.output.get());
    EXPECT_EQ(s.count(), static_cast<double>(i)) << values[i].name;
    EXPECT_EQ(s.position(), positions[i]) << values[i].name;
    // Warnings go to the output, so an empty text shows that nothing came back in a substitute
    // form such as a handle's text.
    EXPECT_EQ(o.out, "") << values[i].name;
  }
}

// What decides the rebuilding is the field in the stored struct, not whether an object was pushed:
// the struct `named` goes in as a plain struct and comes out as the Point (1, 2).
TEST_F(Registry, APopRebuildsAnyStructThatNamesItsFunction) {
  StringStack s;
  ArrayPtr named(makeStruct({{"x", makeScalar(1)}, {"y", makeScalar(2)}, {"nubrel_cname", makeChar("Point")}}));
  ArrayPtr plain(makeStruct({{"x", makeScalar(1)}, {"y", makeScalar(2)}}));
  ASSERT_FALSE(s.push(named.get()).failed);
  const Outcome o = s.pop();
  ASSERT_FALSE(o.failed) << o.message;
  ArrayPtr expected(point(1, 2));
  std::string why;
  EXPECT_TRUE(mexhost::isEqual(o.output.get(), expected.get(), &why)) << why;

  // The same x and y without the naming field come back as the struct they were, with no function
  // called.
  ASSERT_FALSE(s.push(plain.get()).failed);
  const Outcome p = s.pop();
  EXPECT_TRUE(mexhost::isEqual(p.output.get(), plain.get(), &why)) << why;
}

// Differs from a cell, where an unset element stays unset: a struct field without a value comes
// back as a 0x0 double. The two gaps are in the first and the last of the four values, so both
// ends are covered.
TEST_F(Registry, AStructFieldWithoutValueComesBackAsEmptyDouble) {
  StringStack s;
  ArrayPtr v(makeStruct({2, 1}, {"a", "b"}, {nullptr, makeScalar(1), makeChar("z"), nullptr}));
  ASSERT_FALSE(s.push(v.get()).failed);
  const Outcome o = s.pop();
  ASSERT_FALSE(o.failed) << o.message;
  ArrayPtr expected(makeStruct({2, 1}, {"a", "b"}, {makeDouble({}), makeScalar(1), makeChar("z"), makeDouble({})}));
  std::string why;
  EXPECT_TRUE(mexhost::isIdentical(o.output.get(), expected.get(), &why)) << why;
}

// Wraps a scalar in `levels` cells of 1x1: nested(0) is the 1 itself, nested(2) is a cell holding
// a cell holding 1. The caller gets the outermost array.
mxArray* nested(int levels) {
  mxArray* v = makeScalar(1);
  for (int i = 0; i < levels; ++i) v = makeCell({1, 1}, {v});
  return v;
}

// One push that must fail, with the full error text and the full printed output expected of it.
struct RefusedPush {
  const char* name;
  std::function<mxArray*()> make;
  // A std::string and not a literal, since many of the texts are put together from a class name or
  // a limit at run time.
  std::string message;
  const char* out;  // standard output of the call
};

TEST_F(Registry, ARefusedPushLeavesTheStackExactlyAsItWas) {
  const std::string noConversion =
      "nubrel_store: error: the second argument 'v' has a type it cannot handle (conversion "
      "'toStruct' failed): ";
  // The function's own error follows the class name.
  auto undefined = [&noConversion](const std::string& type) {
    // The class name appears twice: for "Opaque" the prefix is followed by "Opaque: Undefined
    // function 'toStruct' for input arguments of type 'Opaque'."
    return noConversion + type + ": Undefined function 'toStruct' for input arguments of type '" +
           type + "'.";
  };
  // Printed when the call of toStruct itself fails. A toStruct that succeeds with an unusable
  // result prints nothing, so those cases expect an empty output.
  const char* const conversionLine = "nubrel: stack: mexCallMATLAB toStruct(...) failed\n";
  // Conversions that succeed with something that cannot be rebuilt.
  const struct {
    const char* className;
    // Called anew for each conversion, so that each call hands out an array of its own.
    std::function<mxArray*()> result;
  } conversions[] = {
      {"GivesNumber", [] { return makeScalar(42); }},
      {"GivesCell", [] { return makeCell({1, 1}, {makeScalar(1)}); }},
      {"GivesHandle", [] { return mexhost::makeFunctionHandle("@sin"); }},
      {"GivesEmpty", [] { return makeDouble({}); }},
      {"GivesNoName", [] { return makeStruct({{"x", makeScalar(1)}}); }},
      {"GivesCellName", [] { return makeStruct({{"nubrel_cname", makeCell({1, 1}, {makeChar("Point")})}}); }},
  };
  for (const auto& c : conversions) {
    // The registered function keeps a reference to the table row, so `conversions` has to outlive
    // the last push below. The object to convert is ignored; just its class selects the result.
    mexhost::registerStructConversion(c.className, [&c](const mxArray*) { return c.result(); });
  }
  auto badConversion = [](const std::string& type, const std::string& returned) {
    // For the errors that name the class whose toStruct gave the wrong thing; `returned` describes
    // that result by size and class, such as "a 1x1 double".
    return "nubrel_store: error: the second argument 'v' has a type it cannot handle: toStruct of class " +
           type + " returned " + returned +
           ", not a struct whose field 'nubrel_cname' names the function that rebuilds it";
  };
  auto badName = [](const std::string& what) {
    // For a struct that was pushed with the field already in it: no toStruct was involved, so the
    // message names no class and describes the field's value.
    return "nubrel_store: error: the second argument 'v' holds a struct whose field 'nubrel_cname' is " +
           what + ", not a text naming the function that rebuilds it";
  };
  // The stand-in's str2func takes any text; Octave's fails for some of what
  // its func2str gives.
  mexhost::ScopedFunction str2func("str2func", [](int, mxArray* plhs[], int, mxArray* prhs[]) -> int {
    const std::string text = mexhost::textOf(prhs[0]);
    // mexErrMsgIdAndTxt does not return, so no output is set for such a text. Push tries str2func
    // on the handle's text before it accepts the handle, and "parse error" becomes the end of its
    // message.
    if (text.find("it's") != std::string::npos) mexErrMsgIdAndTxt("test:parse", "parse error");
    plhs[0] = mexhost::makeFunctionHandle(text);
    return 0;
  });
  // Several rows put the bad value behind a good element or deep inside, so the refusal comes
  // after part of the value was acceptable. The class number 0x12000 does not fit the 16 bits
  // below the cookie: cut down to them it would be 0x2000, which under the cookie is the marker of
  // an unset element.
  const std::vector<RefusedPush> cases = {
      {"toStruct gives a number", [] { return mexhost::makeObject("GivesNumber"); },
       badConversion("GivesNumber", "a 1x1 double"), ""},
      {"toStruct gives a cell", [] { return mexhost::makeObject("GivesCell"); },
       badConversion("GivesCell", "a 1x1 cell"), ""},
      {"toStruct gives a handle", [] { return mexhost::makeObject("GivesHandle"); },
       badConversion("GivesHandle", "a 1x1 function_handle"), ""},
      {"toStruct gives []", [] { return mexhost::makeObject("GivesEmpty"); },
       badConversion("GivesEmpty", "a 0x0 double"), ""},
      {"toStruct gives a struct without nubrel_cname",
       [] { return makeCell({1, 2}, {makeScalar(1), mexhost::makeObject("GivesNoName")}); },
       badConversion("GivesNoName", "a 1x1 struct without the field 'nubrel_cname'"), ""},
      {"toStruct gives a struct whose nubrel_cname is a cell", [] { return mexhost::makeObject("GivesCellName"); },
       badConversion("GivesCellName", "a 1x1 struct whose field 'nubrel_cname' is a 1x1 cell"), ""},
      {"nubrel_cname holding a struct", [] { return makeStruct({{"nubrel_cname", makeStruct({})}}); },
       badName("a 1x1 struct"), ""},
      {"nubrel_cname holding a cell, inside a cell",
       [] {
         // The bad field is the second one of a struct that is the second element of a cell, so
         // the check has to look at nested structs and at more than the first field.
         return makeCell({1, 2}, {makeScalar(1), makeStruct({{"z", makeScalar(2)},
                                                             {"nubrel_cname", makeCell({1, 1}, {makeChar("f")})}})});
       },
       badName("a 1x1 cell"), ""},
      {"nubrel_cname holding a number", [] { return makeStruct({{"nubrel_cname", makeScalar(5)}}); },
       badName("a 1x1 double"), ""},
      {"nubrel_cname holding two rows", [] { return makeStruct({{"nubrel_cname", makeChar(u"abcd", {2, 2})}}); },
       badName("a 2x2 char"), ""},
      {"handle whose text does not parse again",
       [] { return makeCell({1, 2}, {makeScalar(1), mexhost::makeFunctionHandle("@() disp ('it's')")}); },
       "nubrel_store: error: the second argument 'v' holds the function handle '@() disp ('it's')', which "
       "str2func cannot rebuild from its text: parse error",
       ""},
      {"object without conversion", [] { return mexhost::makeObject("Opaque"); },
       undefined("Opaque"), conversionLine},
      {"unknown class", [] { return mexhost::makeObject("VoidThing", nullptr, mxUNKNOWN_CLASS); },
       undefined("VoidThing"), conversionLine},
      {"unconvertible object deep in a cell",
       [] {
         // The object sits on the second level, with a good value before it and another one after
         // the inner cell.
         return makeCell({1, 3}, {makeScalar(1), makeCell({1, 2}, {makeChar("ab"), mexhost::makeObject("Opaque")}),
                                  makeScalar(2)});
       },
       undefined("Opaque"), conversionLine},
      {"unconvertible object in a struct field",
       [] {
         // Two elements with two fields take four values; the object is the last of them, so all
         // the others are met before the refusal.
         return makeStruct({1, 2}, {"a", "b"},
                           {makeScalar(1), makeScalar(2), makeScalar(3), mexhost::makeObject("Opaque")});
       },
       undefined("Opaque"), conversionLine},
      // MATLAB's string, datetime, table and containers.Map are classdef
      // objects without a toStruct method.
      {"MATLAB string", [] { return mexhost::makeObject("string"); }, undefined("string"), conversionLine},
      {"containers.Map in a cell",
       [] { return makeCell({1, 1}, {mexhost::makeObject("containers.Map")}); }, undefined("containers.Map"),
       conversionLine},
      {"class number beyond the type id",
       [] { return makeCell({1, 2}, {makeScalar(1), mexhost::makeObject("Odd", nullptr, 0x12000)}); },
       undefined("Odd"), conversionLine},
      {"nested too deep", [] { return nested(nubrel::record::kMaxNestingDepth + 1); },
       "nubrel_store: error: the second argument 'v' is nested more than " +
           std::to_string(nubrel::record::kMaxNestingDepth) + " levels deep",
       ""},
  };
  // A new stack for each row, holding one known record, so that a row that goes wrong cannot spoil
  // the next.
  for (const RefusedPush& c : cases) {
    StringStack s;
    ArrayPtr below(makeDouble({4, 2}));
    ASSERT_FALSE(s.push(below.get()).failed);
    const double position = s.position();
    // The bytes are compared besides the position, since a position put back alone would not show
    // a record below that was overwritten or bytes left behind the top.
    const std::string bytes = s.file.bytes();

    ArrayPtr v(c.make());
    const Outcome o = s.push(v.get());
    EXPECT_TRUE(o.hostError) << c.name;
    EXPECT_EQ(o.identifier, "nubrel:mexfile") << c.name;
    EXPECT_EQ(o.message, c.message) << c.name;
    EXPECT_EQ(o.out, c.out) << c.name;
    EXPECT_EQ(s.count(), 1) << c.name;
    EXPECT_EQ(s.position(), position) << c.name;
    EXPECT_EQ(s.file.bytes(), bytes) << c.name;

    // The state must also work, not just look the same: the value below pops whole and the
    // position ends at 0.
    const Outcome popped = s.pop();
    ASSERT_FALSE(popped.failed) << c.name << ": " << popped.message;
    EXPECT_TRUE(mexhost::isIdentical(popped.output.get(), below.get())) << c.name;
    EXPECT_EQ(s.position(), 0) << c.name;
  }
}

// MATLAB's classdef objects may report a class number outside the
// enumeration (the strict stand-in gives every object one): they take the
// struct conversion as class 18 does.
TEST_F(Registry, ObjectsWithAClassNumberBeyondTheEnumerationGoThroughToStruct) {
  // Strict mode lasts for this scope and is what gives the Point its large class number.
  mexhost::ScopedStrictMode strict(true);
  StringStack s;
  ArrayPtr p(point(7, 8));
  // Checks the premise of the test. 0x1FFF is the largest number below the flag bits 0x2000,
  // 0x4000 and 0x8000 of the type id; with a smaller class number the push would show nothing
  // about this case.
  ASSERT_GT(static_cast<int>(mxGetClassID(p.get())), 0x1FFF);
  const Outcome pushed = s.push(p.get());
  ASSERT_FALSE(pushed.failed) << pushed.message;
  EXPECT_EQ(mxGetScalar(pushed.output.get()), 0.0) << "went through toStruct";
  const Outcome popped = s.pop();
  ASSERT_FALSE(popped.failed) << popped.message;
  std::string why;
  EXPECT_TRUE(mexhost::isIdentical(popped.output.get(), p.get(), &why)) << why;
}

TEST_F(Registry, AFailedFunc2strRefusesThePush) {
  // Reports failure by its return value and raises no error, so there is no error text of its own
  // to pass on.
  mexhost::ScopedFunction failing("func2str", [](int, mxArray*[], int, mxArray*[]) { return 1; });
  StringStack s;
  ArrayPtr below(makeScalar(9));
  ASSERT_FALSE(s.push(below.get()).failed);
  ArrayPtr v(makeCell({1, 2}, {makeScalar(1), mexhost::makeFunctionHandle("@cos")}));
  const Outcome o = s.push(v.get());
  EXPECT_EQ(o.identifier, "nubrel:mexfile");
  EXPECT_EQ(o.out, "error: func2str failed\n");
  EXPECT_EQ(s.count(), 1);
  // The scalar below takes 8 bytes of data and 4 of type id, so 12 is the position before the
  // refused push.
  EXPECT_EQ(s.position(), 12);
  const Outcome popped = s.pop();
  EXPECT_TRUE(mexhost::isIdentical(popped.output.get(), below.get()));
}

// The stack holds three records: a 3, a cell with a handle, and a struct naming an unknown
// function. The two failed rebuilds still use up their records, so the count goes 3, 2, 1, 0 and
// the 3 stays reachable.
TEST_F(Registry, AFailedRebuildGivesTheStoredStructAndAFailedStr2funcTheText) {
  StringStack s;
  ArrayPtr below(makeScalar(3));
  ASSERT_FALSE(s.push(below.get()).failed);
  ArrayPtr handles(makeCell({1, 2}, {mexhost::makeFunctionHandle("@tan"), makeScalar(1)}));
  ArrayPtr kept(makeStruct({{"nubrel_cname", makeChar("NoSuchClass")}, {"z", makeScalar(4)}}));
  ASSERT_FALSE(s.push(handles.get()).failed);
  ASSERT_FALSE(s.push(kept.get()).failed);

  const Outcome o = s.pop();
  ASSERT_FALSE(o.failed) << o.message;
  std::string why;
  EXPECT_TRUE(mexhost::isIdentical(o.output.get(), kept.get(), &why)) << why;
  // The order is part of the check: first the failed call, then the host's error for it, then the
  // warning that tells what the caller got instead.
  EXPECT_EQ(o.out,
            "nubrel: stack: mexCallMATLAB NoSuchClass(...) failed\n"
            "nubrel: stack: NoSuchClass: Undefined function 'NoSuchClass' for input arguments of type "
            "'struct'.\n"
            "warning: nubrel_store: the value comes back as the struct that was stored, since "
            "'NoSuchClass' did not rebuild it\n");
  EXPECT_EQ(s.count(), 2);

  // A handle that str2func does not rebuild comes back as the text that was
  // stored, so that the values below stay within reach.
  {
    // Replaced after the pushes and for this block alone: push tries str2func as well and would
    // have refused the cell.
    mexhost::ScopedFunction failing("str2func", [](int, mxArray*[], int, mxArray*[]) -> int {
      mexErrMsgIdAndTxt("test:str2func", "str2func refused");
    });
    const Outcome c = s.pop();
    ASSERT_FALSE(c.failed) << c.message;
    // Just the handle is replaced by its text; the scalar next to it and the shape of the cell
    // stay.
    ArrayPtr asText(makeCell({1, 2}, {makeChar("@tan"), makeScalar(1)}));
    EXPECT_TRUE(mexhost::isIdentical(c.output.get(), asText.get(), &why)) << why;
    EXPECT_EQ(c.out,
              "error: str2func failed\nnubrel: stack: str2func: str2func refused\n"
              "warning: nubrel_store: the function handle '@tan' comes back as its text, since str2func "
              "could not rebuild it\n");
    EXPECT_EQ(s.count(), 1);
  }
  const Outcome c = s.pop();
  EXPECT_TRUE(mexhost::isIdentical(c.output.get(), below.get(), &why)) << why;
  EXPECT_EQ(s.count(), 0);
  EXPECT_EQ(s.position(), 0);
}

// A record stored before push refused a "nubrel_cname" that is not a text
// comes back as its struct, with a warning, without asking the host for a
// text it does not hold (Octave's mxGetString raises an error for these).
TEST_F(Registry, AStoredStructWhoseClassNameIsNotATextComesBackAsTheStruct) {
  // The records are written by hand, because push refuses such a struct and could not make them.
  const struct {
    const char* name;
    std::string field;  // the record of the field's value
    std::function<mxArray*()> value;
  } cases[] = {
      {"struct", Bytes().i32(0).u32(0xB7E42002), [] { return makeStruct({}); }},
      {"cell", Bytes().f64(1).u32(0xB7E42006).u32(0xB7E42001), [] { return makeCell({1, 1}, {makeScalar(1)}); }},
  };
  for (const auto& c : cases) {
    StringStack s;
    const std::string below = Bytes().f64(7).u32(0xB7E42006);
    // A record is read from its end: the word of a 1x1 struct, 1 field, a name of 12 bytes, the
    // name, then the field's value. So the bytes are laid down in the opposite order, with the
    // record of the 7 at the very bottom.
    s.file.setBytes(Bytes().append(below).append(c.field).text("nubrel_cname").u32(12).i32(1).u32(0xB7E42002));
    // The bytes were set directly, past push, so the count has to be told that they are two
    // records.
    s.stack.setCount(2);
    const Outcome o = s.pop();
    ASSERT_FALSE(o.failed) << c.name << ": " << o.message;
    ArrayPtr expected(makeStruct({{"nubrel_cname", c.value()}}));
    std::string why;
    EXPECT_TRUE(mexhost::isIdentical(o.output.get(), expected.get(), &why)) << c.name << ": " << why;
    EXPECT_EQ(o.out,
              "warning: nubrel_store: the value comes back as the struct that was stored, since its field "
              "'nubrel_cname' is not a text\n")
        << c.name;
    // Reached only if the pop above consumed the nested field record to its first byte.
    EXPECT_EQ(s.pop().scalar(), 7) << c.name;
    EXPECT_EQ(s.count(), 0) << c.name;
  }
}

// A top record that cannot be valid fails the pop and leaves everything
// where it was: the top, the count, the bytes; the stack still takes pushes
// and gives them back.
TEST(PopUnreadable, ARecordThatCannotBeValidFailsAndLeavesTheStackAsItWas) {
  // The cases with a cookie fail on the class or the marker, the others on the cookie itself,
  // whose errors carry no identifier.
  const struct {
    const char* name;
    std::string top;
    const char* identifier;
    // The hexadecimal numbers have no leading zeros, and the magic field is the word with its
    // lower 16 bits cleared: 12345678 gives 12340000, and 6 gives 0.
    const char* message;
  } cases[] = {
      {"void", Bytes().u32(0xB7E42005), "nubrel:mexfile",
       "nubrel_store: error: the type id 5 found on the stack cannot be handled"},
      {"object with dimensions", Bytes().u64(2).u64(2).i32(2).u32(0xB7E40012), "nubrel:mexfile",
       "nubrel_store: error: the type id 18 found on the stack cannot be handled"},
      {"no cookie", Bytes().u32(0x12345678), "",
       "failed to find magic cookie in type id: 12345678 magic field: 12340000\n"},
      {"no cookie, small", Bytes().u32(0x00000006), "", "failed to find magic cookie in type id: 6 magic field: 0\n"},
      {"near cookie", Bytes().u32(0xB7E50006), "",
       "failed to find magic cookie in type id: b7e50006 magic field: b7e50000\n"},
      {"marker of an unset element at the top", Bytes().u32(0xB7E42000), "nubrel:mexfile",
       "nubrel_store: stack underrun (input stream is not good)"},
  };
  for (const auto& c : cases) {
    StringStack s;
    const std::string below = Bytes().f64(7).u32(0xB7E42006);
    const std::string all = below + c.top;
    s.file.setBytes(all);
    s.stack.setCount(2);
    // The second attempt has to fail in the same way, which it can do only if the first one put
    // everything back.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const Outcome o = s.pop();
      EXPECT_TRUE(o.hostError) << c.name;
      EXPECT_EQ(o.identifier, c.identifier) << c.name;
      EXPECT_EQ(o.message, c.message) << c.name;
      EXPECT_EQ(o.output, nullptr) << c.name;
      EXPECT_EQ(s.count(), 2) << c.name;
      EXPECT_EQ(s.position(), static_cast<double>(all.size())) << c.name;
      EXPECT_EQ(s.file.bytes(), all) << c.name;
      // A bad record at the top fails its pop but does not refuse the stack, in contrast to bad
      // bytes found below a record that was read.
      EXPECT_FALSE(s.stack.refused()) << c.name;
    }
    // A value pushed on top comes back while the word below it is a type
    // id; one without the cookie is not a record boundary.
    ArrayPtr v(makeScalar(9));
    ASSERT_FALSE(s.push(v.get()).failed) << c.name;
    const Outcome nine = s.pop();
    // Derived from the table: the rows with an empty identifier are those whose word lacks the
    // cookie.
    const bool cookie = !std::string(c.identifier).empty();
    // After reading the 9, pop also looks at the word below it. Without a cookie there the pop
    // fails although its own record is sound, and the stack is refused from then on.
    EXPECT_EQ(nine.failed, !cookie) << c.name;
    if (cookie) {
      EXPECT_EQ(nine.scalar(), 9) << c.name;
    }
    EXPECT_EQ(s.stack.refused(), !cookie) << c.name;
  }
}

// Bytes below the popped record that are not a record (a damaged dimension
// that made the record claim more or fewer bytes than it has): the pop fails,
// the stack stays as it was and refuses every later call.
TEST(PopUnreadable, BytesBelowThatAreNotARecordRefuseTheStack) {
  // Each top record can be read, and the trouble shows in the bytes under it: 0x11111111 after the
  // three doubles of the 1x3, two bytes where a type id needs four, and a zero word.
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      // A 2x3 double whose first dimension became 1: 24 of its 48 bytes read.
      {"dimension made smaller",
       Bytes().f64(5).u32(0xB7E42006).raw(std::string(48, '\x11').data(), 48).u64(1).u64(3).i32(2).u32(0xB7E40006)},
      // A scalar with a few stray bytes below it.
      {"stray bytes below a scalar", Bytes().u16(7).f64(1).u32(0xB7E42006)},
      // A scalar whose word below has no cookie.
      {"no type id below a scalar", Bytes().u32(0x01020304).u32(0).f64(1).u32(0xB7E42006)},
  };
  for (const auto& c : cases) {
    StringStack s;
    s.file.setBytes(c.content);
    // Not the number of records in these bytes, just a value that a failed pop must leave alone.
    s.stack.setCount(2);
    const Outcome o = s.pop();
    EXPECT_TRUE(o.hostError) << c.name;
    EXPECT_EQ(o.identifier, "nubrel:mexfile") << c.name;
    EXPECT_EQ(o.message,
              "nubrel_store: error: the stack is damaged: the bytes below the top record are not a "
              "record; clear nubrel_store to start a new stack")
        << c.name;
    EXPECT_EQ(o.output, nullptr) << c.name;
    EXPECT_EQ(s.count(), 2) << c.name;
    EXPECT_EQ(s.position(), static_cast<double>(c.content.size())) << c.name;
    // Position and count are back where they were, yet the stack is marked: the bytes below cannot
    // be relied on as records.
    EXPECT_TRUE(s.stack.refused()) << c.name;
  }
}

// After a reset of the count (mode 2) the values kept below still pop, and
// the count stays at 0.
TEST(PopCount, PopsAfterAResetStopAtZero) {
  // Two records with a count of 0. Taking one off would wrap the unsigned count to 2^64 - 1, so
  // pop has to stop it at 0.
  StringStack s;
  ArrayPtr a(makeScalar(1));
  ArrayPtr b(makeCell({1, 2}, {makeScalar(2), makeChar("x")}));
  ASSERT_FALSE(s.push(a.get()).failed);
  ASSERT_FALSE(s.push(b.get()).failed);
  // Changes the count alone; the bytes and the position stay, which is why both values can still
  // be popped.
  s.stack.setCount(0);
  std::string why;
  EXPECT_TRUE(mexhost::isIdentical(s.pop().output.get(), b.get(), &why)) << why;
  EXPECT_EQ(s.count(), 0);
  EXPECT_EQ(s.pop().scalar(), 1);
  EXPECT_EQ(s.count(), 0);
}

}  // namespace
