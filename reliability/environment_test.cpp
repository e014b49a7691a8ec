// Random values for every environment variable of the configuration (out
// of range, negative, huge, not numbers, empty, unset), each set of them a
// load of the MEX file in a child process of its own. The host must never
// crash or hang: the stack either works (a value pushed comes back exactly),
// or refuses every call with its initialisation message after an error
// line at load, or fails in use with the stream failure and refuses from
// then on. A clear leaves no file behind.
//
// The children run with a file-size limit (a block of gigabytes is not
// written) and, outside sanitizer builds, an address-space limit, so that
// the largest buffer settings fail to allocate instead of taking the
// machine's memory. Sanitizer builds leave out the settings whose
// allocations their allocator would abort on instead of failing.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "mexhost.h"
#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/MexSession.h"
#include "testing/sanitizers.h"

namespace {

using mexhost::CallResult;
using nubrel_testing::MexSession;

using nubrel_testing::kSanitized;

const char* const kNumbers[] = {"",      "0",      "1",       "-1",     "2",     "3",          "8",
                                "0.5",   "0.999",  "1.5",     "7.9",    "16",    "100",        "4096",
                                "65536", "-1e300", "nan",     "-nan",   "inf",   "-inf",       "abc",
                                "12abc", " 7",     "7 ",      "0x10",   "1e-5",  "2147483647", "2147483648",
                                "4294967295", "4294967296", "-2147483649", "9.3e18", "18446744073709551616"};
// Large enough to allocate or loop a lot; never with sanitizers.
const char* const kHuge[] = {"1e15", "1e300", "1e400", "1e12", "1e200"};
// Under a sanitizer an allocation of gigabytes is an abort or a real one
// (no address-space limit there): the variables that size allocations get
// no value above this.
constexpr double kSanitizedLargest = 65536;

struct Variable {
  const char* name;
  bool numeric;
  bool allocates;  // huge values make the library allocate that much
};

const Variable kVariables[] = {
    {"NUBREL_STACK_VERBOSITY", true, false}, {"NUBREL_AIO_NUM_THREADS", true, true},
    {"AIO_THREADS", true, true},             {"NUBREL_STACK_NUM_BUFFERS", true, true},
    {"NUBREL_STACK_BUFFER_SIZE", true, true}, {"NUBREL_STACK_PREFETCH", true, false},
    {"VELM_ODIRECT", true, false},           {"VELM_BUFFER_CACHING", true, false},
    {"VELM_USE_AIO_INIT", true, false},      {"AIO_NUM", true, true},
    {"AIO_IDLE_TIME", true, false},          {"NUBREL_ASYNC_IO_TYPE", false, false},
    {"NUBREL_STACK_FILE", false, false},     {"NUBREL_STACK_DIR", false, false},
    {"TMP", false, false},
};

const char* const kTypeNames[] = {"MB_AIO", "mb_aio", "VELM_MB_AIO", "MB_SyncIO", "MB_OSHints", "SBB_Files",
                                  "fstream", "CFile", "stringstream", "nullstream", "", "unused1", "MB_MPIO",
                                  "MB_LIBAIO", "WinFile", "MB_WIN", "no such type", "MB_AIO ", "14"};

using Environment = std::map<std::string, std::optional<std::string>>;

// A random setting of every variable (most of them unset), with the paths
// inside `dir`. The buffer memory stays small unless it is one of the
// large settings, so that working stacks stay quick.
Environment randomEnvironment(std::mt19937& rng, const std::string& dir) {
  auto below = [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  Environment env;
  for (const Variable& v : kVariables) {
    env[v.name] = std::nullopt;
    if (below(3) != 0) continue;
    if (v.numeric) {
      const bool careful = v.allocates && kSanitized;
      if (!careful && below(8) == 0) {
        env[v.name] = kHuge[below(sizeof kHuge / sizeof kHuge[0])];
        continue;
      }
      std::string value;
      do {
        value = kNumbers[below(sizeof kNumbers / sizeof kNumbers[0])];
      } while (careful && std::strtod(value.c_str(), nullptr) > kSanitizedLargest);
      env[v.name] = value;
    } else if (std::string(v.name) == "NUBREL_ASYNC_IO_TYPE") {
      env[v.name] = kTypeNames[below(sizeof kTypeNames / sizeof kTypeNames[0])];
    } else {
      static const char* const tails[] = {"", "/", "/stack.nbk", "/missing/dir", "/missing/dir/stack.nbk", "/.."};
      env[v.name] = dir + tails[below(6)];
      if (std::string(v.name) != "NUBREL_STACK_DIR" && below(6) == 0) env[v.name] = "";
    }
  }
  // Without a stack file name or directory, TMP or the current directory
  // (the child's, which is `dir`) holds the file.
  if (!env["NUBREL_STACK_BUFFER_SIZE"]) env["NUBREL_STACK_BUFFER_SIZE"] = std::to_string(4096 << below(6));
  return env;
}

std::string describe(const Environment& env) {
  std::string text;
  for (const auto& e : env) {
    if (e.second) text += e.first + "='" + *e.second + "' ";
  }
  return text.empty() ? "(nothing set)" : text;
}

bool isNullStream(const Environment& env) {
  const auto& type = env.at("NUBREL_ASYNC_IO_TYPE");
  if (!type) return false;
  std::string t;
  for (char c : *type) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t.empty() || t == "nullstream" || t == "velm_nullstream";
}

// The child: load with `env`, use the stack, clear. "works", "refused",
// "failed in use", or what went wrong.
std::string loadAndUse(const Environment& env, const std::string& dir) {
  if (::chdir(dir.c_str()) != 0) return "problem: chdir";
  const rlim_t fileLimit = 64 << 20;
  const rlimit files{fileLimit, fileLimit};
  (void)::setrlimit(RLIMIT_FSIZE, &files);
  ::signal(SIGXFSZ, SIG_IGN);
  if (!kSanitized) {
    const rlim_t memory = rlim_t{3} << 30;
    const rlimit space{memory, memory};
    (void)::setrlimit(RLIMIT_AS, &space);
  }
  for (const auto& e : env) {
    if (e.second) {
      ::setenv(e.first.c_str(), e.second->c_str(), 1);
    } else {
      ::unsetenv(e.first.c_str());
    }
  }
  std::string verdict;
  {
    MexSession s(NUBREL_STORE_MEX);
    if (!s.ok()) return "problem: the MEX file does not load: " + s.error();
    mexhost::ArrayPtr v(mexhost::makeDouble({1, -2.5, 3e300}, {3, 1}));
    const CallResult pushed = s.push(v.get());
    // A strict host shows the lines of the load with the first call.
    const std::string loadText = s.loadOutput().out + s.loadOutput().err + pushed.out;
    const std::string left = nubrel_testing::leftovers(pushed);
    if (!left.empty()) return "problem: push: " + left;
    if (nubrel_testing::isRefusal(pushed)) {
      if (loadText.find("error") == std::string::npos) {
        return "problem: refused without an error line at load:\n" + loadText;
      }
      if (!nubrel_testing::isRefusal(s.call(3))) return "problem: a refused stack answered";
      verdict = "refused";
    } else {
      // The call that met a failure: the push, or else the pop.
      const CallResult popped = pushed.failed ? CallResult() : s.pop();
      const CallResult& failing = pushed.failed ? pushed : popped;
      std::string why;
      if (!failing.failed) {
        if (!mexhost::isIdentical(popped.output(0), v.get(), &why)) return "problem: popped a wrong value: " + why;
        if (s.scalar(4) != 0) return "problem: mode 4 after the pop";
        verdict = "works";
      } else if (nubrel_testing::isStreamFailure(failing) || isNullStream(env)) {
        // The null stream keeps nothing: its pop may fail in other ways.
        if (!nubrel_testing::isRefusal(s.call(3)) && !isNullStream(env)) {
          return "problem: the stack answers after a stream failure";
        }
        verdict = "failed in use";
      } else {
        return "problem: " + failing.identifier + ": " + failing.message;
      }
    }
    const mexhost::ClearResult cleared = s.clear();
    if (!cleared.unloaded) return "problem: clear did not unload: " + cleared.error;
  }
  return verdict;
}

// Every file (not directory) below `dir`.
std::vector<std::string> filesUnder(const std::string& dir) {
  std::vector<std::string> files;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = dir + "/" + name;
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        for (const std::string& f : filesUnder(path)) files.push_back(f);
      } else {
        files.push_back(path);
      }
    }
    ::closedir(d);
  }
  return files;
}

