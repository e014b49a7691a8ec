// Reading records back from the top (see record_format.h). Every item is
// read backwards: seek back over it, read it, seek back again, so that after
// a whole record the position is at the record's first byte.
//
// Nothing here trusts a size read from the stack: before anything is
// allocated or read, each size is checked against the bytes that lie below
// the current position, and a record that claims more is refused as a stack
// underrun. So a damaged stack gives an error, never a crash or an
// allocation larger than the stack.
#include "stack/record_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "host/lines.h"
#include "host/mex_host.h"
#include "stack/CallArrays.h"
#include "stack/record_format.h"
#include "stack/StackError.h"

namespace nubrel {

namespace {

constexpr std::ios_base::iostate kFailed = std::ios_base::badbit | std::ios_base::failbit;

[[noreturn]] void underrun() {
  failWith(kErrorId, "nubrel_store: stack underrun (input stream is not good)");
}

std::uint64_t bytesBelow(std::istream& s) {
  const std::streamoff position = s.tellg();
  return position < 0 ? 0 : static_cast<std::uint64_t>(position);
}

void requireBelow(std::istream& s, std::uint64_t bytes) {
  if (bytes > bytesBelow(s)) underrun();
}

constexpr std::uint64_t kMaxUInt64 = std::numeric_limits<std::uint64_t>::max();

// a * b, or an underrun when the product does not fit: no stack is that big.
std::uint64_t timesOrUnderrun(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kMaxUInt64 / a) underrun();
  return a * b;
}

std::uint64_t plusOrUnderrun(std::uint64_t a, std::uint64_t b) {
  if (b > kMaxUInt64 - a) underrun();
  return a + b;
}

// `checked`: refuse as an underrun a read that would pass the beginning of
// the stream. Only the first type id of a pop goes unchecked, so that an
// empty stack fails as the stream refusing the seek.
void readBackData(std::istream& s, std::uint64_t bytes, void* destination, bool checked = true) {
  if (bytes == 0) return;
  if (checked) requireBelow(s, bytes);
  const std::streamoff back = -static_cast<std::streamoff>(bytes);
  s.seekg(back, std::ios_base::cur);
  if (s.rdstate() & kFailed) underrun();
  s.read(static_cast<char*>(destination), static_cast<std::streamsize>(bytes));
  if (s.rdstate() & kFailed) host::out() << "error: nubrel_store: read operation failed\n";
  s.seekg(back, std::ios_base::cur);
}

std::int32_t readBackInt32(std::istream& s, bool checked = true) {
  std::int32_t v = 0;
  readBackData(s, sizeof v, &v, checked);
  return v;
}

std::uint64_t readBackUInt64(std::istream& s) {
  std::uint64_t v = 0;
  readBackData(s, sizeof v, &v);
  return v;
}

// The dimensions of a record: 1x1 unless the record stores its own. Held
// in place up to a few dimensions, so that a pop of a small value does not
// allocate for them.
class Dims {
 public:
  Dims() : size_(2) { inline_[0] = inline_[1] = 1; }
  Dims(const Dims&) = delete;
  Dims& operator=(const Dims&) = delete;

  // `n` dimensions of value 0.
  void assign(std::size_t n) {
    if (n > kInline) {
      heap_.assign(n, 0);
    } else {
      std::fill(inline_, inline_ + n, mwSize(0));
    }
    size_ = n;
  }
  std::size_t size() const { return size_; }
  const mwSize* data() const { return size_ > kInline ? heap_.data() : inline_; }
  mwSize* data() { return size_ > kInline ? heap_.data() : inline_; }
  mwSize operator[](std::size_t k) const { return data()[k]; }
  mwSize& operator[](std::size_t k) { return data()[k]; }

