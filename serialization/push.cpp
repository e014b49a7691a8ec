// Writing values as records (see record_format.h): nested values first, then
// the container's own items, each item with one stream write.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "gateway/NubrelMexStack.h"
#include "gateway/mex_host.h"
#include "serialization/record_format.h"
#include "serialization/stack_error.h"

namespace nubrel {

namespace {

using OwnedArray = std::unique_ptr<mxArray, ArrayDeleter>;

// mxArrayToString hands out memory from the host's allocator, so it has to go back through mxFree
// and not through delete.
struct HostTextDeleter {
  void operator()(char* p) const { mxFree(p); }
};
using OwnedText = std::unique_ptr<char, HostTextDeleter>;

// End-of-file is left out on purpose: it is no failure of a write.
constexpr std::ios_base::iostate kFailed = std::ios_base::badbit | std::ios_base::failbit;

// Streams whose exception mask is set throw inside the write; these lines
// are for streams that report failure through their flags only.
void writeData(std::ostream& s, const void* p, std::uint64_t bytes) {
  // An array with no elements has no data bytes and may have no data pointer either, so the stream
  // is not touched for it.
  if (bytes == 0) return;
  s.write(static_cast<const char*>(p), static_cast<std::streamsize>(bytes));
  if (s.rdstate() & kFailed) {
    std::cout << "error: nubrel_store(v): write operation failed: " << std::strerror(errno) << "\n";
  }
}

void writeWord(std::ostream& s, const void* p, std::size_t bytes) {
  s.write(static_cast<const char*>(p), static_cast<std::streamsize>(bytes));
  if (s.rdstate() & kFailed) {
    std::cout << "error: nubrel_store: write operation failed: " << std::strerror(errno) << "\n";
  }
}

void writeUInt64(std::ostream& s, const std::uint64_t* p) { writeWord(s, p, sizeof *p); }
void writeInt32(std::ostream& s, const std::int32_t* p) { writeWord(s, p, sizeof *p); }
void writeUInt32(std::ostream& s, const std::uint32_t* p) { writeWord(s, p, sizeof *p); }

// The product of the extents: 2x3x4 gives 24, one zero extent gives 0, and an empty list gives 1.
std::uint64_t elementCount(const std::vector<mwSize>& dims) {
  std::uint64_t n = 1;
  for (mwSize d : dims) n *= d;
  return n;
}

// The real parts go out as one block and the imaginary parts as a second block of the same size: a
// complex 2x3 double array with separate parts writes 48 bytes twice.
void writeNumericData(std::ostream& data, const std::vector<mwSize>& dims, const mxArray* v) {
  const std::uint64_t bytes = mxGetElementSize(v) * elementCount(dims);
  writeData(data, mxGetData(v), bytes);
  if (mxIsComplex(v)) writeData(data, mxGetImagData(v), bytes);
}

// The stored entries are counted by nzmax, the allocated room, and not by rows times columns.
// Values, row indices and column offsets therefore follow that one number, which is written last
// so that a reader coming from the top knows it before it needs the block sizes.
void writeSparseData(std::ostream& size, std::ostream& data, const std::vector<mwSize>& dims,
                     const mxArray* v) {
  const std::uint64_t es = mxGetElementSize(v);
  const record::Nzmax nzmax = mxGetNzmax(v);
  writeData(data, mxGetData(v), es * nzmax);
  if (mxIsComplex(v)) writeData(data, mxGetImagData(v), es * nzmax);
  writeData(data, mxGetIr(v), sizeof(record::Index) * nzmax);
  // There is one column offset more than there are columns, the last one closing the final column:
  // 4 columns give 5 offsets.
  writeData(data, mxGetJc(v), sizeof(record::Index) * dims[1] + sizeof(record::Index));
  writeUInt64(size, &nzmax);
}

// Writes `bytes` of `text` and then its length.
void writeText(std::ostream& size, std::ostream& data, const char* text, std::size_t bytes) {
  // The length follows the text because popping runs backwards: it has to be known before the
  // start of the text can be found. An empty text still gets its length, 0.
  writeData(data, text, bytes);
  const record::TextLength length = static_cast<record::TextLength>(bytes);
  writeUInt32(size, &length);
}

void writeFunctionHandle(std::ostream& size, std::ostream& data, const mxArray* v) {
  // Both results sit in owners, so they are released when failWith throws below. A failed call and
  // a failed text conversion both end up as a null `chars`.
  OwnedArray text(host::callFunction("func2str", v));
  OwnedText chars(text ? mxArrayToString(text.get()) : nullptr);
  if (!chars) {
    std::cout << "error: func2str failed\n";
    // A type id without its text would make the stack unreadable.
    failWith(kErrorId, "nubrel_store: error: the second argument 'v' holds a function handle "
                       "that it cannot handle (conversion 'func2str' failed)");
  }
  const std::size_t bytes = std::strlen(chars.get());
  // Checked before anything is written, because writeText narrows the length to this type and a
  // longer text would get a wrapped length.
  if (bytes > std::numeric_limits<record::TextLength>::max()) {
    failWith(kErrorId, "nubrel_store: error: the text of a function handle is too long");
  }
  writeText(size, data, chars.get(), bytes);
}

void writeFieldNames(std::ostream& size, std::ostream& data, const mxArray* v) {
  const record::FieldCount nf = mxGetNumberOfFields(v);
  // Names go out in field order and their number comes last, so a backward reader gets the number
  // first and then the names from last to first.
  for (int j = 0; j < nf; ++j) {
    const char* name = mxGetFieldNameByNumber(v, j);
    writeText(size, data, name, std::strlen(name));
  }
  writeInt32(size, &nf);
}

OwnedArray convertToStruct(const mxArray* v) {
  OwnedArray s(host::callFunction("toStruct", v));
  if (!s) std::cout << "nubrel: stack: mexCallMATLAB toStruct(...) failed\n";
  return s;
}

}  // namespace

// Writes one value by recursion. Each nested value becomes a complete record below the trailer of
// its container, and the trailer ends with the type id, the first item a pop meets.
class StackWriter {
 public:
  explicit StackWriter(NubrelMexStack& stack) : stack_(stack) {}

