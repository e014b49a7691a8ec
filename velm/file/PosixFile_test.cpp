// The file layer's one opening policy: a table of everything that may sit at
// a path (nothing, the caller's own file, a wide mode, a symbolic link, a
// directory, a FIFO, a device, a socket, a hard link, another user's file)
// over the presets, the lock against a second open (in this process and in
// another), removal only of the file that was opened, and the bounded
// reservation; then the settings value that reads each variable once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "testing/child_process.h"
#include "testing/ScopedEnv.h"
#include "testing/fixtures.h"
#include "velm/diag/diag.h"
#include "velm/file/file_ops.h"
#include "velm/file/IOSettings.h"
#include "velm/file/PosixFile.h"
#include "velm/file/posix_platform.h"

namespace {

// Turns each path state into a real directory entry, opens it through PosixFile and compares
// status, contents and log text with what the policy promises. An AtPath value ties the parts
// together: prepare() builds the entry, kRefused gives the errno and line expected for it, and
// kPresets supplies the options to cross it with. Where log lines are checked, the LogCapture has
// to exist before the PosixFile is constructed, because a refusal is written inside the
// constructor. The later tests skip the tables and work on one file to follow locks, identity,
// reservations and transfers.
enum class AtPath {
  Nothing, OwnFile, WideMode, Symlink, DanglingSymlink, Directory, Fifo, CharDevice, Socket,
  HardLinked, OthersFile
};

// Puts `what` at `path`; false (with the reason) when this machine cannot.
bool prepare(AtPath what, const nubrel_testing::TempDir& dir, const std::string& path, std::string* why) {
  const std::string other = dir.file("other");
  std::ofstream(other) << "other's bytes";
  switch (what) {
    case AtPath::Nothing:
      return true;
    case AtPath::OwnFile:
      std::ofstream(path) << "old contents";
      return ::chmod(path.c_str(), 0600) == 0;
    case AtPath::WideMode:
      std::ofstream(path) << "old contents";
      return ::chmod(path.c_str(), 0644) == 0;
    case AtPath::Symlink:
      return ::symlink(other.c_str(), path.c_str()) == 0;
    case AtPath::DanglingSymlink:
      return ::symlink(dir.file("nowhere").c_str(), path.c_str()) == 0;
    case AtPath::Directory:
      return ::mkdir(path.c_str(), 0700) == 0;
    case AtPath::Fifo:
      return ::mkfifo(path.c_str(), 0600) == 0;
    case AtPath::CharDevice:
      // A copy of /dev/null: only root may make one.
      if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) return true;
      *why = "mknod needs root";
      return false;
    case AtPath::Socket: {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address = {};
      address.sun_family = AF_UNIX;
      if (fd < 0 || path.size() >= sizeof address.sun_path) {
        *why = "no socket at a path this long";
        if (fd >= 0) ::close(fd);
        return false;
      }
      std::strcpy(address.sun_path, path.c_str());
      const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      return bound;
    }
    case AtPath::HardLinked:
      return ::link(other.c_str(), path.c_str()) == 0;
    case AtPath::OthersFile: {
      std::ofstream(path) << "someone's bytes";
      const passwd* nobody = ::getpwnam("nobody");
      if (::geteuid() != 0 || nobody == nullptr) {
        *why = "giving a file to another user needs root and a user 'nobody'";
        return false;
      }
      return ::chmod(path.c_str(), 0666) == 0 && ::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid) == 0;
    }
  }
  return false;
}

