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
#include <ostream>
#include <string>
#include <vector>

#include "testing/direct_io.h"
#include "testing/ScopedEnv.h"
#include "velm/asyncio/AsyncIOFactory.h"
#include "mexhost.h"
#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/MexSession.h"

namespace {

using mexhost::ArrayPtr;
using mexhost::CallResult;
using nubrel_testing::MexSession;

constexpr double kTimeout = 120;
// MB_LIBAIO where it is built and the scratch directory takes O_DIRECT,
// which it always needs.
std::vector<const char*> fileTypes() {
  std::vector<const char*> types = {"fstream", "CFile", "SBB_Files", "MB_SyncIO", "MB_OSHints", "MB_AIO"};
  nubrel_testing::TempDir probe("probe");
  if (VELM::asyncIOTypeAvailable(VELM::AsyncIO_LIBAIO) && probe.ok() &&
      nubrel_testing::directIoWorksIn(probe.path())) {
    types.push_back("MB_LIBAIO");
  }
  return types;
}
const char* const kBlockTypes[] = {"MB_SyncIO", "MB_OSHints", "MB_AIO"};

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
  if (!nubrel_testing::isStreamFailure(r)) {
    run->problem = what + " failed with " + r.identifier + ": " + r.message + "\n" + r.err;
    return;
  }
  run->failed = true;
  run->failure = what;
  if (!nubrel_testing::isRefusal(s.call(3))) run->problem = "the stack still answers after " + what + " failed";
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

std::vector<nubrel_testing::ScopedEnv::Setting> stackEnv(const std::string& type, const std::string& dir,
                                                         const std::string& bufferSize = "65536",
                                                         const std::string& buffers = "4") {
  return {{"NUBREL_ASYNC_IO_TYPE", type},           {"NUBREL_STACK_DIR", dir},
          {"NUBREL_STACK_FILE", std::nullopt},      {"NUBREL_STACK_BUFFER_SIZE", bufferSize},
          {"NUBREL_STACK_NUM_BUFFERS", buffers},    {"NUBREL_STACK_VERBOSITY", std::string("0")},
          {"VELM_ODIRECT", std::nullopt},           {"NUBREL_STACK_PREFETCH", std::nullopt}};
}

// In the child, which is the only process that sees it.
void applyEnv(const std::vector<nubrel_testing::ScopedEnv::Setting>& settings) {
  for (const auto& s : settings) {
    if (s.second) {
      ::setenv(s.first.c_str(), s.second->c_str(), 1);
    } else {
      ::unsetenv(s.first.c_str());
    }
  }
}

// What a case's body works with, in the child: the stream type, the stack's
// directory and the name of its file when the case names it.
struct Stack {
  std::string type;
  std::string dir;
  std::string file;
};

// Fills the stack beyond what the file system under the stack's directory
// can take; some call must fail, nothing may come back wrong, a clear must
// leave the directory empty and a new load must work.
std::string fillBeyondTheDisk(const Stack& stack, std::size_t volume) {
  StackRun run;
  {
    MexSession s(NUBREL_STORE_MEX);
    if (!s.ok()) return "problem: load: " + s.error();
    run = pushThenPop(s, 4096, volume);
    if (!run.problem.empty()) return "problem: " + run.problem;
    if (!run.failed) return "problem: " + std::to_string(volume) + " bytes went to a file system too small for them, and no call failed";
    if (!s.clear().unloaded) return "problem: clear did not unload";
  }
  const std::vector<std::string> left = nubrel_testing::listDirectory(stack.dir);
  if (!left.empty()) return "problem: the clear left " + std::to_string(left.size()) + " files behind, " + left.front();
  applyEnv(stackEnv(stack.type, stack.dir));  // small blocks, which fit under a file-size limit
  const std::string again = freshLoadWorks();
  if (!again.empty()) return "problem: " + again;
  return report(run);
}

// Without write permission on the directory, a user who is not root gets a
// stack that refuses at load (or fails at its first block file) and never
// a crash.
std::string withoutWritePermission(const Stack&) {
  MexSession s(NUBREL_STORE_MEX);
  if (!s.ok()) return "problem: load: " + s.error();
  const StackRun run = pushThenPop(s, 4096, 1 << 20);
  if (!run.problem.empty()) {
    // Refused from the start is the other good ending.
    ArrayPtr v(mexhost::makeScalar(1));
    const CallResult r = s.push(v.get());
    if (!nubrel_testing::isRefusal(r)) return "problem: " + run.problem;
    return "refused at load";
  }
  if (!run.failed) return "problem: a stack in a directory it cannot write to reported no failure";
  if (!s.clear().unloaded) return "problem: clear did not unload";
  return report(run);
}

// The file's name removed while the stack is loaded: the descriptor keeps
// the data of a one-file stack; one file per block loses blocks, which must
// give errors, not wrong values. Mode 6 then reports the failed stat; the
// clear's failed removal is reported, not fatal.
std::string fileDeleted(const Stack& stack) {
  MexSession s(NUBREL_STORE_MEX);
  if (!s.ok()) return "problem: load: " + s.error();
  const StackRun run = pushThenPop(s, 512, 256 << 10, [&stack] {
    for (const std::string& name : nubrel_testing::listDirectory(stack.dir)) {
      (void)::unlink((stack.dir + "/" + name).c_str());
    }
  });
  if (!run.problem.empty()) return "problem: " + run.problem;
  if (stack.type != "SBB_Files" && run.failed) {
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
}

// The file cut short (to nothing, or in the middle of a block) under a
// loaded stack: pops of what is gone must fail, never give wrong values.
std::string fileCutTo(const Stack& stack, off_t cut) {
  MexSession s(NUBREL_STORE_MEX);
  if (!s.ok()) return "problem: load: " + s.error();
  // A flush first, so that the file holds what is cut away.
  const StackRun run = pushThenPop(s, 512, 256 << 10, [&s, &stack, cut] {
    (void)s.call(5);
    (void)::truncate(stack.file.c_str(), cut);
  });
  if (!run.problem.empty()) return "problem: " + run.problem;
  if (!s.clear().unloaded) return "problem: clear did not unload";
  const std::string again = freshLoadWorks();
  if (!again.empty()) return "problem: " + again;
  return report(run);
}

// O_DIRECT where the file system refuses it (tmpfs on older kernels,
// ramfs): the stack refuses at load with error lines; a clear and a load
// without O_DIRECT work.
std::string directIORefused(const Stack&) {
  {
    MexSession s(NUBREL_STORE_MEX);
    if (!s.ok()) return "problem: load: " + s.error();
    ArrayPtr v(mexhost::makeScalar(1));
    const CallResult r = s.push(v.get());
    // A strict host shows the lines of the load with the first call.
    const std::string text = s.loadOutput().out + s.loadOutput().err + r.out;
    if (!nubrel_testing::isRefusal(r)) {
      return std::string("problem: O_DIRECT where it is refused did not refuse the stack: ") +
             (r.failed ? r.message : "the push worked");
    }
    if (text.find("error") == std::string::npos) return "problem: no error line at load: " + text;
    if (!s.clear().unloaded) return "problem: clear did not unload";
  }
  ::unsetenv("VELM_ODIRECT");
  const std::string again = freshLoadWorks();
  if (!again.empty()) return "problem: without O_DIRECT: " + again;
  return "refused";
}

// Where O_DIRECT is accepted (the scratch directory's file system, usually)
// the stack works with it.
std::string directIOWorks(const Stack&) {
  MexSession s(NUBREL_STORE_MEX);
  if (!s.ok()) return "problem: load: " + s.error();
  const StackRun run = pushThenPop(s, 100, 64 << 10);
  if (!run.problem.empty() || run.failed) return "problem: " + run.problem + run.failure;
  if (!s.clear().unloaded) return "problem: clear did not unload";
  return report(run);
}

// Signals arriving all the time while the store waits for its background
// transfers: every suspension that a signal ends early is resumed; the
// values come back exactly.
std::string underSignals(const Stack&) {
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
}

// Set-ups of the faults, in the child before the stack's environment is
// set: "" when done, else why the machine cannot make the fault.
std::string mountTmpfsOf1MiB(const std::string& dir) {
  const std::string why = privateMounts();
  if (!why.empty()) return why;
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0) {
    return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
  }
  return "";
}

std::string limitFileSizeTo1MiB(const std::string&) {
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{1 << 20, 1 << 20};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit: ") + std::strerror(errno);
  return "";
}

// The directory stays the test's; a root child becomes "nobody", another
// takes its own write permission away.
std::string lockDirectory(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0755) != 0) return std::string("mkdir: ") + std::strerror(errno);
  if (::geteuid() == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      return std::string("cannot drop root privileges: ") + std::strerror(errno);
    }
  } else if (::chmod(dir.c_str(), 0555) != 0) {
    return std::string("chmod: ") + std::strerror(errno);
  }
  if (::access(dir.c_str(), W_OK) == 0) return "the directory is still writable";
  if (::access(NUBREL_STORE_MEX, R_OK) != 0) return "the MEX file is not readable without root";
  return "";
}

