// The builders lay values out the way MATLAB stores them, and refuse
// arguments that do not describe a value.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "mexhost.h"

namespace mexhost {
namespace {

// Copies a raw index buffer so that it can be compared as a whole. Pass columns + 1 for jc, and
// the number of stored entries for ir.
std::vector<mwIndex> indices(const mwIndex* p, size_t n) { return std::vector<mwIndex>(p, p + n); }

TEST(Builders, SparseEntriesAreSortedIntoColumnMajorLayout) {
  // [0 7; 5 0; 0 9] given out of order, nzmax larger than the entries.
  ArrayPtr a(makeSparse(3, 2, {{2, 1, 9.0, -9.0}, {1, 0, 5.0, -5.0}, {0, 1, 7.0, -7.0}}, true, 4));
  // The requested 4 is kept although there are 3 entries, so the checks below read three slots and
  // leave out the spare one.
  EXPECT_EQ(mxGetNzmax(a.get()), 4u);
  EXPECT_EQ(indices(mxGetJc(a.get()), 3), (std::vector<mwIndex>{0, 1, 3}));
  EXPECT_EQ(indices(mxGetIr(a.get()), 3), (std::vector<mwIndex>{1, 0, 2}));
  EXPECT_EQ(std::vector<double>(mxGetPr(a.get()), mxGetPr(a.get()) + 3),
            (std::vector<double>{5, 7, 9}));
  EXPECT_EQ(std::vector<double>(mxGetPi(a.get()), mxGetPi(a.get()) + 3),
            (std::vector<double>{-5, -7, -9}));

  ArrayPtr flags(makeSparseLogical(2, 3, {{1, 2}, {0, 0}}));
  EXPECT_EQ(mxGetClassID(flags.get()), mxLOGICAL_CLASS);
  // Column 1 is empty, which shows as the repeated 1: its start equals the start of column 2.
  EXPECT_EQ(indices(mxGetJc(flags.get()), 4), (std::vector<mwIndex>{0, 1, 1, 2}));
  EXPECT_EQ(indices(mxGetIr(flags.get()), 2), (std::vector<mwIndex>{0, 1}));
  EXPECT_TRUE(mxGetLogicals(flags.get())[1]);

  // First a repeated position, then row 2 in a matrix whose rows are 0 and 1.
  EXPECT_THROW(makeSparse(2, 2, {{0, 0, 1.0}, {0, 0, 2.0}}), std::invalid_argument);
  EXPECT_THROW(makeSparse(2, 2, {{2, 0, 1.0}}), std::invalid_argument);
}

TEST(Builders, ClassesAndShapesFollowTheArguments) {
  ArrayPtr bytes(makeNumeric<int8_t>({1, -2, 3, -4}, {2, 2}));
  EXPECT_EQ(mxGetClassID(bytes.get()), mxINT8_CLASS);
  // Storage runs down the columns, so index 3 is the bottom right element of the 2x2 matrix.
  EXPECT_EQ(static_cast<int8_t*>(mxGetData(bytes.get()))[3], -4);
  // Empty dims select the default shape, and the second value list alone makes the array complex.
  ArrayPtr words(makeNumeric<uint64_t>({1}, {}, {2}));
  EXPECT_EQ(mxGetClassID(words.get()), mxUINT64_CLASS);
  EXPECT_TRUE(mxIsComplex(words.get()));
  // The temporary ArrayPtr lives until the end of the statement, long enough for the class to be
  // read.
  EXPECT_EQ(mxGetClassID(ArrayPtr(makeNumeric<float>({1})).get()), mxSINGLE_CLASS);

  ArrayPtr row(makeDouble({1, 2, 3}));
  EXPECT_EQ(mxGetM(row.get()), 1u);
  EXPECT_EQ(mxGetN(row.get()), 3u);
  ArrayPtr empty(makeDouble({}));
  EXPECT_EQ(mxGetM(empty.get()), 0u) << "[] is 0x0";
  ArrayPtr cube(makeLogical(std::vector<bool>(8, true), {2, 2, 2}));
  EXPECT_EQ(mxGetNumberOfDimensions(cube.get()), 3u);

  // Element 0 gets 1 and unset, element 1 gets unset and 4. A swapped loop order would put the 4
  // elsewhere or fail on the unset fields.
  ArrayPtr s(makeStruct({2, 1}, {"a", "b"}, {makeScalar(1), nullptr, nullptr, makeScalar(4)}));
  EXPECT_EQ(mxGetScalar(mxGetField(s.get(), 0, "a")), 1.0);
  EXPECT_EQ(mxGetField(s.get(), 0, "b"), nullptr);
  EXPECT_EQ(mxGetScalar(mxGetField(s.get(), 1, "b")), 4.0);

  // A number beyond the built-in classes is kept, and is compared as int because the enumeration
  // has no name for it.
  ArrayPtr odd(makeObject("Odd", nullptr, 0x2012));
  EXPECT_EQ(static_cast<int>(mxGetClassID(odd.get())), 0x2012);
  EXPECT_STREQ(mxGetClassName(odd.get()), "Odd");
}

TEST(Builders, WrongArgumentsThrowAndReleaseWhatTheyWereGiven) {
  mxArray* given = makeScalar(1);
  EXPECT_THROW(makeCell({1, 3}, {given}), std::invalid_argument);
  // given is used here as an address to look up; its array was released by the throwing builder.
  EXPECT_FALSE(isLiveArray(given));
  given = makeScalar(1);
  EXPECT_THROW(makeStruct({1, 1}, {"a", "b"}, {given}), std::invalid_argument);
  EXPECT_FALSE(isLiveArray(given));
  given = makeScalar(1);
  // The count is right, two values for two fields, so this reaches the failure of the struct
  // creation itself.
  EXPECT_THROW(makeStruct({1, 1}, {"a", "a"}, {given, nullptr}), std::invalid_argument);
  EXPECT_FALSE(isLiveArray(given));
  given = makeStruct({});
  EXPECT_THROW(makeObject("Cell", given, mxCELL_CLASS), std::invalid_argument);
  EXPECT_FALSE(isLiveArray(given));
  EXPECT_THROW(makeDouble({1, 2}, {3, 1}), std::invalid_argument);
  // The real and imaginary parts must have the same length.
  EXPECT_THROW(makeDouble({1, 2}, {}, {1}), std::invalid_argument);
}

}  // namespace
}  // namespace mexhost
