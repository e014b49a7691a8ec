/*
 * Makes the values that the store suites push, random or from a fixed list, each paired with a
 * copy of what a pop must give back. RandomValues::next() has value() choose a kind, and cells and
 * structs call value() again one level deeper until the depth limit leaves just the kinds without
 * nested values. The result is then passed to expectedAfterRoundTrip(), which works out the
 * expected copy from the finished value alone. The random makers all draw from the one generator
 * rng_, so adding, removing or reordering a draw changes every later value of a seed.
 * registerValueClasses() registers the class of the objects made here.
 */
#include "reliability/random_values.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

namespace nubrel_testing {

using mexhost::ArrayPtr;
using mexhost::Dims;

void registerValueClasses() { mexhost::registerObjectClass(kObjectClass, "nubrel_cname"); }

// Builds a new array and leaves the input untouched; the caller owns the result. Containers are
// rebuilt level by level, so the rules for missing contents hold at any depth.
mxArray* expectedAfterRoundTrip(const mxArray* value) {
  const mxClassID c = mxGetClassID(value);
  const mwSize nd = mxGetNumberOfDimensions(value);
  const mwSize* dims = mxGetDimensions(value);
  if (c == mxCELL_CLASS) {
    mxArray* out = mxCreateCellArray(nd, dims);
    for (mwIndex i = 0; i < mxGetNumberOfElements(value); ++i) {
      // An unset element is skipped and so stays unset in the copy: a cell differs here from a
      // struct field, which gets a value below.
      if (const mxArray* e = mxGetCell(value, i)) mxSetCell(out, i, expectedAfterRoundTrip(e));
    }
    return out;
  }
  if (c == mxSTRUCT_CLASS) {
    const int nf = mxGetNumberOfFields(value);
    std::vector<const char*> names;
    for (int j = 0; j < nf; ++j) names.push_back(mxGetFieldNameByNumber(value, j));
    mxArray* out = mxCreateStructArray(nd, dims, nf, names.data());
    for (mwIndex i = 0; i < mxGetNumberOfElements(value); ++i) {
      for (int j = 0; j < nf; ++j) {
        const mxArray* f = mxGetFieldByNumber(value, i, j);
        // A field without a value is expected back as a 0x0 double. Leaving it unset here would
        // make the comparison with the popped struct fail.
        mxSetFieldByNumber(out, i, j, f ? expectedAfterRoundTrip(f) : mxCreateDoubleMatrix(0, 0, mxREAL));
      }
    }
    return out;
  }
  // An object keeps its class name, but its properties go through the struct branch, so a property
  // without a value also turns into a 0x0 double.
  if (const mxArray* properties = mexhost::objectProperties(value)) {
    return mexhost::makeObject(mxGetClassName(value), expectedAfterRoundTrip(properties));
  }
  return mxDuplicateArray(value);
}

std::string dimsText(const mxArray* value) {
  std::string text;
  const mwSize* dims = mxGetDimensions(value);
  for (mwSize k = 0; k < mxGetNumberOfDimensions(value); ++k) {
    if (k) text += "x";
    text += std::to_string(dims[k]);
  }
  return text;
}

// One seed fixes the sequence of values. With maxDepth 0 even the outermost value is never a cell
// or a struct.
RandomValues::RandomValues(std::uint32_t seed, int maxDepth, std::uint32_t maxElements,
                           std::uint32_t largeElements)
    : rng_(seed), maxDepth_(maxDepth), maxElements_(maxElements), largeElements_(largeElements) {}

// value() sets the flag to true for an object and otherwise leaves it alone, so it must start out
// false. It describes the outermost value: a cell that holds an object does not set it.
ValuePair RandomValues::next() {
  ValuePair pair;
  pair.pushed.reset(value(0, &pair.viaConversion, &pair.kind));
  pair.expected.reset(expectedAfterRoundTrip(pair.pushed.get()));
  return pair;
}

// Picks dimensions and stores their product in count, which the callers use to size their data. In
// one case of twenty the larger limit applies; the inner max keeps the range valid when a limit is
// 0.
Dims RandomValues::shape(std::uint32_t* count) {
  const std::uint32_t limit = chance(0.05) ? largeElements_ : maxElements_;
  const std::uint32_t n = 1 + below(std::max<std::uint32_t>(limit, 1));
  Dims dims;
  switch (below(8)) {
    case 0: dims = {1, 1}; break;
    case 1: dims = {0, 0}; break;
    case 2: dims = {1, 0}; break;
    case 3: dims = {0, 3}; break;
    case 4: dims = {1, n}; break;
    case 5: dims = {n, 1}; break;
    case 6: {
      // Rounding down can lose elements: n = 10 with m = 4 gives 4x2, so 8 elements. This is why
      // count is computed from the final dimensions and not taken from n.
      const mwSize m = 1 + below(std::min<std::uint32_t>(n, 4));
      dims = {m, std::max<mwSize>(n / m, 1)};
      break;
    }
    default: {
      const mwSize m = 1 + below(3);
      // The last dimension is 2 or 3, never 1, because MATLAB drops trailing dimensions of 1 and
      // the array would become a matrix. The total may exceed n: n = 1 with m = 3 and k = 3 gives
      // 3x1x3, 9 elements.
      const mwSize k = 2 + below(2);
      dims = {m, std::max<mwSize>(n / (m * k), 1), k};
      break;
    }
  }
  mwSize total = 1;
  for (mwSize d : dims) total *= d;
  *count = static_cast<std::uint32_t>(total);
  return dims;
}

mxArray* RandomValues::numeric(std::string* kind) {
  static const mxClassID classes[] = {mxDOUBLE_CLASS, mxSINGLE_CLASS, mxINT8_CLASS,  mxUINT8_CLASS,
                                      mxINT16_CLASS,  mxUINT16_CLASS, mxINT32_CLASS, mxUINT32_CLASS,
                                      mxINT64_CLASS,  mxUINT64_CLASS};
  // Bytes per element, in the same order as classes; the two tables must change together, or the
  // buffers below get the wrong length.
  static const std::size_t sizes[] = {8, 4, 1, 1, 2, 2, 4, 4, 8, 8};
  // Doubles come up in 0.4 + 0.6 / 10 = 46% of the draws, the other nine classes in 6% each.
  const std::uint32_t which = chance(0.4) ? 0 : below(10);
  std::uint32_t count = 0;
  const Dims dims = shape(&count);
  const bool complex = chance(0.3);
  std::vector<unsigned char> re(sizes[which] * count), im(complex ? re.size() : 0);
  // Filling bytes instead of drawing numbers reaches every bit pattern, among them NaNs with odd
  // payloads, infinities and denormals for the floating-point classes.
  for (unsigned char& b : re) b = static_cast<unsigned char>(rng_());
  for (unsigned char& b : im) b = static_cast<unsigned char>(rng_());
  mxArray* a = mexhost::makeNumericBytes(classes[which], dims, re.data(), complex ? im.data() : nullptr);
  *kind = std::string(mxGetClassName(a)) + (complex ? " complex " : " ") + dimsText(a);
  return a;
}

mxArray* RandomValues::charArray(std::string* kind) {
  std::uint32_t count = 0;
  const Dims dims = shape(&count);
  std::u16string chars(count, u'a');
  // Four in five are printable ASCII, 32 to 126. The rest are arbitrary 16-bit units, so zeros and
  // unpaired surrogates can occur.
  for (char16_t& c : chars) c = static_cast<char16_t>(chance(0.8) ? 32 + below(95) : rng_());
  mxArray* a = mexhost::makeChar(chars, dims);
  *kind = "char " + dimsText(a);
  return a;
}

mxArray* RandomValues::logicalArray(std::string* kind) {
  std::uint32_t count = 0;
  const Dims dims = shape(&count);
  std::vector<bool> values(count);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = chance(0.5);
  mxArray* a = mexhost::makeLogical(values, dims);
  *kind = "logical " + dimsText(a);
  return a;
}

mxArray* RandomValues::sparse(std::string* kind) {
  const std::uint32_t side = chance(0.05) ? 40 : 5;
  const mwSize m = below(side + 1);
  const mwSize n = below(side + 1);
  const bool logical = chance(0.3);
  const bool complex = !logical && chance(0.3);
  // The set drops repeated positions and orders them by row, then column, which is not the column
  // order in which MATLAB stores a sparse matrix.
  std::set<std::pair<mwIndex, mwIndex>> positions;
  if (m > 0 && n > 0) {
    // The cap at m * n lets the loop below end: a 2x3 matrix has 6 distinct positions, and a wish
    // for 7 would draw forever. The test above also keeps an empty matrix from drawing out of an
    // empty range.
    const std::uint32_t wanted = below(static_cast<std::uint32_t>(std::min<mwSize>(m * n, 60)) + 1);
    while (positions.size() < wanted) positions.insert({below(m), below(n)});
  }
  // Sometimes asks for 1 to 5 places more than there are entries, for example 5 to 9 places for 4
  // entries, so that spare room is covered too.
  const mwSize nzmax = chance(0.3) ? positions.size() + 1 + below(5) : 0;
  mxArray* a;
  if (logical) {
    a = mexhost::makeSparseLogical(m, n, {positions.begin(), positions.end()}, nzmax);
  } else {
    std::vector<mexhost::SparseEntry> entries;
    for (const auto& p : positions) {
      std::uint64_t bits[2] = {(std::uint64_t(rng_()) << 32) | rng_(), (std::uint64_t(rng_()) << 32) | rng_()};
      double re, im;
      std::memcpy(&re, &bits[0], 8);
      std::memcpy(&im, &bits[1], 8);
      // Half of the real parts become whole numbers from -50 to 49, so a listed position can hold
      // exactly 0.
      if (chance(0.5)) re = static_cast<double>(below(100)) - 50;
      entries.push_back({p.first, p.second, re, complex ? im : 0.0});
    }
    a = mexhost::makeSparse(m, n, entries, complex, nzmax);
  }
  *kind = std::string("sparse ") + (logical ? "logical " : complex ? "complex " : "") + dimsText(a) +
          " nnz " + std::to_string(positions.size());
  return a;
}

mxArray* RandomValues::functionHandle(std::string* kind) {
  static const char* texts[] = {"sin", "@(x) x + 1", "@(a, b) a .* b - 3", "", "nubrel_helper"};
  std::string text = texts[below(5)];
  // Adds up to 39 characters to vary the length. The text need not be valid MATLAB code
  // afterwards.
  if (chance(0.3)) text += std::string(below(40), 'x');
  *kind = "function handle '" + text.substr(0, 12) + "'";
  return mexhost::makeFunctionHandle(text);
}

// Gives a letter followed by up to 39 letters, digits or underscores, so at most 40 characters,
// within MATLAB's limit of 63. The numbers 52 and 37 are the lengths of the two tables without
// their terminating zeros.
std::string RandomValues::fieldName() {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  static const char rest[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
  std::string name(1, letters[below(52)]);
  const std::uint32_t length = below(chance(0.1) ? 40 : 6);
  for (std::uint32_t i = 0; i < length; ++i) name += rest[below(37)];
  return name;
}

mxArray* RandomValues::cell(int depth, std::string* kind) {
  static const Dims shapes[] = {{1, 1}, {1, 3}, {2, 2}, {0, 0}, {3, 1}, {1, 0}, {2, 1, 2}};
  const Dims dims = shapes[below(7)];
  mwSize n = 1;
  for (mwSize d : dims) n *= d;
  std::vector<mxArray*> elements;
  for (mwSize i = 0; i < n; ++i) {
    std::string ignored;
    bool nested = false;
    // A quarter of the elements stay unset. The kind and the conversion flag of a nested value go
    // to locals, since the pair describes the outermost value.
    elements.push_back(chance(0.25) ? nullptr : value(depth + 1, &nested, &ignored));
  }
  mxArray* a = mexhost::makeCell(dims, std::move(elements));
  *kind = "cell " + dimsText(a);
  return a;
}

mxArray* RandomValues::structArray(int depth, std::string* kind) {
  static const Dims shapes[] = {{1, 1}, {1, 1}, {1, 2}, {2, 1}, {0, 0}, {1, 0}};
  const Dims dims = shapes[below(6)];
  mwSize n = 1;
  for (mwSize d : dims) n *= d;
  std::vector<std::string> names;
  const std::uint32_t nf = below(4);
  // Struct field names must differ, so a repeated name is drawn again until there are nf of them.
  while (names.size() < nf) {
    std::string name = fieldName();
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  std::vector<mxArray*> values;
  // One value per element and field: a 1x2 struct with 3 fields takes 6. An empty struct takes
  // none but keeps its field names.
  for (mwSize i = 0; i < n * nf; ++i) {
    std::string ignored;
    bool nested = false;
    values.push_back(chance(0.2) ? nullptr : value(depth + 1, &nested, &ignored));
  }
  mxArray* a = mexhost::makeStruct(dims, names, std::move(values));
  *kind = "struct " + dimsText(a) + " with " + std::to_string(nf) + " fields";
  return a;
}

// The properties are drawn independently, so an object has none of them in 0.2 * 0.5 * 0.8 = 8% of
// cases.
mxArray* RandomValues::object(std::string* kind) {
  std::vector<std::pair<std::string, mxArray*>> fields;
  if (chance(0.8)) fields.emplace_back("x", mexhost::makeScalar(static_cast<double>(below(1000))));
  if (chance(0.5)) fields.emplace_back("label", mexhost::makeChar(std::string(below(12), 'p')));
  if (chance(0.2)) fields.emplace_back("empty", nullptr);
  *kind = std::string("object ") + kObjectClass;
  return mexhost::makeObject(kObjectClass, mexhost::makeStruct(std::move(fields)));
}

mxArray* RandomValues::value(int depth, bool* viaConversion, std::string* kind) {
  const bool leafOnly = depth >= maxDepth_;
  // Cases 7 and 8 are the ones that recurse, and at the depth limit the draw stops at 6, which
  // ends the recursion. With maxDepth_ 2, containers can appear at depths 0 and 1. Cases for new
  // leaf kinds must stay below the containers, and both bounds must grow with them.
  switch (below(leafOnly ? 7 : 9)) {
    case 0:
    case 1: return numeric(kind);
    case 2: return charArray(kind);
    case 3: return logicalArray(kind);
    case 4: return sparse(kind);
    case 5: return functionHandle(kind);
    case 6:
      *viaConversion = true;
      return object(kind);
    case 7: return cell(depth, kind);
    default: return structArray(depth, kind);
  }
}

// A fixed list without random draws, so each kind is covered whatever the seed. It includes edge
// cases such as empty shapes, integer limits, unset elements and spare sparse room.
std::vector<ValuePair> RandomValues::oneOfEach() {
  using namespace mexhost;
  std::vector<std::pair<std::string, mxArray*>> values;
  auto add = [&values](const char* kind, mxArray* a) { values.emplace_back(kind, a); };
  const double re[6] = {1, -2.5, 3e300, -0.0, 5, 6};
  const double im[6] = {-1, 0.5, 7, 8, -9, 10};
  add("double scalar", makeScalar(3));
  add("double 2x3", makeDouble({1, 2, 3, 4, 5, 6}, {2, 3}));
  add("double 0x0", makeDouble({}));
  add("double 1x0", makeDouble({}, {1, 0}));
  add("double 0x3", makeDouble({}, {0, 3}));
  add("double 2x1x3", makeDouble({1, 2, 3, 4, 5, 6}, {2, 1, 3}));
  add("double complex scalar", makeComplexScalar(1, -1));
  add("double complex 1x6", makeNumericBytes(mxDOUBLE_CLASS, {1, 6}, re, im));
  add("single", makeNumeric<float>({1.5f, -2.f}));
  add("single complex", makeNumeric<float>({1.5f}, {1, 1}, {2.5f}));
  add("int8", makeNumeric<std::int8_t>({-128, 127, 0}));
  add("uint8", makeNumeric<std::uint8_t>({255, 1}, {2, 1}));
  add("int16", makeNumeric<std::int16_t>({-3}));
  add("uint16", makeNumeric<std::uint16_t>({65535, 0, 7, 8}, {2, 2}));
  // The smallest int32 is written as a difference because 2147483648 does not fit in a 32-bit int
  // before the minus sign applies.
  add("int32", makeNumeric<std::int32_t>({-2147483647 - 1, 4}));
  add("uint32", makeNumeric<std::uint32_t>({4294967295u}));
  add("int64", makeNumeric<std::int64_t>({-1, 2}, {}, {3, -4}));
  add("uint64", makeNumeric<std::uint64_t>({~std::uint64_t{0}}));
  add("logical", makeLogical({true, false, true}));
  add("logical scalar", makeLogical({true}));
  add("char", makeChar("ab"));
  add("char 2x2", makeChar(u"abcd", {2, 2}));
  add("sparse double", makeSparse(3, 2, {{0, 0, 1}, {2, 1, -4}}));
  add("sparse complex", makeSparse(2, 2, {{1, 1, 2, 3}}, true));
  add("sparse all-zero nzmax 4", makeSparse(4, 4, {}, false, 4));
  add("sparse 1x1", makeSparse(1, 1, {{0, 0, 5}}));
  add("sparse logical", makeSparseLogical(3, 3, {{0, 0}, {2, 1}}));
  add("function handle", makeFunctionHandle("@(x) x.^2"));
  add("cell with unset elements", makeCell({1, 3}, {makeScalar(1), nullptr, makeCell({1, 1}, {makeChar("z")})}));
  add("cell 0x0", makeCell({0, 0}, {}));
  add("struct", makeStruct({{"a", makeScalar(1)}, {"b", makeChar("x")}}));
  add("struct 2x1 with a null field", makeStruct({2, 1}, {"p", "q"}, {makeScalar(1), nullptr, makeChar("r"), makeCell({1, 1}, {nullptr})}));
  add("struct 0x0 with fields", makeStruct({0, 0}, {"alpha", "beta"}, {}));
  add("object", makeObject(kObjectClass, makeStruct({{"x", makeScalar(2)}})));
  std::vector<ValuePair> pairs;
  for (auto& entry : values) {
    ValuePair pair;
    pair.pushed.reset(entry.second);
    pair.expected.reset(expectedAfterRoundTrip(entry.second));
    pair.kind = entry.first;
    // The label doubles as the test for a conversion, so renaming the "object" entry above would
    // clear its flag.
    pair.viaConversion = entry.first == std::string("object");
    pairs.push_back(std::move(pair));
  }
  return pairs;
}

}  // namespace nubrel_testing