std::string mountRefusingDirectIO(const std::string& dir) {
  const std::string why = privateMounts();
  if (!why.empty()) return why;
  for (const char* fs : {"tmpfs", "ramfs"}) {
    if (::mount(fs, dir.c_str(), fs, 0, nullptr) != 0) continue;
    if (refusesDirectIO(dir)) return "";
    (void)::umount(dir.c_str());
  }
  return "neither tmpfs nor ramfs can be mounted refusing O_DIRECT here";
}

std::string interruptingSignalHandler(const std::string&) {
  struct sigaction action {};
  action.sa_handler = [](int) {};
  action.sa_flags = 0;  // no SA_RESTART: interrupted calls return EINTR
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGALRM, &action, nullptr) != 0) return "sigaction";
  return "";
}

enum class Types { FileBacked, BlockBuffered, AIO };

// One real fault: the stream types it runs over, how the child makes the
// fault (before the stack's environment), the stack's settings, and what
// the child then does and reports.
struct RealFault {
  const char* name;
  const char* what;  // for the messages: "<type> <what>"
  Types types;
  std::function<std::string(const std::string& dir)> arrange;  // nullptr: nothing to make
  const char* subdir;      // the stack's directory inside the case's own; "" for itself
  const char* bufferSize;  // NUBREL_STACK_BUFFER_SIZE
  const char* buffers;     // NUBREL_STACK_NUM_BUFFERS
  bool namedFile;          // NUBREL_STACK_FILE=<dir>/stack.nbk
  bool directIO;           // VELM_ODIRECT=1
  std::function<std::string(const Stack&)> body;
  const char* skippedType;  // a type the case does not apply to, with the reason below
  const char* skipReason;
};

