/*
 * Shared support for the benchmarks: option parsing, Markdown tables, result lines, child
 * processes, and queries about files, memory and the machine. Measurements can travel between
 * processes as text: formatResult writes a RESULT line, runChild captures a child's standard
 * output, and parseResults turns it back into numbers. A missing figure is carried as NaN
 * throughout: get returns it for an unknown key, median leaves it out, and num and ratio print it
 * as "-". Failed system calls mostly become exceptions that name the call and the path, while the
 * probes and descriptive queries fall back to false, 0 or "unknown".
 */
#include "bench/harness.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace bench {
namespace {

// The code is a parameter because posix_spawn returns its error while the other callers pass
// errno.
std::runtime_error posixError(const std::string& call, const std::string& path, int code) {
  return std::runtime_error(call + "(" + path + "): " + std::strerror(code));
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

std::uint64_t parseCount(const std::string& arg, const std::string& value) {
  char* end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(value.c_str(), &end, 10);
  // strtoull takes a leading minus and wraps, so "-1" would become 2^64 - 1 without the test of
  // the first character. The test of *end refuses trailing text such as "12x", and errno, cleared
  // above, reports overflow.
  if (value.empty() || *end != '\0' || errno != 0 || value[0] == '-')
    throw std::runtime_error("bad number in argument " + arg);
  return n;
}

std::uint64_t parseSizeArg(const std::string& arg, const std::string& value) {
  std::optional<std::uint64_t> size = parseByteSize(value);
  if (!size) throw std::runtime_error("bad size in argument " + arg);
  return *size;
}

}  // namespace

std::optional<std::uint64_t> parseByteSize(const std::string& text) {
  // Demanding a digit or a point first keeps out signs, blanks and the words "inf" and "nan",
  // which strtod would accept.
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.'))
    return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(text.c_str(), &end);
  if (errno != 0 || end == text.c_str()) return std::nullopt;
  std::string suffix(end);
  double unit = 1;
  if (suffix.empty() || suffix == "b" || suffix == "B") unit = 1;
  else if (suffix == "k" || suffix == "K") unit = double(KiB);
  else if (suffix == "m" || suffix == "M") unit = double(MiB);
  else if (suffix == "g" || suffix == "G") unit = double(GiB);
  else if (suffix == "t" || suffix == "T") unit = double(GiB) * 1024;
  else return std::nullopt;
  // The number is a double so that fractions work with a unit: "1.5k" is 1.5 * 1024 = 1536 bytes.
  double bytes = value * unit;
  // The bound is 2^64, the first value that does not fit, so the cast below stays in range. The
  // next test refuses parts of a byte: "0.3k" would be 307.2.
  if (!(bytes >= 0) || bytes >= 18446744073709551616.0) return std::nullopt;
  if (bytes != std::floor(bytes)) return std::nullopt;
  return static_cast<std::uint64_t>(bytes);
}

std::string formatBinarySize(std::uint64_t bytes) {
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = double(bytes);
  int u = 0;
  while (value >= 1024 && u < 4) {
    value /= 1024;
    ++u;
  }
  std::ostringstream out;
  // Four significant digits, not four decimals: 1234567 bytes print as "1.177 MiB".
  out << std::setprecision(4) << value << " " << units[u];
  return out.str();
}

Options parseCommonOptions(const std::vector<std::string>& args) {
  Options o;
  // Applied before the loop, so that an explicit value wins wherever it stands: "--volume=1g
  // --smoke" keeps 1 GiB.
  if (std::find(args.begin(), args.end(), "--smoke") != args.end()) {
    o.smoke = true;
    o.volume = 64 * MiB;
    o.pool = 16 * MiB;
    o.memVolume = 256 * MiB;
    o.smallCount = 20000;
    o.reps = 1;
  }
  for (const std::string& arg : args) {
    // Only the first '=' splits, so a value may contain more of them, as --also-mex=LABEL=PATH
    // needs. Without any '=' the key is the whole argument and the value is empty, which the size
    // and count parsers refuse.
    std::string::size_type eq = arg.find('=');
    std::string key = arg.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    if (arg == "--smoke") continue;
    if (arg == "--verbose") o.verbose = true;
    else if (key == "--volume") o.volume = parseSizeArg(arg, value);
    else if (key == "--pool") o.pool = parseSizeArg(arg, value);
    else if (key == "--mem-volume") o.memVolume = parseSizeArg(arg, value);
    else if (key == "--buffers") {
      o.numBuffers = parseCount(arg, value);
      if (o.numBuffers < 2) throw std::runtime_error("argument " + arg + ": at least 2 buffers");
    }
    else if (key == "--small-count") o.smallCount = parseCount(arg, value);
    else if (key == "--reps") {
      // Capped before the conversion to int, so that a huge count cannot turn negative.
      o.reps = int(std::min<std::uint64_t>(parseCount(arg, value), 1000));
      if (o.reps < 1) throw std::runtime_error("argument " + arg + ": at least 1 repetition");
    }
    else if (key == "--dir") o.dir = value;
    else if (key == "--mex") o.mexPath = value;
    else if (key == "--empty-mex") o.emptyMexPath = value;
    else if (key == "--stxxl") o.stxxlProgram = value;
    else if (key == "--types") {
      std::istringstream list(value);
      std::string type;
      while (std::getline(list, type, ','))
        if (!type.empty()) o.types.push_back(type);
    } else if (key == "--also-mex") {
      std::string::size_type sep = value.find('=');
      if (sep == std::string::npos || sep == 0 || sep + 1 == value.size())
        throw std::runtime_error("argument " + arg + ": LABEL=PATH expected");
      o.alsoMex.emplace_back(value.substr(0, sep), value.substr(sep + 1));
    }
    else if (startsWith(arg, "-")) throw std::runtime_error("unknown argument " + arg);
    else o.items.push_back(arg);
    // parseByteSize accepts "0", so the two sizes that must be positive are tested here.
    if ((key == "--volume" || key == "--pool") && eq != std::string::npos &&
        (key == "--volume" ? o.volume : o.pool) == 0)
      throw std::runtime_error("argument " + arg + " must not be 0");
  }
  if (o.dir.empty()) o.dir = defaultDirectory();
  return o;
}

std::uint64_t computeFor(double seconds) {
  const double end = now() + seconds;
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  do {
    // A batch of 256 steps per clock reading keeps the cost of now() small beside the arithmetic.
    // Each step depends on the one before, and the final value is returned so that a caller can
    // use it and keep the loop from being optimised away. At least one batch runs, even for 0
    // seconds.
    for (int i = 0; i < 256; ++i) x = x * 6364136223846793005ull + 1442695040888963407ull;
  } while (now() < end);
  return x;
}

// --- tables ---------------------------------------------------------------

Cell num(double value, int decimals) {
  if (std::isnan(value)) return Cell("-");
  std::ostringstream out;
  out << std::fixed << std::setprecision(decimals) << value;
  return Cell(out.str());
}

Cell ratio(double value, double reference) {
  // Written as !(reference > 0) so that a zero reference gives "-" and not infinity.
  if (std::isnan(value) || std::isnan(reference) || !(reference > 0)) return Cell("-");
  return num(value / reference, 2);
}

Table::Table(std::string title, std::vector<std::string> columns)
    : title_(std::move(title)), columns_(std::move(columns)) {}

void Table::addRow(std::vector<Cell> cells) {
  if (cells.size() > columns_.size())
    throw std::logic_error("table '" + title_ + "': row longer than the header");
  std::vector<std::string> row;
  for (Cell& c : cells) row.push_back(std::move(c.text));
  // Pads a short row with empty cells, because print indexes each row by column number.
  row.resize(columns_.size());
  rows_.push_back(std::move(row));
}

void Table::addNote(std::string note) { notes_.push_back(std::move(note)); }

void Table::print(std::ostream& out) const {
  std::vector<std::size_t> width(columns_.size());
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    width[c] = std::max<std::size_t>(columns_[c].size(), 3);
    for (const auto& row : rows_) width[c] = std::max(width[c], row[c].size());
  }
  auto line = [&](const std::vector<std::string>& cells) {
    out << "|";
    for (std::size_t c = 0; c < cells.size(); ++c) {
      // First column left-aligned (names), the figures right-aligned.
      if (c == 0) out << " " << std::left << std::setw(int(width[c])) << cells[c] << " |";
      else out << " " << std::right << std::setw(int(width[c])) << cells[c] << " |";
    }
    out << "\n";
  };
  out << "\n### " << title_ << "\n\n";
  line(columns_);
  // The rule is as wide as a cell with its two blanks: for width 3 the first column gets ":----"
  // and the others "----:", five characters each, the colon marking the alignment.
  out << "|";
  for (std::size_t c = 0; c < columns_.size(); ++c)
    out << (c == 0 ? ":" : "-") << std::string(width[c], '-') << (c == 0 ? "-" : ":") << "|";
  out << "\n";
  for (const auto& row : rows_) line(row);
  if (!notes_.empty()) out << "\n";
  for (const auto& note : notes_) out << note << "\n";
  out << std::left;
  out.flush();
}