 private:
  static constexpr std::size_t kInline = 4;
  mwSize inline_[kInline];
  std::vector<mwSize> heap_;
  std::size_t size_;
};

std::uint64_t elementCount(const Dims& dims) {
  std::uint64_t n = 1;
  for (std::size_t k = 0; k < dims.size(); ++k) n = timesOrUnderrun(n, dims[k]);
  return n;
}

mxArray* createFull(std::size_t nd, const mwSize* dims, mxClassID c, bool complex) {
  const mxComplexity complexity = complex ? mxCOMPLEX : mxREAL;
  switch (c) {
    case mxLOGICAL_CLASS:
      return complex ? nullptr : mxCreateLogicalArray(nd, dims);
    case mxCHAR_CLASS:
      return complex ? nullptr : mxCreateCharArray(nd, dims);
    default:
      return mxCreateNumericArray(nd, dims, c, complexity);
  }
}

// The host's element size of a full array of class `c`, known before the
// array itself is made (char takes 2 bytes in one host and 1 in another).
std::uint64_t hostElementSize(mxClassID c) {
  static std::uint64_t known[record::kUint64Class + 1] = {};
  std::uint64_t& size = known[c];
  if (size == 0) {
    const mwSize empty[2] = {0, 0};
    mxArray* probe = createFull(2, empty, c, false);
    if (!probe) failWith(kErrorId, "nubrel_store: error: mxCreateNumericArray failed");
    size = mxGetElementSize(probe);
    mxDestroyArray(probe);
  }
  return size;
}

// From this size on, a real array is made by the host where it can take it
// back without a copy (host::createOutputArray): one host call, against a
// copy of at least this many bytes.
constexpr std::uint64_t kHostMadeBytes = std::uint64_t{1} << 20;

// `copied` grows by the bytes of an array that the host will copy when the
// call returns it.
mxArray* readNumericData(CallArrays& arrays, const Dims& dims, std::istream& data, mxClassID c,
                         bool complex, std::uint64_t& copied) {
  const std::uint64_t count = elementCount(dims);
  const std::uint64_t part = timesOrUnderrun(hostElementSize(c), count);
  requireBelow(data, timesOrUnderrun(part, complex ? 2 : 1));
  mxArray* made = nullptr;
  if (!complex && c != mxCHAR_CLASS && part >= kHostMadeBytes) {
    made = host::createOutputArray(dims.size(), dims.data(), c);
  }
  mxArray* a = arrays.keep(made ? made : createFull(dims.size(), dims.data(), c, complex));
  if (!a) failWith(kErrorId, "nubrel_store: error: mxCreateNumericArray failed");
  const std::uint64_t bytes = mxGetElementSize(a) * count;
  if (!made) copied += complex ? 2 * bytes : bytes;
  // Checked above already when the array's element size is the expected one.
  const bool checked = bytes != part;
  if (complex) readBackData(data, bytes, mxGetImagData(a), checked);
  readBackData(data, bytes, mxGetData(a), checked);
  return a;
}

// Column starts from 0 up to at most nzmax, never decreasing; row indices
// below m and increasing within each column. Anything else would make the
// host misread the array later.
bool validColumnStarts(const mwIndex* jc, std::uint64_t n, std::uint64_t nzmax) {
  if (jc[0] != 0) return false;
  for (std::uint64_t k = 0; k < n; ++k) {
    if (jc[k + 1] < jc[k]) return false;
  }
  return static_cast<std::uint64_t>(jc[n]) <= nzmax;
}

bool validRowIndices(const mwIndex* ir, const mwIndex* jc, std::uint64_t m, std::uint64_t n) {
  for (std::uint64_t k = 0; k < n; ++k) {
    for (mwIndex p = jc[k]; p < jc[k + 1]; ++p) {
      if (static_cast<std::uint64_t>(ir[p]) >= m || (p > jc[k] && ir[p] <= ir[p - 1])) return false;
    }
  }
  return true;
}

mxArray* readSparseData(CallArrays& arrays, const Dims& dims, std::istream& size,
                        std::istream& data, mxClassID c, bool complex, std::uint64_t& copied) {
  // The host has sparse arrays of two dimensions, double (real or complex)
  // and logical (real) only; no push writes anything else.
  const bool logical = c == mxLOGICAL_CLASS;
  if (dims.size() != 2 || !(c == mxDOUBLE_CLASS || logical) || (logical && complex)) underrun();
  const std::uint64_t m = dims[0];
  const std::uint64_t n = dims[1];
  const record::Nzmax nzmax = readBackUInt64(size);
  const std::uint64_t es = hostElementSize(c);
  const std::uint64_t valueBytes = timesOrUnderrun(es, nzmax);
  const std::uint64_t indexBytes = timesOrUnderrun(sizeof(record::Index), nzmax);
  const std::uint64_t startBytes = timesOrUnderrun(sizeof(record::Index), plusOrUnderrun(n, 1));
  std::uint64_t total = plusOrUnderrun(valueBytes, plusOrUnderrun(indexBytes, startBytes));
  if (complex) total = plusOrUnderrun(total, valueBytes);
  requireBelow(data, total);
  copied += total;

  mxArray* a = arrays.keep(logical ? mxCreateSparseLogicalMatrix(m, n, nzmax)
                                   : mxCreateSparse(m, n, nzmax, complex ? mxCOMPLEX : mxREAL));
  if (!a) failWith(kErrorId, "nubrel_store: error: mxCreateSparse failed");
  if (mxGetElementSize(a) != es) underrun();
  mwIndex* jc = mxGetJc(a);
  mwIndex* ir = mxGetIr(a);
  readBackData(data, startBytes, jc);
  if (!validColumnStarts(jc, n, nzmax)) underrun();
  readBackData(data, indexBytes, ir);
  if (!validRowIndices(ir, jc, m, n)) underrun();
  if (complex) readBackData(data, valueBytes, mxGetImagData(a));
  readBackData(data, valueBytes, mxGetData(a));
  return a;
}

std::string readText(std::istream& size, std::istream& data) {
  const record::TextLength length = static_cast<record::TextLength>(readBackInt32(size));
  requireBelow(data, length);
  std::string text(length, '\0');
  readBackData(data, length, text.data());
  return text;
}

mxArray* readFunctionHandle(CallArrays& arrays, std::istream& size, std::istream& data) {
  const std::string text = readText(size, data);
  mxArray* string = arrays.keep(mxCreateString(text.c_str()));
  if (!string) failWith(kErrorId, "nubrel_store: error: mxCreateString failed");
  std::string failure;
  mxArray* handle = arrays.keep(host::callFunction("str2func", string, &failure));
  if (!handle) {
    host::out() << "error: str2func failed\n";
    if (!failure.empty()) host::out() << "nubrel: stack: str2func: " << failure << "\n";
    // Failing the pop would leave this record on top for good, and every
    // value below it out of reach: the text that was stored comes back.
    host::out() << "warning: nubrel_store: the function handle '" << text
              << "' comes back as its text, since str2func could not rebuild it\n";
    return string;
  }
  arrays.handOver(string);
  mxDestroyArray(string);
  return handle;
}

mxArray* readStructShell(CallArrays& arrays, const Dims& dims, std::istream& size,
                         std::istream& data, std::istream& types) {
  const record::FieldCount nf = readBackInt32(size);
  // Each field has at least its name's length below, each field value at
  // least a type id.
  if (nf < 0) underrun();
  requireBelow(size, timesOrUnderrun(sizeof(record::TextLength), static_cast<std::uint64_t>(nf)));
  std::vector<std::string> names(static_cast<std::size_t>(nf));
  for (record::FieldCount k = 0; k < nf; ++k) names[nf - 1 - k] = readText(size, data);
  const std::uint64_t slots = timesOrUnderrun(elementCount(dims), static_cast<std::uint64_t>(nf));
  requireBelow(types, timesOrUnderrun(slots, sizeof(record::TypeId)));
  std::vector<const char*> table;
  table.reserve(names.size());
  for (const std::string& name : names) table.push_back(name.c_str());
  mxArray* s = arrays.keep(mxCreateStructArray(dims.size(), dims.data(), nf, table.data()));
  if (!s) failWith(kErrorId, "nubrel_store: error: mxCreateStructArray failed");
  return s;
}

mxArray* createCell(CallArrays& arrays, const Dims& dims, std::istream& types) {
  // Every element has at least a type id below.
  requireBelow(types, timesOrUnderrun(elementCount(dims), sizeof(record::TypeId)));
  mxArray* a = arrays.keep(mxCreateCellArray(dims.size(), dims.data()));
  if (!a) failWith(kErrorId, "nubrel_store: error: mxCreateCellArray failed");
  return a;
}

std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", v);
  return text;
}

