// Builders of test values, on top of the matrix API.
#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "mexhost/array.h"
#include "mexhost.h"

namespace mexhost {
namespace {

// Destroys the arrays a failing builder was given.
void destroyAll(const std::vector<mxArray*>& arrays) {
  // Runs before any of the arrays is handed to a container, so none is released both here and
  // through a parent.
  for (mxArray* a : arrays) mxDestroyArray(a);
}

// Starts from 1, so an empty list counts as one element, and a zero dimension gives 0. A product
// too large for size_t throws instead of wrapping to a small count that might happen to match the
// number of values.
size_t count(const Dims& dims) {
  size_t n = 1;
  for (mwSize d : dims) {
    if (__builtin_mul_overflow(n, d, &n)) throw std::invalid_argument("dimensions overflow");
  }
  return n;
}

// Turns a null result into an exception, so the builder can use the array unchecked. makeCell and
// makeStruct test for null themselves, because they must first release the arrays they were given.
mxArray* created(mxArray* a) {
  if (a == nullptr) throw std::bad_alloc();
  return a;
}

}  // namespace

// Without dims, 3 values become a 1x3 row and no values become 0x0, not 1x0. Given dims must
// multiply out to exactly n; the builders that copy n values rely on this to stay inside the array
// they create.
Dims defaultDims(size_t n, const Dims& dims) {
  if (!dims.empty()) {
    if (count(dims) != n)
      throw std::invalid_argument("builder: " + std::to_string(n) +
                                  " values do not fill the dimensions");
    return dims;
  }
  if (n == 0) return {0, 0};
  return {1, n};
}

mxArray* makeScalar(double re) { return created(mxCreateDoubleScalar(re)); }

mxArray* makeComplexScalar(double re, double im) { return makeDouble({re}, {1, 1}, {im}); }

mxArray* makeDouble(std::vector<double> re, Dims dims, std::vector<double> im) {
  return makeNumeric<double>(std::move(re), std::move(dims), std::move(im));
}

// The byte count comes from the created array, so re, and im when given, must point at that many
// elements of class id; nothing here can check it. A non-null im is what makes the array complex.
mxArray* makeNumericBytes(mxClassID id, Dims dims, const void* re, const void* im) {
  mxArray* a = created(mxCreateNumericArray(dims.size(), dims.data(), id, im ? mxCOMPLEX : mxREAL));
  const size_t bytes = mxGetElementSize(a) * mxGetNumberOfElements(a);
  // memcpy must not be given null pointers even for zero bytes, and an empty array may have no
  // buffer.
  if (bytes != 0) {
    std::memcpy(mxGetData(a), re, bytes);
    if (im != nullptr) std::memcpy(mxGetImagData(a), im, bytes);
  }
  return a;
}

// Passing c_str() ends the text at its first zero character; the overload below copies such
// characters too.
mxArray* makeChar(const std::string& text) { return created(mxCreateString(text.c_str())); }

mxArray* makeChar(const std::u16string& chars, Dims dims) {
  dims = defaultDims(chars.size(), dims);
  mxArray* a = created(mxCreateCharArray(dims.size(), dims.data()));
  if (!chars.empty()) std::memcpy(mxGetChars(a), chars.data(), chars.size() * sizeof(mxChar));
  return a;
}

mxArray* makeLogical(std::vector<bool> values, Dims dims) {
  dims = defaultDims(values.size(), dims);
  mxArray* a = created(mxCreateLogicalArray(dims.size(), dims.data()));
  mxLogical* data = mxGetLogicals(a);
  // std::vector<bool> packs its values into bits, so they cannot be copied as a block.
  for (size_t i = 0; i < values.size(); ++i) data[i] = values[i];
  return a;
}

namespace {

// Sorts the entries by column, then row, and lays them out.
template <typename Entry, typename Store>
void fillSparse(mxArray* a, mwSize m, mwSize n, std::vector<Entry>& entries, Store store) {
  // Sorting also puts equal positions next to each other, so a comparison with the previous entry
  // is enough to find duplicates.
  std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
    return x.col != y.col ? x.col < y.col : x.row < y.row;
  });
  mwIndex* ir = mxGetIr(a);
  mwIndex* jc = mxGetJc(a);
  for (size_t k = 0; k < entries.size(); ++k) {
    const Entry& e = entries[k];
    // Must come before the count below, which writes jc[e.col + 1] and would run past the n + 1
    // column starts. The array is destroyed here because no caller has received it yet.
    if (e.row >= m || e.col >= n) {
      mxDestroyArray(a);
      throw std::invalid_argument("makeSparse: entry outside the matrix");
    }
    if (k > 0 && e.row == entries[k - 1].row && e.col == entries[k - 1].col) {
      mxDestroyArray(a);
      throw std::invalid_argument("makeSparse: a position given twice");
    }
    ir[k] = e.row;
    store(k, e);
    // Counts the entries of column c in jc[c + 1]; this relies on jc starting out as zeros.
    ++jc[e.col + 1];
  }
  // Running sums turn the counts into column starts. Entries in columns 0, 1 and 1 of a two-column
  // matrix leave jc at 0, 1, 2, which becomes 0, 1, 3.
  for (mwSize c = 0; c < n; ++c) jc[c + 1] += jc[c];
}

