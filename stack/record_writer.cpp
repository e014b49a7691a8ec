// Writing values as records (see record_format.h): nested values first, then
// the container's own items, each item with one stream write.
#include "stack/record_writer.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <string>

#include "host/lines.h"
#include "host/mex_host.h"
#include "stack/CallArrays.h"
#include "stack/record_format.h"
#include "stack/StackError.h"

namespace nubrel {

namespace {

struct HostTextDeleter {
  void operator()(char* p) const { mxFree(p); }
};
using OwnedText = std::unique_ptr<char, HostTextDeleter>;

constexpr std::ios_base::iostate kFailed = std::ios_base::badbit | std::ios_base::failbit;

// Streams whose exception mask is set throw inside the write; these lines
// are for streams that report failure through their flags only.
void writeData(std::ostream& s, const void* p, std::uint64_t bytes) {
  if (bytes == 0) return;
  s.write(static_cast<const char*>(p), static_cast<std::streamsize>(bytes));
  if (s.rdstate() & kFailed) {
    host::writeSystemError("error: nubrel_store(v): write operation failed: ", errno);
  }
}

void writeWord(std::ostream& s, const void* p, std::size_t bytes) {
  s.write(static_cast<const char*>(p), static_cast<std::streamsize>(bytes));
  if (s.rdstate() & kFailed) {
    host::writeSystemError("error: nubrel_store: write operation failed: ", errno);
  }
}

void writeUInt64(std::ostream& s, const std::uint64_t* p) { writeWord(s, p, sizeof *p); }
void writeInt32(std::ostream& s, const std::int32_t* p) { writeWord(s, p, sizeof *p); }
void writeUInt32(std::ostream& s, const std::uint32_t* p) { writeWord(s, p, sizeof *p); }

using record::RoleStreams;

// Writes the end of a record: the payload of a full numeric value when
// given (`bytes` of `re`, then `bytes` of `im` when `complex`), then
// the dimensions and their count unless `nd` is 0 (a value of one element),
// then the type id `t`. Each iostream write costs a sentry and a call into
// the stream buffer, more than copying a few bytes, so a small end goes
// out in one write. Kept out of line: its buffer must not sit in the frame
// of every level of a nested push.
// When the roles are one stream, a small end is gathered and written at
// once, with the same bytes.
[[gnu::noinline]] void writeRecordEnd(const RoleStreams& s, const void* re, const void* im,
                                      bool complex, std::uint64_t bytes, mwSize nd,
                                      const mwSize* dims, record::TypeId t) {
  constexpr std::uint64_t kGathered = 128;
  const std::uint64_t payload = complex ? 2 * bytes : bytes;
  const std::uint64_t end = nd == 0 ? sizeof t
                                    : sizeof(record::Dimension) * std::uint64_t(nd) +
                                          sizeof(record::DimCount) + sizeof t;
  if (!s.one() || payload > kGathered || end > kGathered - payload) {
    writeData(s.data, re, bytes);
    if (complex) writeData(s.data, im, bytes);
    for (mwSize k = 0; k < nd; ++k) {
      const record::Dimension dim = dims[k];
      writeUInt64(s.sizes, &dim);
    }
    if (nd != 0) {
      const record::DimCount n = static_cast<record::DimCount>(nd);
      writeInt32(s.dimCounts, &n);
    }
    writeUInt32(s.types, &t);
    return;
  }
  char buffer[kGathered];
  char* p = buffer;
  const auto add = [&p](const void* item, std::size_t n) {
    std::memcpy(p, item, n);
    p += n;
  };
  if (bytes != 0) {
    add(re, bytes);
    if (complex) add(im, bytes);
  }
  for (mwSize k = 0; k < nd; ++k) {
    const record::Dimension dim = dims[k];
    add(&dim, sizeof dim);
  }
  if (nd != 0) {
    const record::DimCount n = static_cast<record::DimCount>(nd);
    add(&n, sizeof n);
  }
  add(&t, sizeof t);
  // The message of the first item that the separate writes would have failed on.
  if (bytes != 0) {
    writeData(s.data, buffer, std::size_t(p - buffer));
  } else {
    writeWord(s.data, buffer, std::size_t(p - buffer));
  }
}

void writeSparseData(std::ostream& size, std::ostream& data, mwSize columns, const mxArray* v,
                     bool complex) {
  const std::uint64_t es = mxGetElementSize(v);
  const record::Nzmax nzmax = mxGetNzmax(v);
  writeData(data, mxGetData(v), es * nzmax);
  if (complex) writeData(data, mxGetImagData(v), es * nzmax);
  writeData(data, mxGetIr(v), sizeof(record::Index) * nzmax);
  writeData(data, mxGetJc(v), sizeof(record::Index) * columns + sizeof(record::Index));
  writeUInt64(size, &nzmax);
}

// Writes `bytes` of `text` and then its length.
void writeText(std::ostream& size, std::ostream& data, const char* text, std::size_t bytes) {
  writeData(data, text, bytes);
  const record::TextLength length = static_cast<record::TextLength>(bytes);
  writeUInt32(size, &length);
}

// The text of field `name` of the struct `s` (borrowed), empty when there is
// none.
std::string fieldText(const mxArray* s, const char* name) {
  const mxArray* f = mxIsStruct(s) && mxGetNumberOfElements(s) > 0 ? mxGetField(s, 0, name) : nullptr;
  if (f == nullptr || !mxIsChar(f)) return std::string();
  OwnedText chars(mxArrayToString(f));
  return chars ? std::string(chars.get()) : std::string();
}

// True when `a` (a cell holding a struct, or a struct) holds a variable.
bool capturesVariables(const mxArray* a) {
  if (a == nullptr) return false;
  if (mxIsCell(a)) {
    for (std::size_t i = 0; i < mxGetNumberOfElements(a); ++i) {
      if (capturesVariables(mxGetCell(a, i))) return true;
    }
    return false;
  }
  return mxIsStruct(a) && mxGetNumberOfFields(a) > 0;
}

// A popped handle is made by "str2func" from its text alone: a handle to a
// subfunction, a nested or private function, or an anonymous function that
// captured variables cannot come back as it was. Where the host tells
// ("functions"), say so at push; the push goes on.
void warnIfHandleCannotComeBack(CallArrays& arrays, const mxArray* v, const char* text) {
  mxArray* info = arrays.keep(host::callFunction("functions", v));
  if (info == nullptr) return;  // the host cannot tell
  const std::string type = fieldText(info, "type");
  std::string why;
  if (type == "anonymous") {
    if (capturesVariables(mxGetField(info, 0, "workspace"))) why = "an anonymous function with captured variables";
  } else if (!type.empty() && type != "simple" && type != "classsimple") {
    why = "a handle of type '" + type + "'";
  }
  arrays.handOver(info);
  mxDestroyArray(info);
  if (!why.empty()) {
    host::out() << "warning: nubrel_store: the function handle '" << text << "' is " << why
              << "; a pop rebuilds it from its text alone, so it may not come back as it was\n";
  }
}

// Refuses a handle whose text str2func cannot make a handle of again (the
// host's func2str does not always give parsable text: Octave 7 leaves the
// quotes of a quoted text with an apostrophe undoubled), which no pop could
// give back as a handle. Costs one str2func call per handle pushed.
void requireRebuildableText(CallArrays& arrays, const char* text) {
  mxArray* string = arrays.keep(mxCreateString(text));
  if (!string) failWith(kErrorId, "nubrel_store: error: mxCreateString failed");
  std::string failure;
  mxArray* handle = arrays.keep(host::callFunction("str2func", string, &failure));
  arrays.handOver(string);
  mxDestroyArray(string);
  if (!handle) {
    failWith(kErrorId, std::string("nubrel_store: error: the second argument 'v' holds the function "
                                   "handle '") +
                           text + "', which str2func cannot rebuild from its text" +
                           (failure.empty() ? std::string() : ": " + failure));
  }
  arrays.handOver(handle);
  mxDestroyArray(handle);
}

void writeFunctionHandle(CallArrays& arrays, std::ostream& size, std::ostream& data,
                         const mxArray* v) {
  std::string failure;
  mxArray* text = arrays.keep(host::callFunction("func2str", v, &failure));
  OwnedText chars(text ? mxArrayToString(text) : nullptr);
  if (text) {
    arrays.handOver(text);
    mxDestroyArray(text);
  }
  if (!chars) {
    host::out() << "error: func2str failed\n";
    // A type id without its text would make the stack unreadable.
    failWith(kErrorId, "nubrel_store: error: the second argument 'v' holds a function handle "
                       "that it cannot handle (conversion 'func2str' failed)" +
                           (failure.empty() ? std::string() : ": " + failure));
  }
  const std::size_t bytes = std::strlen(chars.get());
  if (bytes > std::numeric_limits<record::TextLength>::max()) {
    failWith(kErrorId, "nubrel_store: error: the text of a function handle is too long");
  }
  requireRebuildableText(arrays, chars.get());
  warnIfHandleCannotComeBack(arrays, v, chars.get());
  writeText(size, data, chars.get(), bytes);
}

void writeFieldNames(std::ostream& size, std::ostream& data, const mxArray* v) {
  const record::FieldCount nf = mxGetNumberOfFields(v);
  for (int j = 0; j < nf; ++j) {
    const char* name = mxGetFieldNameByNumber(v, j);
    writeText(size, data, name, std::strlen(name));
  }
  writeInt32(size, &nf);
}

// The struct that "toStruct" makes of `v`, or null with the function's error
// message (if the host gives one) in `failure`.
mxArray* convertToStruct(CallArrays& arrays, const mxArray* v, std::string* failure) {
  mxArray* s = arrays.keep(host::callFunction("toStruct", v, failure));
  if (!s) host::out() << "nubrel: stack: mexCallMATLAB toStruct(...) failed\n";
  return s;
}

// "a 1x1 double": the dimensions and class of `a`, for messages.
std::string describeValue(const mxArray* a) {
  std::string text = "a ";
  const mwSize nd = mxGetNumberOfDimensions(a);
  const mwSize* dims = mxGetDimensions(a);
  for (mwSize k = 0; k < nd; ++k) text += (k ? "x" : "") + std::to_string(dims[k]);
  return text + " " + mxGetClassName(a);
}

// What is wrong with the class name field of the struct `s` (borrowed),
// empty when a pop can read a function name from it: a char array of at
// most one row in the first element (the one pop reads), or no such field.
// Octave's mxGetString raises an error for a struct or a cell instead of
// failing, so a pop must never be handed one.
std::string classNameFieldFault(const mxArray* s) {
  if (mxGetNumberOfElements(s) == 0) return std::string();
  const mxArray* f = mxGetField(s, 0, record::kClassNameField);
  if (f == nullptr) return std::string();
  if (mxIsChar(f) && mxGetNumberOfDimensions(f) == 2 && mxGetM(f) <= 1) return std::string();
  return "whose field '" + std::string(record::kClassNameField) + "' is " + describeValue(f);
}

// Refuses what "toStruct" gave for `v` unless it is a struct whose
// class name field names the function that rebuilds the object: anything
// else would come back as something other than the object, silently.
void requireRebuildableStruct(const mxArray* v, const mxArray* s) {
  std::string returned;
  if (!mxIsStruct(s)) {
    returned = describeValue(s);
  } else if (mxGetNumberOfElements(s) == 0) {
    returned = describeValue(s) + " without elements";
  } else if (mxGetField(s, 0, record::kClassNameField) == nullptr) {
    returned = describeValue(s) + " without the field '" + record::kClassNameField + "'";
  } else {
    const std::string fault = classNameFieldFault(s);
    if (fault.empty()) return;
    returned = describeValue(s) + " " + fault;
  }
  failWith(kErrorId, std::string("nubrel_store: error: the second argument 'v' has a type it cannot "
                                 "handle: toStruct of class ") +
                         mxGetClassName(v) + " returned " + returned + ", not a struct whose field '" +
                         record::kClassNameField + "' names the function that rebuilds it");
}

// The value count, the streams and the arrays of one push.
class Writer {
 public:
  Writer(const RoleStreams& streams, std::uint64_t& count, CallArrays* arrays = nullptr)
      : streams_(streams), count_(count), arrays_(arrays) {}