// Hands a struct that names its rebuilding function to that function. When
// the function fails (or names none) the struct itself is the value, so
// that nothing of it is lost.
mxArray* rebuildObject(CallArrays& arrays, mxArray* s) {
  if (mxGetNumberOfElements(s) == 0) return s;
  const mxArray* f = mxGetField(s, 0, record::kClassNameField);
  if (!f) return s;
  // Push refuses any other name field; a record made before it did comes
  // back as its struct. Octave's mxGetString raises an error for a struct
  // or a cell instead of failing, which would keep the record on top for
  // good: it is never asked for what is not a char array.
  if (!mxIsChar(f)) {
    host::out() << "warning: nubrel_store: the value comes back as the struct that was stored, since its "
                 "field '" << record::kClassNameField << "' is not a text\n";
    return s;
  }
  // The name's buffer holds the field's columns and a terminating zero.
  // Empty char arrays can claim any number of columns without holding them.
  const std::size_t columns = std::min<std::size_t>(mxGetN(f), mxGetNumberOfElements(f));
  std::vector<char> name(columns + 1, '\0');
  if (mxGetString(f, name.data(), name.size()) != 0) host::out() << "nubrel: stack: mxGetString failed\n";
  std::string failure;
  mxArray* object = arrays.keep(host::callFunction(name.data(), s, &failure));
  if (!object) {
    host::out() << "nubrel: stack: mexCallMATLAB " << name.data() << "(...) failed\n";
    if (!failure.empty()) host::out() << "nubrel: stack: " << name.data() << ": " << failure << "\n";
    host::out() << "warning: nubrel_store: the value comes back as the struct that was stored, "
                 "since '" << name.data() << "' did not rebuild it\n";
    return s;
  }
  arrays.handOver(s);
  mxDestroyArray(s);
  return object;
}