  // Returns the new count, or 0 when the value went through toStruct. Nested calls raise the count
  // as well, so each container branch corrects it until the whole value adds exactly one.
  std::uint64_t push(const mxArray* v, int depth) {
    std::uint64_t& count = stack_.count_;
    std::ostream& types = *stack_.typeStream_;
    std::ostream& dimCounts = *stack_.dimCountStream_;
    std::ostream& sizes = *stack_.sizeStream_;
    std::iostream& data = *stack_.dataStream_;

    // Objects may carry class numbers outside the enumeration: never keep
    // one in an mxClassID.
    const record::TypeId classNumber = static_cast<record::TypeId>(mxGetClassID(v));
    // The flags and the cookie are later combined into the same word as the class number, so a
    // number with bits outside the mask would be mistaken for them.
    if (classNumber & ~record::kClassMask) {
      failWith(kErrorId, std::string("nubrel_store: error: unexpected type id: ") + mxGetClassName(v));
    }
    // Repeated for each nested value, so a stream that reports failure only by its flags stops the
    // recursion at the next value.
    if (data.rdstate() & kFailed) failWith(kErrorId, "nubrel_store: error: output stream is broken");
    // The outermost value has depth 0, and a depth equal to the limit is still accepted. This also
    // bounds the recursion of this method.
    if (depth > record::kMaxNestingDepth) {
      failWith(kErrorId, "nubrel_store: error: the second argument 'v' is nested more than " +
                             std::to_string(record::kMaxNestingDepth) + " levels deep");
    }
    const std::vector<mwSize> dims(mxGetDimensions(v), mxGetDimensions(v) + mxGetNumberOfDimensions(v));

    if (classNumber == record::kFunctionClass) {
      writeFunctionHandle(sizes, data, v);
      ++count;
    } else if (record::isNumericClass(classNumber)) {
      if (mxIsSparse(v)) {
        writeSparseData(sizes, data, dims, v);
      } else {
        writeNumericData(data, dims, v);
      }
      ++count;
    } else if (classNumber == record::kStructClass) {
      const std::uint64_t n = mxGetNumberOfElements(v);
      const int nf = mxGetNumberOfFields(v);
      for (std::uint64_t i = 0; i < n; ++i) {
        for (int j = 0; j < nf; ++j) {
          const mxArray* field = mxGetFieldByNumber(v, i, j);
          if (field) {
            push(field, depth + 1);
          } else {
            // The reader expects one record for each field of each element, so an unset field
            // cannot simply be left out.
            pushEmptyDouble(depth + 1);
          }
        }
      }
      // Every field added one to the count, and only the struct itself may remain. With a count of
      // 5, 2 elements and 3 fields, the nested values bring it to 11, and 11 + 1 - 6 gives 6.
      count = count + 1 - static_cast<std::uint64_t>(nf) * n;
      writeFieldNames(sizes, data, v);
    } else if (classNumber == record::kCellClass) {
      const std::uint64_t n = mxGetNumberOfElements(v);
      std::uint64_t unset = 0;
      for (std::uint64_t i = 0; i < n; ++i) {
        if (const mxArray* e = mxGetCell(v, i)) {
          push(e, depth + 1);
        } else {
          // An unset cell is this one word alone, without dimensions or data, and it does not
          // raise the count.
          const record::TypeId marker = record::kUnsetCellMarker;
          writeUInt32(types, &marker);
          ++unset;
        }
      }
      // Unset cells added nothing, so they are put back before all n are taken off. With a count
      // of 5 and 4 cells, one of them unset, three pushes give 8, and 8 + 1 + 1 - 4 is 6.
      count = count + 1 + unset - n;
    } else {
      OwnedArray s = convertToStruct(v);
      if (!s) {
        failWith(kErrorId,
                 std::string("nubrel_store: error: the second argument 'v' has a type it cannot "
                             "handle (conversion 'toStruct' failed): ") +
                     mxGetClassName(v));
      }
      // The nested call writes the entire record and counts it, so this level must return without
      // a trailer of its own. The added depth ends the recursion if conversions keep yielding
      // objects.
      push(s.get(), depth + 1);
      return 0;
    }

    record::TypeId t = classNumber;
    if (mxIsComplex(v)) t |= record::kComplexFlag;
    if (mxIsSparse(v)) t |= record::kSparseFlag;
    // A single element needs no dimensions, since the flag says it all. A 0x0 array has the
    // product 0, so its two extents and their number are written.
    if (dims.empty() || elementCount(dims) == 1) {
      t |= record::kSingleElementFlag;
    } else {
      for (mwSize d : dims) {
        const record::Dimension dim = d;
        writeUInt64(sizes, &dim);
      }
      const record::DimCount nd = static_cast<record::DimCount>(dims.size());
      writeInt32(dimCounts, &nd);
    }
    t |= record::kCookie;
    // The type id must be the last item of the record: a pop starts with it to learn what lies
    // below.
    writeUInt32(types, &t);
    // Some streams keep separate read and write positions, and writing moves only the latter. The
    // next pop reads from the top, so the read position has to follow.
    if (data.tellg() != data.tellp()) data.seekg(data.tellp());
    return count;
  }

