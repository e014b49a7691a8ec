// The file layer on Windows: the opening policy, transfers, removal and the
// texts of Win32 errors, on real files in a temporary directory.
#include <gtest/gtest.h>
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cerrno>
#include <memory>
#include <string>

#include "testing/capture.h"
#include "testing/files.h"
#include "velm/file/PosixFile.h"
#include "velm/file/Win32File.h"

namespace {

using nubrel_testing::fileExists;
using nubrel_testing::LogCapture;
using nubrel_testing::readFile;
using nubrel_testing::TempDir;
using nubrel_testing::writeFile;
using VELM::OpenOptions;
using VELM::PosixFile;
namespace win32 = VELM::win32;

// EXPECT, not ASSERT: a fatal assertion returns without a value and cannot be used in a function
// that returns one.
std::wstring wide(const std::string& text) {
  std::wstring out;
  EXPECT_TRUE(win32::toUtf16(text, out));
  return out;
}

// Gives each test its own temporary directory and a log capture, so the expected log texts hold
// only what that test caused.
class Win32FileTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without a directory.
  void SetUp() override { ASSERT_TRUE(dir_.ok()) << "no temporary directory"; }
  TempDir dir_{"win32file"};
  LogCapture log_;
};

TEST_F(Win32FileTest, TextsConvertBothWaysAndErrorsReadLikeStrerror) {
  // The literal is split because a hex escape takes in every hex digit that follows: unsplit, the
  // c of "ck" would become part of \xA4.
  const std::string utf8 = "st\xC3\xA4" "ck-\xE2\x82\xAC";  // "stäck-€"
  std::wstring utf16;
  ASSERT_TRUE(win32::toUtf16(utf8, utf16));
  EXPECT_EQ(std::wstring(L"st\u00e4ck-\u20ac"), utf16);
  EXPECT_EQ(utf8, win32::toUtf8(utf16));
  // 0xC3 opens a two-byte sequence, and the parenthesis is no continuation byte.
  EXPECT_FALSE(win32::toUtf16("bad \xC3(", utf16)) << "invalid UTF-8 is refused";

  const std::string text = win32::errorText(ERROR_FILE_NOT_FOUND);
  ASSERT_FALSE(text.empty());
  EXPECT_NE('.', text.back()) << text;
  EXPECT_EQ(std::string::npos, text.find_first_of("\r\n")) << text;
  EXPECT_EQ("Win32 error 4294967295", win32::errorText(0xffffffffu)) << "a code without text";
  EXPECT_EQ(ENOSPC, win32::errnoFromWin32(ERROR_DISK_FULL));
  // ERROR_CRC has no case of its own in errnoFromWin32 and shows the default.
  EXPECT_EQ(EIO, win32::errnoFromWin32(ERROR_CRC));
}

TEST_F(Win32FileTest, OpensEmptiedPrivateFilesAndMovesWholeRanges) {
  // A name beyond ASCII reaches the file system as the same name.
  const std::string path = dir_.file("st\xC3\xA4" "ck.nbk");
  {
    // Puts 12 bytes at the path for the open below to empty. The handle shares nothing, so it must
    // be closed before PosixFile opens the same name.
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "old contents", 12, &n, nullptr));
    CloseHandle(h);
  }
  OpenOptions options = OpenOptions::privateFile();
  options.report = true;
  // Held by pointer so that the test can destroy it midway and look at what closing leaves behind.
  auto file = std::make_unique<PosixFile>(path, options, 1);
  ASSERT_TRUE(file->isOpen()) << log_.text();
  EXPECT_EQ("open'ed file '" + path + "': file descriptor " + std::to_string(file->descriptor()) +
                "\n",
            log_.take());
  EXPECT_EQ(0, file->size()) << "an existing file is emptied";

  // Nobody else opens it while it is held, not even for reading.
  HANDLE other = CreateFileW(wide(path).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  // The second open offers every kind of sharing, so the refusal comes from the share mode of the
  // handle already held.
  EXPECT_EQ(INVALID_HANDLE_VALUE, other);
  EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
  if (other != INVALID_HANDLE_VALUE) CloseHandle(other);

  // 12305 bytes, deliberately not a multiple of 4096. Written at offset 100 they end at 12405, the
  // size expected below.
  const std::string data(3 * 4096 + 17, 'a');
  const PosixFile::Transfer written = file->writeAt(data.data(), data.size(), 100);
  EXPECT_EQ(data.size(), written.count);
  EXPECT_EQ(0, written.error);
  EXPECT_EQ(static_cast<std::int64_t>(100 + data.size()), file->size());
  // Asks for 200 bytes more than the file holds after offset 100: 12505 requested, 12305
  // delivered.
  std::string back(data.size() + 200, '\0');
  const PosixFile::Transfer read = file->readAt(&back[0], back.size(), 100);
  EXPECT_EQ(data.size(), read.count) << "a read that meets the end of the file comes back short";
  EXPECT_EQ(0, read.error);
  EXPECT_EQ(data, back.substr(0, data.size()));
  // Offset 1048576 lies far past the end at 12405, so nothing is read.
  EXPECT_EQ(0u, file->readAt(&back[0], 10, 1 << 20).count);
  EXPECT_EQ(0, file->truncate(50));
  EXPECT_EQ(50, file->size());

  // Removal by name works while the owner holds it; the name is gone once
  // the file is closed.
  std::string reason;
  EXPECT_EQ(0, VELM::removePath(path, &reason)) << reason;
  file.reset();
  // The earlier take() removed the opening line, so only the closing line is left.
  EXPECT_EQ("close'd file with success\n", log_.take());
  EXPECT_FALSE(fileExists(path));
  // The directory still exists and only the name is gone, hence ERROR_FILE_NOT_FOUND, which maps
  // to ENOENT.
  EXPECT_EQ(ENOENT, VELM::removePath(path, &reason));
  EXPECT_EQ(win32::errorText(ERROR_FILE_NOT_FOUND), reason);
}