// Gives an empty string for a missing file as well as for an empty one, so callers check first
// with lstat or stat that the path exists. It opens by name and follows links, and on a FIFO it
// could block.
std::string contents(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// `line` is matched as a prefix, so an entry may stop before a part that varies between machines,
// as the one for another user's file stops before the uid.
struct Refused {
  AtPath what;
  const char* name;
  int error;
  const char* line;  // the end of the refusal line after "error: file '<path>' "
};

// The first six entries fail on their kind at the lstat, before any open. The last two are regular
// files and are refused only by checkStatus after the fstat, where the owner is tested before the
// link count.
const Refused kRefused[] = {
    {AtPath::Symlink, "symbolic link", ELOOP, "is refused: it is a symbolic link, not a regular file"},
    {AtPath::DanglingSymlink, "dangling link", ELOOP, "is refused: it is a symbolic link, not a regular file"},
    {AtPath::Directory, "directory", EISDIR, "is refused: it is a directory, not a regular file"},
    {AtPath::Fifo, "FIFO", EINVAL, "is refused: it is a FIFO, not a regular file"},
    {AtPath::CharDevice, "device", EINVAL, "is refused: it is a character device, not a regular file"},
    {AtPath::Socket, "socket", EINVAL, "is refused: it is a socket, not a regular file"},
    {AtPath::HardLinked, "hard link", EMLINK, "is refused: it has 2 hard links"},
    {AtPath::OthersFile, "another user's file", EPERM, "is refused: it belongs to another user (uid "},
};

struct Preset {
  const char* name;
  VELM::OpenOptions options;
};

const Preset kPresets[] = {
    {"one file", VELM::OpenOptions::oneFile(false)},
    {"private", VELM::OpenOptions::privateFile()},
    {"block write", VELM::OpenOptions::blockFileWrite()},
    {"block read", VELM::OpenOptions::blockFileRead()},
};

TEST(PosixFile, EveryPresetRefusesAllButTheCallersOwnRegularFileAndLeavesItUntouched) {
  for (const Preset& preset : kPresets) {
    for (const Refused& r : kRefused) {
      SCOPED_TRACE(std::string(preset.name) + " on a " + r.name);
      nubrel_testing::TempDir dir;
      const std::string path = dir.file("file");
      std::string why;
      if (!prepare(r.what, dir, path, &why)) {
        std::printf("skipped %s on a %s: %s\n", preset.name, r.name, why.c_str());
        continue;
      }
      struct stat before;
      ASSERT_EQ(::lstat(path.c_str(), &before), 0);
      const std::string bytesBefore = S_ISREG(before.st_mode) ? contents(path) : "";
      nubrel_testing::LogCapture log;
      {
        VELM::PosixFile file(path, preset.options, 0);
        EXPECT_FALSE(file.isOpen());
        EXPECT_TRUE(file.refused());
        EXPECT_EQ(file.openError(), r.error);
        EXPECT_FALSE(file.identity().known);
      }
      const std::string lines = log.text();
      EXPECT_EQ(lines.rfind("error: file '" + path + "' " + r.line, 0), 0u) << lines;
      EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << "one line: " << lines;
      struct stat after;
      ASSERT_EQ(::lstat(path.c_str(), &after), 0) << "still there";
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_ino, before.st_ino);
      if (S_ISREG(before.st_mode)) {
        EXPECT_EQ(contents(path), bytesBefore);
      }
      // A refused path is never removed.
      VELM::removeOwnedFile(path, VELM::FileIdentity(), true);
      EXPECT_EQ(::lstat(path.c_str(), &after), 0);
    }
  }
}

TEST(PosixFile, TheCallersOwnFileIsNarrowedAndEmptiedAsThePresetSays) {
  struct Case {
    AtPath what;
    const char* preset;
    VELM::OpenOptions options;
    int error;
    const char* left;
    mode_t mode;
  };
  const Case cases[] = {
      {AtPath::Nothing, "one file", VELM::OpenOptions::oneFile(false), 0, "", 0600},
      {AtPath::OwnFile, "one file", VELM::OpenOptions::oneFile(false), 0, "", 0600},
      {AtPath::WideMode, "one file", VELM::OpenOptions::oneFile(false), 0, "", 0600},
      {AtPath::WideMode, "private", VELM::OpenOptions::privateFile(), 0, "", 0600},
      {AtPath::WideMode, "block write", VELM::OpenOptions::blockFileWrite(), 0, "old contents", 0600},
      {AtPath::Nothing, "block read", VELM::OpenOptions::blockFileRead(), ENOENT, nullptr, 0},
      {AtPath::WideMode, "block read", VELM::OpenOptions::blockFileRead(), 0, "old contents", 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.preset) + ", case " + std::to_string(&c - cases));
    nubrel_testing::TempDir dir;
    const std::string path = dir.file("file");
    std::string why;
    ASSERT_TRUE(prepare(c.what, dir, path, &why));
    nubrel_testing::LogCapture log;
    VELM::PosixFile file(path, c.options, 0);
    EXPECT_EQ(file.openError(), c.error);
    EXPECT_FALSE(file.refused());
    if (c.error != 0) continue;
    EXPECT_TRUE(file.identity().known);
    struct stat status;
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, c.mode);
    EXPECT_EQ(contents(path), c.left);
    EXPECT_EQ(log.text(), "");
  }
}

