// nubrel_store.mexw64 on the Windows stand-in host (libmx.dll, libmex.dll):
// loaded with LoadLibraryW as MATLAB loads it, called, cleared (the stack
// file goes with it) and loaded again; every value class comes back; the
// stack file is held for nobody else while the file is loaded.
#include <gtest/gtest.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mexhost.h"
#include "testing/ScopedEnv.h"
#include "testing/files.h"

namespace {

using mexhost::ArrayPtr;
using mexhost::MexFile;
using nubrel_testing::ScopedEnv;
using nubrel_testing::TempDir;

// The MEX file sits beside the test program.
std::string mexFilePath() {
  // GetModuleFileNameW with a null module gives the path of the running program, and n is the
  // number of characters copied, so the string is built from exactly that many.
  wchar_t program[MAX_PATH + 1] = {};
  const DWORD n = GetModuleFileNameW(nullptr, program, MAX_PATH + 1);
  std::wstring dir(program, n);
  // The cut keeps the trailing separator. With no separator, npos + 1 wraps to 0 and the bare file
  // name is left.
  dir = dir.substr(0, dir.find_last_of(L"\\/") + 1);
  const std::wstring wide = dir + L"nubrel_store.mexw64";
  // One UTF-16 unit takes at most three bytes in UTF-8, and the extra byte holds the terminator
  // that the -1 length makes the conversion write.
  std::string path(wide.size() * 3 + 1, '\0');
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, &path[0],
                                         static_cast<int>(path.size()), nullptr, nullptr);
  // The returned length counts the terminator, so "ab" gives 3 and is cut to 2. A failed
  // conversion returns 0 and leaves an empty path.
  path.resize(length > 0 ? static_cast<std::size_t>(length - 1) : 0);
  return path;
}

// Settings reach the MEX file through the environment, so a test changes them before load(). The
// modes used here are 1 to push a value, 0 to pop the last one and 3 to get the number held.
class WindowsMexFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    // The 65536 bytes set here are the 64 kB that the first test looks for in the load output.
    env_.set("NUBREL_STACK_DIR", dir_.path())
        .set("NUBREL_STACK_FILE", nullptr)
        .set("NUBREL_ASYNC_IO_TYPE", nullptr)
        .set("NUBREL_STACK_BUFFER_SIZE", "65536")
        .set("NUBREL_STACK_NUM_BUFFERS", "4")
        .set("NUBREL_STACK_VERBOSITY", "1");
    mexhost::registerObjectClass("Point", "nubrel_cname");
  }
  // Runs after the locals of the test body are destroyed, so the MexFile is gone before the class
  // registry is reset.
  void TearDown() override { mexhost::resetRegistry(); }

  // Returns null after a recorded failure instead of stopping the test, so callers assert on the
  // result before using it.
  std::unique_ptr<MexFile> load() {
    std::string error;
    auto file = MexFile::load(mexFilePath(), &error);
    EXPECT_NE(nullptr, file) << error;
    return file;
  }
  // nubrel_store(mode) or nubrel_store(mode, v); the first output.
  ArrayPtr call(MexFile& file, double mode, const mxArray* value = nullptr) {
    // m owns the mode scalar until the call is over; inputs holds only plain pointers.
    ArrayPtr m(mexhost::makeScalar(mode));
    std::vector<const mxArray*> inputs{m.get()};
    if (value != nullptr) inputs.push_back(value);
    mexhost::CallResult r = file.call(1, inputs);
    // ASSERT macros need a function returning void, so a failure is recorded here and null
    // returned for the caller to assert on.
    EXPECT_FALSE(r.failed) << r.identifier << ": " << r.message << "\n" << r.err;
    if (r.failed || r.outputs.empty()) return nullptr;
    return std::move(r.outputs[0]);
  }

  TempDir dir_{"mexw64"};
  ScopedEnv env_;
};

