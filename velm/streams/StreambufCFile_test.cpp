/*
 * Drives a stream buffer that sits on a stdio FILE, both through its public streambuf calls and
 * through an iostream, and compares returned counts and positions, exception types and the exact
 * lines sent to the log. The tests take a FILE from one of the openers, start a LogCapture and
 * build the buffer last, so the buffer is destroyed before the capture ends and the FILE closes.
 * Failing actions run inside thrownBy, which turns the exception's type into a string that a table
 * row can hold. Reading and writing share one position, so a test can write, seek and read back on
 * the same buffer.
 */
#include "velm/streams/StreambufCFile.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "testing/capture.h"
#include "testing/files.h"

namespace {

using VELM::StreambufCFile;
using nubrel_testing::LogCapture;
using nubrel_testing::TempDir;

// The stream buffers receive only the raw pointer, so closing stays with FilePtr. unique_ptr skips
// its deleter for null, so a failed open never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

#ifdef _WIN32
// Microsoft's tmpfile makes its file in the root of the drive, where only an
// administrator may write.
FilePtr scratchFile() {
  // Both statics live as long as the process. The counter gives each call its own name (scratch1,
  // scratch2 and so on), because w+b would empty an existing file.
  static TempDir dir("cfile");
  static int count = 0;
  return FilePtr(std::fopen(dir.file("scratch" + std::to_string(++count)).c_str(), "w+b"));
}
#else
// tmpfile opens for update, so a test can write and read back, and the file disappears when
// FilePtr closes it.
FilePtr scratchFile() { return FilePtr(std::tmpfile()); }

// The mode is rb, so stdio itself refuses a write with EBADF and sets the error flag, which the
// expected line shows as "file error: 1".
FilePtr readOnlyFile() { return FilePtr(std::fopen("/dev/zero", "rb")); }

// The device refuses data with ENOSPC, but only once stdio hands its buffer over.
FilePtr fullDevice() { return FilePtr(std::fopen("/dev/full", "w+b")); }

// The read end of a pipe whose write end is closed: nothing can be sought.
FilePtr pipeEnd() {
  int ends[2];
  // A null result stops the test at its ASSERT_NE, before a buffer is built on it.
  if (::pipe(ends) != 0) return nullptr;
  ::close(ends[1]);
  // fdopen takes over the descriptor, so the fclose in FilePtr also closes the read end.
  return FilePtr(::fdopen(ends[0], "rb"));
}
#endif

// The name of the stream buffer's exception that `action` throws.
std::string thrownBy(const std::function<void()>& action) {
  // An exception of a type not listed here passes through and fails the test in gtest.
  try {
    action();
  } catch (StreambufCFile::Fail_fflush&) {
    return "Fail_fflush";
  } catch (StreambufCFile::Fail_fread&) {
    return "Fail_fread";
  } catch (StreambufCFile::Fail_fwrite&) {
    return "Fail_fwrite";
  } catch (StreambufCFile::Fail_fseek&) {
    return "Fail_fseek";
  } catch (StreambufCFile::Fail_ftell&) {
    return "Fail_ftell";
  }
  // A missing throw thus shows up as an ordinary string mismatch.
  return "nothing";
}

// The system's wording differs between platforms, so expected lines are built from strerror at run
// time.
std::string text(int error) { return std::strerror(error); }

TEST(StreambufCFile, ReadPastEndOfFileFailsAsAWhole) {
  FilePtr file = scratchFile();
  ASSERT_NE(file, nullptr);
  LogCapture log;
  StreambufCFile buffer(file.get(), 4096, 0);
  ASSERT_EQ(buffer.sputn("0123456789", 10), 10);
  ASSERT_EQ(buffer.pubseekpos(0), 0);
  char target[20];
  std::memset(target, 'x', sizeof target);
  // The file holds 10 bytes. fread is asked for one item of 20 bytes, and an incomplete item
  // counts as none, so there is no short count to return.
  EXPECT_EQ(thrownBy([&] { buffer.sgetn(target, 20); }), "Fail_fread");
  // Running into the end is no stdio error: the line carries the text of errno 0, a clear error
  // flag and a set EOF flag.
  EXPECT_EQ(log.take(),
            "error: xsgetn: fread(20, 1) failed: " + text(0) + ", file error: 0, EOF 1\n");

  // Through an iostream the failure becomes the bad state; with the mask set
  // the stream rethrows the stream buffer's own exception, not an
  // ios_base::failure; it is a std::exception all the same, which is what the
  // stack's handler for stream failures catches.
  std::iostream stream(&buffer);
  ASSERT_TRUE(stream.seekg(4));
  EXPECT_FALSE(stream.read(target, 20));
  EXPECT_TRUE(stream.bad());
  // The state has to be cleared before the mask is set, since exceptions() throws at once when a
  // masked bit is already on.
  stream.clear();
  stream.exceptions(std::ios_base::badbit | std::ios_base::failbit);
  ASSERT_TRUE(stream.seekg(4));
  EXPECT_EQ(thrownBy([&] { stream.read(target, 20); }), "Fail_fread");
  EXPECT_TRUE(stream.bad());
  // The mask is still set, so without this clear() the next seekg would throw instead of seeking.
  stream.clear();
  ASSERT_TRUE(stream.seekg(4));
  // Catching by the base class checks the inheritance and the what() text, neither of which
  // thrownBy looks at.
  try {
    stream.read(target, 20);
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "StreambufCFile: fread failed");
  }
}

