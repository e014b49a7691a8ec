// Real faults, through the loaded MEX file, each case in a child process (a
// crash or a hang is seen as one; a mount lives in the child's own mount
// namespace and is gone with it): a file system that fills up (a small
// tmpfs) and a file-size limit (RLIMIT_FSIZE, SIGXFSZ ignored); O_DIRECT on a
// file system that refuses it; a directory without write permission for a
// user who is not root; the stack file deleted or truncated under a loaded
// stack; signals interrupting the waits of POSIX asynchronous I/O. Where the
// machine cannot set up the fault the case is skipped with the reason.
//
// The rule everywhere: every call either does its work exactly (a pop gives
// the value pushed) or fails; the first failure is the stream failure, and
// every later call is refused until a clear, after which a new load works.
// When more is written than the file system can take, some call must fail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "testing/direct_io.h"
#include "testing/env.h"
#include "velm/asyncio/AsyncIOFactory.h"
#include "mexhost.h"
#include "reliability/child_process.h"
#include "reliability/mex_session.h"

namespace {

using mexhost::ArrayPtr;
using mexhost::CallResult;
using nubrel_testing::MexSession;

constexpr double kTimeout = 120;
// MB_LIBAIO where it is built and the scratch directory takes O_DIRECT,
// which it always needs.
std::vector<const char*> fileTypes() {
  std::vector<const char*> types = {"fstream", "CFile", "SBB_Files", "MB_SyncIO", "MB_OSHints", "MB_AIO"};
  nubrel_reliability::TempDir probe("probe");
  if (VELM::asyncIOTypeAvailable(VELM::AsyncIO_LIBAIO) && probe.ok() &&
      nubrel_testing::directIoWorksIn(probe.path())) {
    types.push_back("MB_LIBAIO");
  }
  return types;
}
const char* const kBlockTypes[] = {"MB_SyncIO", "MB_OSHints", "MB_AIO"};

std::string typeName(const ::testing::TestParamInfo<const char*>& info) { return info.param; }

// A value of `count` doubles that no other index gives.
ArrayPtr valueNumber(int index, std::size_t count) {
  std::vector<double> data(count);
  for (std::size_t k = 0; k < count; ++k) data[k] = index * 1000003.0 + static_cast<double>(k);
  return ArrayPtr(mexhost::makeDouble(data, {count, 1}));
}

struct StackRun {
  std::string problem;  // "" when every rule held
  int pushed = 0;
  int popped = 0;
  bool failed = false;  // a call ended with the stream failure
  std::string failure;  // which call
};

// After the stream failure of `what`: the next call must be refused.
void afterFailure(MexSession& s, const CallResult& r, const std::string& what, StackRun* run) {
  if (!nubrel_reliability::isStreamFailure(r)) {
    run->problem = what + " failed with " + r.identifier + ": " + r.message + "\n" + r.err;
    return;
  }
  run->failed = true;
  run->failure = what;
  if (!nubrel_reliability::isRefusal(s.call(3))) run->problem = "the stack still answers after " + what + " failed";
}

// Pushes values of `valueDoubles` doubles until `volume` bytes or a failure;
// `between` runs after the pushes (it may damage the file); then a flush, a
// sync and the pops of everything pushed, last first.
StackRun pushThenPop(MexSession& s, std::size_t valueDoubles, std::size_t volume,
                const std::function<void()>& between = {}) {
  StackRun run;
  const int values = static_cast<int>(volume / (valueDoubles * 8)) + 1;
  for (int i = 0; i < values && !run.failed && run.problem.empty(); ++i) {
    ArrayPtr v = valueNumber(i, valueDoubles);
    const CallResult r = s.push(v.get());
    if (r.failed) {
      afterFailure(s, r, "push " + std::to_string(i), &run);
    } else {
      ++run.pushed;
    }
  }
  if (between) between();
  for (double mode : {5.0, 2.0}) {
    if (run.failed || !run.problem.empty()) break;
    const CallResult r = s.call(mode);
    if (r.failed) afterFailure(s, r, "mode " + std::to_string(static_cast<int>(mode)), &run);
  }
  for (int i = run.pushed - 1; i >= 0 && !run.failed && run.problem.empty(); --i) {
    const CallResult r = s.pop();
    if (r.failed) {
      afterFailure(s, r, "pop " + std::to_string(i), &run);
      break;
    }
    ArrayPtr expected = valueNumber(i, valueDoubles);
    std::string why;
    if (!mexhost::isIdentical(r.output(0), expected.get(), &why)) {
      run.problem = "pop " + std::to_string(i) + " gave a wrong value: " + why;
      break;
    }
    ++run.popped;
  }
  return run;
}

// A load, a few values pushed and popped, a clear: "" when all worked.
std::string freshLoadWorks() {
  MexSession s(NUBREL_STORE_MEX);
  if (!s.ok()) return "the new load failed: " + s.error();
  const StackRun run = pushThenPop(s, 16, 2000);
  if (!run.problem.empty() || run.failed) return "the new load does not work: " + run.problem + run.failure;
  return s.clear().unloaded ? "" : "the new load did not unload";
}

std::string report(const StackRun& run) {
  if (!run.problem.empty()) return "problem: " + run.problem;
  return std::string(run.failed ? "failed at " + run.failure : "exact") + ", pushed " + std::to_string(run.pushed) +
         ", popped " + std::to_string(run.popped);
}

// Makes the child's mounts its own, so that what it mounts goes with it.
std::string privateMounts() {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("making / private: ") + std::strerror(errno);
  }
  return "";
}