double median(std::vector<double> values) {
  // NaN has to go before the sort, since it compares false with everything and breaks the ordering
  // std::sort relies on. For an even count the two middle values are averaged: 1, 2, 3, 10 gives
  // 2.5.
  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }),
               values.end());
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// --- results --------------------------------------------------------------

std::string formatResult(const Result& result) {
  std::ostringstream out;
  out << "RESULT";
  // 17 significant digits bring a double back unchanged when parseResults reads it with strtod.
  out << std::setprecision(17);
  for (const auto& [key, value] : result) out << " " << key << "=" << value;
  out << "\n";
  return out.str();
}

Result parseResults(const std::string& output) {
  Result result;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    // Lines without the prefix are skipped, so a child may print other text too. Several RESULT
    // lines merge into one result, a later value replacing an earlier one of the same key.
    if (!startsWith(line, "RESULT ")) continue;
    std::istringstream words(line.substr(7));
    std::string word;
    while (words >> word) {
      std::string::size_type eq = word.find('=');
      if (eq == std::string::npos || eq == 0) continue;
      const std::string text = word.substr(eq + 1);
      char* end = nullptr;
      double value = std::strtod(text.c_str(), &end);
      // The whole text must be a number: "time=1.5s" is dropped because the "s" is left over.
      if (text.empty() || *end != '\0') continue;
      result[word.substr(0, eq)] = value;
    }
  }
  return result;
}

