/*
 * Checks the blocking I/O classes through three observable things: the handles they issue, the
 * moment at which a read touches its buffer, and the lines they log. Objects on a path whose
 * directory is missing serve as the failing case, because their descriptor stays -1. The log is
 * cleared after construction wherever its text is compared exactly or counted, so that lines from
 * opening do not interfere.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "velm/asyncio/SynchronousIO.h"
#include "testing/asyncio_test_support.h"

namespace {

using nubrel_testing::pattern;
using VELM::SynchronousIO;
using VELM::SynchronousIOOSHints;

class SynchronousIOTest : public nubrel_testing::FileTest<> {
 protected:
  // The advice not to cache (tested on its own) drains every CPU's page lists.
  const VELM::IOSettings settings_ = nubrel_testing::suiteSettings();
};

#ifndef _WIN32  // Windows gets no read advice
// Resumes one character after each match, so overlapping matches count too: "aa" is found twice in
// "aaa".
std::size_t occurrences(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
    ++n;
  return n;
}

TEST_F(SynchronousIOTest, HandleNumbering) {
  SynchronousIO io(dir_.file("stack"), 0, 0, settings_);
  const std::string data = pattern(16, 1);
  std::string buffer(16, '#');
  {
    SCOPED_TRACE("writes get 1, reads count from 2");
    std::uint32_t r1 = 0, w = 0, r2 = 0;
    // Recorded while the file is still empty. Its wait below can succeed because the transfer
    // happens then, after the write has put 16 bytes there.
    io.iread(buffer.data(), 16, 0, &r1);
    io.iwrite(data.data(), 16, 0, &w);
    io.iread(buffer.data(), 16, 0, &r2);
    EXPECT_EQ(2u, r1);
    EXPECT_EQ(1u, w);
    EXPECT_EQ(3u, r2);
    EXPECT_EQ(0, io.waitall(&r1, 1));
    EXPECT_EQ(0, io.wait(&w));
    EXPECT_EQ(0, io.wait(&r2));
  }
  {
    SCOPED_TRACE("a failed write gets a handle of its own");
    // Opening creates a file but no directories, so this open fails and each transfer ends in
    // EBADF.
    SynchronousIO broken(dir_.file("missing/stack"), 0);
    log_.clear();
    std::uint32_t w = 0, r = 0;
    broken.iwrite(data.data(), 16, 0, &w);
    EXPECT_EQ("error: write on fd -1 failed: Bad file descriptor\n", log_.text());
    // The failed write draws 2 from the counter that reads use, which is why the next read gets 3.
    EXPECT_EQ(2u, w);
    broken.iread(buffer.data(), 16, 0, &r);
    EXPECT_EQ(3u, r);
    EXPECT_EQ(EBADF, broken.wait(&w));
    EXPECT_EQ(0u, w);
    EXPECT_EQ(EBADF, broken.wait(&r));
  }
  {
    SCOPED_TRACE("the wrap skips 0, 1 and handles still outstanding");
    std::uint32_t a = 0, b = 0, c = 0;
    // Reads 2 and 3 from the first block have been waited for, so 2 is free again when the
    // numbering wraps.
    io.setNextHandle(0xFFFFFFFFu);
    io.iread(buffer.data(), 16, 0, &a);
    io.iread(buffer.data(), 16, 0, &b);
    EXPECT_EQ(0xFFFFFFFFu, a);
    EXPECT_EQ(2u, b);
    io.setNextHandle(0xFFFFFFFFu);
    io.iread(buffer.data(), 16, 0, &c);
    EXPECT_EQ(3u, c) << "0xFFFFFFFF and 2 are still outstanding";
    std::uint32_t slots[3] = {a, b, c};
    EXPECT_EQ(0, io.waitall(slots, 3));
  }
}

TEST_F(SynchronousIOTest, ReadsHappenAtWaitAndAreDroppedAtDestruction) {
  const std::string data = pattern(64, 2);
  // Declared outside the block so that it outlives the object and can be inspected after the
  // destruction.
  std::string kept(64, '#');
  {
    SynchronousIO io(dir_.file("stack"), 0, 0, settings_);
    std::uint32_t h = 0;
    ASSERT_EQ(0, io.iwrite(data.data(), data.size(), 0, &h));
    ASSERT_EQ(0, io.wait(&h));

    std::string buffer(64, '#');
    ASSERT_EQ(0, io.iread(buffer.data(), 64, 0, &h));
    EXPECT_EQ(std::string(64, '#'), buffer) << "nothing is read before the wait";
    const std::uint32_t before = h;
    EXPECT_EQ(0, io.cancel(&h));
    EXPECT_EQ(before, h) << "cancel leaves the slot";
    EXPECT_EQ(0, io.wait(&h));
    EXPECT_EQ(data, buffer) << "the wait after cancel still reads";

    ASSERT_EQ(0, io.iread(kept.data(), 64, 0, &h));
  }
  EXPECT_EQ(std::string(64, '#'), kept) << "destruction performs no recorded read";
}

TEST_F(SynchronousIOTest, ReadHintLines) {
  struct Case {
    const char* name;
    bool hints;
    int verbosity;
    const char* creationLine;
    std::size_t adviceLines;  // per two ireads
  };
  // The creation line needs verbosity 1 and the advice line verbosity 2, so the hints rows at 0
  // and 1 give advice without an advice line. At verbosity 2 each of the two ireads adds one,
  // hence 2.
  const Case cases[] = {
      {"plain, verbosity 1", false, 1, "use os read hints = 0\n", 0},
      {"plain, verbosity 2", false, 2, "use os read hints = 0\n", 0},
      {"hints, verbosity 1", true, 1, "use os read hints = 1\n", 0},
      {"hints, verbosity 2", true, 2, "use os read hints = 1\n", 2},
      {"hints, verbosity 0", true, 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    std::unique_ptr<SynchronousIO> io;
    if (c.hints) {
      io = std::make_unique<SynchronousIOOSHints>(dir_.file("stack"), c.verbosity, settings_);
    } else {
      io = std::make_unique<SynchronousIO>(dir_.file("stack"), c.verbosity, 0, settings_);
    }
    if (c.creationLine[0] != '\0') {
      EXPECT_NE(std::string::npos, log_.text().find(c.creationLine)) << log_.text();
    } else {
      EXPECT_EQ(std::string::npos, log_.text().find("use os read hints")) << log_.text();
    }
    // Leaves only the lines of the two ireads to be counted.
    log_.clear();
    char buffer[8];
    // Both reads can share one buffer because its contents are not checked. The file was just
    // truncated and holds no data, so the result of waitall is ignored as well.
    std::uint32_t slots[2] = {};
    io->iread(buffer, 8, 0, &slots[0]);
    io->iread(buffer, 8, 8, &slots[1]);
    EXPECT_EQ(c.adviceLines, occurrences(log_.text(), "posix_fadvise: 0\n")) << log_.text();
    (void)io->waitall(slots, 2);
  }

  SCOPED_TRACE("a refused hint is reported and the read still recorded");
  // Verbosity 0 shows that a refused advice is reported even when the other lines are off. The
  // read still gets handle 2, and its own failure appears at the wait.
  SynchronousIOOSHints broken(dir_.file("missing/stack"), 0, settings_);
  log_.clear();
  char buffer[8];
  std::uint32_t h = 0;
  broken.iread(buffer, 8, 0, &h);
  EXPECT_EQ("error: posix_fadvise returned code 9, Bad file descriptor\n", log_.text());
  EXPECT_EQ(2u, h);
  EXPECT_EQ(EBADF, broken.wait(&h));
}
#endif

}  // namespace