TEST_F(Win32FileTest, RefusesWhatWasPlantedAtThePathAndLeavesItUntouched) {
  const std::string target = dir_.file("target");
  writeFile(target, "precious");
  // A hard link to a file of someone else's choosing.
  const std::string hardLink = dir_.file("hard");
  // The file now has two names, so openHandle sees a link count of 2 and refuses with
  // ERROR_TOO_MANY_LINKS, which becomes EMLINK.
  ASSERT_TRUE(CreateHardLinkW(wide(hardLink).c_str(), wide(target).c_str(), nullptr));
  PosixFile linked(hardLink, OpenOptions::privateFile(), 0);
  EXPECT_FALSE(linked.isOpen());
  EXPECT_EQ(EMLINK, linked.openError());
  // privateFile() empties what it opens, as the previous test shows; the intact text proves that
  // the refusal came first.
  EXPECT_EQ("precious", readFile(target));

  // A directory at the path.
  const std::string directory = dir_.file("dir");
  ASSERT_TRUE(CreateDirectoryW(wide(directory).c_str(), nullptr));
  PosixFile onDirectory(directory, OpenOptions::privateFile(), 0);
  EXPECT_FALSE(onDirectory.isOpen());
  // Only a nonzero value is expected, because CreateFileW may reject a directory itself before
  // openHandle's own check is reached, and the two give different codes.
  EXPECT_NE(0, onDirectory.openError());
  EXPECT_EQ("", log_.text()) << "without report the layer writes no line";

  // A symbolic link (a reparse point) is refused, not followed.
  const std::string link = dir_.file("link");
  // Making symbolic links can need a privilege the test user lacks, so the result is examined and
  // the rest skipped rather than failed.
  const bool made = CreateSymbolicLinkW(wide(link).c_str(), wide(target).c_str(), 0) != 0;
  const DWORD attributes = GetFileAttributesW(wide(link).c_str());
  if (!made || attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    GTEST_SKIP() << "symbolic links cannot be made here (Wine 8 answers CreateSymbolicLinkW "
                    "without making one)";
  }
  PosixFile throughLink(link, OpenOptions::privateFile(), 0);
  EXPECT_FALSE(throughLink.isOpen());
  EXPECT_EQ(ELOOP, throughLink.openError());
  EXPECT_EQ("precious", readFile(target));
}

TEST_F(Win32FileTest, FailedOpenAndSectorSize) {
  const std::string missing = dir_.file("no/such/file");
  // The verbosity is 0, yet a line is expected: a failed open is logged on options.report alone.
  PosixFile file(missing, OpenOptions::oneFile(false), 0);
  EXPECT_FALSE(file.isOpen());
  EXPECT_EQ(-1, file.descriptor());
  // Missing parent directories give ERROR_PATH_NOT_FOUND, not ERROR_FILE_NOT_FOUND; both map to
  // ENOENT.
  EXPECT_EQ(ENOENT, file.openError());
  EXPECT_EQ("open() of file '" + missing + "' failed: " + win32::errorText(ERROR_PATH_NOT_FOUND) +
                "\n",
            log_.text());
  char byte = 0;
  EXPECT_EQ(EBADF, file.writeAt(&byte, 1, 0).error);
  const std::uint64_t sector = win32::sectorSize(dir_.file("x"));
  EXPECT_GE(sector, 512u);
  // A power of two shares no bit with its predecessor: 4096 & 4095 is 0, while 4608 & 4607 is
  // 4096.
  EXPECT_EQ(0u, sector & (sector - 1)) << "a power of two";
}

}  // namespace