TEST(PosixFile, ALockedFileIsRefusedToEveryOtherOpenHereAndInAnotherProcess) {
  nubrel_testing::TempDir dir;
  const std::string path = dir.file("stack");
  nubrel_testing::LogCapture log;
  VELM::PosixFile first(path, VELM::OpenOptions::privateFile(), 0);
  ASSERT_TRUE(first.isOpen());
  ASSERT_EQ(first.writeAt("the first stack's bytes", 23, 0).count, 23u);
  {
    VELM::PosixFile second(path, VELM::OpenOptions::oneFile(false), 0);
    EXPECT_TRUE(second.refused());
    EXPECT_EQ(second.openError(), EBUSY);
  }
  EXPECT_EQ(log.text(), "error: file '" + path + "' is in use by another stack\n");
  EXPECT_EQ(contents(path), "the first stack's bytes") << "the second must not empty it";

  const nubrel_testing::ChildResult child = nubrel_testing::runInChild([&] {
    VELM::PosixFile other(path, VELM::OpenOptions::privateFile(), 0);
    return other.openError() == EBUSY ? 0 : 1;
  });
  EXPECT_TRUE(child.exited && child.exitCode == 0) << "another process got the file";
  EXPECT_EQ(contents(path), "the first stack's bytes");

  // The lock goes with the last descriptor; a later stack gets the file.
  (void)first.close();
  VELM::PosixFile later(path, VELM::OpenOptions::privateFile(), 0);
  EXPECT_TRUE(later.isOpen());
}

TEST(PosixFile, RemovalTakesOnlyTheFileThatWasOpened) {
  nubrel_testing::TempDir dir;
  const std::string path = dir.file("stack");
  nubrel_testing::LogCapture log;
  VELM::PosixFile file(path, VELM::OpenOptions::privateFile(), 0);
  ASSERT_TRUE(file.isOpen());
  // Someone renames the stack file away and puts a file of theirs there.
  ASSERT_EQ(::rename(path.c_str(), dir.file("moved").c_str()), 0);
  std::ofstream(path) << "someone's bytes";
  VELM::removeOwnedFile(path, file.identity(), true);
  EXPECT_EQ(contents(path), "someone's bytes");
  EXPECT_EQ(log.take(), "error: remove of file '" + path +
                            "' refused: it is no longer the file the stack created\n");
  VELM::removeOwnedFile(dir.file("moved"), file.identity(), true);
  EXPECT_EQ(log.take(), "removed file '" + dir.file("moved") + "'\n");
  VELM::removeOwnedFile(dir.file("moved"), file.identity(), false);
  EXPECT_EQ(log.take(), "error: remove of file '" + dir.file("moved") + "' failed: No such file or directory\n");
}