const RealFault kFaults[] = {
    {"AFullFileSystemEndsInTheStreamFailure", "on a 1 MiB tmpfs", Types::FileBacked, mountTmpfsOf1MiB, "", "65536",
     "4", false, false, [](const Stack& s) { return fillBeyondTheDisk(s, 3 << 20); }, nullptr, nullptr},
    // The limit is per file: blocks of 2 MiB make one file per block reach
    // it too.
    {"AFileSizeLimitEndsInTheStreamFailure", "under a 1 MiB file-size limit", Types::FileBacked, limitFileSizeTo1MiB,
     "", "4194304", "2", false, false, [](const Stack& s) { return fillBeyondTheDisk(s, 6 << 20); }, nullptr,
     nullptr},
    {"ADirectoryWithoutWritePermissionIsRefused", "in a directory without write permission", Types::FileBacked,
     lockDirectory, "locked", "65536", "4", false, false, withoutWritePermission, nullptr, nullptr},
    {"TheStackFileDeletedUnderALoadedStack", "with its file deleted", Types::FileBacked, nullptr, "", "16384", "2",
     true, false, fileDeleted, nullptr, nullptr},
    {"TheStackFileTruncatedToNothingUnderALoadedStack", "with its file cut to 0 bytes", Types::FileBacked, nullptr,
     "", "16384", "2", true, false, [](const Stack& s) { return fileCutTo(s, 0); }, "SBB_Files",
     "one file per block has no single stack file to cut"},
    {"TheStackFileTruncatedInABlockUnderALoadedStack", "with its file cut to 100000 bytes", Types::FileBacked,
     nullptr, "", "16384", "2", true, false, [](const Stack& s) { return fileCutTo(s, 100000); }, "SBB_Files",
     "one file per block has no single stack file to cut"},
    {"DirectIOOnAFileSystemThatRefusesItRefusesTheStack", "with O_DIRECT where it is refused", Types::BlockBuffered,
     mountRefusingDirectIO, "", "32768", "4", false, true, directIORefused, nullptr, nullptr},
    // 3 buffers of 1000 bytes: rounded up to 1024 under O_DIRECT.
    {"DirectIOWhereTheFileSystemTakesItWorks", "with O_DIRECT", Types::BlockBuffered, nullptr, "", "3000", "3", false,
     true, directIOWorks, nullptr, nullptr},
    {"SignalsDuringWaitsLoseNothing", "under a stream of signals", Types::AIO, interruptingSignalHandler, "", "2048",
     "4", false, false, underSignals, nullptr, nullptr},
};