double get(const Result& result, const std::string& key) {
  auto it = result.find(key);
  return it == result.end() ? std::numeric_limits<double>::quiet_NaN() : it->second;
}

// --- processes ------------------------------------------------------------

ChildOutput runChild(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::pair<std::string, std::optional<std::string>>>& env) {
  // Going through a map makes an override replace the inherited variable instead of adding a
  // second entry of the same name. An entry without a value removes the variable.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) vars[std::string(*e, std::size_t(eq - *e))] = eq + 1;
  }
  for (const auto& [name, value] : env) {
    if (value) vars[name] = *value;
    else vars.erase(name);
  }
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : vars) envStrings.push_back(name + "=" + value);
  std::vector<char*> envp;
  // The pointers reach into envStrings, so they are taken only once it is complete; a later
  // push_back could move the strings and leave them dangling. The same holds for argStrings below.
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings;
  argStrings.push_back(program);
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int fds[2];
  // With O_CLOEXEC the child loses both pipe ends at exec but keeps the copy on its standard
  // output, since dup2 does not pass the flag on.
  if (pipe2(fds, O_CLOEXEC) != 0) throw posixError("pipe2", program, errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end, or the read loop below would never see the end of the
  // output.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw posixError("posix_spawn", program, rc);
  }
  ChildOutput out;
  char buffer[4096];
  // The output is drained before waitpid, because a child that fills the pipe blocks until someone
  // reads and would never exit.
  for (;;) {
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n > 0) out.stdoutText.append(buffer, std::size_t(n));
    else if (n == 0 || errno != EINTR) break;
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal reports 128 plus the signal number, as shells do: SIGKILL, 9, gives
  // 137.
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return out;
}

std::string selfPath() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) throw posixError("readlink", "/proc/self/exe", errno);
  // readlink adds no terminating zero, so the length has to come from n.
  return std::string(buffer, std::size_t(n));
}

// --- file system ----------------------------------------------------------

std::uint64_t freeBytes(const std::string& dir) {
  struct statvfs s;
  if (statvfs(dir.c_str(), &s) != 0) throw posixError("statvfs", dir, errno);
  return std::uint64_t(s.f_bavail) * s.f_frsize;
}

