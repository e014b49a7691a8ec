/*
 * Checks a stream buffer that stores no data, by the positions it reports, the caller's bytes it
 * leaves alone and the lines it logs. Transfers run mostly through an iostream while many seeks
 * call the buffer directly; both act on the same position, so expected numbers carry over from one
 * statement to the next. Where lines matter, a LogCapture is started before the buffer is built.
 */
#include "velm/streams/StreambufNull.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "testing/capture.h"
#include "testing/files.h"

namespace {

using VELM::StreambufNull;
using nubrel_testing::LogCapture;

TEST(StreambufNull, TransfersMoveTheOnePositionAndLeaveDataAlone) {
  LogCapture log;
  StreambufNull buffer(0);
  std::iostream stream(&buffer);
  char data[16];
  for (char& c : data) c = 'q';
  ASSERT_TRUE(stream.write(data, 10));
  ASSERT_TRUE(stream.write(data, 6));
  EXPECT_EQ(stream.tellp(), 16);
  EXPECT_EQ(stream.tellg(), 16) << "reading and writing share the position";

  ASSERT_TRUE(stream.read(data, 10));
  ASSERT_TRUE(stream.read(data, 6));
  EXPECT_EQ(stream.gcount(), 6);
  // 16 bytes written plus 16 read, all counted on the one position.
  EXPECT_EQ(stream.tellg(), 32);
  EXPECT_EQ(std::string(data, 16), std::string(16, 'q'));
  EXPECT_EQ(log.text(), "");
}

TEST(StreambufNull, Seeks) {
  LogCapture log;
  StreambufNull buffer(0);
  std::iostream stream(&buffer);
  const auto in = std::ios_base::in;
  const auto out = std::ios_base::out;
  ASSERT_TRUE(stream.write("abcdefghij", 10));

  EXPECT_EQ(buffer.pubseekoff(-7, std::ios_base::end, in), 10) << "no end: stays";
  EXPECT_EQ(buffer.pubseekoff(5, std::ios_base::beg, out), 5);
  // The stream's write starts where the buffer's own seek ended: 5 + 3 = 8, and the later relative
  // seek gives 8 - 2 = 6.
  ASSERT_TRUE(stream.write("xyz", 3));
  EXPECT_EQ(stream.tellp(), 8);
  EXPECT_EQ(buffer.pubseekoff(-2, std::ios_base::cur, in), 6);
  EXPECT_EQ(buffer.pubseekpos(100), 100);
  EXPECT_EQ(buffer.pubseekoff(0, std::ios_base::cur, in), 100);
  EXPECT_EQ(log.take(), "");

  EXPECT_EQ(buffer.pubseekoff(0, std::ios_base::cur), 100);  // in|out
  EXPECT_EQ(log.take(), "seekoff: invalid stream type 24\n");
  // A refused seek throws nothing and returns the old position, 100, even though the way and
  // offset are valid.
  EXPECT_EQ(buffer.pubseekoff(4, std::ios_base::beg, in | out), 100);
  EXPECT_EQ(log.take(), "seekoff: invalid stream type 24\n");
  EXPECT_EQ(buffer.pubseekoff(4, static_cast<std::ios_base::seekdir>(3), in), 100);
  EXPECT_EQ(log.take(), "seekoff: invalid seek way 3\n");
}

TEST(StreambufNull, LinesPerVerbosity) {
  const struct {
    int verbosity;
    std::string lines;
  } cases[] = {
      {0, ""},
      {1, "create  StreambufNull\ndestroy  StreambufNull\n"},
      {2,
       "create  StreambufNull\nseekoff 3, 0\nseekpos 9\nerror: overflow should not be called\n"
       "error: underflow should not be called\ndestroy  StreambufNull\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verbosity);
    LogCapture log;
    {
      StreambufNull buffer(c.verbosity);
      // The expected lines have no entry for this call, even at verbosity 2.
      buffer.sputn("abc", 3);
      buffer.pubseekoff(3, std::ios_base::beg, std::ios_base::out);
      buffer.pubseekpos(9);
      buffer.sputc('x');
      buffer.sgetc();
    }
    EXPECT_EQ(log.text(), c.lines);
  }
}

// A character read must end in end of file, not in a read through the
// absent get area.
TEST(StreambufNull, CharacterReadGivesEndOfFile) {
  StreambufNull buffer(0);
  std::iostream stream(&buffer);
  EXPECT_EQ(buffer.sbumpc(), std::char_traits<char>::eof());
  EXPECT_EQ(stream.get(), std::char_traits<char>::eof());
  EXPECT_TRUE(stream.eof());
  char c = 'k';
  // The failed get() left eof and fail set; without clear() the next get would fail before
  // reaching the buffer.
  stream.clear();
  EXPECT_FALSE(stream.get(c));
  EXPECT_EQ(c, 'k');
}

}  // namespace
