/*
 * Checks what the printing buffer sends to standard output, and the count it reports, by capturing
 * stdout around the buffer's life.
 */
#include "velm/streams/StreambufPrintf.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "testing/streams_test_support.h"

namespace {

using velm_streams_test::StdoutCapture;

// Makes the protected overflow public, so a test can pass it end of file directly.
struct ExposedPrintf : StreambufPrintf {
  using StreambufPrintf::StreambufPrintf;
  using StreambufPrintf::overflow;
};

TEST(StreambufPrintf, BlockWriteStopsPrintingAtAZeroByteButCountsAll) {
  StdoutCapture out;
  std::streamsize reported;
  {
    ExposedPrintf buffer(0);
    reported = buffer.sputn("ab\0cd", 5);
    std::ostream stream(&buffer);
    stream.write("-efg", 4);
    stream.put('h');
    buffer.overflow(std::char_traits<char>::eof());  // asks for room only
  }
  EXPECT_EQ(out.finish(), "ab-efgh");
  EXPECT_EQ(reported, 5);
}

TEST(StreambufPrintf, LifecycleLinesFromVerbosityOne) {
  for (int verbosity : {0, 1}) {
    StdoutCapture out;
    { StreambufPrintf buffer(verbosity); }
    // The inner braces have ended the buffer, so its destroy line is captured too.
    EXPECT_EQ(out.finish(),
              verbosity == 0 ? "" : "create  StreambufPrintf\ndestroy  StreambufPrintf\n");
  }
}

}  // namespace
