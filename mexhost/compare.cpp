// Deep comparison and description of arrays for tests.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "mexhost/array.h"
#include "mexhost.h"

namespace mexhost {
namespace {

// kIsEqual follows ==, so NaN differs from NaN and 0 equals -0. kIsEqualN also lets two NaNs
// match. kIdentical compares bytes, which separates 0 from -0 and NaNs with different payloads,
// and for sparse arrays also nzmax and the unused slots.
enum class Mode { kIsEqual, kIsEqualN, kIdentical };

// A zero dimension gives 0, so loops over the elements of an empty array do not run.
size_t elements(const mxArray* a) {
  size_t n = 1;
  for (mwSize d : a->dims) n *= d;
  return n;
}

std::string dimsText(const mxArray* a) {
  std::string s;
  for (size_t k = 0; k < a->dims.size(); ++k) {
    if (k > 0) s += 'x';
    s += std::to_string(a->dims[k]);
  }
  return s;
}

// The class name decides, not the class number, since an object can carry many different numbers.
bool isObject(const mxArray* a) { return !a->className.empty(); }

// 17 significant digits tell any two different doubles apart, at the price of 0.1 printing as
// 0.10000000000000001. The longest result has 24 characters, so it fits the buffer.
std::string number(double x) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.17g", x);
  return buffer;
}

// Element i of a data buffer of the class, as text.
std::string valueText(int classID, const void* data, size_t i) {
  // The small integer types reach std::to_string as int, so they print as numbers and not as
  // characters. Char elements print their code: 'y' gives 121.
  switch (classID) {
    case mxDOUBLE_CLASS: return number(static_cast<const double*>(data)[i]);
    case mxSINGLE_CLASS: return number(static_cast<const float*>(data)[i]);
    case mxINT8_CLASS: return std::to_string(static_cast<const int8_t*>(data)[i]);
    case mxUINT8_CLASS: return std::to_string(static_cast<const uint8_t*>(data)[i]);
    case mxINT16_CLASS: return std::to_string(static_cast<const int16_t*>(data)[i]);
    case mxUINT16_CLASS: return std::to_string(static_cast<const uint16_t*>(data)[i]);
    case mxINT32_CLASS: return std::to_string(static_cast<const int32_t*>(data)[i]);
    case mxUINT32_CLASS: return std::to_string(static_cast<const uint32_t*>(data)[i]);
    case mxINT64_CLASS: return std::to_string(static_cast<const int64_t*>(data)[i]);
    case mxUINT64_CLASS: return std::to_string(static_cast<const uint64_t*>(data)[i]);
    case mxCHAR_CLASS: return std::to_string(static_cast<const mxChar*>(data)[i]);
    case mxLOGICAL_CLASS: return std::to_string(static_cast<const uint8_t*>(data)[i]);
    default: return "?";
  }
}

template <typename F>
bool floatsEqual(F x, F y, Mode mode) {
  // Bytes are compared because == would call 0 and -0 equal and a NaN different from its own copy.
  if (mode == Mode::kIdentical) return std::memcmp(&x, &y, sizeof x) == 0;
  if (mode == Mode::kIsEqualN && std::isnan(x) && std::isnan(y)) return true;
  return x == y;
}

bool elementEqual(int classID, const void* a, const void* b, size_t i, Mode mode) {
  switch (classID) {
    case mxDOUBLE_CLASS:
      return floatsEqual(static_cast<const double*>(a)[i], static_cast<const double*>(b)[i], mode);
    case mxSINGLE_CLASS:
      return floatsEqual(static_cast<const float*>(a)[i], static_cast<const float*>(b)[i], mode);
    // Integers, chars and logicals have no special values here, so the mode makes no difference
    // and a byte comparison serves all of them.
    default: {
      const size_t es = detail::elementSize(classID);
      return std::memcmp(static_cast<const char*>(a) + i * es, static_cast<const char*>(b) + i * es,
                         es) == 0;
    }
  }
}

// Walks two arrays together, depth first, and stops at the first difference. The path grows on the
// way down, so a message names the place, such as "{2}(2).b: ...".
class Comparer {
 public:
  Comparer(Mode mode, std::string* why) : mode_(mode), why_(why) {}