// Gives the pairs of makeSparseLogical the row and col members that fillSparse reads from its
// entries.
struct Position {
  mwIndex row;
  mwIndex col;
};

}  // namespace

// Entries are zero-based and may come in any order. An entry whose value is 0 is stored like the
// others, since fillSparse does not look at values.
mxArray* makeSparse(mwSize m, mwSize n, std::vector<SparseEntry> entries, bool complex,
                    mwSize nzmax) {
  // Raises nzmax to fit the entries but keeps a larger request, so 3 entries with nzmax 4 leave
  // one slot unused.
  nzmax = std::max<mwSize>(nzmax, entries.size());
  mxArray* a = created(mxCreateSparse(m, n, nzmax, complex ? mxCOMPLEX : mxREAL));
  double* pr = mxGetPr(a);
  double* pi = mxGetPi(a);
  fillSparse(a, m, n, entries, [pr, pi](size_t k, const SparseEntry& e) {
    pr[k] = e.re;
    if (pi != nullptr) pi[k] = e.im;
  });
  return a;
}

// The pairs are (row, column). Listed positions become true; the rest have no stored entry and so
// read as false.
mxArray* makeSparseLogical(mwSize m, mwSize n, std::vector<std::pair<mwIndex, mwIndex>> positions,
                           mwSize nzmax) {
  std::vector<Position> entries;
  for (const auto& p : positions) entries.push_back({p.first, p.second});
  nzmax = std::max<mwSize>(nzmax, entries.size());
  mxArray* a = created(mxCreateSparseLogicalMatrix(m, n, nzmax));
  mxLogical* values = mxGetLogicals(a);
  fillSparse(a, m, n, entries, [values](size_t k, const Position&) { values[k] = true; });
  return a;
}

// Takes over the elements even when it throws, so a caller must not destroy them afterwards. A
// null element leaves its cell unset.
mxArray* makeCell(Dims dims, std::vector<mxArray*> elements) {
  try {
    dims = defaultDims(elements.size(), dims);
  } catch (...) {
    destroyAll(elements);
    throw;
  }
  mxArray* a = mxCreateCellArray(dims.size(), dims.data());
  if (a == nullptr) {
    destroyAll(elements);
    throw std::bad_alloc();
  }
  for (size_t i = 0; i < elements.size(); ++i) mxSetCell(a, i, elements[i]);
  return a;
}