TEST(Environment, NoSettingCrashesTheHostAtLoad) {
  nubrel_testing::TempDir base("environment");
  ASSERT_TRUE(base.ok());
  std::mt19937 rng(2026);
  std::vector<Environment> environments;
  std::vector<std::string> dirs;
  // Settings known to be hard on the start-up, then random ones.
  using Settings = std::vector<std::pair<std::string, std::string>>;
  const std::vector<Settings> named = {
      {{"NUBREL_STACK_BUFFER_SIZE", kSanitized ? "1e8" : "1e15"}},
      {{"NUBREL_STACK_NUM_BUFFERS", kSanitized ? "65536" : "1e12"}},
      {{"NUBREL_STACK_VERBOSITY", "-5"}},
      {{"NUBREL_STACK_VERBOSITY", "1e300"}},
      {{"NUBREL_AIO_NUM_THREADS", "1e300"}},
      {{"NUBREL_STACK_PREFETCH", "1e300"}, {"NUBREL_STACK_BUFFER_SIZE", "4096"}},
      {{"NUBREL_ASYNC_IO_TYPE", ""}},
      {{"NUBREL_STACK_FILE", ""}},
      {{"AIO_IDLE_TIME", "-1"}, {"AIO_THREADS", "0"}, {"AIO_NUM", "nan"}, {"NUBREL_STACK_BUFFER_SIZE", "4096"}},
  };
  for (int i = 0; i < 400; ++i) {
    const std::string dir = base.path() + "/env-" + std::to_string(i);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    Environment env;
    if (i < static_cast<int>(named.size())) {
      for (const Variable& v : kVariables) env[v.name] = std::nullopt;
      env["NUBREL_STACK_DIR"] = dir;
      for (const auto& e : named[i]) env[e.first] = e.second;
    } else {
      env = randomEnvironment(rng, dir);
    }
    environments.push_back(env);
    dirs.push_back(dir);
  }
  std::vector<nubrel_testing::ChildJob> jobs;
  for (std::size_t i = 0; i < environments.size(); ++i) {
    const Environment env = environments[i];
    const std::string dir = dirs[i];
    jobs.push_back([env, dir] { return loadAndUse(env, dir); });
  }
  // Each child may use up to its address-space limit: not too many at once.
  const auto outcomes = nubrel_testing::runJobsInChildren(jobs, 4, 120);
  std::map<std::string, int> tally;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const auto& o = outcomes[i];
    const std::string what = describe(environments[i]);
    if (o.kind != nubrel_testing::ChildResult::Finished) {
      ADD_FAILURE() << (o.kind == nubrel_testing::ChildResult::Hung ? "hung: " : "crashed: ") << o.why
                    << " with " << what << "\n" << o.err;
      ++tally["crashed or hung"];
      continue;
    }
    if (o.report.rfind("problem", 0) == 0) {
      ADD_FAILURE() << o.report << "\n  with " << what;
      ++tally["problem"];
      continue;
    }
    ++tally[o.report];
    if (std::getenv("RELIABILITY_ENV_VERBOSE")) std::printf("%s <- %s\n", o.report.c_str(), what.c_str());
  }
  // A clear removes what its load created, wherever the settings put it.
  EXPECT_EQ(filesUnder(base.path()), std::vector<std::string>{});
  std::printf("environments: ");
  for (const auto& t : tally) std::printf("%s %d; ", t.first.c_str(), t.second);
  std::printf("\n");
}

}  // namespace