struct FaultOverType {
  const RealFault* fault;
  std::string type;
};

void PrintTo(const FaultOverType& c, std::ostream* out) { *out << c.type << " " << c.fault->what; }

std::vector<FaultOverType> allCases() {
  std::vector<FaultOverType> cases;
  for (const RealFault& fault : kFaults) {
    std::vector<std::string> types;
    switch (fault.types) {
      case Types::FileBacked:
        for (const char* t : fileTypes()) types.push_back(t);
        break;
      case Types::BlockBuffered:
        types.assign(std::begin(kBlockTypes), std::end(kBlockTypes));
        break;
      case Types::AIO:
        types = {"MB_AIO"};
        break;
    }
    for (const std::string& type : types) cases.push_back({&fault, type});
  }
  return cases;
}

std::string caseName(const ::testing::TestParamInfo<FaultOverType>& info) {
  return std::string(info.param.fault->name) + "_" + info.param.type;
}

// Each case in a child process of its own, in a fresh directory: the child
// makes the fault, sets the stack's environment and runs the body; its
// report is the outcome, "skip: <why>" when the machine cannot make the
// fault, "problem: <what>" when a rule broke.
class RealFaults : public ::testing::TestWithParam<FaultOverType> {
 protected:
  void run() {
    const RealFault& fault = *GetParam().fault;
    const std::string type = GetParam().type;
    if (fault.skippedType != nullptr && type == fault.skippedType) GTEST_SKIP() << fault.skipReason;
    ASSERT_TRUE(dir_.ok());
    const std::string dir = *fault.subdir != '\0' ? dir_.file(fault.subdir) : dir_.path();
    // O_DIRECT on the scratch directory's own file system, where no fault is made.
    if (fault.directIO && fault.arrange == nullptr && refusesDirectIO(dir)) {
      GTEST_SKIP() << "the scratch directory's file system refuses O_DIRECT";
    }
    const auto o = nubrel_testing::runJobInChild(
        [&fault, type, dir]() -> std::string {
          if (fault.arrange) {
            const std::string why = fault.arrange(dir);
            if (!why.empty()) return "skip: " + why;
          }
          const Stack stack{type, dir, fault.namedFile ? dir + "/stack.nbk" : ""};
          applyEnv(stackEnv(type, dir, fault.bufferSize, fault.buffers));
          if (fault.namedFile) ::setenv("NUBREL_STACK_FILE", stack.file.c_str(), 1);
          if (fault.directIO) ::setenv("VELM_ODIRECT", "1", 1);
          return fault.body(stack);
        },
        kTimeout);
    const std::string what = type + " " + fault.what;
    ASSERT_EQ(o.kind, nubrel_testing::ChildResult::Finished) << what << ": " << o.why << "\n" << o.err;
    if (o.report.rfind("skip: ", 0) == 0) GTEST_SKIP() << o.report.substr(6);
    ASSERT_EQ(o.report.rfind("problem", 0), std::string::npos) << what << ": " << o.report << "\n" << o.err;
    std::printf("%s: %s\n", what.c_str(), o.report.c_str());
  }

  nubrel_testing::TempDir dir_{"real-faults"};
};

TEST_P(RealFaults, KeepTheRules) { run(); }

INSTANTIATE_TEST_SUITE_P(Cases, RealFaults, ::testing::ValuesIn(allCases()), caseName);

}  // namespace