  // The order of the checks matters: class, dimensions, complexity and sparsity must agree before
  // the contents are read, since the later loops take their sizes from a and index b with them.
  bool compare(const mxArray* a, const mxArray* b, const std::string& path) {
    if (a == nullptr || b == nullptr) {
      // Two unset elements are equal, but an unset element differs from an empty array.
      if (a == b) return true;
      return differ(path, describe(a) + " vs " + describe(b));
    }
    // Must precede the first access to a member, as a pointer to a destroyed array cannot be read.
    if (!detail::isKnown(a) || !detail::isKnown(b)) return differ(path, "not a live array");
    if (a->classID != b->classID || a->className != b->className)
      return differ(path, std::string("class ") + detail::className(a) + " (" +
                              std::to_string(a->classID) + ") vs " + detail::className(b) + " (" +
                              std::to_string(b->classID) + ")");
    if (a->dims != b->dims) return differ(path, "dimensions " + dimsText(a) + " vs " + dimsText(b));
    if (a->complex != b->complex)
      return differ(path, std::string(a->complex ? "complex" : "real") + " vs " +
                              (b->complex ? "complex" : "real"));
    if (a->sparse != b->sparse)
      return differ(path, std::string(a->sparse ? "sparse" : "full") + " vs " +
                              (b->sparse ? "sparse" : "full"));
    // Comes before the tests on classID because an object's contents are in its properties struct.
    // A difference there reads like "<properties>.x: values differ...".
    if (isObject(a)) return compare(a->properties, b->properties, path + "<properties>");
    if (a->classID == mxFUNCTION_CLASS) {
      if (a->text == b->text) return true;
      return differ(path, "function handle '" + a->text + "' vs '" + b->text + "'");
    }
    if (a->classID == mxCELL_CLASS) {
      for (size_t i = 0; i < a->cells.size(); ++i) {
        // Messages count from 1 as MATLAB does, while the storage counts from 0.
        if (!compare(a->cells[i], b->cells[i], path + "{" + std::to_string(i + 1) + "}"))
          return false;
      }
      return true;
    }
    if (a->classID == mxSTRUCT_CLASS) return compareStructs(a, b, path);
    if (a->sparse) return compareSparse(a, b, path);
    // The imaginary parts are read only if the real parts match and the array is complex; b is
    // then complex too.
    return compareData(a->classID, a->re, b->re, elements(a), path, "") &&
           (!a->complex || compareData(a->classID, a->im, b->im, elements(a), path, "imaginary "));
  }

 private:
  // Returns false so that a caller can report and leave in one statement. At the top level the
  // path is empty and the message stands without a prefix.
  bool differ(const std::string& path, const std::string& what) {
    if (why_ != nullptr) *why_ = path.empty() ? what : path + ": " + what;
    return false;
  }

  // The prefix in part tells which buffer differs, as in "imaginary values differ at element 1: 2
  // vs 3".
  bool compareData(int classID, const void* a, const void* b, size_t n, const std::string& path,
                   const char* part) {
    for (size_t i = 0; i < n; ++i) {
      if (!elementEqual(classID, a, b, i, mode_))
        return differ(path, std::string(part) + "values differ at element " + std::to_string(i + 1) +
                                ": " + valueText(classID, a, i) + " vs " + valueText(classID, b, i));
    }
    return true;
  }

  bool compareStructs(const mxArray* a, const mxArray* b, const std::string& path) {
    // The order of the fields counts, so (a,b) differs from (b,a). Names are compared even for a
    // struct without elements, where the loop below has nothing to do.
    if (a->fieldNames != b->fieldNames) {
      auto join = [](const std::vector<std::string>& names) {
        std::string s;
        for (const std::string& n : names) s += (s.empty() ? "" : ",") + n;
        return "(" + s + ")";
      };
      return differ(path, "field names " + join(a->fieldNames) + " vs " + join(b->fieldNames));
    }
    const size_t n = elements(a), nf = a->fieldNames.size();
    for (size_t i = 0; i < n; ++i) {
      // A 1x1 struct leaves out the index, giving ".a" instead of "(1).a".
      const std::string element = n == 1 ? path : path + "(" + std::to_string(i + 1) + ")";
      for (size_t j = 0; j < nf; ++j) {
        if (!compare(a->fields[i * nf + j], b->fields[i * nf + j], element + "." + a->fieldNames[j]))
          return false;
      }
    }
    return true;
  }

  bool compareSparse(const mxArray* a, const mxArray* b, const std::string& path) {
    // A sparse matrix with n columns has n + 1 column starts; the last one is the number of stored
    // entries.
    const size_t columns = a->dims[1] + 1;
    if (mode_ == Mode::kIdentical && a->nzmax != b->nzmax)
      return differ(path, "nzmax " + std::to_string(a->nzmax) + " vs " + std::to_string(b->nzmax));
    // Comparing these first proves that both arrays store the same number of entries, so the count
    // taken from a below also holds for b. In identical mode nzmax was compared for the same
    // reason.
    for (size_t c = 0; c < columns; ++c) {
      if (a->jc[c] != b->jc[c])
        return differ(path, "column starts differ at " + std::to_string(c) + ": " +
                                std::to_string(a->jc[c]) + " vs " + std::to_string(b->jc[c]));
    }
    // Identical storage includes the unused slots beyond the last nonzero.
    const size_t n = mode_ == Mode::kIdentical ? a->nzmax : a->jc[columns - 1];
    // Equal row indices must be established before values, as a value means the same only at the
    // same position.
    for (size_t k = 0; k < n; ++k) {
      if (a->ir[k] != b->ir[k])
        return differ(path, "row indices differ at nonzero " + std::to_string(k + 1) + ": " +
                                std::to_string(a->ir[k]) + " vs " + std::to_string(b->ir[k]));
    }
    return compareData(a->classID, a->re, b->re, n, path, "nonzero ") &&
           (!a->complex || compareData(a->classID, a->im, b->im, n, path, "imaginary nonzero "));
  }