TEST(PosixFile, ReservationsStayBoundedAndAreGivenBack) {
  // Both kinds: what a killed process leaves beyond the data is at most
  // kMaxReserveAhead, however large the writes (GrowSize keeps the reserve
  // inside the file's size, KeepSize beyond it).
  const struct {
    const char* name;
    VELM::PosixFile::Reserve how;
  } kinds[] = {{"KeepSize", VELM::PosixFile::Reserve::KeepSize},
               {"GrowSize", VELM::PosixFile::Reserve::GrowSize}};
  constexpr std::uint64_t kLarge = 64ull << 20;  // eight of these would be 512 MiB
  const std::uint64_t kBound = kLarge + VELM::PosixFile::kMaxReserveAhead + (1 << 20);
  const std::string block = nubrel_testing::pattern(1 << 20, 5);
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    nubrel_testing::TempDir dir;
    const std::string path = dir.file("stack");
    VELM::PosixFile file(path, VELM::OpenOptions::oneFile(false), 0);
    ASSERT_TRUE(file.isOpen());
    file.reserveAhead(0, kLarge, kind.how);
    struct stat status;
    ASSERT_EQ(::fstat(file.descriptor(), &status), 0);
    if (status.st_blocks == 0) GTEST_SKIP() << "this file system reserves nothing";
    EXPECT_LE(static_cast<std::uint64_t>(status.st_blocks) * 512, kBound);
    EXPECT_LE(static_cast<std::uint64_t>(status.st_size), kBound);
    // Further writes below the reserved end reserve nothing more.
    file.reserveAhead(kLarge, 1 << 20, kind.how);
    ASSERT_EQ(::fstat(file.descriptor(), &status), 0);
    EXPECT_LE(static_cast<std::uint64_t>(status.st_blocks) * 512, kBound);
    if (kind.how == VELM::PosixFile::Reserve::GrowSize) {
      // The owner cuts a grown file back to its data.
      ASSERT_EQ(file.truncate(0), 0);
    }
    ASSERT_EQ(file.writeAt(block.data(), block.size(), 0).count, block.size());
    file.releaseReserved();
    ASSERT_EQ(::fstat(file.descriptor(), &status), 0);
    EXPECT_LE(static_cast<std::uint64_t>(status.st_blocks) * 512, block.size() + (1 << 20))
        << "the space beyond the file's size is given back";
    EXPECT_EQ(status.st_size, static_cast<off_t>(block.size()));
  }
}

// In memory (tmpfs) a reservation ahead would only commit memory early and
// hold the file's lock against the writes: KeepSize reserves nothing there,
// GrowSize only grows the size.
TEST(PosixFile, NothingIsReservedAheadOnAFileSystemInMemory) {
  char dir[] = "/dev/shm/nubrel-reserve-XXXXXX";
  if (::mkdtemp(dir) == nullptr) GTEST_SKIP() << "no /dev/shm here";
  const std::string path = std::string(dir) + "/stack";
  {
    VELM::PosixFile file(path, VELM::OpenOptions::oneFile(false), 0);
    ASSERT_TRUE(file.isOpen());
    if (!VELM::platform::inMemoryFileSystem(file.descriptor())) {
      (void)::unlink(path.c_str());
      (void)::rmdir(dir);
      GTEST_SKIP() << "/dev/shm is not in memory here";
    }
    struct stat status;
    file.reserveAhead(0, 1 << 20, VELM::PosixFile::Reserve::KeepSize);
    ASSERT_EQ(::fstat(file.descriptor(), &status), 0);
    EXPECT_EQ(status.st_blocks, 0) << "KeepSize";
    EXPECT_EQ(status.st_size, 0);
    file.reserveAhead(0, 1 << 20, VELM::PosixFile::Reserve::GrowSize);
    ASSERT_EQ(::fstat(file.descriptor(), &status), 0);
    EXPECT_EQ(status.st_blocks, 0) << "GrowSize";
    EXPECT_GE(status.st_size, off_t{1} << 20) << "the size covers the write and what follows";
  }
  (void)::unlink(path.c_str());
  (void)::rmdir(dir);
}

