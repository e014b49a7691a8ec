// What is particular to MPI-IO: the hint list, its way to MPI_File_open,
// handle numbering and trace lines, the order of overlapping transfers.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "velm/asyncio/AsynchronousIO_MPIO.h"
#include "testing/ScopedEnv.h"
#include "testing/asyncio_test_support.h"
#include "testing/fixtures.h"

namespace {

using nubrel_testing::pattern;
using nubrel_testing::readFile;
using VELM::AsynchronousIO_MPIO;
using VELM::IOSettings;
using VELM::MpioHints;

// Blank text is a valid empty list, but an empty item is not: a leading, trailing or doubled comma
// rejects the whole text, and so does a second '=' within one item. Blanks around keys and values
// are dropped, while those inside a value stay, as in "two words".
TEST(MpioHints, ParseTable) {
  // MPI's C limits count the terminating null, so a key of MPI_MAX_INFO_KEY characters is one too
  // long; longKey.substr(1) is one shorter and must pass.
  const std::string longKey(MPI_MAX_INFO_KEY, 'k');
  const std::string longValue(MPI_MAX_INFO_VAL, 'v');
  const struct {
    std::string text;
    bool ok;
    MpioHints hints;
  } cases[] = {
      {"", true, {}},
      {"  ", true, {}},
      {"striping_factor=8", true, {{"striping_factor", "8"}}},
      {"striping_factor=8,striping_unit=8388608", true,
       {{"striping_factor", "8"}, {"striping_unit", "8388608"}}},
      {" a = 1 ,\tb=two words ", true, {{"a", "1"}, {"b", "two words"}}},
      {"a", false, {}},
      {"=1", false, {}},
      {" =1", false, {}},
      {"a=", false, {}},
      {"a=1,", false, {}},
      {",a=1", false, {}},
      {"a=1,,b=2", false, {}},
      {"a=b=c", false, {}},
      {longKey + "=1", false, {}},
      {longKey.substr(1) + "=1", true, {{longKey.substr(1), "1"}}},
      {"a=" + longValue, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text.substr(0, 40) + "'");
    // The output starts filled, so a parser that appends to it, or leaves it alone when it rejects
    // the text, fails the comparison below.
    MpioHints hints = {{"left", "over"}};
    EXPECT_EQ(c.ok, VELM::parseMpioHints(c.text, &hints));
    EXPECT_EQ(c.hints, hints);
  }
}

class MpioTest : public nubrel_testing::FileTest<> {
 protected:
  // No caching advice.
  static IOSettings settings(const std::string& hints) {
    IOSettings fixed;
    fixed.bufferCaching = 1;
    fixed.mpioHints = hints;
    return fixed;
  }
};

TEST_F(MpioTest, HintsReachTheOpenAndAMalformedListIsIgnored) {
  {
    // Verbosity 1 brings the line with the hints. The blank after the comma must not end up in the
    // second key.
    AsynchronousIO_MPIO io(path(), 4, 1, settings("cb_buffer_size=1048576, romio_ds_write=disable"));
    ASSERT_TRUE(io.isOpen()) << log_.text();
    EXPECT_EQ((MpioHints{{"cb_buffer_size", "1048576"}, {"romio_ds_write", "disable"}}), io.hints());
    EXPECT_NE(std::string::npos,
              log_.text().find("AsynchronousIO_MPIO: MPI_File_open'ed file '" + path() +
                               "', hints cb_buffer_size=1048576, romio_ds_write=disable\n"))
        << log_.text();
  }
  // Drops the first object's lines, so that the exact comparison below sees just what the second
  // one writes: at verbosity 0, the error alone.
  log_.clear();
  AsynchronousIO_MPIO io(path(), 4, 0, settings("striping_factor"));
  EXPECT_TRUE(io.isOpen()) << "the file opens without the hints";
  EXPECT_TRUE(io.hints().empty());
  EXPECT_EQ("error: NUBREL_MPIO_HINTS: malformed hint list 'striping_factor' (key=value pairs "
            "separated by commas expected); the hints are ignored\n",
            log_.text());
}

#ifdef OPEN_MPI
// Outside a launcher, Open MPI starts without its UCX probe unless the user
// chose otherwise; afterwards the environment is as it was, so programs the
// host starts later see the user's own settings.
TEST_F(MpioTest, StartingMpiLeavesTheUsersOpenMpiSettingsAsTheyWere) {
  const std::optional<std::string> unset;
  for (const std::optional<std::string>& pml : {unset, std::optional<std::string>("ob1,ucx")}) {
    SCOPED_TRACE(pml ? "set by the user" : "unset");
    // MPI can be initialised only once in a process, so each round needs a new one to see the
    // library start under that round's environment.
    nubrel_testing::inFreshProcess(dir_, [&] {
      // An empty optional removes the variable. The launcher's variables are removed in both
      // rounds, so the process looks started by hand even when the tests run under mpirun.
      nubrel_testing::ScopedEnv env({{"OMPI_MCA_pml", pml},
                                     {"OMPI_COMM_WORLD_SIZE", unset},
                                     {"PMIX_RANK", unset},
                                     {"PMI_RANK", unset},
                                     {"PMI_SIZE", unset}});
      AsynchronousIO_MPIO io(path(), 2, 0, settings(""));
      ASSERT_TRUE(io.isOpen()) << log_.text();
      const char* now = std::getenv("OMPI_MCA_pml");
      EXPECT_EQ(pml.has_value(), now != nullptr);
      if (pml && now != nullptr) {
        EXPECT_EQ(*pml, now);
      }
    });
  }
}
#endif

// Every descriptor open on the file, MPI's own among them, is close-on-exec:
// a process the host starts does not keep the file (and, once it is
// removed, its disk space).
TEST_F(MpioTest, NoDescriptorOfTheFileIsInheritedByChildProcesses) {
  AsynchronousIO_MPIO io(path(), 4, 0, settings(""));
  ASSERT_TRUE(io.isOpen()) << log_.text();
  struct stat file;
  // Device and inode identify the file, so descriptors that MPI opened by itself are recognised
  // without knowing their numbers.
  ASSERT_EQ(::stat(path().c_str(), &file), 0);
  int open = 0;
  DIR* const d = ::opendir("/proc/self/fd");
  ASSERT_NE(d, nullptr);
  while (const dirent* entry = ::readdir(d)) {
    const int fd = std::atoi(entry->d_name);
    struct stat status;
    // atoi would turn "." and ".." into descriptor 0, so they are told by their first character.
    // The descriptor of the directory stream itself is passed over too.
    if (entry->d_name[0] == '.' || fd == ::dirfd(d) || ::fstat(fd, &status) != 0 ||
        status.st_dev != file.st_dev || status.st_ino != file.st_ino) {
      continue;
    }
    ++open;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  ::closedir(d);
  // Without a lower bound the test would also pass if the loop had matched no descriptor at all.
  EXPECT_GE(open, 2) << "ours and at least one of MPI's";
}

TEST_F(MpioTest, HandlesCountFromOneSkipZeroAndTraceAtVerbosityTwo) {
  AsynchronousIO_MPIO io(path(), 4, 2, settings(""));
  ASSERT_TRUE(io.isOpen());
  const std::string data = pattern(64, 1);
  log_.clear();
  std::uint32_t h = 0;
  ASSERT_EQ(0, io.iwrite(data.data(), data.size(), 0, &h));
  EXPECT_EQ(1u, h);
  EXPECT_EQ(0, io.wait(&h));
  EXPECT_EQ("AsynchronousIO_MPIO: assign handle 1 to write op at offset 0\n"
            "AsynchronousIO_MPIO: reclaim handle 1\n",
            log_.text());
  // The write takes 4294967295, the largest 32-bit value. Counting on would wrap to 0, which marks
  // an empty slot, so the read must get 1; that number is free again because the first write was
  // waited for.
  io.setNextHandle(std::numeric_limits<std::uint32_t>::max());
  std::uint32_t slots[2] = {};
  std::string back(64, '#');
  ASSERT_EQ(0, io.iwrite(data.data(), data.size(), 64, &slots[0]));
  ASSERT_EQ(0, io.iread(back.data(), back.size(), 0, &slots[1]));
  EXPECT_EQ(std::numeric_limits<std::uint32_t>::max(), slots[0]);
  EXPECT_EQ(1u, slots[1]) << "0 is never a handle";
  EXPECT_EQ(0, io.waitall(slots, 2));
  EXPECT_EQ(data, back);
}

// The first write covers bytes 0 to 1048575; the second write and the read both cover 4096 to
// 1052671. The read must therefore return the second pattern whole, and the file must end as 4096
// bytes of the first pattern followed by all of the second.
TEST_F(MpioTest, OverlappingTransfersKeepTheirOrder) {
  AsynchronousIO_MPIO io(path(), 4, 0, settings(""));
  ASSERT_TRUE(io.isOpen());
  const std::string first = pattern(1 << 20, 2), second = pattern(1 << 20, 3);
  std::uint32_t slots[3] = {};
  std::string back(1 << 20, '#');
  ASSERT_EQ(0, io.iwrite(first.data(), first.size(), 0, &slots[0]));
  ASSERT_EQ(0, io.iwrite(second.data(), second.size(), 4096, &slots[1]));
  ASSERT_EQ(0, io.iread(back.data(), back.size(), 4096, &slots[2]));
  // Waited for in reverse: the later transfers still come after the earlier.
  for (int i = 2; i >= 0; --i) EXPECT_EQ(0, io.wait(&slots[i]));
  EXPECT_TRUE(nubrel_testing::sameBytes(second, back));
  EXPECT_TRUE(nubrel_testing::sameBytes(first.substr(0, 4096) + second, readFile(path())));
}

}  // namespace