// The fsync goes first because POSIX_FADV_DONTNEED does not drop dirty pages. The result only
// tells whether the file could be opened.
bool dropFileCache(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  (void)fsync(fd);  // a failure leaves dirty pages cached; the drop still helps
  (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
  return true;
}

bool supportsDirectIO(const std::string& dir) {
  std::string path = dir + "/.nubrel-bench-odirect-" + std::to_string(getpid());
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_DIRECT, 0600);
  if (fd < 0) return false;
  void* buffer = nullptr;
  // A successful open is not taken as proof: one aligned block must also be written and read back.
  bool ok = posix_memalign(&buffer, 4096, 4096) == 0;
  if (ok) {
    std::memset(buffer, 1, 4096);
    ok = pwrite(fd, buffer, 4096, 0) == 4096 && pread(fd, buffer, 4096, 0) == 4096;
    std::free(buffer);
  }
  close(fd);
  unlink(path.c_str());
  return ok;
}

std::string defaultDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

void ensureDirectory(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw posixError("mkdir", dir, errno);
}

void removeIfPresent(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) throw posixError("unlink", path, errno);
}

void requireFreeSpace(const std::string& dir, std::uint64_t needed) {
  std::uint64_t free = freeBytes(dir);
  if (free < needed)
    throw std::runtime_error("not enough space in " + dir + ": " + formatBinarySize(free) +
                             " free, " + formatBinarySize(needed) + " needed");
}

// --- memory ---------------------------------------------------------------

namespace {
std::uint64_t statusField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(name);
  while (std::getline(in, line)) {
    // A line looks like "VmRSS:  1234 kB", hence the factor 1024. The colon test stops a name from
    // matching a longer one that begins with it.
    if (line.compare(0, n, name) == 0 && line.size() > n && line[n] == ':')
      return std::strtoull(line.c_str() + n + 1, nullptr, 10) * 1024;
  }
  return 0;
}
}  // namespace

std::uint64_t peakResidentBytes() { return statusField("VmHWM"); }
std::uint64_t residentBytes() { return statusField("VmRSS"); }

void processIoBytes(double* read, double* written) {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  *read = *written = 0;
  // rchar and wchar count the bytes passed through read and write calls, so transfers served by
  // the page cache are included. Both results stay 0 when the file cannot be opened.
  while (in >> key >> value) {
    if (key == "rchar:") *read = double(value);
    if (key == "wchar:") *written = double(value);
  }
}

std::string machineDescription(const std::string& dir) {
  std::ostringstream out;
  std::string model = "unknown CPU";
  {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
      if (startsWith(line, "model name")) {
        std::string::size_type colon = line.find(':');
        if (colon != std::string::npos) model = line.substr(colon + 2);
        break;
      }
  }
  long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGE_SIZE);
  struct utsname u;
  std::string kernel = uname(&u) == 0 ? std::string(u.sysname) + " " + u.release : "unknown";
  std::string fsType = "unknown", device = "unknown";
  {
    // The longest mount point that is a prefix of dir names its file system.
    std::ifstream in("/proc/self/mounts");
    std::string dev, mnt, type, rest;
    std::size_t best = 0;
    char resolved[4096];
    std::string real = realpath(dir.c_str(), resolved) ? resolved : dir;
    while (in >> dev >> mnt >> type && std::getline(in, rest)) {
      // The character after the prefix must be a slash, so that a mount on /data does not claim
      // /database.
      bool prefix = startsWith(real, mnt) &&
                    (real.size() == mnt.size() || mnt == "/" || real[mnt.size()] == '/');
      // With >= the later of two mounts on the same point wins, which is the one that covers the
      // other.
      if (prefix && mnt.size() >= best) {
        best = mnt.size();
        fsType = type;
        device = dev;
      }
    }
  }
  out << model << ", " << std::thread::hardware_concurrency() << " cores, "
      << formatBinarySize(std::uint64_t(pages) * std::uint64_t(pageSize)) << " RAM, " << kernel
      << ", " << dir << " on " << fsType << " (" << device << ")";
  return out.str();
}

char* allocateAligned(std::uint64_t bytes, std::uint64_t alignment) {
  void* p = nullptr;
  // Asks for at least one byte, since a zero-size request may give a null pointer. The memory is
  // released with free.
  if (posix_memalign(&p, alignment, std::max<std::uint64_t>(bytes, 1)) != 0) throw std::bad_alloc();
  char* c = static_cast<char*>(p);
  std::memset(c, 0xA5, bytes);
  // The memset has already touched every page, so page faults fall outside the caller's timing.
  // This gives neighbouring pages different first bytes, 0x5A then 0x5B, so that they are not
  // identical.
  for (std::uint64_t i = 0; i < bytes; i += 4096) c[i] = char(0x5A ^ (i >> 12));
  return c;
}

}  // namespace bench
