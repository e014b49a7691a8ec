// The matrix API of the stand-in (see matrix.h for the rules it adds).
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "mexhost/array.h"
#include "mexhost.h"

using mexhost::detail::isLive;
using mexhost::detail::misuse;

namespace mexhost {
namespace detail {

// Bytes per element of the classes that keep plain data. Cells, structs and whatever else falls
// through give 0, so a caller that needs storage must check the class first, as createFullOrNull
// does.
size_t elementSize(int classID) {
  switch (classID) {
    case mxLOGICAL_CLASS:
    case mxINT8_CLASS:
    case mxUINT8_CLASS:
      return 1;
    case mxCHAR_CLASS:
    case mxINT16_CLASS:
    case mxUINT16_CLASS:
      return 2;
    case mxSINGLE_CLASS:
    case mxINT32_CLASS:
    case mxUINT32_CLASS:
      return 4;
    case mxDOUBLE_CLASS:
    case mxINT64_CLASS:
    case mxUINT64_CLASS:
      return 8;
    default:
      return 0;
  }
}

// An object's own class name wins over its class ID. The pointer belongs to the array in that case
// and is valid no longer than the array; the other names are static.
const char* className(const mxArray* a) {
  if (!a->className.empty()) return a->className.c_str();
  static const char* const names[] = {
      "unknown", "cell",  "struct", "logical", "char",   "void",   "double", "single", "int8",
      "uint8",   "int16", "uint16", "int32",   "uint32", "int64",  "uint64", "function_handle",
      "opaque"};
  // The table is indexed by class ID, so its order must follow mxClassID. IDs outside the table
  // fall through to "unknown".
  if (a->classID >= 0 && a->classID <= mxOPAQUE_CLASS) return names[a->classID];
  return "unknown";
}

// Makes a registered array with a class and a shape but no storage; the caller attaches buffers or
// children afterwards. Null means out of memory, and then nothing is left behind.
mxArray* newArray(int classID, std::vector<mwSize> dims) {
  mxArray* a = new (std::nothrow) mxArray_tag;
  if (a == nullptr) return nullptr;
  a->classID = classID;
  a->dims = std::move(dims);
  try {
    registerArray(a);
  } catch (const std::bad_alloc&) {
    // An array that could not be registered would not pass the isLive checks, so it is dropped
    // here.
    delete a;
    return nullptr;
  }
  return a;
}

// Frees an array with everything below it, depth first. It does not touch the slot that holds the
// array, so callers must clear or replace that slot themselves. Null is accepted, which covers
// empty cells and a missing property table.
void destroyTree(mxArray* a) {
  if (a == nullptr) return;
  for (mxArray* e : a->cells) destroyTree(e);
  for (mxArray* e : a->fields) destroyTree(e);
  destroyTree(a->properties);
  std::free(a->re);
  std::free(a->im);
  std::free(a->ir);
  std::free(a->jc);
  unregisterArray(a);
  delete a;
}

namespace {

// calloc of count * size bytes under the host's limit. Zero bytes give
// null and success; failure gives false.
bool allocateZeroed(size_t count, size_t size, void** out) {
  *out = nullptr;
  size_t bytes;
  // Without this check a huge count could wrap round to a small size, and the array would claim
  // more elements than it has memory for.
  if (__builtin_mul_overflow(count, size, &bytes)) return false;
  // Tested before the limit and before calloc, whose result for zero bytes may be null and would
  // look like a failure.
  if (bytes == 0) return true;
  if (bytes > limit()) return false;
  *out = std::calloc(count, size);
  return *out != nullptr;
}

bool product(const std::vector<mwSize>& dims, size_t* out) {
  size_t n = 1;
  for (mwSize d : dims) {
    // Zeros are looked for first, so a shape such as 2^40 by 2^40 by 0 counts as empty instead of
    // failing on the overflow of its first two factors.
    if (d == 0) {
      *out = 0;
      return true;
    }
  }
  for (mwSize d : dims) {
    if (__builtin_mul_overflow(n, d, &n)) return false;
  }
  *out = n;
  return true;
}

// MATLAB's shape rules: at least two dimensions, missing ones count as 1,
// trailing 1s beyond the second are dropped.
bool normalise(mwSize ndim, const mwSize* dims, std::vector<mwSize>* out) {
  // With ndim 0 a null pointer is fine and the shape becomes 1 by 1. Likewise {2} becomes 2 by 1,
  // and {3, 1, 1} becomes 3 by 1.
  if (ndim > 0 && dims == nullptr) return false;
  out->assign(dims, dims + ndim);
  while (out->size() < 2) out->push_back(1);
  while (out->size() > 2 && out->back() == 1) out->pop_back();
  return true;
}

// The range test relies on mxClassID numbering the classes from double to uint64 without a gap.
bool isFullDataClass(int classID) {
  return classID == mxLOGICAL_CLASS || classID == mxCHAR_CLASS ||
         (classID >= mxDOUBLE_CLASS && classID <= mxUINT64_CLASS);
}

bool isNumericClass(int classID) { return classID >= mxDOUBLE_CLASS && classID <= mxUINT64_CLASS; }

// Builds a zeroed array of plain data, or gives null for an unsuitable class, a bad shape or lack
// of memory. It does not report failure itself; createFull adds that through orEnd.
mxArray* createFullOrNull(mwSize ndim, const mwSize* dims, int classID, bool complex) {
  if (!isFullDataClass(classID)) return nullptr;
  // Logical and char arrays have no imaginary part.
  if (complex && !isNumericClass(classID)) return nullptr;
  try {
    std::vector<mwSize> shape;
    size_t n;
    if (!normalise(ndim, dims, &shape) || !product(shape, &n)) return nullptr;
    const size_t es = elementSize(classID);
    void* re;
    void* im = nullptr;
    // An empty array gets null data and still succeeds, so code that reads re has to check the
    // size first.
    if (!allocateZeroed(n, es, &re)) return nullptr;
    if (complex && !allocateZeroed(n, es, &im)) {
      std::free(re);
      return nullptr;
    }
    // From here on the array owns the buffers. They are freed by hand just when no array could be
    // made.
    mxArray* a = newArray(classID, std::move(shape));
    if (a == nullptr) {
      std::free(re);
      std::free(im);
      return nullptr;
    }
    a->re = re;
    a->im = im;
    a->complex = complex;
    return a;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Makes an m by n sparse matrix with room for nzmax entries. The class is not checked here; the
// create functions below pass double or logical.
mxArray* createSparseOrNull(mwSize m, mwSize n, mwSize nzmax, int classID, bool complex) {
  try {
    size_t elements, columns;
    // The product is not used further. It is computed to refuse shapes whose element count
    // overflows, which elementCount relies on later.
    if (__builtin_mul_overflow(m, n, &elements)) return nullptr;
    // jc needs one entry per column plus a final one that holds the number of stored entries, so 3
    // columns take 4 entries.
    if (__builtin_add_overflow(n, 1, &columns)) return nullptr;
    // At least one slot, so that re and ir are not null even for a matrix without entries.
    if (nzmax == 0) nzmax = 1;
    const size_t es = elementSize(classID);
    void *re = nullptr, *im = nullptr, *ir = nullptr, *jc = nullptr;
    // Stops at the first failure. The pointers not reached stay null, and freeing null does
    // nothing.
    bool ok = allocateZeroed(nzmax, es, &re) && (!complex || allocateZeroed(nzmax, es, &im)) &&
              allocateZeroed(nzmax, sizeof(mwIndex), &ir) &&
              allocateZeroed(columns, sizeof(mwIndex), &jc);
    mxArray* a = ok ? newArray(classID, {m, n}) : nullptr;
    if (a == nullptr) {
      std::free(re);
      std::free(im);
      std::free(ir);
      std::free(jc);
      return nullptr;
    }
    a->sparse = true;
    a->complex = complex;
    a->re = re;
    a->im = im;
    a->ir = static_cast<mwIndex*>(ir);
    // Still all zeros from calloc, which already describes a valid matrix with every column empty.
    a->jc = static_cast<mwIndex*>(jc);
    a->nzmax = nzmax;
    return a;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// A creation's result; in strict mode a null one ends the MEX call.
mxArray* orEnd(mxArray* a) {
  if (a == nullptr) creationFailed();
  return a;
}

mxArray* createFull(mwSize ndim, const mwSize* dims, int classID, bool complex) {
  return orEnd(createFullOrNull(ndim, dims, classID, complex));
}

mxArray* createSparse(mwSize m, mwSize n, mwSize nzmax, int classID, bool complex) {
  return orEnd(createSparseOrNull(m, n, nzmax, classID, complex));
}

// MATLAB's rule for field names: a letter, then letters, digits and
// underscores, at most 63 characters.
bool validFieldName(const char* name) {
  if (name == nullptr) return false;
  const size_t n = std::strlen(name);
  if (n == 0 || n > 63) return false;
  // Compares with ASCII ranges instead of isalpha, whose answer depends on the locale.
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(name[0])) return false;
  // The first character was checked above, so "a_1" passes while "_a" and "1a" do not.
  for (size_t i = 1; i < n; ++i) {
    const char c = name[i];
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

mxArray* createCellOrNull(mwSize ndim, const mwSize* dims) {
  try {
    std::vector<mwSize> shape;
    size_t n;
    if (!normalise(ndim, dims, &shape) || !product(shape, &n)) return nullptr;
    // Dividing the limit avoids the overflow that multiplying n by the pointer size could cause.
    if (n > limit() / sizeof(mxArray*)) return nullptr;
    // The slots are allocated before the array exists. After newArray there is just a swap, which
    // cannot throw, so no half-built cell array is left registered.
    std::vector<mxArray*> cells(n, nullptr);
    mxArray* a = newArray(mxCELL_CLASS, std::move(shape));
    if (a != nullptr) a->cells.swap(cells);
    return a;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Builds a struct array whose fields are all empty. Bad names and repeated names give null, as
// does lack of memory. No fields at all is allowed.
mxArray* createStructOrNull(mwSize ndim, const mwSize* dims, int nfields, const char** names) {
  try {
    if (nfields < 0 || (nfields > 0 && names == nullptr)) return nullptr;
    std::vector<std::string> fieldNames;
    for (int j = 0; j < nfields; ++j) {
      if (!validFieldName(names[j])) return nullptr;
      for (const std::string& earlier : fieldNames) {
        if (earlier == names[j]) return nullptr;
      }
      fieldNames.emplace_back(names[j]);
    }
    std::vector<mwSize> shape;
    size_t n, total;
    if (!normalise(ndim, dims, &shape) || !product(shape, &n)) return nullptr;
    // Values lie element by element, at element * nfields + field: 2 elements with 3 fields take 6
    // slots, and field 2 of element 1 is in slot 5.
    if (__builtin_mul_overflow(n, static_cast<size_t>(nfields), &total)) return nullptr;
    if (total > limit() / sizeof(mxArray*)) return nullptr;
    std::vector<mxArray*> fields(total, nullptr);
    mxArray* a = newArray(mxSTRUCT_CLASS, std::move(shape));
    if (a == nullptr) return nullptr;
    a->fieldNames.swap(fieldNames);
    a->fields.swap(fields);
    return a;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Gives -1 for a null or unknown name, which callers test before using the result as an index.
int fieldIndex(const mxArray* a, const char* name) {
  if (name == nullptr) return -1;
  for (size_t j = 0; j < a->fieldNames.size(); ++j) {
    if (a->fieldNames[j] == name) return static_cast<int>(j);
  }
  return -1;
}

size_t elementCount(const mxArray* a) {
  size_t n = 1;
  for (mwSize d : a->dims) n *= d;  // fits: checked when the array was made
  return n;
}

// A non-empty class name marks an object, whatever its class ID. The struct and cell tests below
// leave objects out, so the element functions do not open them up.
bool isObject(const mxArray* a) { return !a->className.empty(); }
bool isStruct(const mxArray* a) { return a->classID == mxSTRUCT_CLASS && !isObject(a); }
bool isCell(const mxArray* a) { return a->classID == mxCELL_CLASS && !isObject(a); }

// The checks shared by every call that puts `value` into `container`.
bool mayStore(mxArray* container, mxArray* value, const char* call) {
  // Comes before the null test, because emptying a slot changes the container as well.
  if (withinInput(container)) {
    misuse(call, "changes an input of the MEX call");
    return false;
  }
  if (value == nullptr) return true;
  if (!isLive(value, call)) return false;
  if (withinInput(value)) {
    misuse(call, "stores an input of the MEX call in a container (duplicate it first)");
    return false;
  }
  // Walks from the container up to the root. A value found on that path would end up inside
  // itself, and destroyTree would then recurse without end.
  for (const mxArray* p = container; p != nullptr; p = p->parent) {
    if (p == value) {
      misuse(call, "stores a container inside itself");
      return false;
    }
  }
  // An array has one owner. With two, destroying both containers would free it twice.
  if (value->parent != nullptr) {
    misuse(call, "stores an array that another container owns already");
    return false;
  }
  return true;
}

// Puts value into a slot and destroys what was there. The checks in mayStore must have passed
// already; the value then belongs to the container.
void store(mxArray* container, mxArray*& slot, mxArray* value) {
  if (slot == value) return;
  mxArray* old = slot;
  slot = value;
  if (value != nullptr) {
    value->parent = container;
    // From now on the container frees the value, so it must no longer be on the list of
    // temporaries that are freed when the call ends.
    releaseTemporary(value);
  }
  if (old != nullptr) {
    // Detached first, after the slot has been given its new content, so nothing in the tree still
    // leads to the array being freed.
    old->parent = nullptr;
    destroyTree(old);
  }
}

// Rebuilds the field table of a struct with the field `drop` removed, or
// with one more (empty) field when drop is -1. False when memory runs out.
bool reshapeFields(mxArray* a, int drop) {
  const size_t n = elementCount(a);
  const size_t nf = a->fieldNames.size();
  // The names are still the old ones here. Callers change fieldNames after this function succeeds,
  // since the old count is needed to read the old layout.
  const size_t newNf = drop < 0 ? nf + 1 : nf - 1;
  size_t total;
  if (__builtin_mul_overflow(n, newNf, &total) || total > limit() / sizeof(mxArray*)) return false;
  // Allocated before anything is destroyed, so running out of memory leaves the struct as it was.
  std::vector<mxArray*> fields(total, nullptr);
  // Dropping field 0 of a struct with fields a and b and two elements turns a0 b0 a1 b1 into b0
  // b1. Adding one gives a0 b0 null a1 b1 null.
  for (size_t i = 0; i < n; ++i) {
    size_t k = 0;
    for (size_t j = 0; j < nf; ++j) {
      mxArray* v = a->fields[i * nf + j];
      if (static_cast<int>(j) == drop) {
        if (v != nullptr) {
          v->parent = nullptr;
          destroyTree(v);
        }
        continue;
      }
      fields[i * newNf + k++] = v;
    }
  }
  a->fields.swap(fields);
  return true;
}

// Reads one element of any plain data class as double. Neither the index nor the buffer is checked
// here, so the caller must know that the element exists.
double toDouble(const mxArray* a, size_t i) {
  const void* p = a->re;
  switch (a->classID) {
    case mxDOUBLE_CLASS: return static_cast<const double*>(p)[i];
    case mxSINGLE_CLASS: return static_cast<const float*>(p)[i];
    case mxINT8_CLASS: return static_cast<const int8_t*>(p)[i];
    case mxUINT8_CLASS: return static_cast<const uint8_t*>(p)[i];
    case mxINT16_CLASS: return static_cast<const int16_t*>(p)[i];
    case mxUINT16_CLASS: return static_cast<const uint16_t*>(p)[i];
    case mxINT32_CLASS: return static_cast<const int32_t*>(p)[i];
    case mxUINT32_CLASS: return static_cast<const uint32_t*>(p)[i];
    // 64-bit integers beyond 2^53 may be rounded, as a double cannot hold them all.
    case mxINT64_CLASS: return static_cast<double>(static_cast<const int64_t*>(p)[i]);
    case mxUINT64_CLASS: return static_cast<double>(static_cast<const uint64_t*>(p)[i]);
    case mxCHAR_CLASS: return static_cast<const mxChar*>(p)[i];
    case mxLOGICAL_CLASS: return static_cast<const uint8_t*>(p)[i] != 0 ? 1.0 : 0.0;
    default: return 0.0;
  }
}

}  // namespace

// Makes a deep copy that shares no storage with the original and has no parent. Null means out of
// memory, except when null was passed in.
mxArray* duplicate(const mxArray* a) {
  if (a == nullptr) return nullptr;
  mxArray* d = nullptr;
  try {
    // The copy keeps the full capacity nzmax, not just the entries in use, so it has the same room
    // to grow.
    if (a->sparse) {
      d = createSparse(a->dims[0], a->dims[1], a->nzmax, a->classID, a->complex);
      if (d == nullptr) return nullptr;
      const size_t es = elementSize(a->classID);
      std::memcpy(d->re, a->re, es * a->nzmax);
      if (a->complex) std::memcpy(d->im, a->im, es * a->nzmax);
      std::memcpy(d->ir, a->ir, sizeof(mwIndex) * a->nzmax);
      std::memcpy(d->jc, a->jc, sizeof(mwIndex) * (a->dims[1] + 1));
      return d;
    }
    if (isFullDataClass(a->classID) && !isObject(a)) {
      d = createFull(a->dims.size(), a->dims.data(), a->classID, a->complex);
      if (d == nullptr) return nullptr;
      const size_t bytes = elementSize(a->classID) * elementCount(a);
      // An empty array has null data, and memcpy must not be given null even for zero bytes.
      if (bytes != 0) {
        std::memcpy(d->re, a->re, bytes);
        if (a->complex) std::memcpy(d->im, a->im, bytes);
      }
      return d;
    }
    // What remains are containers, objects and classes without plain data. They are copied by
    // names, text and children.
    d = newArray(a->classID, a->dims);
    if (d == nullptr) return nullptr;
    d->text = a->text;
    d->className = a->className;
    d->fieldNames = a->fieldNames;
    // All slots start as null, so if a later child fails, destroyTree meets nothing but finished
    // copies and nulls.
    d->cells.assign(a->cells.size(), nullptr);
    d->fields.assign(a->fields.size(), nullptr);
    auto copyChild = [d](const mxArray* from, mxArray*& to) {
      if (from == nullptr) return true;
      to = duplicate(from);
      if (to == nullptr) return false;
      to->parent = d;
      // The child is freed through its new parent, so it must not stay a temporary in its own
      // right.
      releaseTemporary(to);
      return true;
    };
    for (size_t i = 0; i < a->cells.size(); ++i) {
      // Thrown to reach the handler below, which destroys the partial copy in one place.
      if (!copyChild(a->cells[i], d->cells[i])) throw std::bad_alloc();
    }
    for (size_t i = 0; i < a->fields.size(); ++i) {
      if (!copyChild(a->fields[i], d->fields[i])) throw std::bad_alloc();
    }
    if (!copyChild(a->properties, d->properties)) throw std::bad_alloc();
    return d;
  } catch (const std::bad_alloc&) {
    destroyTree(d);
    return nullptr;
  }
}

}  // namespace detail
}  // namespace mexhost

using namespace mexhost::detail;

extern "C" {

/* Inspecting */

mxClassID mxGetClassID(const mxArray* a) {
  // isLive is told the name of the API function so that a report can say which call was at fault,
  // as in "mxGetM: null array". The functions below follow the same pattern and give a neutral
  // answer when it returns false.
  if (!isLive(a, "mxGetClassID")) return mxUNKNOWN_CLASS;
  return static_cast<mxClassID>(a->classID);
}

const char* mxGetClassName(const mxArray* a) {
  if (!isLive(a, "mxGetClassName")) return "unknown";
  return className(a);
}

// The type tests say no for objects, even when the stored class ID would match.
bool mxIsDouble(const mxArray* a) {
  return isLive(a, "mxIsDouble") && a->classID == mxDOUBLE_CLASS && !isObject(a);
}
bool mxIsSingle(const mxArray* a) {
  return isLive(a, "mxIsSingle") && a->classID == mxSINGLE_CLASS && !isObject(a);
}
bool mxIsComplex(const mxArray* a) { return isLive(a, "mxIsComplex") && a->complex; }
bool mxIsSparse(const mxArray* a) { return isLive(a, "mxIsSparse") && a->sparse; }
bool mxIsLogical(const mxArray* a) {
  return isLive(a, "mxIsLogical") && a->classID == mxLOGICAL_CLASS && !isObject(a);
}
bool mxIsChar(const mxArray* a) {
  return isLive(a, "mxIsChar") && a->classID == mxCHAR_CLASS && !isObject(a);
}
bool mxIsCell(const mxArray* a) { return isLive(a, "mxIsCell") && isCell(a); }
bool mxIsStruct(const mxArray* a) { return isLive(a, "mxIsStruct") && isStruct(a); }
bool mxIsNumeric(const mxArray* a) {
  return isLive(a, "mxIsNumeric") && isNumericClass(a->classID) && !isObject(a);
}
bool mxIsEmpty(const mxArray* a) { return isLive(a, "mxIsEmpty") && elementCount(a) == 0; }
// Compares names, not IDs, so an object answers to its own class name.
bool mxIsClass(const mxArray* a, const char* name) {
  return isLive(a, "mxIsClass") && name != nullptr && std::strcmp(className(a), name) == 0;
}

size_t mxGetM(const mxArray* a) { return isLive(a, "mxGetM") ? a->dims[0] : 0; }

// Folds the dimensions after the first into one: a 2 by 3 by 4 array has 12 columns.
size_t mxGetN(const mxArray* a) {
  if (!isLive(a, "mxGetN")) return 0;
  size_t n = 1;
  for (size_t k = 1; k < a->dims.size(); ++k) n *= a->dims[k];
  return n;
}

mwSize mxGetNumberOfDimensions(const mxArray* a) {
  return isLive(a, "mxGetNumberOfDimensions") ? a->dims.size() : 0;
}

// Points into the array itself, so it must not be freed and is valid no longer than the array.
const mwSize* mxGetDimensions(const mxArray* a) {
  return isLive(a, "mxGetDimensions") ? a->dims.data() : nullptr;
}

size_t mxGetNumberOfElements(const mxArray* a) {
  return isLive(a, "mxGetNumberOfElements") ? elementCount(a) : 0;
}

size_t mxGetElementSize(const mxArray* a) {
  if (!isLive(a, "mxGetElementSize")) return 0;
  if (isObject(a)) return 0;
  if (a->classID == mxCELL_CLASS || a->classID == mxSTRUCT_CLASS) return sizeof(mxArray*);
  return elementSize(a->classID);
}

// Null for an empty array, and for cells and structs, which keep their content elsewhere.
void* mxGetData(const mxArray* a) { return isLive(a, "mxGetData") ? a->re : nullptr; }
void* mxGetImagData(const mxArray* a) { return isLive(a, "mxGetImagData") ? a->im : nullptr; }
// The separate-complex API hands out the storage whatever the class.
double* mxGetPr(const mxArray* a) {
  return isLive(a, "mxGetPr") ? static_cast<double*>(a->re) : nullptr;
}
double* mxGetPi(const mxArray* a) {
  return isLive(a, "mxGetPi") ? static_cast<double*>(a->im) : nullptr;
}

double mxGetScalar(const mxArray* a) {
  if (!isLive(a, "mxGetScalar") || a->re == nullptr) return 0.0;
  // The last entry of jc is the number of stored entries. Without any, slot 0 holds no element.
  // Otherwise the result is the first stored entry, not element (1,1): a matrix with just a 5 at
  // (2,2) gives 5.
  if (a->sparse && a->jc[a->dims[1]] == 0) return 0.0;
  return toDouble(a, 0);
}

mxLogical* mxGetLogicals(const mxArray* a) {
  if (!isLive(a, "mxGetLogicals") || a->classID != mxLOGICAL_CLASS) return nullptr;
  return static_cast<mxLogical*>(a->re);
}

mxChar* mxGetChars(const mxArray* a) {
  if (!isLive(a, "mxGetChars") || a->classID != mxCHAR_CLASS) return nullptr;
  return static_cast<mxChar*>(a->re);
}

mwSize mxGetNzmax(const mxArray* a) {
  if (!isLive(a, "mxGetNzmax")) return 0;
  // A full array stores each of its elements, so its count stands in for the capacity.
  return a->sparse ? a->nzmax : elementCount(a);
}

mwIndex* mxGetIr(const mxArray* a) { return isLive(a, "mxGetIr") ? a->ir : nullptr; }
mwIndex* mxGetJc(const mxArray* a) { return isLive(a, "mxGetJc") ? a->jc : nullptr; }

// An index out of range gives null without a report, just like an empty cell; mxSetCell is
// stricter. The result stays owned by the cell array.
mxArray* mxGetCell(const mxArray* a, mwIndex i) {
  if (!isLive(a, "mxGetCell") || !isCell(a) || i >= a->cells.size()) return nullptr;
  return a->cells[i];
}

int mxGetNumberOfFields(const mxArray* a) {
  if (!isLive(a, "mxGetNumberOfFields") || !isStruct(a)) return 0;
  return static_cast<int>(a->fieldNames.size());
}

// The text belongs to the array. Adding or removing a field can move or free it, so callers should
// copy it before doing either.
const char* mxGetFieldNameByNumber(const mxArray* a, int field) {
  if (!isLive(a, "mxGetFieldNameByNumber") || !isStruct(a)) return nullptr;
  if (field < 0 || static_cast<size_t>(field) >= a->fieldNames.size()) return nullptr;
  return a->fieldNames[field].c_str();
}

int mxGetFieldNumber(const mxArray* a, const char* name) {
  if (!isLive(a, "mxGetFieldNumber") || !isStruct(a)) return -1;
  return fieldIndex(a, name);
}

mxArray* mxGetFieldByNumber(const mxArray* a, mwIndex element, int field) {
  if (!isLive(a, "mxGetFieldByNumber") || !isStruct(a)) return nullptr;
  const size_t nf = a->fieldNames.size();
  if (field < 0 || static_cast<size_t>(field) >= nf || element >= elementCount(a)) return nullptr;
  return a->fields[element * nf + field];
}

mxArray* mxGetField(const mxArray* a, mwIndex element, const char* name) {
  if (!isLive(a, "mxGetField") || !isStruct(a)) return nullptr;
  const int field = fieldIndex(a, name);
  if (field < 0) return nullptr;
  return mxGetFieldByNumber(a, element, field);
}

// Returns 0 if the whole text fitted and 1 otherwise. A text of 5 characters and a size of 4 give
// 3 characters, the terminator and 1.
int mxGetString(const mxArray* a, char* buffer, mwSize size) {
  if (!isLive(a, "mxGetString")) return 1;
  if (a->classID != mxCHAR_CLASS || isObject(a)) return 1;
  // There is no room even for the terminator, and size - 1 below would wrap round to a huge
  // number.
  if (size == 0) return 1;
  if (buffer == nullptr) {
    misuse("mxGetString", "null buffer");
    return 1;
  }
  const size_t n = elementCount(a);
  const size_t copied = n < size - 1 ? n : size - 1;
  const mxChar* chars = static_cast<const mxChar*>(a->re);
  // Characters up to 0xFF are kept as one byte; wider ones do not fit and become a question mark.
  for (size_t i = 0; i < copied; ++i) buffer[i] = chars[i] > 0xFF ? '?' : static_cast<char>(chars[i]);
  buffer[copied] = '\0';
  return copied == n ? 0 : 1;
}

// The text comes from mxMalloc, so the caller releases it with mxFree. It cannot be cut short,
// since the block is sized from the element count.
char* mxArrayToString(const mxArray* a) {
  if (!isLive(a, "mxArrayToString")) return nullptr;
  if (a->classID != mxCHAR_CLASS || isObject(a)) return nullptr;
  const size_t n = elementCount(a);
  char* text = static_cast<char*>(mxMalloc(n + 1));
  if (text == nullptr) return nullptr;
  const mxChar* chars = static_cast<const mxChar*>(a->re);
  for (size_t i = 0; i < n; ++i) text[i] = chars[i] > 0xFF ? '?' : static_cast<char>(chars[i]);
  text[n] = '\0';
  return text;
}

/* Memory */

void* mxMalloc(size_t n) {
  // Zero bytes still give a real block, so a null result means failure here, unlike in
  // allocateZeroed.
  void* p = n > limit() ? nullptr : std::malloc(n == 0 ? 1 : n);
  if (p != nullptr) {
    try {
      trackAllocation(p);
    } catch (const std::bad_alloc&) {
      // mxFree would reject a block that is not tracked, so it is given back at once and the
      // request counts as failed.
      std::free(p);
      p = nullptr;
    }
  }
  // MATLAB ends the MEX call when mxMalloc runs out of memory.
  if (p == nullptr) mexhost::detail::creationFailed();
  return p;
}

void* mxCalloc(size_t n, size_t size) {
  size_t bytes;
  // The overflow has to be caught here, because mxMalloc would just see the small wrapped size.
  // Other failures are reported by mxMalloc itself.
  if (__builtin_mul_overflow(n, size, &bytes)) {
    mexhost::detail::creationFailed();
    return nullptr;
  }
  void* p = mxMalloc(bytes);
  if (p != nullptr) std::memset(p, 0, bytes);
  return p;
}

void mxFree(void* p) {
  if (p == nullptr) return;
  // The pointer is looked up before it is freed. Taking it off the list also makes a second mxFree
  // of the same block end up here.
  if (!untrackAllocation(p)) {
    // Freeing it could crash the process: a block freed twice already, or
    // one that mxMalloc did not give.
    misuse("mxFree", "a block that mxMalloc did not give, or that is freed already");
    return;
  }
  std::free(p);
}

/* Creating */

mxArray* mxCreateNumericArray(mwSize ndim, const mwSize* dims, mxClassID classid,
                              mxComplexity complexity) {
  // Anything but mxREAL counts as complex.
  return createFull(ndim, dims, classid, complexity != mxREAL);
}

mxArray* mxCreateNumericMatrix(mwSize m, mwSize n, mxClassID classid, mxComplexity complexity) {
  const mwSize dims[2] = {m, n};
  return createFull(2, dims, classid, complexity != mxREAL);
}

mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity complexity) {
  return mxCreateNumericMatrix(m, n, mxDOUBLE_CLASS, complexity);
}

mxArray* mxCreateDoubleScalar(double value) {
  mxArray* a = mxCreateDoubleMatrix(1, 1, mxREAL);
  // A 1 by 1 array has storage whenever its creation succeeded, so re needs no check of its own.
  if (a != nullptr) *static_cast<double*>(a->re) = value;
  return a;
}

mxArray* mxCreateLogicalArray(mwSize ndim, const mwSize* dims) {
  return createFull(ndim, dims, mxLOGICAL_CLASS, false);
}

mxArray* mxCreateLogicalMatrix(mwSize m, mwSize n) {
  const mwSize dims[2] = {m, n};
  return createFull(2, dims, mxLOGICAL_CLASS, false);
}

mxArray* mxCreateLogicalScalar(mxLogical value) {
  mxArray* a = mxCreateLogicalMatrix(1, 1);
  if (a != nullptr) *static_cast<mxLogical*>(a->re) = value;
  return a;
}

mxArray* mxCreateCharArray(mwSize ndim, const mwSize* dims) {
  return createFull(ndim, dims, mxCHAR_CLASS, false);
}

mxArray* mxCreateString(const char* text) {
  if (text == nullptr) {
    misuse("mxCreateString", "null text");
    return nullptr;
  }
  const size_t n = std::strlen(text);
  // An empty text becomes 0 by 0, like '' in MATLAB; otherwise it is a row, so "abc" gives 1 by 3.
  const mwSize dims[2] = {n == 0 ? mwSize{0} : mwSize{1}, n};
  mxArray* a = createFull(2, dims, mxCHAR_CLASS, false);
  if (a == nullptr) return nullptr;
  mxChar* chars = static_cast<mxChar*>(a->re);
  // The cast keeps bytes from 0x80 up from being sign-extended where char is signed: 0xE9 must
  // become 0x00E9, not 0xFFE9.
  for (size_t i = 0; i < n; ++i) chars[i] = static_cast<unsigned char>(text[i]);
  return a;
}

mxArray* mxCreateSparse(mwSize m, mwSize n, mwSize nzmax, mxComplexity complexity) {
  return createSparse(m, n, nzmax, mxDOUBLE_CLASS, complexity != mxREAL);
}

mxArray* mxCreateSparseLogicalMatrix(mwSize m, mwSize n, mwSize nzmax) {
  return createSparse(m, n, nzmax, mxLOGICAL_CLASS, false);
}

mxArray* mxCreateCellArray(mwSize ndim, const mwSize* dims) {
  // A bad shape takes the same way out as lack of memory: null in the kind host, the end of the
  // call in strict mode.
  return orEnd(createCellOrNull(ndim, dims));
}

mxArray* mxCreateStructArray(mwSize ndim, const mwSize* dims, int nfields, const char** names) {
  return orEnd(createStructOrNull(ndim, dims, nfields, names));
}

mxArray* mxDuplicateArray(const mxArray* a) {
  // Null in gives null out without a report, so this must come before isLive, which reports null
  // arrays.
  if (a == nullptr) return nullptr;
  if (!isLive(a, "mxDuplicateArray")) return nullptr;
  return orEnd(duplicate(a));
}

mxArray* mxGetProperty(const mxArray* a, mwIndex index, const char* name) {
  // Just index 0 is served, and arrays without a property table have nothing to give.
  if (!isLive(a, "mxGetProperty") || a->properties == nullptr || name == nullptr || index != 0)
    return nullptr;
  const int field = fieldIndex(a->properties, name);
  if (field < 0) return nullptr;
  // The field number is the slot itself, because element 0 starts at the beginning of the table.
  const mxArray* value = a->properties->fields[static_cast<size_t>(field)];
  // Returns a copy the caller owns, so changing it does not change the object. An unset property
  // gives null and is not taken for a failed copy.
  return value != nullptr ? orEnd(duplicate(value)) : nullptr;
}

mxArray* mxCreateCellMatrix(mwSize m, mwSize n) {
  const mwSize dims[2] = {m, n};
  return mxCreateCellArray(2, dims);
}

mxArray* mxCreateStructMatrix(mwSize m, mwSize n, int nfields, const char** names) {
  const mwSize dims[2] = {m, n};
  return mxCreateStructArray(2, dims, nfields, names);
}

// Hands value over to the cell, which destroys its former content. A refused call leaves both as
// they were, and value still belongs to the caller.
void mxSetCell(mxArray* a, mwIndex i, mxArray* value) {
  if (!isLive(a, "mxSetCell")) return;
  if (!isCell(a)) {
    misuse("mxSetCell", std::string("not a cell array but ") + className(a));
    return;
  }
  if (i >= a->cells.size()) {
    misuse("mxSetCell", "index " + std::to_string(i) + " out of range for " +
                            std::to_string(a->cells.size()) + " elements");
    return;
  }
  // Storing what is there already does nothing. It has to be settled before mayStore, which would
  // report the value as owned by a container.
  if (a->cells[i] == value) return;
  if (!mayStore(a, value, "mxSetCell")) return;
  store(a, a->cells[i], value);
}

void mxSetFieldByNumber(mxArray* a, mwIndex element, int field, mxArray* value) {
  if (!isLive(a, "mxSetFieldByNumber")) return;
  if (!isStruct(a)) {
    misuse("mxSetFieldByNumber", std::string("not a struct array but ") + className(a));
    return;
  }
  const size_t nf = a->fieldNames.size();
  // Both indexes are checked before the slot is computed, since a wrong field number could
  // otherwise land on a valid slot of another element.
  if (field < 0 || static_cast<size_t>(field) >= nf) {
    misuse("mxSetFieldByNumber", "field " + std::to_string(field) + " out of range for " +
                                     std::to_string(nf) + " fields");
    return;
  }
  if (element >= elementCount(a)) {
    misuse("mxSetFieldByNumber", "element " + std::to_string(element) + " out of range for " +
                                     std::to_string(elementCount(a)) + " elements");
    return;
  }
  if (a->fields[element * nf + field] == value) return;
  if (!mayStore(a, value, "mxSetFieldByNumber")) return;
  store(a, a->fields[element * nf + field], value);
}

void mxSetField(mxArray* a, mwIndex element, const char* name, mxArray* value) {
  if (!isLive(a, "mxSetField")) return;
  // An array that is not a struct is treated like a missing field and reported with the same text.
  const int field = isStruct(a) ? fieldIndex(a, name) : -1;
  if (field < 0) {
    misuse("mxSetField", std::string("no field '") + (name ? name : "(null)") + "'");
    return;
  }
  mxSetFieldByNumber(a, element, field, value);
}

int mxAddField(mxArray* a, const char* name) {
  if (!isLive(a, "mxAddField") || !isStruct(a)) return -1;
  if (withinInput(a)) {
    misuse("mxAddField", "changes an input of the MEX call");
    return -1;
  }
  // An unsuitable name and a field that exists already give -1 quietly; changing an input is
  // reported above as misuse.
  if (!validFieldName(name) || fieldIndex(a, name) >= 0) return -1;
  try {
    std::string copy(name);
    if (!reshapeFields(a, -1)) return -1;
    a->fieldNames.push_back(std::move(copy));
  } catch (const std::bad_alloc&) {
    return -1;
  }
  // New fields go to the end, so the numbers of the existing ones do not change.
  return static_cast<int>(a->fieldNames.size()) - 1;
}

void mxRemoveField(mxArray* a, int field) {
  if (!isLive(a, "mxRemoveField") || !isStruct(a)) return;
  // A field number out of range is ignored, unlike in mxSetFieldByNumber.
  if (field < 0 || static_cast<size_t>(field) >= a->fieldNames.size()) return;
  if (withinInput(a)) {
    misuse("mxRemoveField", "changes an input of the MEX call");
    return;
  }
  try {
    if (!reshapeFields(a, field)) return;
  } catch (const std::bad_alloc&) {
    return;
  }
  // Done last, because reshapeFields needs the old number of names to find the values. Fields
  // after the removed one move down by one number.
  a->fieldNames.erase(a->fieldNames.begin() + field);
}

void mxDestroyArray(mxArray* a) {
  if (a == nullptr) return;
  if (!isLive(a, "mxDestroyArray")) return;
  // Also covers an array inside an input, such as a cell's element, because the input tree belongs
  // to the caller of the MEX file.
  if (withinInput(a)) {
    misuse("mxDestroyArray", "destroys an input of the MEX call");
    return;
  }
  // An array still held by a container is taken out of its slot first. Otherwise the container
  // would keep a dangling pointer and free it again when it is destroyed.
  if (mxArray* p = a->parent) {
    for (mxArray*& e : p->cells) {
      if (e == a) e = nullptr;
    }
    for (mxArray*& e : p->fields) {
      if (e == a) e = nullptr;
    }
    if (p->properties == a) p->properties = nullptr;
  }
  destroyTree(a);
}

}  // extern "C"