// The plans of reservations made on another thread, one write after the
// other on one file: when each is due and what it covers. The outcomes are
// settled without reserving (the rows say which), so only the bookkeeping
// is looked at here.
TEST(PosixFile, ReservationPlansAreDueHalfAStepEarlyAndStayBounded) {
  constexpr std::int64_t M = 1 << 20;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  using Reserve = VELM::PosixFile::Reserve;
  struct Step {
    const char* name;
    std::int64_t offset;
    std::uint64_t size;
    bool early;
    bool due;
    std::int64_t from, to;  // when due
    int settle;             // outcome settled when due: 0 or a refusal
  };
  const Step steps[] = {
      {"the first write", 0, M, true, true, 0, 65 * M, 0},
      {"inside the reserve", M, M, true, false, 0, 0, 0},
      {"ending at the reserved end less half the step", 32 * M, M, true, false, 0, 0, 0},
      {"one byte further: the next step, from the reserved end", 32 * M + 1, M, true, true, 65 * M,
       97 * M + 1, 0},
      {"not early: only a write beyond the reserved end", 96 * M, M + 1, false, false, 0, 0, 0},
      {"not early, beyond it", 97 * M, M + 1, false, true, 97 * M + 1, 162 * M + 1, 0},
      {"a negative offset", -M, M, true, false, 0, 0, 0},
      {"a large write: the largest step, half of it early", 0, 64 * M, true, true, 162 * M + 1,
       320 * M, 0},
      {"a write with no room for the step stops at the last offset", kMax - M, M, true, true,
       320 * M, kMax, ENOSPC},
      {"nothing after a refusal", 0, 2 * M, true, false, 0, 0, 0},
      {"nor without early", kMax - M, 2 * M, false, false, 0, 0, 0},
  };
  nubrel_testing::TempDir dir;
  VELM::PosixFile file(dir.file("stack"), VELM::OpenOptions::oneFile(false), 0);
  ASSERT_TRUE(file.isOpen());
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const VELM::PosixFile::Reservation plan =
        file.planReservation(step.offset, step.size, Reserve::KeepSize, step.early);
    ASSERT_EQ(step.due, plan.due());
    if (!step.due) continue;
    EXPECT_EQ(step.from, plan.from);
    EXPECT_EQ(step.to, plan.to);
    EXPECT_LE(static_cast<std::uint64_t>(plan.to - step.offset) - step.size,
              VELM::PosixFile::kMaxReserveAhead);
    file.settleReservation(plan, step.settle);
  }
  // A file that is not to be reserved in (sparse, compressed blocks) gets
  // no plan at all.
  VELM::OpenOptions sparse = VELM::OpenOptions::oneFile(false);
  sparse.reserve = false;
  VELM::PosixFile holes(dir.file("sparse"), sparse, 0);
  ASSERT_TRUE(holes.isOpen());
  EXPECT_FALSE(holes.planReservation(0, M, Reserve::KeepSize, true).due());
}

// The file holds `size` bytes and no more than a little beyond them is
// allocated (a file system may round up).
void expectNothingBeyondTheSize(const VELM::PosixFile& file, std::uint64_t size) {
  struct stat status;
  ASSERT_EQ(::fstat(file.descriptor(), &status), 0);
  EXPECT_LE(static_cast<std::uint64_t>(status.st_blocks) * 512, size + (1 << 20));
  EXPECT_EQ(status.st_size, static_cast<off_t>(size));
}

// A refusal after space was reserved (the disk filled up, say) still lets
// that space go back at the end, and a later write reserves afresh.
TEST(PosixFile, SpaceReservedBeforeARefusalIsStillGivenBack) {
  nubrel_testing::TempDir dir;
  VELM::PosixFile file(dir.file("stack"), VELM::OpenOptions::oneFile(false), 0);
  ASSERT_TRUE(file.isOpen());
  const std::string block = nubrel_testing::pattern(1 << 20, 6);
  ASSERT_EQ(file.writeAt(block.data(), block.size(), 0).count, block.size());
  file.reserveAhead(0, block.size());
  struct stat status;
  ASSERT_EQ(::fstat(file.descriptor(), &status), 0);
  if (static_cast<std::uint64_t>(status.st_blocks) * 512 < (64u << 20)) {
    GTEST_SKIP() << "this file system reserves nothing";
  }
  const VELM::PosixFile::Reservation next =
      file.planReservation(40 << 20, 1 << 20, VELM::PosixFile::Reserve::KeepSize, true);
  ASSERT_TRUE(next.due());
  file.settleReservation(next, ENOSPC);
  file.releaseReserved();
  expectNothingBeyondTheSize(file, block.size());
  EXPECT_TRUE(file.planReservation(0, block.size(), VELM::PosixFile::Reserve::KeepSize, true).due());
}