  bool pushRealDoubleScalar(const mxArray* v) {
    std::iostream& data = streams_.data;
    if (&streams_.types != &data) return false;
    if (!mxIsDouble(v) || mxIsComplex(v) || mxIsSparse(v) || mxGetNumberOfElements(v) != 1) return false;
    // Its one element, bit for bit: Octave hands out the storage of an
    // input (mxGetData) only after recording it, at a cost of its own.
    const double value = mxGetScalar(v);
    const record::TypeId t = record::kCookie | record::kSingleElementFlag | record::kDoubleClass;
    char bytes[sizeof value + sizeof t];
    std::memcpy(bytes, &value, sizeof value);
    std::memcpy(bytes + sizeof(double), &t, sizeof t);
    writeData(data, bytes, sizeof bytes);
    ++count_;
    if (data.tellg() != data.tellp()) data.seekg(data.tellp());
    return true;
  }

  std::uint64_t push(const mxArray* v, int depth) {
    std::uint64_t& count = count_;
    const RoleStreams& streams = streams_;
    std::iostream& data = streams.data;

    // Objects may carry class numbers outside the enumeration: never keep
    // one in an mxClassID.
    const record::TypeId classNumber = static_cast<record::TypeId>(mxGetClassID(v));
    if (data.rdstate() & kFailed) failWith(kErrorId, "nubrel_store: error: output stream is broken");
    if (depth > record::kMaxNestingDepth) {
      failWith(kErrorId, "nubrel_store: error: the second argument 'v' is nested more than " +
                             std::to_string(record::kMaxNestingDepth) + " levels deep");
    }
    const bool numeric = record::isNumericClass(classNumber);
    // Every other class number, also one beyond the type id's class bits
    // (MATLAB's classdef objects), goes through the struct conversion.
    if (!numeric && classNumber != record::kFunctionClass && classNumber != record::kStructClass &&
        classNumber != record::kCellClass) {
      std::string failure;
      mxArray* s = convertToStruct(*arrays_, v, &failure);
      if (!s) {
        failWith(kErrorId,
                 std::string("nubrel_store: error: the second argument 'v' has a type it cannot "
                             "handle (conversion 'toStruct' failed): ") +
                     mxGetClassName(v) + (failure.empty() ? std::string() : ": " + failure));
      }
      requireRebuildableStruct(v, s);
      push(s, depth + 1);
      arrays_->handOver(s);
      mxDestroyArray(s);
      return 0;
    }

    const bool complex = mxIsComplex(v);
    const bool sparse = mxIsSparse(v);
    // A value of one element is stored without its dimensions, so they are
    // not asked for (Octave makes them up for each call that asks).
    const std::uint64_t elements = mxGetNumberOfElements(v);
    const bool single = elements == 1;
    const bool container = classNumber == record::kStructClass || classNumber == record::kCellClass;
    // Octave 7 leaks the dimensions it makes up for an input (about 80
    // bytes a call) when they are asked for, by mxGetDimensions,
    // mxGetNumberOfDimensions or mxGetM/N, before it turns the input into
    // an array of its MEX interface: which it does for a cell or struct at
    // the first element asked for, for a complex value at its imaginary
    // part. So those are asked for first, and a container's dimensions after
    // its elements.
    const void* re = nullptr;
    const void* im = nullptr;
    std::uint64_t bytes = 0;
    if (numeric && !sparse) {
      bytes = mxGetElementSize(v) * elements;
      if (bytes != 0) {
        re = mxGetData(v);
        if (complex) im = mxGetImagData(v);
      }
    } else if (numeric && complex) {
      (void)mxGetImagData(v);  // read again by writeSparseData
    }
    mwSize nd = single && !sparse ? 0 : container ? 0 : mxGetNumberOfDimensions(v);
    const mwSize* dims = single && !sparse ? nullptr : container ? nullptr : mxGetDimensions(v);

    if (classNumber == record::kFunctionClass) {
      writeFunctionHandle(*arrays_, streams.sizes, data, v);
      ++count;
    } else if (numeric) {
      if (sparse) writeSparseData(streams.sizes, data, dims[1], v, complex);
      ++count;
    } else if (classNumber == record::kStructClass) {
      const std::string fault = classNameFieldFault(v);
      if (!fault.empty()) {
        failWith(kErrorId, "nubrel_store: error: the second argument 'v' holds a struct " + fault +
                               ", not a text naming the function that rebuilds it");
      }
      const int nf = mxGetNumberOfFields(v);
      for (std::uint64_t i = 0; i < elements; ++i) {
        for (int j = 0; j < nf; ++j) {
          const mxArray* field = mxGetFieldByNumber(v, i, j);
          if (field) {
            push(field, depth + 1);
          } else {
            pushEmptyDouble(depth + 1);
          }
        }
      }
      count = count + 1 - static_cast<std::uint64_t>(nf) * elements;
      writeFieldNames(streams.sizes, data, v);
    } else {  // cell
      std::uint64_t unset = 0;
      for (std::uint64_t i = 0; i < elements; ++i) {
        if (const mxArray* e = mxGetCell(v, i)) {
          push(e, depth + 1);
        } else {
          const record::TypeId marker = record::kUnsetCellMarker;
          writeUInt32(streams.types, &marker);
          ++unset;
        }
      }
      count = count + 1 + unset - elements;
    }
    if (container && !single) {
      nd = mxGetNumberOfDimensions(v);
      dims = mxGetDimensions(v);
    }

    record::TypeId t = classNumber | record::kCookie;
    if (complex) t |= record::kComplexFlag;
    if (sparse) t |= record::kSparseFlag;
    if (single) t |= record::kSingleElementFlag;
    writeRecordEnd(streams, re, im, complex && bytes != 0, bytes, single ? 0 : nd, dims, t);
    if (data.tellg() != data.tellp()) data.seekg(data.tellp());
    return count;
  }

 private:
  // What the host shows for a struct field that holds no value.
  void pushEmptyDouble(int depth) {
    mxArray* empty = arrays_->keep(mxCreateDoubleMatrix(0, 0, mxREAL));
    if (!empty) failWith(kErrorId, "nubrel_store: error: mxCreateDoubleMatrix failed");
    push(empty, depth);
    arrays_->handOver(empty);
    mxDestroyArray(empty);
  }

  const RoleStreams& streams_;
  std::uint64_t& count_;
  CallArrays* arrays_;  // every push but the scalar one's
};

}  // namespace

bool writeRealDoubleScalar(const RoleStreams& streams, std::uint64_t& count, const mxArray* value) {
  return Writer(streams, count).pushRealDoubleScalar(value);
}

std::uint64_t writeRecord(const RoleStreams& streams, std::uint64_t& count, const mxArray* value,
                          CallArrays& arrays) {
  return Writer(streams, count, &arrays).push(value, 0);
}

}  // namespace nubrel