// True when the bytes below `position` end with a type id (the record
// below, or an unset cell's marker) or there are none: what every record
// boundary of a sound stack looks like.
bool typeIdBelow(std::iostream& data, std::streampos position) {
  const std::streamoff p = position;
  if (p == 0) return true;
  if (p < static_cast<std::streamoff>(sizeof(record::TypeId))) return false;
  record::TypeId t = 0;
  data.seekg(std::streampos(p - std::streamoff(sizeof t)));
  data.read(reinterpret_cast<char*>(&t), sizeof t);
  data.seekg(position);
  return (t & record::kCookieMask) == record::kCookie;
}

[[noreturn]] void damaged() {
  failDamaged("nubrel_store: error: the stack is damaged: the bytes below the top record are not a "
              "record; clear nubrel_store to start a new stack");
}

// The value count, the streams and the arrays of one pop.
class Reader {
 public:
  Reader(const record::RoleStreams& streams, std::uint64_t& count, CallArrays& arrays)
      : streams_(streams), count_(count), arrays_(arrays) {}

  // The outermost pop. The commonest record, a real double of one element
  // (8 bytes and the type id), is read with one backward seek and one read
  // of both items, together with the type id of the record below it; any
  // other record continues with the type id read there.
  mxArray* popTop() {
    std::iostream& data = streams_.data;
    constexpr std::streamoff kScalarRecord = sizeof(double) + sizeof(record::TypeId);
    constexpr std::streamoff kWithBelow = kScalarRecord + sizeof(record::TypeId);
    if (&streams_.types != &data || data.rdstate() != std::ios_base::goodbit) return popChecked();
    const std::streamoff top = data.tellg();
    // Shorter stacks go the usual way, where an empty one fails as the
    // stream refusing the seek.
    if (top < kScalarRecord) return popChecked();
    const bool withBelow = top >= kWithBelow;
    const std::streamoff from = top - (withBelow ? kWithBelow : kScalarRecord);
    char bytes[kWithBelow] = {};
    data.seekg(std::streampos(from));
    if (data.rdstate() & kFailed) underrun();
    data.read(bytes, top - from);
    if (data.rdstate() & kFailed) host::out() << "error: nubrel_store: read operation failed\n";
    const char* record = withBelow ? bytes + sizeof(record::TypeId) : bytes;
    record::TypeId t;
    std::memcpy(&t, record + sizeof(double), sizeof t);
    // Where the usual way stands after the type id, should it go on or fail.
    const std::streampos belowTypeId(top - std::streamoff(sizeof t));
    if (t != (record::kCookie | record::kSingleElementFlag | record::kDoubleClass)) {
      data.seekg(belowTypeId);
      return popChecked(&t);
    }
    record::TypeId below = record::kCookie;
    if (withBelow) std::memcpy(&below, bytes, sizeof below);
    // A stack of one scalar has nothing below it; a few bytes below it are
    // not a record either.
    if (top != kScalarRecord && (!withBelow || (below & record::kCookieMask) != record::kCookie)) {
      damaged();
    }
    const mwSize dims[2] = {1, 1};
    mxArray* a = arrays_.keep(mxCreateNumericArray(2, dims, mxDOUBLE_CLASS, mxREAL));
    if (!a) failWith(kErrorId, "nubrel_store: error: mxCreateNumericArray failed");
    std::memcpy(mxGetData(a), record, sizeof(double));
    // Once this seek has succeeded the read position is the record's start.
    const std::streampos start(top - kScalarRecord);
    data.seekg(start);
    --count_;
    if (data.tellp() != start) data.seekp(start);
    return a;
  }

 private:
  // The outermost record the usual way, then the look below it.
  mxArray* popChecked(const record::TypeId* known = nullptr) {
    mxArray* a = pop(0, known);
    if (!typeIdBelow(streams_.data, streams_.data.tellg())) damaged();
    // A copy that fails after the call returned would lose the value: where
    // the host tells beforehand, the pop fails instead and the value stays.
    if (copied_ >= kHostMadeBytes && !host::roomForOutputCopy(copied_)) {
      failWith(kErrorId, "nubrel_store: error: out of memory: the host needs " + std::to_string(copied_) +
                             " bytes more to take the popped value; the value stays on the stack");
    }
    return a;
  }

