// The matrix API keeps MATLAB's semantics: shapes, storage, creation
// failures, text, sparse layout and the ownership rules of containers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "mexhost.h"

namespace mexhost {
namespace {

using ::testing::HasSubstr;

// Each expected shape has at least two entries, because the test reads expected[0] as the row
// count and multiplies it by n for the element count.
struct ShapeCase {
  const char* name;
  std::vector<mwSize> given;
  std::vector<mwSize> expected;
  size_t n;  // mxGetN: the product of the dimensions after the first
};

// Each shape is built in six classes through three different creation functions, so a rule applied
// in only one of them shows up as a failure for that class.
TEST(MatrixShape, DimensionsAreNormalisedAsMatlabDoes) {
  const ShapeCase cases[] = {
      {"no dimensions", {}, {1, 1}, 1},
      {"one dimension", {5}, {5, 1}, 1},
      {"trailing singletons dropped", {2, 3, 1, 1}, {2, 3}, 3},
      {"all singletons", {1, 1, 1}, {1, 1}, 1},
      {"inner singleton kept", {2, 1, 3}, {2, 1, 3}, 3},
      {"zero with trailing one", {0, 3, 1}, {0, 3}, 3},
      {"three dimensions", {2, 3, 4}, {2, 3, 4}, 12},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (mxClassID id : {mxDOUBLE_CLASS, mxINT16_CLASS, mxCHAR_CLASS, mxLOGICAL_CLASS, mxCELL_CLASS,
                         mxSTRUCT_CLASS}) {
      SCOPED_TRACE(id);
      ArrayPtr a;
      if (id == mxCELL_CLASS) {
        // An empty vector passes a count of zero and a data pointer that may be null, so the
        // creation functions must not read the dimensions before checking the count.
        a.reset(mxCreateCellArray(c.given.size(), c.given.data()));
      } else if (id == mxSTRUCT_CLASS) {
        a.reset(mxCreateStructArray(c.given.size(), c.given.data(), 0, nullptr));
      } else {
        a.reset(mxCreateNumericArray(c.given.size(), c.given.data(), id, mxREAL));
      }
      ASSERT_NE(a, nullptr);
      // The stored number of dimensions bounds the copy below. It may be smaller than the number
      // given: {2, 3, 1, 1} comes back as two dimensions.
      const mwSize nd = mxGetNumberOfDimensions(a.get());
      EXPECT_EQ(std::vector<mwSize>(mxGetDimensions(a.get()), mxGetDimensions(a.get()) + nd),
                c.expected);
      EXPECT_EQ(mxGetM(a.get()), c.expected[0]);
      // The later dimensions fold into the column count. For 2x3x4, M is 2 and N is 3 * 4 = 12, so
      // M * N is still the full 24 elements.
      EXPECT_EQ(mxGetN(a.get()), c.n);
      EXPECT_EQ(mxGetNumberOfElements(a.get()), c.expected[0] * c.n);
      // One zero dimension is enough to be empty: {0, 3, 1} has N = 3 but 0 * 3 = 0 elements.
      EXPECT_EQ(mxIsEmpty(a.get()), c.expected[0] * c.n == 0);
    }
  }
}

TEST(MatrixStorage, ElementSizesAndSeparateComplexStorage) {
  const struct {
    mxClassID id;
    size_t size;
    const char* name;
  } cases[] = {
      {mxDOUBLE_CLASS, 8, "double"}, {mxSINGLE_CLASS, 4, "single"}, {mxINT8_CLASS, 1, "int8"},
      {mxUINT8_CLASS, 1, "uint8"},   {mxINT16_CLASS, 2, "int16"},   {mxUINT16_CLASS, 2, "uint16"},
      {mxINT32_CLASS, 4, "int32"},   {mxUINT32_CLASS, 4, "uint32"}, {mxINT64_CLASS, 8, "int64"},
      {mxUINT64_CLASS, 8, "uint64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const mwSize dims[] = {2, 3};
    // Asking for mxCOMPLEX makes even the integer classes allocate an imaginary part, which the
    // pointer checks below rely on.
    ArrayPtr a(mxCreateNumericArray(2, dims, c.id, mxCOMPLEX));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(mxGetClassID(a.get()), c.id);
    EXPECT_STREQ(mxGetClassName(a.get()), c.name);
    EXPECT_EQ(mxGetElementSize(a.get()), c.size);
    EXPECT_TRUE(mxIsNumeric(a.get()));
    EXPECT_TRUE(mxIsComplex(a.get()));
    // Separate, zeroed real and imaginary parts; mxGetPr/Pi give the same
    // storage as mxGetData/ImagData whatever the class.
    char* re = static_cast<char*>(mxGetData(a.get()));
    char* im = static_cast<char*>(mxGetImagData(a.get()));
    ASSERT_NE(re, nullptr);
    ASSERT_NE(im, nullptr);
    EXPECT_EQ(static_cast<void*>(mxGetPr(a.get())), re);
    EXPECT_EQ(static_cast<void*>(mxGetPi(a.get())), im);
    // Six is the element count of the 2x3 array, so each part takes 48 bytes for double and 6 for
    // int8.
    const size_t bytes = 6 * c.size;
    // Either part may come first in memory; all that is required is that one ends before the other
    // begins.
    EXPECT_TRUE(re + bytes <= im || im + bytes <= re) << "real and imaginary parts overlap";
    EXPECT_EQ(std::vector<char>(re, re + bytes), std::vector<char>(bytes, 0));
    EXPECT_EQ(std::vector<char>(im, im + bytes), std::vector<char>(bytes, 0));
  }
  ArrayPtr cell(mxCreateCellMatrix(1, 1));
  ArrayPtr structure(mxCreateStructMatrix(1, 1, 0, nullptr));
  // Cells and structs store pointers to other arrays, so their element size is that of a pointer,
  // even for a struct without fields.
  EXPECT_EQ(mxGetElementSize(cell.get()), sizeof(void*));
  EXPECT_EQ(mxGetElementSize(structure.get()), sizeof(void*));
  ArrayPtr text(mxCreateString("a"));
  ArrayPtr flag(mxCreateLogicalScalar(true));
  // A character takes two bytes, as a UTF-16 code unit does, although mxCreateString is given
  // single-byte text.
  EXPECT_EQ(mxGetElementSize(text.get()), 2u);
  EXPECT_EQ(mxGetElementSize(flag.get()), 1u);
  EXPECT_FALSE(mxIsNumeric(text.get()));
  EXPECT_FALSE(mxIsNumeric(flag.get()));
  EXPECT_TRUE(mxGetLogicals(flag.get())[0]);

  ArrayPtr real(mxCreateDoubleMatrix(0, 3, mxREAL));
  EXPECT_EQ(mxGetData(real.get()), nullptr) << "no elements, no storage";
  EXPECT_EQ(mxGetImagData(real.get()), nullptr);
  // With no storage there is nothing to read, so mxGetScalar has to answer 0.0 without following
  // the null data pointer.
  EXPECT_EQ(mxGetScalar(real.get()), 0.0);
}

TEST(MatrixCreate, ImpossibleRequestsGiveNull) {
  const mwSize huge = std::numeric_limits<mwSize>::max();
  // Half the maximum times three passes the largest mwSize, so the element count itself cannot be
  // represented.
  const mwSize overflow[] = {huge / 2, 3};
  // A quarter of the maximum is a valid count, but at 8 bytes per double the size is about twice
  // what mwSize can hold. Checking only the product of the dimensions would miss this.
  const mwSize bytesOverflow[] = {huge / 4, 1};  // elements fit, bytes do not
  const mwSize big[] = {1024, 1024};
  const char* duplicate[] = {"a", "a"};
  const char* invalid[] = {"1a"};
  const char* underscore[] = {"_a"};
  const char* empty[] = {""};
  // The name has 64 characters, one more than the 63 that MATLAB allows in an identifier.
  const char* longName[] = {"a234567890123456789012345678901234567890123456789012345678901234"};

  EXPECT_EQ(ArrayPtr(mxCreateNumericArray(2, overflow, mxDOUBLE_CLASS, mxREAL)), nullptr);
  EXPECT_EQ(ArrayPtr(mxCreateNumericArray(2, bytesOverflow, mxDOUBLE_CLASS, mxREAL)), nullptr);
  EXPECT_EQ(ArrayPtr(mxCreateCellArray(2, overflow)), nullptr);
  EXPECT_EQ(ArrayPtr(mxCreateStructArray(2, overflow, 0, nullptr)), nullptr);
  EXPECT_EQ(ArrayPtr(mxCreateSparse(huge, 2, 1, mxREAL)), nullptr) << "m * n overflows";
  // The 1x1 shape is harmless here; it is the storage for huge / 4 nonzeros, at 8 bytes per value,
  // that overflows.
  EXPECT_EQ(ArrayPtr(mxCreateSparse(1, 1, huge / 4, mxREAL)), nullptr);
  // This and the next request fail for their kind, not their size: cells are not made by the
  // numeric creator, and characters have no imaginary part.
  EXPECT_EQ(ArrayPtr(mxCreateNumericMatrix(1, 1, mxCELL_CLASS, mxREAL)), nullptr);
  EXPECT_EQ(ArrayPtr(mxCreateNumericMatrix(1, 1, mxCHAR_CLASS, mxCOMPLEX)), nullptr);
  EXPECT_EQ(ArrayPtr(mxCreateStructMatrix(1, 1, 2, duplicate)), nullptr);
  EXPECT_EQ(ArrayPtr(mxCreateStructMatrix(1, 1, 1, invalid)), nullptr);
  EXPECT_EQ(ArrayPtr(mxCreateStructMatrix(1, 1, 1, underscore)), nullptr);
  EXPECT_EQ(ArrayPtr(mxCreateStructMatrix(1, 1, 1, empty)), nullptr);
  EXPECT_EQ(ArrayPtr(mxCreateStructMatrix(1, 1, 1, longName)), nullptr);
  // The product of count and size must be checked before allocating, since a wrapped product would
  // give a block of the wrong size.
  EXPECT_EQ(mxCalloc(huge / 2, 4), nullptr);

  // The same request succeeds or fails with the host's allocation limit.
  ArrayPtr fits(mxCreateNumericArray(2, big, mxDOUBLE_CLASS, mxREAL));
  // Created before the limit is lowered: 1024 * 1024 doubles take 8 MiB. The array is also the
  // source for the duplicate attempted below.
  EXPECT_NE(fits, nullptr);
  // The limit outlives this test, so a guard resets it on any exit from the scope. It is declared
  // after fits and therefore runs before that array is released.
  struct RestoreLimit {
    ~RestoreLimit() { setAllocationLimit(0); }
  } restore;
  setAllocationLimit(1 << 20);
  EXPECT_EQ(ArrayPtr(mxCreateNumericArray(2, big, mxDOUBLE_CLASS, mxREAL)), nullptr);
  // One byte per element makes exactly 1 << 20 bytes, which equals the limit, so the limit is
  // inclusive. The mxMalloc below asks for one byte more and fails.
  EXPECT_NE(ArrayPtr(mxCreateNumericArray(2, big, mxUINT8_CLASS, mxREAL)), nullptr);
  EXPECT_EQ(ArrayPtr(mxCreateSparse(1, 1, 1 << 20, mxREAL)), nullptr);
  // The pointer slots of a cell count against the limit too, even though no element has been set.
  EXPECT_EQ(ArrayPtr(mxCreateCellMatrix(1024, 1024)), nullptr);
  EXPECT_EQ(mxMalloc((1 << 20) + 1), nullptr);
  // A copy needs its own 8 MiB, so it fails although its source already exists.
  EXPECT_EQ(ArrayPtr(mxDuplicateArray(fits.get())), nullptr);
  setAllocationLimit(0);
  // Zero selects the default limit; it does not forbid allocation.
  EXPECT_GT(allocationLimit(), size_t{1} << 20);
}

TEST(MatrixChar, StringsConvertOneBytePerCharacter) {
  ArrayPtr empty(mxCreateString(""));
  EXPECT_EQ(mxGetM(empty.get()), 0u) << "'' is 0x0 in MATLAB";
  EXPECT_EQ(mxGetN(empty.get()), 0u);

  ArrayPtr text(mxCreateString("a\xE9z"));
  ASSERT_EQ(mxGetM(text.get()), 1u);
  ASSERT_EQ(mxGetN(text.get()), 3u);
  // Byte 0xE9 becomes code unit U+00E9 with the same value; the text is not decoded as UTF-8,
  // where that byte would begin a longer sequence.
  EXPECT_EQ(mxGetChars(text.get())[1], u'\u00E9');
  // The returned string is a separate allocation that the caller must release with mxFree.
  char* copy = mxArrayToString(text.get());
  EXPECT_STREQ(copy, "a\xE9z");
  mxFree(copy);

  // mxGetString copies what fits, always terminated, nonzero when cut short.
  const struct {
    mwSize size;
    int rc;
    // The size includes the terminator. Three characters fit exactly in 4; a size of 3 leaves room
    // for two and returns 1; a size of 1 holds only the terminator.
    const char* text;
  } cases[] = {{4, 0, "a\xE9z"}, {10, 0, "a\xE9z"}, {3, 1, "a\xE9"}, {1, 1, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    char buffer[10];
    // Filling the buffer first ensures that the terminator found by the comparison was written by
    // mxGetString.
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(mxGetString(text.get(), buffer, c.size), c.rc);
    EXPECT_STREQ(buffer, c.text);
  }
  char untouched[4] = "###";
  // With size zero there is no room even for a terminator, so the call must report failure and
  // write nothing.
  EXPECT_NE(mxGetString(text.get(), untouched, 0), 0);
  EXPECT_STREQ(untouched, "###");

  ArrayPtr number(mxCreateDoubleScalar(65));
  // A number is not converted to text: 65 does not become "A", and all three text accessors report
  // failure.
  EXPECT_NE(mxGetString(number.get(), untouched, sizeof untouched), 0);
  EXPECT_EQ(mxArrayToString(number.get()), nullptr);
  EXPECT_EQ(mxGetChars(number.get()), nullptr);

  // Characters beyond one byte cannot be narrowed.
  ArrayPtr wide(makeChar(u"x\u20ACy", {1, 3}));
  copy = mxArrayToString(wide.get());
  // The euro sign, U+20AC, exceeds one byte and is replaced by a single '?', so the other
  // characters keep their positions.
  EXPECT_STREQ(copy, "x?y");
  mxFree(copy);
}

TEST(MatrixSparse, LayoutOfNewSparseArrays) {
  const struct {
    const char* name;
    ArrayPtr a;
    mxClassID id;
    bool complex;
    size_t elementSize;
    mwSize nzmax;
  } cases[] = {
      {"double, nzmax 0 becomes 1", ArrayPtr(mxCreateSparse(3, 4, 0, mxREAL)), mxDOUBLE_CLASS,
       false, 8, 1},
      {"complex double", ArrayPtr(mxCreateSparse(3, 4, 5, mxCOMPLEX)), mxDOUBLE_CLASS, true, 8, 5},
      {"logical", ArrayPtr(mxCreateSparseLogicalMatrix(3, 4, 2)), mxLOGICAL_CLASS, false, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const mxArray* a = c.a.get();
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(mxIsSparse(a));
    EXPECT_EQ(mxGetClassID(a), c.id);
    EXPECT_EQ(mxIsComplex(a), c.complex);
    EXPECT_EQ(mxGetElementSize(a), c.elementSize);
    EXPECT_EQ(mxGetNzmax(a), c.nzmax);
    EXPECT_EQ(mxGetM(a), 3u);
    EXPECT_EQ(mxGetN(a), 4u);
    // The element count is 3 * 4 and includes the zeros that are not stored; it does not depend on
    // nzmax.
    EXPECT_EQ(mxGetNumberOfElements(a), 12u);
    EXPECT_EQ(mxGetData(a), static_cast<void*>(mxGetPr(a))) << "the values array";
    EXPECT_EQ(mxGetImagData(a) != nullptr, c.complex);
    ASSERT_NE(mxGetIr(a), nullptr);
    ASSERT_NE(mxGetJc(a), nullptr);
    // Jc has one entry per column plus a final one, here 4 + 1 = 5. Column j occupies positions
    // Jc[j] up to Jc[j + 1], so all zeros means that no column holds a value.
    EXPECT_EQ(std::vector<mwIndex>(mxGetJc(a), mxGetJc(a) + 5), std::vector<mwIndex>(5, 0));
    EXPECT_EQ(mxGetScalar(a), 0.0) << "no nonzero yet";
  }
  ArrayPtr full(mxCreateDoubleMatrix(2, 2, mxREAL));
  EXPECT_EQ(mxGetIr(full.get()), nullptr);
  EXPECT_EQ(mxGetJc(full.get()), nullptr);
}

TEST(MatrixCell, ElementsAreOwnedAndReplacedValuesDestroyed) {
  ArrayPtr cell(mxCreateCellMatrix(1, 3));
  EXPECT_EQ(mxGetCell(cell.get(), 0), nullptr) << "unset";
  EXPECT_EQ(mxGetCell(cell.get(), 3), nullptr) << "beyond the end";

  mxArray* first = mxCreateDoubleScalar(1);
  mxSetCell(cell.get(), 0, first);
  EXPECT_EQ(mxGetCell(cell.get(), 0), first);
  // The second scalar is created while the first is still alive, so the two addresses differ and
  // the liveness check below cannot mistake one for the other.
  mxArray* second = mxCreateDoubleScalar(2);
  mxSetCell(cell.get(), 0, second);
  EXPECT_FALSE(isLiveArray(first)) << "the replaced element is destroyed";
  EXPECT_EQ(mxGetCell(cell.get(), 0), second);
  // Without a check for the same pointer, the setter would destroy the element and then store its
  // dangling address.
  mxSetCell(cell.get(), 0, second);  // the same element again: kept
  EXPECT_TRUE(isLiveArray(second));

  // Destroying an element (MATLAB's way before replacing one) unsets it.
  mxDestroyArray(second);
  // Clearing the slot matters later: otherwise destroying the cell would destroy this element a
  // second time.
  EXPECT_EQ(mxGetCell(cell.get(), 0), nullptr);

  mxArray* inner = mxCreateCellMatrix(1, 1);
  mxArray* leaf = mxCreateString("leaf");
  mxSetCell(inner, 0, leaf);
  // Slots 0 and 1 are unset at this point, so destroying the cell also has to cope with null
  // elements before it reaches inner.
  mxSetCell(cell.get(), 2, inner);
  cell.reset();
  EXPECT_FALSE(isLiveArray(inner)) << "destroyed recursively";
  EXPECT_FALSE(isLiveArray(leaf));
}

TEST(MatrixStruct, FieldsKeepTheirOrderAndOwnTheirValues) {
  char name[] = "alpha";
  const char* names[] = {name, "beta"};
  const mwSize dims[] = {2, 1};
  ArrayPtr s(mxCreateStructArray(2, dims, 2, names));
  ASSERT_NE(s, nullptr);
  name[0] = 'X';  // the names were copied
  EXPECT_STREQ(mxGetFieldNameByNumber(s.get(), 0), "alpha");
  EXPECT_STREQ(mxGetFieldNameByNumber(s.get(), 1), "beta");
  EXPECT_EQ(mxGetFieldNameByNumber(s.get(), 2), nullptr);
  EXPECT_EQ(mxGetNumberOfFields(s.get()), 2);
  EXPECT_EQ(mxGetFieldNumber(s.get(), "beta"), 1);
  EXPECT_EQ(mxGetFieldNumber(s.get(), "gamma"), -1);
  // The element index comes before the field number, and both count from zero: this is "beta" of
  // the second element.
  EXPECT_EQ(mxGetFieldByNumber(s.get(), 1, 1), nullptr) << "unset";
  EXPECT_EQ(mxGetField(s.get(), 0, "gamma"), nullptr) << "absent";
  EXPECT_EQ(mxGetFieldByNumber(s.get(), 2, 0), nullptr) << "beyond the last element";

  mxArray* a0 = mxCreateDoubleScalar(10);
  mxArray* b1 = mxCreateDoubleScalar(21);
  mxSetFieldByNumber(s.get(), 0, 0, a0);
  mxSetField(s.get(), 1, "beta", b1);
  EXPECT_EQ(mxGetField(s.get(), 0, "alpha"), a0);
  EXPECT_EQ(mxGetFieldByNumber(s.get(), 1, 1), b1);
  // The new value exists before the old one is destroyed, so it cannot reuse the address of a0 and
  // make it look alive.
  mxSetFieldByNumber(s.get(), 0, 0, mxCreateDoubleScalar(11));
  EXPECT_FALSE(isLiveArray(a0)) << "the replaced value is destroyed";

  // Adding and removing fields keeps every other value in its place.
  EXPECT_EQ(mxAddField(s.get(), "gamma"), 2);
  EXPECT_EQ(mxAddField(s.get(), "gamma"), -1) << "exists already";
  EXPECT_EQ(mxAddField(s.get(), "no good"), -1);
  mxSetFieldByNumber(s.get(), 1, 2, mxCreateDoubleScalar(32));
  // Removing field 0 moves "beta" from 1 to 0 and "gamma" from 2 to 1, so field numbers obtained
  // earlier are no longer valid.
  mxRemoveField(s.get(), 0);
  // Three fields less one: the two rejected additions left nothing behind.
  EXPECT_EQ(mxGetNumberOfFields(s.get()), 2);
  EXPECT_STREQ(mxGetFieldNameByNumber(s.get(), 0), "beta");
  EXPECT_EQ(mxGetFieldByNumber(s.get(), 1, 0), b1);
  EXPECT_EQ(mxGetScalar(mxGetField(s.get(), 1, "gamma")), 32.0);
  EXPECT_EQ(mxGetField(s.get(), 0, "alpha"), nullptr);

  ArrayPtr empty(mxCreateStructMatrix(0, 0, 2, names));
  EXPECT_EQ(mxGetNumberOfFields(empty.get()), 2) << "an empty struct keeps its fields";
  EXPECT_FALSE(mxIsStruct(ArrayPtr(mxCreateCellMatrix(1, 1)).get()));
}

TEST(MatrixDuplicate, CopiesAreDeepAndIndependent) {
  // The source nests a double in a struct in a cell, next to a complex sparse array and an unset
  // element, so the copy must recurse, keep sparse storage and accept null.
  ArrayPtr original(makeCell({1, 3}, {makeStruct({{"x", makeDouble({1, 2})}}),
                                      makeSparse(2, 2, {{1, 0, 5.0, -1.0}}, true), nullptr}));
  ArrayPtr copy(mxDuplicateArray(original.get()));
  std::string why;
  ASSERT_TRUE(isIdentical(original.get(), copy.get(), &why)) << why;
  // The writes go to the copy only after it has compared equal. A shared buffer at either depth
  // would show 3 or 6 in the original instead of 2 and 5.
  mxArray* x = mxGetField(mxGetCell(copy.get(), 0), 0, "x");
  mxGetPr(x)[1] = 3;
  mxGetPr(mxGetCell(copy.get(), 1))[0] = 6;
  EXPECT_EQ(mxGetPr(mxGetField(mxGetCell(original.get(), 0), 0, "x"))[1], 2.0);
  EXPECT_EQ(mxGetPr(mxGetCell(original.get(), 1))[0], 5.0);
  // Duplicating null gives null, whereas mxGetM treats a null array as misuse and aborts.
  EXPECT_EQ(mxDuplicateArray(nullptr), nullptr);
}

TEST(MatrixMemory, CallocZeroesAndFreeTakesNull) {
  unsigned char* p = static_cast<unsigned char*>(mxCalloc(16, 4));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::vector<unsigned char>(p, p + 64), std::vector<unsigned char>(64, 0));
  mxFree(p);
  mxFree(nullptr);
  mxDestroyArray(nullptr);
}

// Outside a MEX call a misuse cannot fail a call, so it stops the process.
TEST(MatrixMisuseDeathTest, OutsideACallMisuseAborts) {
  // EXPECT_DEATH runs its statement in a child process and matches the text against what that
  // process writes to stderr, so the abort does not end the test run.
  EXPECT_DEATH((void)mxGetM(nullptr), "misuse: mxGetM: null array");
  EXPECT_DEATH(
      {
        mxArray* a = mxCreateDoubleScalar(1);
        mxDestroyArray(a);
        mxDestroyArray(a);
      },
      "misuse: mxDestroyArray: not a live array");
  // An array has at most one owning container. If both cells held v, destroying them would destroy
  // it twice.
  EXPECT_DEATH(
      {
        mxArray* v = mxCreateDoubleScalar(1);
        mxArray* a = mxCreateCellMatrix(1, 1);
        mxArray* b = mxCreateCellMatrix(1, 1);
        mxSetCell(a, 0, v);
        mxSetCell(b, 0, v);
      },
      "another container owns");
  // A cell that contained itself would send recursive destruction round in a circle, so the setter
  // refuses it.
  EXPECT_DEATH(
      {
        mxArray* a = mxCreateCellMatrix(1, 1);
        mxSetCell(a, 0, a);
      },
      "inside itself");
}

}  // namespace
}  // namespace mexhost