// Whether the file system at `dir` refuses O_DIRECT.
bool refusesDirectIO(const std::string& dir) {
  const std::string probe = dir + "/direct-probe";
  const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_DIRECT, 0600);
  if (fd >= 0) ::close(fd);
  (void)::unlink(probe.c_str());
  return fd < 0 && errno == EINVAL;
}

void expectOutcome(const nubrel_reliability::ChildOutcome& o, const std::string& what) {
  ASSERT_EQ(o.kind, nubrel_reliability::ChildOutcome::Finished) << what << ": " << o.why << "\n" << o.err;
  if (o.report.rfind("skip: ", 0) == 0) GTEST_SKIP() << o.report.substr(6);
  ASSERT_EQ(o.report.rfind("problem", 0), std::string::npos) << what << ": " << o.report << "\n" << o.err;
  std::printf("%s: %s\n", what.c_str(), o.report.c_str());
}

std::vector<nubrel_testing::ScopedEnv::Setting> stackEnv(const std::string& type, const std::string& dir,
                                                  const std::string& bufferSize = "65536",
                                                  const std::string& buffers = "4") {
  return {{"NUBREL_ASYNC_IO_TYPE", type},           {"NUBREL_STACK_DIR", dir},
          {"NUBREL_STACK_FILE", std::nullopt},      {"NUBREL_STACK_BUFFER_SIZE", bufferSize},
          {"NUBREL_STACK_NUM_BUFFERS", buffers},    {"NUBREL_STACK_VERBOSITY", std::string("0")},
          {"VELM_ODIRECT", std::nullopt},           {"NUBREL_STACK_PREFETCH", std::nullopt}};
}

void applyEnv(const std::vector<nubrel_testing::ScopedEnv::Setting>& settings) {
  for (const auto& s : settings) {
    if (s.second) {
      ::setenv(s.first.c_str(), s.second->c_str(), 1);
    } else {
      ::unsetenv(s.first.c_str());
    }
  }
}

// Fills the stack beyond what the file system under `dir` can take; some
// call must fail, nothing may come back wrong, a clear must leave `dir`
// empty and a new load must work.
std::string fillBeyondTheDisk(const std::string& type, const std::string& dir, std::size_t volume,
                              const std::string& bufferSize = "65536", const std::string& buffers = "4") {
  applyEnv(stackEnv(type, dir, bufferSize, buffers));
  StackRun run;
  {
    MexSession s(NUBREL_STORE_MEX);
    if (!s.ok()) return "problem: load: " + s.error();
    run = pushThenPop(s, 4096, volume);
    if (!run.problem.empty()) return "problem: " + run.problem;
    if (!run.failed) return "problem: " + std::to_string(volume) + " bytes went to a file system too small for them, and no call failed";
    if (!s.clear().unloaded) return "problem: clear did not unload";
  }
  const std::vector<std::string> left = nubrel_reliability::listDirectory(dir);
  if (!left.empty()) return "problem: the clear left " + std::to_string(left.size()) + " files behind, " + left.front();
  applyEnv(stackEnv(type, dir));  // small blocks, which fit under a file-size limit
  const std::string again = freshLoadWorks();
  if (!again.empty()) return "problem: " + again;
  return report(run);
}

