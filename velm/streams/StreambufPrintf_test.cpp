/*
 * Checks what a printing stream buffer sends to standard output by capturing the descriptor around
 * the buffer's lifetime.
 */
#include "velm/streams/StreambufPrintf.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "testing/output_capture.h"

namespace {

using nubrel_testing::DescriptorCapture;

// overflow is protected in the base; exposing it lets a test pass end of file, which sputc cannot
// do.
struct ExposedPrintf : StreambufPrintf {
  using StreambufPrintf::StreambufPrintf;
  using StreambufPrintf::overflow;
};

TEST(StreambufPrintf, BlockWriteStopsPrintingAtAZeroByteButCountsAll) {
  DescriptorCapture out;
  std::streamsize reported;
  {
    ExposedPrintf buffer(0);
    reported = buffer.sputn("ab\0cd", 5);
    std::ostream stream(&buffer);
    stream.write("-efg", 4);
    stream.put('h');
    buffer.overflow(std::char_traits<char>::eof());  // asks for room only
  }
  // Output of the first block ends at its zero byte, after "ab".
  EXPECT_EQ(out.finish().out, "ab-efgh");
  EXPECT_EQ(reported, 5);
}

TEST(StreambufPrintf, LifecycleLinesFromVerbosityOne) {
  for (int verbosity : {0, 1}) {
    DescriptorCapture out;
    { StreambufPrintf buffer(verbosity); }
    EXPECT_EQ(out.finish().out,
              verbosity == 0 ? "" : "create  StreambufPrintf\ndestroy  StreambufPrintf\n");
  }
}

}  // namespace