 private:
  // What the host shows for a struct field that holds no value.
  void pushEmptyDouble(int depth) {
    OwnedArray empty(mxCreateDoubleMatrix(0, 0, mxREAL));
    if (!empty) failWith(kErrorId, "nubrel_store: error: mxCreateDoubleMatrix failed");
    push(empty.get(), depth);
  }

  NubrelMexStack& stack_;
};

}  // namespace nubrel

std::uint64_t NubrelMexStack::push(const mxArray* value) {
  // Between calls both positions are at the top; a refused value puts them
  // and the count back there, so that nothing of it can ever be popped. A
  // failed stream stays failed instead and refuses every later call.
  const bool good = !refused();
  const std::streampos top = good ? dataStream_->tellp() : std::streampos(-1);
  const std::uint64_t countBefore = count_;
  const auto restore = [&] {
    // A stream that failed on the way is left alone, as a seek on it could only fail again.
    if (!good || refused()) return;
    dataStream_->seekp(top);
    dataStream_->seekg(top);
    count_ = countBefore;
  };
  const char* identifier = nullptr;
  std::string text;
  try {
    return nubrel::StackWriter(*this).push(value, 0);
  } catch (nubrel::StackError& e) {
    identifier = e.identifier;
    text = std::move(e.text);
  } catch (...) {
    restore();
    // Anything but a StackError, a stream failure among them, passes to the caller unchanged.
    throw;
  }
  // The host's error call may unwind without C++ exceptions: leave the
  // handler first.
  restore();
  nubrel::host::raiseError(identifier, text);
}