class FileBacked : public ::testing::TestWithParam<const char*> {};
class BlockBuffered : public ::testing::TestWithParam<const char*> {};

TEST_P(FileBacked, AFullFileSystemEndsInTheStreamFailure) {
  const std::string type = GetParam();
  nubrel_reliability::TempDir mountPoint("tmpfs");
  ASSERT_TRUE(mountPoint.ok());
  const std::string dir = mountPoint.path();
  const auto o = nubrel_reliability::runInChild(
      [type, dir]() -> std::string {
        const std::string why = privateMounts();
        if (!why.empty()) return "skip: " + why;
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0) {
          return std::string("skip: cannot mount a tmpfs: ") + std::strerror(errno);
        }
        return fillBeyondTheDisk(type, dir, 3 << 20);
      },
      kTimeout);
  expectOutcome(o, type + " on a 1 MiB tmpfs");
}

TEST_P(FileBacked, AFileSizeLimitEndsInTheStreamFailure) {
  const std::string type = GetParam();
  nubrel_reliability::TempDir dir("fsize");
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.path();
  const auto o = nubrel_reliability::runInChild(
      [type, path]() -> std::string {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1 << 20, 1 << 20};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("skip: setrlimit: ") + std::strerror(errno);
        // The limit is per file: blocks of 2 MiB make one file per block
        // reach it too.
        return fillBeyondTheDisk(type, path, 6 << 20, "4194304", "2");
      },
      kTimeout);
  expectOutcome(o, type + " under a 1 MiB file-size limit");
}

// Without write permission on the directory, a user who is not root gets a
// stack that refuses at load (or fails at its first block file) and never
// a crash.
TEST_P(FileBacked, ADirectoryWithoutWritePermissionIsRefused) {
  const std::string type = GetParam();
  nubrel_reliability::TempDir dir("readonly");
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.path() + "/locked";
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  const auto o = nubrel_reliability::runInChild(
      [type, path]() -> std::string {
        if (::geteuid() == 0) {
          // The directory stays root's; the child becomes "nobody".
          if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            return std::string("skip: cannot drop root privileges: ") + std::strerror(errno);
          }
        } else if (::chmod(path.c_str(), 0555) != 0) {
          return std::string("skip: chmod: ") + std::strerror(errno);
        }
        if (::access(path.c_str(), W_OK) == 0) return "skip: the directory is still writable";
        if (::access(NUBREL_STORE_MEX, R_OK) != 0) return "skip: the MEX file is not readable without root";
        applyEnv(stackEnv(type, path));
        MexSession s(NUBREL_STORE_MEX);
        if (!s.ok()) return "problem: load: " + s.error();
        const StackRun run = pushThenPop(s, 4096, 1 << 20);
        if (!run.problem.empty()) {
          // Refused from the start is the other good ending.
          ArrayPtr v(mexhost::makeScalar(1));
          const CallResult r = s.push(v.get());
          if (!nubrel_reliability::isRefusal(r)) return "problem: " + run.problem;
          return "refused at load";
        }
        if (!run.failed) return "problem: a stack in a directory it cannot write to reported no failure";
        if (!s.clear().unloaded) return "problem: clear did not unload";
        return report(run);
      },
      kTimeout);
  expectOutcome(o, type + " in a directory without write permission");
}