TEST_F(WindowsMexFile, EveryValueComesBackAndTheStackFileLivesWhileLoaded) {
  auto file = load();
  ASSERT_NE(nullptr, file);
  // The default stream type on Windows, its file under NUBREL_STACK_DIR.
  EXPECT_NE(std::string::npos,
            file->loadOutput().err.find("VELM::create: stream of type MB_WIN, buffer 64 kB\n"))
      << file->loadOutput().err;
  const std::vector<std::string> entries = nubrel_testing::listDirectory(dir_.path());
  // Must stop the test on failure, because entries[0] is read next.
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ(0u, entries[0].find("nubrel-stack-tpx-")) << entries[0];
  EXPECT_EQ(".nbk", entries[0].substr(entries[0].size() - 4));

  // Held for nobody else while loaded.
  const std::string stackFile = dir_.file(entries[0]);
  std::wstring wide(stackFile.begin(), stackFile.end());
  // This open offers every share mode, so a sharing violation can come only from how the file is
  // already held. OPEN_EXISTING keeps it from creating a file.
  HANDLE other = CreateFileW(wide.c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(INVALID_HANDLE_VALUE, other);
  EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
  if (other != INVALID_HANDLE_VALUE) CloseHandle(other);

  using mexhost::makeScalar;
  using mexhost::makeStruct;
  // Several values sit outside a neighbouring type's range: 60000 exceeds int16, 4000000000
  // exceeds int32, and all 64 bits set has no exact double. The last maker gives 160000 bytes,
  // nearly ten 16 kB blocks.
  const std::vector<std::function<mxArray*()>> makers = {
      [] { return mexhost::makeDouble({1, 2, 3, 4, 5, 6}, {2, 3}); },
      [] { return mexhost::makeDouble({1, 2}, {1, 2}, {3, 4}); },
      [] { return mexhost::makeNumeric<float>({1.5f, -2.5f}); },
      [] { return mexhost::makeNumeric<std::int8_t>({-1, 2}); },
      [] { return mexhost::makeNumeric<std::uint8_t>({255}); },
      [] { return mexhost::makeNumeric<std::int16_t>({-300}); },
      [] { return mexhost::makeNumeric<std::uint16_t>({60000}); },
      [] { return mexhost::makeNumeric<std::int32_t>({-70000}, {1, 1}, {5}); },
      [] { return mexhost::makeNumeric<std::uint32_t>({4000000000u}); },
      [] { return mexhost::makeNumeric<std::int64_t>({-(std::int64_t{1} << 40)}); },
      [] { return mexhost::makeNumeric<std::uint64_t>({~std::uint64_t{0}}); },
      [] { return mexhost::makeLogical({true, false, true}); },
      [] { return mexhost::makeChar("pushed on Windows"); },
      [] { return mexhost::makeSparse(3, 2, {{0, 0, 1.0}, {2, 1, -2.0}}); },
      [] { return mexhost::makeSparseLogical(2, 2, {{1, 1}}); },
      [] {
        return mexhost::makeCell({1, 3}, {makeScalar(1), nullptr, mexhost::makeChar("c")});
      },
      [] {
        return makeStruct({2, 1}, {"a", "b"},
                          {makeScalar(1), makeScalar(2), makeScalar(3), makeScalar(4)});
      },
      [] { return mexhost::makeFunctionHandle("@(x) x + 1"); },
      [] { return mexhost::makeObject("Point", makeStruct({{"x", makeScalar(1)}})); },
      // Large enough to cross the 16 kB blocks of the pool several times.
      [] { return mexhost::makeDouble(std::vector<double>(20000, 0.25)); },
  };
  // The originals stay owned here until the end, to be compared with what is popped.
  std::vector<ArrayPtr> pushed;
  for (const auto& make : makers) {
    pushed.emplace_back(make());
    ArrayPtr count = call(*file, 1, pushed.back().get());
    ASSERT_NE(nullptr, count);
  }
  ArrayPtr count = call(*file, 3);
  ASSERT_NE(nullptr, count);
  EXPECT_EQ(static_cast<double>(makers.size()), mxGetScalar(count.get()));
  // Values come back last in, first out, so the index runs down. The test precedes the decrement:
  // with 20 values the body sees 19 to 0, and the unsigned k never wraps inside it.
  for (std::size_t k = pushed.size(); k-- > 0;) {
    SCOPED_TRACE("value " + std::to_string(k));
    ArrayPtr back = call(*file, 0);
    ASSERT_NE(nullptr, back);
    std::string why;
    EXPECT_TRUE(mexhost::isEqual(pushed[k].get(), back.get(), &why)) << why;
  }

  const mexhost::ClearResult cleared = file->clear();
  EXPECT_TRUE(cleared.unloaded) << cleared.error;
  EXPECT_TRUE(nubrel_testing::listDirectory(dir_.path()).empty()) << "the stack file is removed";
}

// Every file-backed type of the platform over the generated stack file name
// (with Windows' separator): a load starts empty, a value comes back, the
// clear removes every file.
TEST_F(WindowsMexFile, EveryTypeLoadsEmptyAndLeavesNothingBehind) {
  for (const char* type : {"", "MB_WIN", "WinFile", "MB_SyncIO", "SBB_Files", "CFile", "fstream"}) {
    // The second round loads after a clear that left a value on the stack, so its count shows that
    // nothing was carried over.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(std::string(type) + " round " + std::to_string(round));
      // The empty name stands for the default type and is passed as a null pointer, not as an
      // empty string.
      env_.set("NUBREL_ASYNC_IO_TYPE", type[0] != '\0' ? type : nullptr);
      auto file = load();
      ASSERT_NE(nullptr, file);
      ArrayPtr value(mexhost::makeDouble(std::vector<double>(5000, 1.5)));
      ASSERT_NE(nullptr, call(*file, 1, value.get()));
      ArrayPtr count = call(*file, 3);
      ASSERT_NE(nullptr, count);
      // The count is taken after one push, so 1 means the stack held nothing before it.
      EXPECT_EQ(1.0, mxGetScalar(count.get())) << "a new load starts empty";
      ArrayPtr back = call(*file, 0);
      ASSERT_NE(nullptr, back);
      EXPECT_TRUE(mexhost::isEqual(value.get(), back.get()));
      ASSERT_NE(nullptr, call(*file, 1, value.get()));  // left on the stack at clear
      EXPECT_TRUE(file->clear().unloaded);
      EXPECT_TRUE(nubrel_testing::listDirectory(dir_.path()).empty());
    }
  }
}