// Values go element by element, with the fields of one element together: for 2 elements with
// fields a and b the order is a1, b1, a2, b2. As in makeCell, the values are released on these
// failures.
mxArray* makeStruct(Dims dims, std::vector<std::string> names, std::vector<mxArray*> values) {
  size_t n;
  try {
    n = count(dims);
    size_t total;
    // The multiplication is checked so that a wrapped total cannot match the number of values and
    // let the loop below read past them.
    if (__builtin_mul_overflow(n, names.size(), &total) || total != values.size())
      throw std::invalid_argument("makeStruct: " + std::to_string(values.size()) +
                                  " values for " + std::to_string(n) + " elements of " +
                                  std::to_string(names.size()) + " fields");
  } catch (...) {
    destroyAll(values);
    throw;
  }
  // These pointers borrow from names, which must stay unchanged until the struct has been created.
  std::vector<const char*> pointers;
  for (const std::string& name : names) pointers.push_back(name.c_str());
  mxArray* a = mxCreateStructArray(dims.size(), dims.data(), static_cast<int>(names.size()),
                                   pointers.data());
  if (a == nullptr) {
    destroyAll(values);
    throw std::invalid_argument("makeStruct: field names must be distinct MATLAB identifiers");
  }
  const size_t nf = names.size();
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < nf; ++j) mxSetFieldByNumber(a, i, static_cast<int>(j), values[i * nf + j]);
  }
  return a;
}

// Builds a 1x1 struct with fields in the order given. Repeated names and the release of values are
// left to the overload above.
mxArray* makeStruct(std::vector<std::pair<std::string, mxArray*>> fields) {
  std::vector<std::string> names;
  std::vector<mxArray*> values;
  for (auto& f : fields) {
    names.push_back(f.first);
    values.push_back(f.second);
  }
  return makeStruct({1, 1}, std::move(names), std::move(values));
}

mxArray* makeFunctionHandle(const std::string& text) {
  mxArray* a = detail::newArray(mxFUNCTION_CLASS, {1, 1});
  if (a == nullptr) throw std::bad_alloc();
  try {
    // Copying the text can throw, and the new array would then have no owner.
    a->text = text;
  } catch (...) {
    detail::destroyTree(a);
    throw;
  }
  return a;
}

// Takes over properties, also when it throws. Null properties stand for a struct without fields.
mxArray* makeObject(const std::string& className, mxArray* properties, int id) {
  if (className.empty() || (id >= mxCELL_CLASS && id <= mxFUNCTION_CLASS) || id < 0) {
    mxDestroyArray(properties);
    throw std::invalid_argument("makeObject: needs a class name and a class number outside 1-16");
  }
  if (properties == nullptr) properties = created(mxCreateStructMatrix(1, 1, 0, nullptr));
  if (!mxIsStruct(properties) || properties->parent != nullptr) {
    mxDestroyArray(properties);
    throw std::invalid_argument("makeObject: the properties must be a struct of its own");
  }
  // Strict mode swaps the number just for mxOBJECT_CLASS; other class numbers stay as given.
  if (id == mxOBJECT_CLASS && detail::strictMode()) id = kStrictObjectClassId;
  mxArray* a = detail::newArray(id, {1, 1});
  if (a == nullptr) {
    mxDestroyArray(properties);
    throw std::bad_alloc();
  }
  try {
    // Done before the two arrays are linked, so the handler can destroy them separately without
    // releasing properties twice.
    a->className = className;
  } catch (...) {
    detail::destroyTree(a);
    mxDestroyArray(properties);
    throw;
  }
  a->properties = properties;
  properties->parent = a;
  detail::releaseTemporary(properties);
  return a;
}

// Usable on a pointer whose array may be gone, as the tests do after a builder has thrown: the
// pointer is looked up, not read here.
bool isLiveArray(const mxArray* a) { return a != nullptr && detail::isKnown(a); }

const mxArray* objectProperties(const mxArray* object) {
  if (object == nullptr || !detail::isKnown(object)) return nullptr;
  return object->properties;
}

std::string textOf(const mxArray* a) {
  if (a == nullptr || !detail::isKnown(a)) return std::string();
  // A function handle holds its text in a member of its own, not as characters that
  // mxArrayToString could convert.
  if (a->classID == mxFUNCTION_CLASS && a->className.empty()) return a->text;
  char* text = mxArrayToString(a);
  // Arrays that are not text end up here and give an empty string, the same result as an empty
  // char array.
  if (text == nullptr) return std::string();
  std::string s(text);
  mxFree(text);
  return s;
}

}  // namespace mexhost
