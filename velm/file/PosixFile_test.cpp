// The opening policies of the file layer: one table over the presets and the
// things that may sit at a path (nothing, the caller's file with contents,
// a symbolic link, a directory, a hard-linked file, a wide mode), and the
// settings value that reads each variable once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "velm/asyncio/asyncio_test_support.h"
#include "velm/diag/diag.h"
#include "velm/file/IOSettings.h"
#include "velm/file/PosixFile.h"

namespace {

enum class AtPath { Nothing, OwnFile, Symlink, Directory, HardLinked, WideMode };

void prepare(AtPath what, const asyncio_test::TempDir& dir, const std::string& path) {
  const std::string other = dir.file("other");
  std::ofstream(other) << "other's bytes";
  switch (what) {
    case AtPath::Nothing:
      break;
    case AtPath::OwnFile:
      std::ofstream(path) << "old contents";
      break;
    case AtPath::Symlink:
      ASSERT_EQ(::symlink(other.c_str(), path.c_str()), 0);
      break;
    case AtPath::Directory:
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
      break;
    case AtPath::HardLinked:
      ASSERT_EQ(::link(other.c_str(), path.c_str()), 0);
      break;
    case AtPath::WideMode:
      std::ofstream(path) << "old contents";
      ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
      break;
  }
}

std::string contents(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(PosixFile, EachPresetOpensOrRefusesWhatSitsAtThePath) {
  struct Case {
    const char* name;
    VELM::OpenOptions options;
    AtPath what;
    int error;                 // 0: opened
    const char* leftContents;  // what the path holds afterwards (nullptr: not checked)
  };
  const Case cases[] = {
      {"one file creates", VELM::OpenOptions::oneFile(false), AtPath::Nothing, 0, ""},
      {"one file truncates", VELM::OpenOptions::oneFile(false), AtPath::OwnFile, 0, ""},
      {"one file refuses a link", VELM::OpenOptions::oneFile(false), AtPath::Symlink, ELOOP, nullptr},
      {"one file keeps a hard link", VELM::OpenOptions::oneFile(false), AtPath::HardLinked, 0, ""},
      {"private creates", VELM::OpenOptions::privateFile(), AtPath::Nothing, 0, ""},
      {"private empties its own", VELM::OpenOptions::privateFile(), AtPath::OwnFile, 0, ""},
      {"private narrows the mode", VELM::OpenOptions::privateFile(), AtPath::WideMode, 0, ""},
      {"private refuses a link", VELM::OpenOptions::privateFile(), AtPath::Symlink, ELOOP, nullptr},
      {"private refuses a directory", VELM::OpenOptions::privateFile(), AtPath::Directory, EISDIR,
       nullptr},
      {"private refuses a hard link", VELM::OpenOptions::privateFile(), AtPath::HardLinked, EMLINK,
       "other's bytes"},
      {"block write keeps contents", VELM::OpenOptions::blockFileWrite(), AtPath::OwnFile, 0,
       "old contents"},
      {"block write refuses a link", VELM::OpenOptions::blockFileWrite(), AtPath::Symlink, ELOOP,
       nullptr},
      {"block read never creates", VELM::OpenOptions::blockFileRead(), AtPath::Nothing, ENOENT,
       nullptr},
      {"block read keeps contents", VELM::OpenOptions::blockFileRead(), AtPath::OwnFile, 0,
       "old contents"},
  };
  for (const Case& c : cases) {
    asyncio_test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.file("file");
    prepare(c.what, dir, path);
    std::ostringstream log;
    std::ostream* const saved = VELM::logStream;
    VELM::setLogStream(&log);
    {
      VELM::PosixFile file(path, c.options, 0);
      EXPECT_EQ(file.openError(), c.error) << c.name;
      EXPECT_EQ(file.isOpen(), c.error == 0) << c.name;
      if (file.isOpen()) {
        struct stat status;
        ASSERT_EQ(::stat(path.c_str(), &status), 0) << c.name;
        if (c.options.narrowMode || c.what == AtPath::Nothing) {
          EXPECT_EQ(status.st_mode & 07777, 0600u) << c.name;
        }
      }
    }
    VELM::setLogStream(saved);
    if (c.leftContents != nullptr) {
      EXPECT_EQ(contents(path), c.leftContents) << c.name;
    }
    // Only the one-file preset reports, and only its failures at verbosity 0.
    const bool reports = c.options.report && c.error != 0;
    EXPECT_EQ(log.str().empty(), !reports) << c.name << ": " << log.str();
  }
}

TEST(PosixFile, TransfersMoveWholeRangesAndReadsStopAtTheEnd) {
  asyncio_test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  VELM::PosixFile file(dir.file("data"), VELM::OpenOptions::oneFile(false), 0);
  ASSERT_TRUE(file.isOpen());
  const std::string bytes = asyncio_test::pattern(100000, 3);
  const VELM::PosixFile::Transfer written = file.writeAt(bytes.data(), bytes.size(), 4096);
  EXPECT_EQ(written.count, bytes.size());
  EXPECT_EQ(written.error, 0);
  EXPECT_EQ(file.size(), static_cast<std::int64_t>(4096 + bytes.size()));
  std::string back(bytes.size() + 10, 'x');
  const VELM::PosixFile::Transfer read = file.readAt(&back[0], back.size(), 4096);
  EXPECT_EQ(read.count, bytes.size());
  EXPECT_EQ(read.error, 0);
  EXPECT_EQ(VELM::transferCode(read, back.size()), EIO);
  EXPECT_TRUE(asyncio_test::sameBytes(bytes, back.substr(0, bytes.size())));
  EXPECT_EQ(back.substr(bytes.size()), std::string(10, 'x'));
  EXPECT_EQ(file.truncate(10), 0);
  EXPECT_EQ(file.size(), 10);
}

TEST(IOSettings, FixedValuesReadNothingAndTheEnvironmentIsReadOnce) {
  asyncio_test::ScopedEnv direct("VELM_ODIRECT", "abc");
  asyncio_test::ScopedEnv threads("AIO_THREADS", "0");
  std::ostringstream log;
  std::ostream* const saved = VELM::logStream;
  VELM::setLogStream(&log);

  VELM::AioTuning tuning;
  tuning.threads = 3;
  const VELM::IOSettings fixed =
      VELM::IOSettings().setODirect(1).setBufferCaching(1).setAioTuning(tuning);
  EXPECT_EQ(fixed.oDirect(), 1);
  EXPECT_EQ(fixed.bufferCaching(), 1);
  EXPECT_EQ(fixed.aioTuning(8).threads, 3);
  EXPECT_EQ(log.str(), "");

  const VELM::IOSettings fromEnvironment;
  EXPECT_EQ(fromEnvironment.oDirect(), 0);
  EXPECT_EQ(fromEnvironment.oDirect(), 0);
  EXPECT_EQ(fromEnvironment.aioTuning(6).threads, 6);
  EXPECT_EQ(fromEnvironment.aioTuning(2).threads, 6);
  VELM::setLogStream(saved);
  EXPECT_EQ(log.str(),
            "error: parameter string \"VELM_ODIRECT\" not a valid double: \"abc\", using default "
            "value 0\n"
            "error: parameter value \"AIO_THREADS\" out of range: 0(\"0\"), using default value 6\n");
}

}  // namespace