// The settings come from the process environment itself, also when only
// the Win32 call set them (as a host may, past the C runtime's copy), and a
// name beyond ASCII names the file: mode 6 reports its size.
TEST_F(WindowsMexFile, TheProcessEnvironmentNamesTheStackFileInUtf16) {
  for (const char* type : {"MB_WIN", "fstream"}) {
    SCOPED_TRACE(type);
    env_.set("NUBREL_ASYNC_IO_TYPE", type);
    const std::wstring name = L"st\u00e4ck-\u20ac.nbk";
    std::wstring wideDir;
    for (char ch : dir_.path()) wideDir.push_back(static_cast<wchar_t>(static_cast<unsigned char>(ch)));
    const std::wstring path = wideDir + L"\\" + name;
    ASSERT_TRUE(SetEnvironmentVariableW(L"NUBREL_STACK_FILE", path.c_str()));
    auto file = load();
    ASSERT_NE(nullptr, file);
    ArrayPtr value(mexhost::makeDouble(std::vector<double>(3000, 2.5)));
    ASSERT_NE(nullptr, call(*file, 1, value.get()));
    ASSERT_NE(nullptr, call(*file, 5));
    ArrayPtr size = call(*file, 6);
    ASSERT_NE(nullptr, size);
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) << "no file of that name";
    EXPECT_EQ(mxGetScalar(size.get()), static_cast<double>(data.nFileSizeLow));
    EXPECT_GE(mxGetScalar(size.get()), 3000.0 * 8);
    EXPECT_TRUE(file->clear().unloaded);
    EXPECT_FALSE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) << "the clear removes it";
    ASSERT_TRUE(SetEnvironmentVariableW(L"NUBREL_STACK_FILE", nullptr));
  }
}

// A POSIX-only type is refused with its line, and the stack refuses work.
TEST_F(WindowsMexFile, APosixOnlyTypeIsRefused) {
  env_.set("NUBREL_ASYNC_IO_TYPE", "MB_AIO");
  auto file = load();
  // The refused type does not make the load itself fail; the failure shows in the load output and
  // in later calls.
  ASSERT_NE(nullptr, file);
  EXPECT_NE(std::string::npos,
            file->loadOutput().err.find(
                "error: stream type MB_AIO is not available, because aio.h was not present\n"))
      << file->loadOutput().err;
  // Calls the file directly, since the fixture's call() would record the expected failure as an
  // error. Even mode 3, which only asks for the count, has to fail.
  ArrayPtr m(mexhost::makeScalar(3));
  EXPECT_TRUE(file->call(1, {m.get()}).failed);
}

}  // namespace