TEST(StreambufCFile, EmptyAndNegativeTransfersDoNothing) {
  FilePtr file = scratchFile();
  ASSERT_NE(file, nullptr);
  LogCapture log;
  StreambufCFile buffer(file.get(), 4096, 0);
  char target[4] = {'a', 'b', 'c', 'd'};
  // Such counts have to be stopped before stdio: -1 converted to size_t would ask for the largest
  // possible transfer.
  for (std::streamsize n : {0, -1, -4096}) {
    EXPECT_EQ(buffer.sgetn(target, n), 0) << n;
    EXPECT_EQ(buffer.sputn(target, n), 0) << n;
  }
  EXPECT_EQ(std::string(target, 4), "abcd");
  // The end is still at 0, so none of the writes added a byte.
  EXPECT_EQ(buffer.pubseekoff(0, std::ios_base::end, std::ios_base::out), 0);
  EXPECT_EQ(log.text(), "");
}

TEST(StreambufCFile, FailedStdioCallsWriteTheirLineAndThrow) {
  const struct {
    const char* name;
    // A row holds the opener and not an open FILE, so each FILE is opened inside the loop and
    // closed before the next row.
    FilePtr (*open)();
    std::function<void(std::streambuf&)> action;
    const char* exception;
    std::string line;
  } cases[] = {
#ifndef _WIN32
      {"write to a read-only FILE", readOnlyFile, [](std::streambuf& b) { b.sputn("abcd", 4); },
       "Fail_fwrite",
       "error: xsputn: fwrite(4, 1) failed: " + text(EBADF) + ", file error: 1, EOF 0\n"},
      {"flush to a full device", fullDevice,
       [](std::streambuf& b) {
         // The 4 bytes fit in the 4096-byte stdio buffer, so this call succeeds and the failure
         // appears at pubsync.
         b.sputn("abcd", 4);
         b.pubsync();
       },
       "Fail_fflush", "error: sync: fflush failed: " + text(ENOSPC) + "\n"},
      {"seek from the beginning on a pipe", pipeEnd,
       [](std::streambuf& b) { b.pubseekoff(5, std::ios_base::beg, std::ios_base::in); },
       "Fail_fseek", "error: seekoff: fseek(5, SEEK_SET) failed: " + text(ESPIPE) + "\n"},
      {"relative seek on a pipe", pipeEnd,
       [](std::streambuf& b) { b.pubseekoff(-3, std::ios_base::cur, std::ios_base::out); },
       "Fail_fseek", "error: seekoff: fseek(-3, SEEK_CUR) failed: " + text(ESPIPE) + "\n"},
      {"seek to the end of a pipe", pipeEnd,
       [](std::streambuf& b) { b.pubseekoff(0, std::ios_base::end, std::ios_base::in); },
       "Fail_fseek", "error: seekoff: fseek(0, SEEK_END) failed: " + text(ESPIPE) + "\n"},
      {"absolute seek on a pipe", pipeEnd, [](std::streambuf& b) { b.pubseekpos(7); },
       "Fail_fseek", "error: seekpos: fseek(7, SEEK_SET) failed: " + text(ESPIPE) + "\n"},
      {"position of a pipe", pipeEnd,
       [](std::streambuf& b) { b.pubseekoff(0, std::ios_base::cur, std::ios_base::in); },
       "Fail_ftell",
       "error: seekoff: ftell failed: " + text(ESPIPE) + ", file error: 0, EOF 0\n"},
#endif
      {"seek before the beginning", scratchFile,
       [](std::streambuf& b) { b.pubseekoff(-5, std::ios_base::beg, std::ios_base::in); },
       "Fail_fseek", "error: seekoff: fseek(-5, SEEK_SET) failed: " + text(EINVAL) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FilePtr file = c.open();
    ASSERT_NE(file, nullptr);
    LogCapture log;
    // Verbosity 0 silences the lifecycle and call lines but not the error lines, so the log must
    // hold exactly the row's line.
    StreambufCFile buffer(file.get(), 4096, 0);
    EXPECT_EQ(thrownBy([&] { c.action(buffer); }), c.exception);
    EXPECT_EQ(log.text(), c.line);
  }
}

TEST(StreambufCFile, SeeksReportPositionsAndRejectInvalidArguments) {
  FilePtr file = scratchFile();
  ASSERT_NE(file, nullptr);
  LogCapture log;
  StreambufCFile buffer(file.get(), 4096, 0);
  ASSERT_EQ(buffer.sputn("0123456789", 10), 10);
  const auto in = std::ios_base::in;
  const auto out = std::ios_base::out;
  // The write left the position at 10. The three seeks give 10, then 10 - 4 = 6, then 2, whichever
  // of in and out is named.
  EXPECT_EQ(buffer.pubseekoff(0, std::ios_base::end, out), 10);
  EXPECT_EQ(buffer.pubseekoff(-4, std::ios_base::cur, in), 6);
  EXPECT_EQ(buffer.pubseekoff(2, std::ios_base::beg, in), 2);
  EXPECT_EQ(log.take(), "");

  // The default `which` names both directions, printed as 24. seekoff accepts exactly one, so it
  // logs, ignores the request and returns the current position 2 without throwing.
  EXPECT_EQ(buffer.pubseekoff(0, std::ios_base::cur), 2);  // in|out
  EXPECT_EQ(log.take(), "seekoff: invalid stream type 24\n");
  // The way 3 is none of beg, cur and end, so the offset is not applied and the position stays 2.
  EXPECT_EQ(buffer.pubseekoff(3, static_cast<std::ios_base::seekdir>(3), in), 2);
  EXPECT_EQ(log.take(), "seekoff: invalid seek way 3\n");

  // The seek names out, yet the following read starts at 7 and ends at 10, because there is only
  // one position.
  EXPECT_EQ(buffer.pubseekpos(7, out), 7);
  char target[3];
  ASSERT_EQ(buffer.sgetn(target, 3), 3);
  EXPECT_EQ(std::string(target, 3), "789");
  EXPECT_EQ(buffer.pubseekoff(0, std::ios_base::cur, in), 10);

  // Beyond 4 GiB (where a 32-bit long would cut the offset), without writing.
  const std::streamoff far = std::streamoff(5) << 30;
  EXPECT_EQ(buffer.pubseekpos(far, out), far);
  EXPECT_EQ(buffer.pubseekoff(0, std::ios_base::cur, in), far);
  // far + (3 - far) = 3: a negative relative offset of almost 5 GiB must also arrive uncut.
  EXPECT_EQ(buffer.pubseekoff(3 - far, std::ios_base::cur, in), 3);
  EXPECT_EQ(log.text(), "");
}

// A refused seek leaves the position where it was, also when stdio holds
// data read ahead beyond it or written but not yet flushed.
TEST(StreambufCFile, ARefusedSeekKeepsThePosition) {
  const auto in = std::ios_base::in;
  // Every row aims at -1. The position is 44 when the seek runs and the file has 64 bytes, so 44 -
  // 45 = -1 and 64 - 65 = -1; the other two name -1 directly.
  const struct {
    const char* name;
    std::function<void(std::streambuf&)> seek;
    std::string line;
  } seeks[] = {
      {"relative", [&](std::streambuf& b) { b.pubseekoff(-45, std::ios_base::cur, in); },
       "error: seekoff: fseek(-45, SEEK_CUR) failed: " + text(EINVAL) + "\n"},
      {"from the beginning", [&](std::streambuf& b) { b.pubseekoff(-1, std::ios_base::beg, in); },
       "error: seekoff: fseek(-1, SEEK_SET) failed: " + text(EINVAL) + "\n"},
      {"from the end", [&](std::streambuf& b) { b.pubseekoff(-65, std::ios_base::end, in); },
       "error: seekoff: fseek(-65, SEEK_END) failed: " + text(EINVAL) + "\n"},
      {"absolute", [](std::streambuf& b) { b.pubseekpos(-1); },
       "error: seekpos: fseek(-1, SEEK_SET) failed: " + text(EINVAL) + "\n"},
  };
  std::string data(64, '\0');
  // Each byte has its own value, from 48 at index 0 to 111 at index 63, so a read from a wrong
  // place cannot match by chance.
  for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>('0' + k);
  for (const bool afterRead : {true, false}) {
    for (const auto& c : seeks) {
      SCOPED_TRACE(std::string(c.name) + (afterRead ? " after a read" : " after a write"));
      FilePtr file = scratchFile();
      ASSERT_NE(file, nullptr);
      LogCapture log;
      // A stdio buffer of 32 bytes: the read of 4 at 40 fills it to the end.
      StreambufCFile buffer(file.get(), 32, 0);
      ASSERT_EQ(buffer.sputn(data.data(), 64), 64);
      ASSERT_EQ(buffer.pubseekpos(40), 40);
      char got[4];
      if (afterRead) {
        ASSERT_EQ(buffer.sgetn(got, 4), 4);
      } else {
        // Rewrites bytes 40 to 43 with what they already hold, so the content stays the same and
        // both branches end at 44.
        ASSERT_EQ(buffer.sputn(data.data() + 40, 4), 4);
      }
      EXPECT_EQ(thrownBy([&] { c.seek(buffer); }), "Fail_fseek");
      EXPECT_EQ(log.take(), c.line);
      // 40 + 4 = 44. The read after it checks that the data also continues there, not just the
      // reported number.
      EXPECT_EQ(buffer.pubseekoff(0, std::ios_base::cur, in), 44);
      ASSERT_EQ(buffer.sgetn(got, 4), 4);
      EXPECT_EQ(std::string(got, 4), data.substr(44, 4));
    }
  }
}

TEST(StreambufCFile, LinesPerVerbosity) {
  // The destroy line is left out because at verbosity 2 the call lines come between.
  const std::string lifecycle1 =
      "create StreambufCFile\nsetting FILE to fully buffered with buffer size: 4 kB\n";
  const struct {
    int verbosity;
    std::string lines;
  } cases[] = {
      {0, ""},
      {1, lifecycle1 + "destroy  StreambufCFile\n"},
      {2, lifecycle1 +
              "xsputn 3 B\nseekoff 0, 0\nxsgetn 3 B\nseekpos 1\nseekoff 0, 1\n"
              "error: overflow should not be called\nerror: underflow should not be called\n"
              "error: underflow should not be called\ndestroy  StreambufCFile\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verbosity);
    FilePtr file = scratchFile();
    ASSERT_NE(file, nullptr);
    LogCapture log;
    {
      // The inner block ends the buffer's life before the log is read, so the destroy line is
      // included.
      StreambufCFile buffer(file.get(), 4096, c.verbosity);
      char target[3];
      buffer.sputn("abc", 3);
      // The log shows the offset and then the way as a number: 0 for beg here, 1 for cur further
      // down.
      buffer.pubseekoff(0, std::ios_base::beg, std::ios_base::in);
      buffer.sgetn(target, 3);
      buffer.pubseekpos(1);
      buffer.pubseekoff(0, std::ios_base::cur, std::ios_base::out);
      // Without put and get areas, sputc ends in overflow and sgetc in underflow. sbumpc goes
      // through uflow and yields the underflow line again, hence two of them.
      buffer.sputc('x');
      buffer.sgetc();
      buffer.sbumpc();
    }
    EXPECT_EQ(log.text(), c.lines);
  }
}

// Single characters are not served: a get() must report end of file instead
// of reading through the absent get area, and a put() must fail instead of
// dropping the character as if it had been written.
TEST(StreambufCFile, CharacterAccessFailsVisibly) {
  FilePtr file = scratchFile();
  ASSERT_NE(file, nullptr);
  LogCapture log;
  StreambufCFile buffer(file.get(), 4096, 0);
  std::iostream stream(&buffer);
  ASSERT_TRUE(stream.write("abc", 3));
  ASSERT_TRUE(stream.seekg(0));

  EXPECT_EQ(stream.get(), std::char_traits<char>::eof());
  EXPECT_TRUE(stream.fail());
  // tellg reports -1 on a failed stream, so the state is cleared first. The 0 then shows that
  // get() consumed nothing.
  stream.clear();
  EXPECT_EQ(stream.tellg(), 0);

  EXPECT_FALSE(stream.put('x'));
  EXPECT_TRUE(stream.bad());
  stream.clear();
  ASSERT_TRUE(stream.flush());
  // The file still ends after "abc", so the refused character was not written.
  EXPECT_EQ(stream.seekg(0, std::ios_base::end).tellg(), 3);
  EXPECT_EQ(log.text(), "");
}

}  // namespace