  // `known`: the record's type id, read already, the read position below it.
  mxArray* pop(int depth, const record::TypeId* known = nullptr) {
    std::uint64_t& count = count_;
    std::istream& types = streams_.types;
    std::istream& sizes = streams_.sizes;
    std::iostream& data = streams_.data;

    if (depth > record::kMaxNestingDepth) {
      failWith(kErrorId, "nubrel_store: error: the stack holds values nested more than " +
                             std::to_string(record::kMaxNestingDepth) + " levels deep");
    }
    const record::TypeId t =
        known ? *known : static_cast<record::TypeId>(readBackInt32(types, depth > 0));
    if ((t & record::kCookieMask) != record::kCookie) {
      failWith(nullptr, "failed to find magic cookie in type id: " + hex(t) +
                            " magic field: " + hex(t & record::kCookieMask) + "\n");
    }
    const record::TypeId c = t & record::kClassMask;
    // Only the classes that push writes: anything else is a damaged record,
    // refused before anything of it is read.
    if (!(c == record::kUnknownClass || c == record::kCellClass || c == record::kStructClass ||
          record::isNumericClass(c) || c == record::kFunctionClass)) {
      failWith(kErrorId, "nubrel_store: error: the type id " + std::to_string(c) +
                             " found on the stack cannot be handled");
    }
    Dims dims;
    if (!(t & record::kSingleElementFlag)) {
      const record::DimCount nd = readBackInt32(streams_.dimCounts);
      // Every host array has at least two dimensions, each stored in 8 bytes.
      if (nd < 2) underrun();
      requireBelow(sizes, timesOrUnderrun(sizeof(record::Dimension), static_cast<std::uint64_t>(nd)));
      dims.assign(static_cast<std::size_t>(nd));
      for (record::DimCount k = nd - 1; k >= 0; --k) dims[k] = readBackUInt64(sizes);
    }

    mxArray* result = nullptr;
    const bool complex = (t & record::kComplexFlag) != 0;
    if (c == record::kUnknownClass) {
      // The marker of an unset cell element: no value. It never stands
      // alone at the top of the stack.
      if (depth == 0) underrun();
    } else if (c == record::kCellClass) {
      result = createCell(arrays_, dims, types);
      const std::uint64_t n = mxGetNumberOfElements(result);
      count += n;
      for (std::uint64_t i = n; i-- > 0;) {
        const std::uint64_t before = count;
        if (mxArray* e = pop(depth + 1)) {
          mxSetCell(result, i, e);
          arrays_.handOver(e);
        }
        takeOff(before);
      }
      --count;
    } else if (c == record::kStructClass) {
      result = readStructShell(arrays_, dims, sizes, data, types);
      const std::uint64_t n = mxGetNumberOfElements(result);
      const int nf = mxGetNumberOfFields(result);
      count += static_cast<std::uint64_t>(nf) * n;
      // A struct without fields holds no records below, however many
      // elements its dimensions claim: walking them would only spin.
      for (std::uint64_t i = nf > 0 ? n : 0; i-- > 0;) {
        for (int j = nf - 1; j >= 0; --j) {
          const std::uint64_t before = count;
          mxArray* field = pop(depth + 1);
          mxSetFieldByNumber(result, i, j, field);
          if (field) arrays_.handOver(field);
          takeOff(before);
        }
      }
      --count;
      result = rebuildObject(arrays_, result);
    } else if (record::isNumericClass(c)) {
      const mxClassID id = static_cast<mxClassID>(c);
      result = (t & record::kSparseFlag) ? readSparseData(arrays_, dims, sizes, data, id, complex, copied_)
                                         : readNumericData(arrays_, dims, data, id, complex, copied_);
      --count;
    } else {
      result = readFunctionHandle(arrays_, sizes, data);
      --count;
    }
    if (data.tellp() != data.tellg()) data.seekp(data.tellg());
    return result;
  }

  // The container counted each of its elements in advance; an element whose
  // pop did not take itself off (the marker of an unset element) is taken
  // off here, and one whose rebuild failed after it was read is not taken
  // off twice.
  void takeOff(std::uint64_t before) {
    if (count_ == before) --count_;
  }

  const record::RoleStreams& streams_;
  std::uint64_t& count_;
  CallArrays& arrays_;
  std::uint64_t copied_ = 0;  // what the host copies of the value when the call returns
};

}  // namespace

mxArray* readRecord(const record::RoleStreams& streams, std::uint64_t& count, CallArrays& arrays) {
  return Reader(streams, count, arrays).popTop();
}

}  // namespace nubrel
