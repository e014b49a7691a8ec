// The Windows opening policy, transfers, removal and error texts, on real
// files in a temporary directory.
#include "velm/file/Win32File.h"

#include <gtest/gtest.h>
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include "testing/win32_support.h"

namespace {

using nubrel_testing::fileContentsOf;
using nubrel_testing::fileExists;
using nubrel_testing::WinTempDir;
namespace win32 = VELM::win32;

std::wstring wide(const std::string& text) {
  std::wstring out;
  EXPECT_TRUE(win32::toUtf16(text, out));
  return out;
}

void writeFile(const std::string& path, const std::string& contents) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, contents.data(), static_cast<DWORD>(contents.size()), &n, nullptr));
  CloseHandle(h);
}

class Win32FileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()) << "no temporary directory"; }
  WinTempDir dir_;
};

TEST_F(Win32FileTest, TextsConvertBothWaysAndErrorsReadLikeStrerror) {
  const std::string utf8 = "st\xC3\xA4" "ck-\xE2\x82\xAC";  // "stäck-€"
  std::wstring utf16;
  ASSERT_TRUE(win32::toUtf16(utf8, utf16));
  EXPECT_EQ(std::wstring(L"st\u00e4ck-\u20ac"), utf16);
  EXPECT_EQ(utf8, win32::toUtf8(utf16));
  EXPECT_FALSE(win32::toUtf16("bad \xC3(", utf16)) << "invalid UTF-8 is refused";

  const std::string text = win32::errorText(ERROR_FILE_NOT_FOUND);
  ASSERT_FALSE(text.empty());
  EXPECT_NE('.', text.back()) << text;
  EXPECT_EQ(std::string::npos, text.find_first_of("\r\n")) << text;
  EXPECT_EQ("Win32 error 4294967295", win32::errorText(0xffffffffu)) << "a code without text";
}

TEST_F(Win32FileTest, OpensEmptiedPrivateFilesAndMovesWholeRanges) {
  // A name beyond ASCII reaches the file system as the same name.
  const std::string path = dir_.file("st\xC3\xA4" "ck.nbk");
  writeFile(path, std::string(10000, 'x'));
  unsigned long error = 1;
  void* h = win32::openPrivateFile(path, 0, &error);
  ASSERT_NE(nullptr, h) << win32::errorText(error);
  EXPECT_EQ(0u, error);
  EXPECT_EQ("", fileContentsOf(path)) << "an existing file is emptied";

  // Nobody else opens it while it is held, not even for reading.
  HANDLE other = CreateFileW(wide(path).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(INVALID_HANDLE_VALUE, other);
  EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
  if (other != INVALID_HANDLE_VALUE) CloseHandle(other);

  const std::string data(3 * 4096 + 17, 'a');
  const win32::Transfer written = win32::writeAt(h, data.data(), data.size(), 100);
  EXPECT_EQ(data.size(), written.count);
  EXPECT_EQ(0u, written.error);
  std::string back(data.size() + 200, '\0');
  const win32::Transfer read = win32::readAt(h, &back[0], back.size(), 100);
  EXPECT_EQ(data.size(), read.count) << "a read that meets the end of the file comes back short";
  EXPECT_EQ(0u, read.error);
  EXPECT_EQ(data, back.substr(0, data.size()));
  const win32::Transfer beyond = win32::readAt(h, &back[0], 10, 1 << 20);
  EXPECT_EQ(0u, beyond.count);
  EXPECT_EQ(0u, beyond.error);

  // Removal by name works while the owner holds it; the name is gone once
  // the handle is closed.
  EXPECT_TRUE(win32::removeFile(path, &error)) << win32::errorText(error);
  EXPECT_TRUE(win32::closeHandle(h, &error));
  EXPECT_FALSE(fileExists(path));
  EXPECT_FALSE(win32::removeFile(path, &error));
  EXPECT_EQ(static_cast<unsigned long>(ERROR_FILE_NOT_FOUND), error);
}

TEST_F(Win32FileTest, RefusesWhatWasPlantedAtThePathAndLeavesItUntouched) {
  struct Case {
    const char* name;
    unsigned long expected;
  };
  // A hard link to a file of someone else's choosing.
  const std::string target = dir_.file("target");
  writeFile(target, "precious");
  const std::string hardLink = dir_.file("hard");
  ASSERT_TRUE(CreateHardLinkW(wide(hardLink).c_str(), wide(target).c_str(), nullptr));
  unsigned long error = 0;
  EXPECT_EQ(nullptr, win32::openPrivateFile(hardLink, 0, &error));
  EXPECT_EQ(static_cast<unsigned long>(ERROR_TOO_MANY_LINKS), error);
  EXPECT_EQ("precious", fileContentsOf(target));

  // A directory at the path.
  const std::string directory = dir_.file("dir");
  ASSERT_TRUE(CreateDirectoryW(wide(directory).c_str(), nullptr));
  EXPECT_EQ(nullptr, win32::openPrivateFile(directory, 0, &error));
  EXPECT_NE(0u, error);

  // A symbolic link (a reparse point) is refused, not followed.
  const std::string link = dir_.file("link");
  const bool made = CreateSymbolicLinkW(wide(link).c_str(), wide(target).c_str(), 0) != 0;
  const DWORD attributes = GetFileAttributesW(wide(link).c_str());
  if (!made || attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    GTEST_SKIP() << "symbolic links cannot be made here (Wine 8 answers CreateSymbolicLinkW "
                    "without making one)";
  }
  EXPECT_EQ(nullptr, win32::openPrivateFile(link, 0, &error));
  EXPECT_EQ(static_cast<unsigned long>(ERROR_CANT_ACCESS_FILE), error);
  EXPECT_EQ("precious", fileContentsOf(target));
}

TEST_F(Win32FileTest, MissingDirectoryAndSectorSize) {
  unsigned long error = 0;
  EXPECT_EQ(nullptr, win32::openPrivateFile(dir_.file("no\\such\\file"), 0, &error));
  EXPECT_EQ(static_cast<unsigned long>(ERROR_PATH_NOT_FOUND), error);
  const std::uint64_t sector = win32::sectorSize(dir_.file("x"));
  EXPECT_GE(sector, 512u);
  EXPECT_EQ(0u, sector & (sector - 1)) << "a power of two";
}

}  // namespace