  Mode mode_;
  // Belongs to the caller and may be null, when just the verdict is wanted.
  std::string* why_;
};

bool run(Mode mode, const mxArray* a, const mxArray* b, std::string* why) {
  // Clears text from an earlier call, so equal arrays leave an empty string.
  if (why != nullptr) why->clear();
  return Comparer(mode, why).compare(a, b, "");
}

// Limit on the elements or cells printed; char arrays show four times as many characters.
constexpr size_t kShown = 10;

std::string describeData(const mxArray* a) {
  // For a sparse array the last column start gives the number of stored entries, so the unused
  // slots are not printed.
  const size_t n = a->sparse ? a->jc[a->dims[1]] : elements(a);
  if (a->classID == mxCHAR_CLASS) {
    std::string s = "'";
    const mxChar* c = static_cast<const mxChar*>(a->re);
    // Codes outside printable ASCII become '?', which keeps the description on one line.
    for (size_t i = 0; i < n && i < 4 * kShown; ++i) s += c[i] < 0x20 || c[i] > 0x7E ? '?' : char(c[i]);
    return s + (n > 4 * kShown ? "...'" : "'");
  }
  std::string s = "[";
  for (size_t i = 0; i < n && i < kShown; ++i) {
    if (i > 0) s += ' ';
    if (a->sparse) {
      // Finds the column whose range of starts contains entry i, passing over empty columns. With
      // starts 0, 0, 1, 1 entry 0 is in column index 1, printed as 2. The search ends because i is
      // below the last start.
      mwSize col = 0;
      while (a->jc[col + 1] <= i) ++col;
      s += "(" + std::to_string(a->ir[i] + 1) + "," + std::to_string(col + 1) + ")=";
    }
    s += valueText(a->classID, a->re, i);
    if (a->complex) {
      const std::string im = valueText(a->classID, a->im, i);
      // A negative number brings its own sign, so 1 and -2 give "1-2i" and not "1+-2i".
      s += (im[0] == '-' ? "" : "+") + im + "i";
    }
  }
  return s + (n > kShown ? " ...]" : "]");
}

}  // namespace

bool isEqual(const mxArray* a, const mxArray* b, std::string* why) {
  return run(Mode::kIsEqual, a, b, why);
}

bool isEqualN(const mxArray* a, const mxArray* b, std::string* why) {
  return run(Mode::kIsEqualN, a, b, why);
}

bool isIdentical(const mxArray* a, const mxArray* b, std::string* why) {
  return run(Mode::kIdentical, a, b, why);
}

// Calls itself for cells, fields and properties. Null is accepted because unset elements are null,
// and Comparer uses it to print such pairs.
std::string describe(const mxArray* a) {
  if (a == nullptr) return "(unset)";
  if (!detail::isKnown(a)) return "(not a live array)";
  std::string s = dimsText(a) + " ";
  // Tested before the switch, as an object's class number need not match one of the cases.
  if (isObject(a))
    return s + a->className + " object (class " + std::to_string(a->classID) + ") " +
           describe(a->properties);
  if (a->complex) s += "complex ";
  if (a->sparse) s += "sparse ";
  s += detail::className(a);
  switch (a->classID) {
    case mxFUNCTION_CLASS:
      return s + " " + a->text;
    case mxCELL_CLASS: {
      s += " {";
      for (size_t i = 0; i < a->cells.size() && i < kShown; ++i)
        s += (i > 0 ? ", " : "") + describe(a->cells[i]);
      return s + (a->cells.size() > kShown ? ", ...}" : "}");
    }
    case mxSTRUCT_CLASS: {
      s += " {";
      // Values are shown for a single element, where fields[j] is field j of that element. Larger
      // or empty structs list just their names.
      const bool one = elements(a) == 1;
      for (size_t j = 0; j < a->fieldNames.size(); ++j) {
        s += (j > 0 ? ", " : "") + a->fieldNames[j];
        if (one) s += ": " + describe(a->fields[j]);
      }
      return s + "}";
    }
    default:
      // A class whose elements have no size has no data to print.
      if (detail::elementSize(a->classID) == 0) return s;
      return s + " " + describeData(a);
  }
}

}  // namespace mexhost