// A reservation refused part way (fallocate may keep what it allocated
// before the disk filled up) leaves nothing beyond the size at the end, also
// when it was the file's first.
TEST(PosixFile, AFirstReservationRefusedPartWayIsGivenBack) {
  nubrel_testing::TempDir dir;
  VELM::PosixFile file(dir.file("stack"), VELM::OpenOptions::oneFile(false), 0);
  ASSERT_TRUE(file.isOpen());
  const std::string block = nubrel_testing::pattern(1 << 20, 7);
  ASSERT_EQ(file.writeAt(block.data(), block.size(), 0).count, block.size());
  const VELM::PosixFile::Reservation plan =
      file.planReservation(0, block.size(), VELM::PosixFile::Reserve::KeepSize, true);
  ASSERT_TRUE(plan.due());
  // The part the refused call allocated.
#ifdef FALLOC_FL_KEEP_SIZE
  if (::fallocate(file.descriptor(), FALLOC_FL_KEEP_SIZE, plan.from, 32 << 20) != 0) {
    GTEST_SKIP() << "this file system reserves nothing";
  }
#else
  GTEST_SKIP() << "no fallocate here";
#endif
  file.settleReservation(plan, ENOSPC);
  file.releaseReserved();
  expectNothingBeyondTheSize(file, block.size());
}

TEST(PosixFile, TransfersMoveWholeRangesAndReadsStopAtTheEnd) {
  nubrel_testing::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  VELM::PosixFile file(dir.file("data"), VELM::OpenOptions::oneFile(false), 0);
  ASSERT_TRUE(file.isOpen());
  const std::string bytes = nubrel_testing::pattern(100000, 3);
  const VELM::PosixFile::Transfer written = file.writeAt(bytes.data(), bytes.size(), 4096);
  EXPECT_EQ(written.count, bytes.size());
  EXPECT_EQ(written.error, 0);
  EXPECT_EQ(file.size(), static_cast<std::int64_t>(4096 + bytes.size()));
  std::string back(bytes.size() + 10, 'x');
  const VELM::PosixFile::Transfer read = file.readAt(&back[0], back.size(), 4096);
  EXPECT_EQ(read.count, bytes.size());
  EXPECT_EQ(read.error, 0);
  EXPECT_EQ(VELM::transferCode(read, back.size()), EIO);
  EXPECT_TRUE(nubrel_testing::sameBytes(bytes, back.substr(0, bytes.size())));
  EXPECT_EQ(back.substr(bytes.size()), std::string(10, 'x'));
  EXPECT_EQ(file.truncate(10), 0);
  EXPECT_EQ(file.size(), 10);
}

TEST(IOSettings, TheDefaultsAreThoseOfTheVariablesAndNothingIsRead) {
  nubrel_testing::ScopedEnv direct("VELM_ODIRECT", "1");
  nubrel_testing::ScopedEnv verify("VELM_VERIFY", "0");
  nubrel_testing::ScopedEnv threads("AIO_THREADS", "0");
  std::ostringstream log;
  std::ostream* const saved = VELM::logStream;
  VELM::setLogStream(&log);
  const VELM::IOSettings settings;
  EXPECT_EQ(settings.oDirect, 0);
  EXPECT_EQ(settings.bufferCaching, 0);
  EXPECT_EQ(settings.verify, 1) << "checks are on unless VELM_VERIFY=0";
  EXPECT_EQ(settings.mpioHints, "");
  const VELM::AioTuning tuning = settings.aioTuning.forBuffers(6);
  EXPECT_EQ(tuning.useAioInit, 1);
  EXPECT_EQ(tuning.threads, 6);
  EXPECT_EQ(tuning.num, 6);
  EXPECT_EQ(tuning.idleTime, 10);
  VELM::setLogStream(saved);
  EXPECT_EQ(log.str(), "");
}

TEST(IOSettings, TheTuningsCountsFollowTheBuffersUnlessSet) {
  VELM::AioTuning set;
  set.threads = 3;
  EXPECT_EQ(set.forBuffers(8).threads, 3);
  EXPECT_EQ(set.forBuffers(8).num, 8);
  EXPECT_EQ(VELM::AioTuning().forBuffers(4294967295u).threads, 2147483647) << "clamped to 32 bits";
}

}  // namespace
