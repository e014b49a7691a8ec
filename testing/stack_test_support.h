// Test support for the stack's suites: a stack file over an in-memory
// stream, capture of standard output and error, calls of push and pop that
// report what the host would see, and record bytes built item by item.
#ifndef NUBREL_TESTING_STACK_TEST_SUPPORT_H
#define NUBREL_TESTING_STACK_TEST_SUPPORT_H

#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "mex.h"
#include "mexhost.h"
#include "stack/NubrelFile.h"
#include "stack/NubrelMexStack.h"
#include "testing/capture.h"

namespace nubrel_testing {

// The error of a pop that finds fewer bytes below the top than its record needs.
constexpr const char* kUnderrun = "nubrel_store: stack underrun (input stream is not good)";

// A string buffer that counts its syncs (flushes reach it as syncs).
class CountingStringBuf : public std::stringbuf {
 public:
  int syncs = 0;

 protected:
  int sync() override {
    ++syncs;
    return std::stringbuf::sync();
  }
};

// A stack file over an in-memory stream. `withStream` false: a stack file
// whose stream could not be built.
class StringStackFile final : public NubrelFile {
 public:
  explicit StringStackFile(bool withStream = true) : stream_(&buf_), withStream_(withStream) {}

  const std::string& fileName() const override { return name_; }
  std::iostream* stream() override { return withStream_ ? &stream_ : nullptr; }
  int sync() override {
    ++fileSyncs;
    return 0;
  }
  std::int64_t fileSize() override { return reportedSize; }

  // The bytes below the top of the stack.
  std::string bytes() {
    const std::string all = buf_.str();
    const std::streamoff top = buf_.pubseekoff(0, std::ios_base::cur, std::ios_base::out);
    return all.substr(0, static_cast<std::size_t>(top));
  }
  // Replaces the whole content with `content`, both positions at its end.
  void setBytes(const std::string& content) {
    buf_.str(content);
    stream_.clear();
    stream_.seekp(0, std::ios_base::end);
    stream_.seekg(0, std::ios_base::end);
  }

  std::iostream& raw() { return stream_; }
  CountingStringBuf& buffer() { return buf_; }

  int fileSyncs = 0;
  std::int64_t reportedSize = 0;

 private:
  std::string name_ = "in-memory";
  CountingStringBuf buf_;
  std::iostream stream_;
  bool withStream_;
};

// What a call gave back to the host.
struct Outcome {
  bool failed = false;
  bool hostError = false;      // ended through the host's error call
  std::string identifier;      // of a host error
  std::string message;         // of a host error, or what() of a std::exception
  mexhost::ArrayPtr output;    // plhs[0], null when unset
  std::string out, err;        // standard output and error of the call

  double scalar() const { return output ? mxGetScalar(output.get()) : -12345.0; }
};

// Runs `call` with standard output and error captured, as the host would
// see it: a host error or a std::exception that leaves it ends the call
// failed. The output is left to the caller.
template <typename Call>
Outcome runAsHost(Call&& call) {
  Outcome o;
  StreamCapture out(std::cout);
  StreamCapture err(std::cerr);
  try {
    call();
  } catch (const mexhost::MexError& e) {
    o.failed = o.hostError = true;
    o.identifier = e.identifier;
    o.message = e.message;
  } catch (const std::exception& e) {
    o.failed = true;
    o.message = e.what();
  }
  o.out = out.text();
  o.err = err.text();
  return o;
}

// A stack at verbosity 0 over its own in-memory stack file, driven by calls
// of push and pop as the gateway makes them (without the gateway's checks).
struct StringStack {
  StringStackFile file;
  NubrelMexStack stack{&file, 0};

  // Output: the count that push returns, as the host gets it.
  Outcome push(const mxArray* v) {
    std::uint64_t count = 0;
    Outcome o = runAsHost([&] { count = stack.push(v); });
    if (!o.failed) o.output.reset(mxCreateDoubleScalar(static_cast<double>(count)));
    return o;
  }
  Outcome pop() {
    mxArray* value = nullptr;
    Outcome o = runAsHost([&] { value = stack.pop(); });
    o.output.reset(value);
    return o;
  }
  double count() const { return static_cast<double>(stack.count()); }
  // The top of the stack: the data stream's read position.
  double position() const {
    return static_cast<double>(static_cast<std::int64_t>(stack.dataStream()->tellg()));
  }
};

// Little-endian record bytes, built item by item.
class Bytes {
 public:
  Bytes& u8(std::uint8_t v) { return raw(&v, 1); }
  Bytes& u16(std::uint16_t v) { return raw(&v, 2); }
  Bytes& i16(std::int16_t v) { return raw(&v, 2); }
  Bytes& u32(std::uint32_t v) { return raw(&v, 4); }
  Bytes& i32(std::int32_t v) { return raw(&v, 4); }
  Bytes& u64(std::uint64_t v) { return raw(&v, 8); }
  Bytes& f64(double v) { return raw(&v, 8); }
  Bytes& text(const std::string& t) { return raw(t.data(), t.size()); }
  Bytes& append(const std::string& b) { return raw(b.data(), b.size()); }
  Bytes& raw(const void* p, std::size_t n) {
    s_.append(static_cast<const char*>(p), n);
    return *this;
  }
  const std::string& str() const { return s_; }
  operator const std::string&() const { return s_; }

 private:
  std::string s_;
};

inline std::string hexDump(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    if (i) out += (i % 4 == 0) ? " | " : " ";
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace nubrel_testing

#endif  // NUBREL_TESTING_STACK_TEST_SUPPORT_H
