/*
 * Sets up, launches and cleans up after one benchmark configuration. runSelfChild() turns the
 * common options back into arguments, starts this program with the requested environment and
 * parses what the child prints. The stack file lies directly in the run directory, within reach of
 * dropDirectoryCache() and the RunDirectory destructor, which both look just one level deep.
 */
#include "bench/stack_runs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace bench {

EnvChanges stackEnvironment(const StackConfig& config, const std::string& runDir, bool verbose) {
  return {
      {"NUBREL_ASYNC_IO_TYPE", config.type},
      {"VELM_ODIRECT", std::string(config.direct ? "1" : "0")},
      {"VELM_VERIFY", std::string(config.verify ? "1" : "0")},
      {"NUBREL_STACK_FILE", stackFileIn(runDir)},
      {"NUBREL_STACK_BUFFER_SIZE", std::to_string(config.pool)},
      {"NUBREL_STACK_NUM_BUFFERS", std::to_string(config.buffers)},
      {"NUBREL_STACK_VERBOSITY", std::string(verbose ? "1" : "0")},
      {"NUBREL_AIO_NUM_THREADS", std::nullopt},
      {"AIO_THREADS", std::nullopt},
      {"AIO_NUM", std::nullopt},
      {"AIO_IDLE_TIME", std::nullopt},
      {"VELM_USE_AIO_INIT", std::nullopt},
      {"VELM_BUFFER_CACHING", std::nullopt},
      {"NUBREL_STACK_PREFETCH", std::nullopt},
      {"NUBREL_STACK_DIR", std::nullopt},
  };
}

std::string stackFileIn(const std::string& runDir) { return runDir + "/stack.nbk"; }

RunDirectory::RunDirectory(const std::string& parent) {
  static std::atomic<int> counter{0};
  ensureDirectory(parent);
  // The process id separates concurrent processes and the counter separates directories within
  // one: nubrel-bench-4711-0, then nubrel-bench-4711-1.
  path_ = parent + "/nubrel-bench-" + std::to_string(getpid()) + "-" +
          std::to_string(counter.fetch_add(1));
  // An existing directory makes mkdir fail too, so leftovers are never reused.
  if (mkdir(path_.c_str(), 0700) != 0)
    throw std::runtime_error("mkdir(" + path_ + "): " + std::strerror(errno));
}

RunDirectory::~RunDirectory() {
  if (DIR* d = opendir(path_.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      (void)unlink((path_ + "/" + e->d_name).c_str());  // what cannot go stays for the user
    }
    closedir(d);
  }
  (void)rmdir(path_.c_str());
  // The run directory may be gone by now, so the sync goes through its parent: /tmp for
  // /tmp/nubrel-bench-7-0.
  std::string parent = path_.substr(0, path_.rfind('/'));
  int fd = open(parent.empty() ? "/" : parent.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    (void)syncfs(fd);
    close(fd);
  }
}

int dropDirectoryCache(const std::string& dir) {
  int dropped = 0;
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    std::string path = dir + "/" + e->d_name;
    struct stat st;
    // The regular-file test also skips "." and "..", so no name check is needed.
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && dropFileCache(path)) ++dropped;
  }
  closedir(d);
  return dropped;
}

Result runSelfChild(const Options& o, const std::string& runDir, const ChildRequest& request) {
  std::vector<std::string> args = {
      "--child=" + request.kind,
      "--dir=" + runDir,
      "--volume=" + std::to_string(o.volume),
      "--mem-volume=" + std::to_string(o.memVolume),
      "--small-count=" + std::to_string(o.smallCount),
      "--pool=" + std::to_string(o.pool),
      "--buffers=" + std::to_string(o.numBuffers),
  };
  if (!o.mexPath.empty()) args.push_back("--mex=" + o.mexPath);
  if (!o.emptyMexPath.empty()) args.push_back("--empty-mex=" + o.emptyMexPath);
  if (o.verbose) args.push_back("--verbose");
  args.insert(args.end(), request.args.begin(), request.args.end());
  ChildOutput out = runChild(selfPath(), args, request.env);
  Result r = parseResults(out.stdoutText);
  // Set after parsing, so a printed "status" cannot hide the exit status.
  r["status"] = out.status;
  return r;
}

std::string argValue(const std::vector<std::string>& args, const std::string& name,
                     const std::string& fallback) {
  const std::string prefix = name + "=";
  // The first match wins. The "=" in the prefix keeps --pool from matching --pools=2, and "--dir="
  // yields an empty string, not the fallback.
  for (const std::string& a : args)
    if (a.compare(0, prefix.size(), prefix) == 0) return a.substr(prefix.size());
  return fallback;
}

void stampValue(double* data, std::uint64_t i) {
  data[0] = double(i);
  // The added half tells the two ends apart: value 3 puts 3.0 at index 0 and 3.5 at index 131071.
  data[kLargeValueDoubles - 1] = double(i) + 0.5;
}

bool hasStamp(const double* data, std::uint64_t i) {
  return data[0] == double(i) && data[kLargeValueDoubles - 1] == double(i) + 0.5;
}

}  // namespace bench
