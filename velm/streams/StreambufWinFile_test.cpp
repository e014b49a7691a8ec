// The WinFile stream type: its stream buffer over a Win32 handle and its
// wrapper (opening, failure reporting, closing, removal).
#include <gtest/gtest.h>
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <iostream>
#include <memory>
#include <string>

#include "testing/capture.h"
#include "testing/asyncio_test_support.h"
#include "testing/files.h"
#include "velm/file/Win32File.h"
#include "velm/streams/StreambufWinFile.h"
#include "velm/streams/VelmStreamWrapperWinFile.h"

namespace {

using nubrel_testing::fileExists;
using nubrel_testing::readFile;
using nubrel_testing::pattern;
using VELM::StreambufWinFile;
using VELM::VelmStreamWrapperWinFile;

using WinFileTest = nubrel_testing::FileTest<>;

TEST_F(WinFileTest, WritesReadsAndSeeksLikeAStackDoes) {
  const std::string file = path();
  {
    // A buffer of 100 bytes: small and large transfers, seeks inside and
    // outside the buffered range.
    VelmStreamWrapperWinFile wrapper(file, 100, 0);
    // The stream belongs to the wrapper, so this reference must not be used after the block ends.
    std::iostream& s = *wrapper.getStream();
    ASSERT_TRUE(s.good());
    s.exceptions(std::ios_base::badbit | std::ios_base::failbit);
    const std::string small = pattern(30, 1), large = pattern(1000, 2), tail = pattern(70, 3);
    s.write(small.data(), small.size());
    // 1000 bytes exceed the 100-byte buffer and go to the file directly, so the 30 bytes buffered
    // before them must be written out at their own offset. In total 30 + 1000 + 70 = 1100.
    s.write(large.data(), large.size());
    s.write(tail.data(), tail.size());
    EXPECT_EQ(1100, s.tellp());

    // Backwards as a pop reads: seek, read, seek again.
    std::string back(70, '\0');
    // The tail starts at 30 + 1000 = 1030 and was just buffered, so it has to be readable without
    // an explicit flush.
    s.seekg(1030);
    s.read(&back[0], 70);
    EXPECT_EQ(tail, back);
    back.assign(1000, '\0');
    s.seekg(30);
    s.read(&back[0], 1000);
    EXPECT_EQ(large, back);
    // Steps back one byte at a time through the first 30, so a seek must never leave the get area
    // at a stale place.
    for (std::int64_t at = 29; at >= 0; --at) {
      char c = 0;
      s.seekg(at);
      s.read(&c, 1);
      ASSERT_EQ(small[static_cast<std::size_t>(at)], c) << at;
    }
    // Overwrite in the middle, then the end reports the size.
    s.seekp(10);
    s.write("XYZ", 3);
    // The three new bytes end at 13, but the end must still be 1100.
    s.seekp(0, std::ios_base::end);
    EXPECT_EQ(1100, s.tellp());
    s.flush();
    EXPECT_EQ("", readFile(file)) << "nobody else can read it while it is open";

    // A read beyond the end fails the stream, as the stack's mask wants.
    s.exceptions(std::ios_base::goodbit);
    s.seekg(1090);
    back.assign(20, '\0');
    s.read(&back[0], 20);
    EXPECT_TRUE(s.fail());
    // 1100 - 1090 = 10 bytes were left of the 20 requested.
    EXPECT_EQ(10, s.gcount());
  }
  std::string expected = pattern(30, 1) + pattern(1000, 2) + pattern(70, 3);
  expected.replace(10, 3, "XYZ");
  EXPECT_EQ(expected, readFile(file));
  EXPECT_EQ("", log_.text()) << "verbosity 0 writes no line";
}

TEST_F(WinFileTest, BufferedDataReachesTheFileAtDestruction) {
  {
    // Three bytes stay in a buffer of 1 MiB. The stream buffer's destructor writes nothing out, so
    // the wrapper has to sync it before closing.
    VelmStreamWrapperWinFile wrapper(path(), 1 << 20, 0);
    wrapper.getStream()->write("abc", 3);
  }
  EXPECT_EQ("abc", readFile(path()));
}

TEST_F(WinFileTest, AFailedTransferFailsTheStreamWithTheSystemsText) {
  // A file opened for reading only: every write is refused by Windows.
  const std::string file = path("readonly");
  { VelmStreamWrapperWinFile made(file, 16, 0); }
  const VELM::PosixFile readOnly(file, VELM::OpenOptions::blockFileRead(), 0);
  ASSERT_TRUE(readOnly.isOpen());
  {
    StreambufWinFile buffer(readOnly, 16, 0);
    std::iostream s(&buffer);
    const std::string data = pattern(40, 4);
    // 40 bytes exceed the 16-byte buffer, so the refusal shows in this call and not at a later
    // sync.
    s.write(data.data(), data.size());
    EXPECT_TRUE(s.bad());
    s.clear();
    s.exceptions(std::ios_base::badbit);
    // With badbit in the mask the same failure comes out as the buffer's own exception.
    EXPECT_THROW(s.write(data.data(), data.size()), StreambufWinFile::Failure);
  }
  const std::string lines = log_.text();
  EXPECT_EQ(0u, lines.find("error: WinFile: WriteFile of ")) << lines;
  EXPECT_NE(std::string::npos, lines.find(VELM::win32::errorText(ERROR_ACCESS_DENIED)));
}

TEST_F(WinFileTest, LifecycleLinesOpenFailureAndRemoval) {
  {
    VelmStreamWrapperWinFile wrapper(path(), 4096, 1);
    const std::string opened = log_.take();
    EXPECT_EQ(0u, opened.find("open'ed file '" + path() + "': file descriptor ")) << opened;
    EXPECT_NE(std::string::npos, opened.find("\ncreate StreambufWinFile, buffer size 4 kB\n"));
    EXPECT_EQ(0, wrapper.removeFile());
    EXPECT_EQ("removed file '" + path() + "'\n", log_.take());
  }
  // The buffer goes before the file is closed, since it refers to the file without owning it.
  EXPECT_EQ("destroy StreambufWinFile\nclose'd file with success\n", log_.take());
  EXPECT_FALSE(fileExists(path()));

  const std::string missing = dir_.file("no/such/stack");
  VelmStreamWrapperWinFile wrapper(missing, 4096, 0);
  // A failed open does not throw: the wrapper still hands out a stream, already in the bad state.
  EXPECT_TRUE(wrapper.getStream()->bad());
  EXPECT_EQ(0u, log_.text().find("open() of file '" + missing + "' failed: ")) << log_.text();
  log_.clear();
  // The result is 0 although the removal failed; only the logged line tells the two cases apart.
  EXPECT_EQ(0, wrapper.removeFile());
  EXPECT_EQ(0u, log_.text().find("error: remove of file '" + missing + "' failed: "));
}

}  // namespace