// The file's name removed while the stack is loaded: the descriptor keeps
// the data of a one-file stack; one file per block loses blocks, which must
// give errors, not wrong values. Mode 6 then reports the failed stat; the
// clear's failed removal is reported, not fatal.
TEST_P(FileBacked, TheStackFileDeletedUnderALoadedStack) {
  const std::string type = GetParam();
  nubrel_reliability::TempDir dir("deleted");
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.path();
  const auto o = nubrel_reliability::runInChild(
      [type, path]() -> std::string {
        applyEnv(stackEnv(type, path, "16384", "2"));
        ::setenv("NUBREL_STACK_FILE", (path + "/stack.nbk").c_str(), 1);
        MexSession s(NUBREL_STORE_MEX);
        if (!s.ok()) return "problem: load: " + s.error();
        const StackRun run = pushThenPop(s, 512, 256 << 10, [&path] {
          for (const std::string& name : nubrel_reliability::listDirectory(path)) {
            (void)::unlink((path + "/" + name).c_str());
          }
        });
        if (!run.problem.empty()) return "problem: " + run.problem;
        if (type != "SBB_Files" && run.failed) {
          return "problem: the open file lost its data when its name was removed: " + run.failure;
        }
        if (!run.failed) {
          const CallResult size = s.call(6);
          if (size.failed || mxGetScalar(size.output(0)) != -1) return "problem: mode 6 of a deleted file";
          if (size.out.find("error: failed to stat() file '") == std::string::npos) {
            return "problem: mode 6 wrote no stat error: " + size.out;
          }
        }
        const mexhost::ClearResult cleared = s.clear();
        if (!cleared.unloaded) return "problem: clear did not unload";
        if ((cleared.out + cleared.err).find("error: remove of file '") == std::string::npos) {
          return "problem: the clear reported no failed removal: " + cleared.out + cleared.err;
        }
        const std::string again = freshLoadWorks();
        if (!again.empty()) return "problem: " + again;
        return report(run);
      },
      kTimeout);
  expectOutcome(o, type + " with its file deleted");
}

// The file cut short (to nothing, or in the middle of a block) under a
// loaded stack: pops of what is gone must fail, never give wrong values.
TEST_P(FileBacked, TheStackFileTruncatedUnderALoadedStack) {
  const std::string type = GetParam();
  if (type == std::string("SBB_Files")) GTEST_SKIP() << "one file per block has no single stack file to cut";
  for (const off_t cut : {off_t{0}, off_t{100000}}) {
    nubrel_reliability::TempDir dir("truncated");
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.path();
    const auto o = nubrel_reliability::runInChild(
        [type, path, cut]() -> std::string {
          applyEnv(stackEnv(type, path, "16384", "2"));
          const std::string file = path + "/stack.nbk";
          ::setenv("NUBREL_STACK_FILE", file.c_str(), 1);
          MexSession s(NUBREL_STORE_MEX);
          if (!s.ok()) return "problem: load: " + s.error();
          // A flush first, so that the file holds what is cut away.
          const StackRun run = pushThenPop(s, 512, 256 << 10, [&s, &file, cut] {
            (void)s.call(5);
            (void)::truncate(file.c_str(), cut);
          });
          if (!run.problem.empty()) return "problem: " + run.problem;
          if (!s.clear().unloaded) return "problem: clear did not unload";
          const std::string again = freshLoadWorks();
          if (!again.empty()) return "problem: " + again;
          return report(run);
        },
        kTimeout);
    expectOutcome(o, type + " with its file cut to " + std::to_string(cut) + " bytes");
  }
}