namespace {

// Found by the environment suite: a number of buffers that passes the
// bounds (up to 1e200) but not the machine, such as 2^31, made the load
// build tables of gigabytes and run the system out of memory, which ends
// the host. Now the pool refuses it before allocating, with its line.
TEST(Environment, ABufferCountNoStoreCanUseIsRefusedBeforeAllocating) {
  if (kSanitized) GTEST_SKIP() << "without an address-space limit a regression would take the machine's memory";
  nubrel_testing::TempDir dir("buffers");
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.path();
  for (const char* count : {"2147483648", "1e15"}) {
    const auto o = nubrel_testing::runJobInChild(
        [path, count]() -> std::string {
          const rlim_t memory = rlim_t{3} << 30;
          const rlimit space{memory, memory};
          (void)::setrlimit(RLIMIT_AS, &space);
          ::setenv("NUBREL_ASYNC_IO_TYPE", "MB_SyncIO", 1);
          ::setenv("NUBREL_STACK_NUM_BUFFERS", count, 1);
          ::setenv("NUBREL_STACK_BUFFER_SIZE", "4096", 1);
          ::setenv("NUBREL_STACK_DIR", path.c_str(), 1);
          ::unsetenv("NUBREL_STACK_FILE");
          MexSession s(NUBREL_STORE_MEX);
          if (!s.ok()) return "load: " + s.error();
          mexhost::ArrayPtr v(mexhost::makeScalar(1));
          const CallResult pushed = s.push(v.get());
          if (!nubrel_testing::isRefusal(pushed)) return "not refused";
          return s.loadOutput().err + s.loadOutput().out + pushed.out;
        },
        60);
    ASSERT_EQ(o.kind, nubrel_testing::ChildResult::Finished) << o.why << "\n" << o.err;
    EXPECT_NE(o.report.find(std::string("error: BufferArray: ") + (count[1] == 'e' ? "1000000000000000" : count) +
                            " buffers are more than the 2147483647 a block store can use"),
              std::string::npos)
        << count << ": " << o.report;
    EXPECT_NE(o.report.find("error: failed to create the iostream"), std::string::npos) << o.report;
  }
}

}  // namespace
