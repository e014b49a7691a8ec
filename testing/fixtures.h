// Fixtures for GoogleTest suites of every layer from the diagnostics up: a
// fixture with a fresh temporary directory and the library's lines captured,
// byte comparison, test bytes, aligned buffers, and a fresh process for a
// body that checks with assertions.
#ifndef NUBREL_TESTING_FIXTURES_H
#define NUBREL_TESTING_FIXTURES_H

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <stdlib.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "testing/capture.h"
#include "testing/files.h"

namespace nubrel_testing {

// A fixture with a fresh temporary directory and the library's lines
// captured. Base is ::testing::Test or a ::testing::TestWithParam<...>.
template <class Base = ::testing::Test>
class FileTest : public Base {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()) << "no temporary directory"; }
  std::string path(const std::string& name = "stack") const { return dir_.file(name); }

  TempDir dir_;
  LogCapture log_;
};

// Compares byte strings without printing them whole: sizes and the first
// offset where they differ.
inline ::testing::AssertionResult sameBytes(const std::string& expected,
                                            const std::string& actual) {
  if (expected == actual) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
  return ::testing::AssertionFailure() << "expected " << expected.size() << " bytes, got "
                                       << actual.size() << ", first difference at " << at;
}

// Runs `body` in a fresh process and fails when any check in it failed (the
// failures are shown as the child's output). For what a process does once:
// glibc fixes its asynchronous I/O threads at the first request, and process
// limits stay. The process is GoogleTest's death-test process, started anew
// from the test program, not a fork of this one: it has none of this
// process's threads or asynchronous I/O state. (A body that reports through
// an exit code or a text goes through runInChild, testing/child_process.h.)
// The child removes `dir` (its own copy of the test's directory) before it
// exits.
template <class Body>
void inFreshProcess(TempDir& dir, Body body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::testing::TestPartResultArray results;
        {
          ::testing::ScopedFakeTestPartResultReporter reporter(
              ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
          body();
        }
        dir.remove();
        bool failed = false;
        for (int i = 0; i < results.size(); ++i) {
          const ::testing::TestPartResult& result = results.GetTestPartResult(i);
          if (!result.failed()) continue;
          failed = true;
          std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "?",
                       result.line_number(), result.message());
        }
        std::exit(failed ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Bytes that differ from block to block and from seed to seed.
inline std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  unsigned state = seed * 2654435761u + 1;
  for (char& c : bytes) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>('a' + (state >> 16) % 26);
  }
  return bytes;
}

// Bytes in memory aligned for direct I/O (4096), as a pool buffer is.
class AlignedBytes {
 public:
  explicit AlignedBytes(const std::string& bytes) : AlignedBytes(bytes.size(), '\0') {
    std::copy(bytes.begin(), bytes.end(), data_.get());
  }
  AlignedBytes(std::size_t size, char fill) : size_(size) {
#ifdef _WIN32
    void* memory = _aligned_malloc(size == 0 ? 4096 : size, 4096);
    if (memory == nullptr) throw std::bad_alloc();
#else
    void* memory = nullptr;
    if (::posix_memalign(&memory, 4096, size == 0 ? 4096 : size) != 0) throw std::bad_alloc();
#endif
    data_.reset(static_cast<char*>(memory));
    std::fill(data_.get(), data_.get() + size, fill);
  }
  char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::string str() const { return std::string(data_.get(), size_); }

 private:
  struct Free {
#ifdef _WIN32
    void operator()(char* p) const { _aligned_free(p); }
#else
    void operator()(char* p) const { std::free(p); }
#endif
  };
  std::size_t size_;
  std::unique_ptr<char, Free> data_;
};

}  // namespace nubrel_testing

#endif  // NUBREL_TESTING_FIXTURES_H