// O_DIRECT where the file system refuses it (tmpfs on older kernels,
// ramfs): the stack refuses at load with error lines; a clear and a load
// without O_DIRECT work. Where O_DIRECT is accepted (the scratch
// directory's file system, usually) the stack works with it.
TEST_P(BlockBuffered, DirectIOOnAFileSystemThatRefusesItRefusesTheStack) {
  const std::string type = GetParam();
  nubrel_reliability::TempDir mountPoint("nodirect");
  ASSERT_TRUE(mountPoint.ok());
  const std::string dir = mountPoint.path();
  const auto o = nubrel_reliability::runInChild(
      [type, dir]() -> std::string {
        const std::string why = privateMounts();
        if (!why.empty()) return "skip: " + why;
        std::string mounted;
        for (const char* fs : {"tmpfs", "ramfs"}) {
          if (::mount(fs, dir.c_str(), fs, 0, nullptr) != 0) continue;
          if (refusesDirectIO(dir)) {
            mounted = fs;
            break;
          }
          (void)::umount(dir.c_str());
        }
        if (mounted.empty()) return "skip: neither tmpfs nor ramfs can be mounted refusing O_DIRECT here";
        applyEnv(stackEnv(type, dir, "32768", "4"));
        ::setenv("VELM_ODIRECT", "1", 1);
        {
          MexSession s(NUBREL_STORE_MEX);
          if (!s.ok()) return "problem: load: " + s.error();
          ArrayPtr v(mexhost::makeScalar(1));
          const CallResult r = s.push(v.get());
          // A strict host shows the lines of the load with the first call.
          const std::string text = s.loadOutput().out + s.loadOutput().err + r.out;
          if (!nubrel_reliability::isRefusal(r)) {
            return "problem: O_DIRECT on " + mounted + " did not refuse the stack: " + (r.failed ? r.message : "the push worked");
          }
          if (text.find("error") == std::string::npos) return "problem: no error line at load: " + text;
          if (!s.clear().unloaded) return "problem: clear did not unload";
        }
        ::unsetenv("VELM_ODIRECT");
        const std::string again = freshLoadWorks();
        if (!again.empty()) return "problem: without O_DIRECT: " + again;
        return "refused on " + mounted;
      },
      kTimeout);
  expectOutcome(o, type + " with O_DIRECT where it is refused");
}

TEST_P(BlockBuffered, DirectIOWhereTheFileSystemTakesItWorks) {
  const std::string type = GetParam();
  nubrel_reliability::TempDir dir("direct");
  ASSERT_TRUE(dir.ok());
  if (refusesDirectIO(dir.path())) GTEST_SKIP() << "the scratch directory's file system refuses O_DIRECT";
  const std::string path = dir.path();
  const auto o = nubrel_reliability::runInChild(
      [type, path]() -> std::string {
        // 3 buffers of 1000 bytes: rounded up to 1024 under O_DIRECT.
        applyEnv(stackEnv(type, path, "3000", "3"));
        ::setenv("VELM_ODIRECT", "1", 1);
        MexSession s(NUBREL_STORE_MEX);
        if (!s.ok()) return "problem: load: " + s.error();
        const StackRun run = pushThenPop(s, 100, 64 << 10);
        if (!run.problem.empty() || run.failed) return "problem: " + run.problem + run.failure;
        if (!s.clear().unloaded) return "problem: clear did not unload";
        return report(run);
      },
      kTimeout);
  expectOutcome(o, type + " with O_DIRECT");
}

// Signals arriving all the time while the store waits for its background
// transfers: every suspension that a signal ends early is resumed; the
// values come back exactly.
TEST(AsynchronousIO, SignalsDuringWaitsLoseNothing) {
  nubrel_reliability::TempDir dir("signals");
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.path();
  const auto o = nubrel_reliability::runInChild(
      [path]() -> std::string {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        action.sa_flags = 0;  // no SA_RESTART: interrupted calls return EINTR
        sigemptyset(&action.sa_mask);
        if (::sigaction(SIGALRM, &action, nullptr) != 0) return "skip: sigaction";
        applyEnv(stackEnv("MB_AIO", path, "2048", "4"));
        MexSession s(NUBREL_STORE_MEX);
        if (!s.ok()) return "problem: load: " + s.error();
        const itimerval every{{0, 200}, {0, 200}};
        (void)::setitimer(ITIMER_REAL, &every, nullptr);
        const StackRun run = pushThenPop(s, 300, 2 << 20);
        const itimerval off{};
        (void)::setitimer(ITIMER_REAL, &off, nullptr);
        if (!run.problem.empty() || run.failed) return "problem: " + run.problem + run.failure;
        if (!s.clear().unloaded) return "problem: clear did not unload";
        return report(run);
      },
      kTimeout);
  expectOutcome(o, "MB_AIO under a stream of signals");
}

INSTANTIATE_TEST_SUITE_P(Types, FileBacked, ::testing::ValuesIn(fileTypes()), typeName);
INSTANTIATE_TEST_SUITE_P(Types, BlockBuffered, ::testing::ValuesIn(kBlockTypes), typeName);

}  // namespace
