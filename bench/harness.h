// Shared pieces of the benchmark programs: command-line options, the table
// printer, clocks, file-system helpers (free space, page-cache dropping, direct
// I/O probing), peak resident memory, and the child-process runner through
// which every configuration is measured in a fresh process.
//
// Errors: operations that cannot do their job throw std::runtime_error whose
// text names the call, the path and strerror; the programs catch it in main.
// Nothing here is thread-safe unless stated.
#ifndef BENCH_HARNESS_H
#define BENCH_HARNESS_H

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bench {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;
constexpr std::uint64_t GiB = 1024 * MiB;

// "64M", "8G", "1.5g", "512k", "4096": binary multiples, a plain number is
// bytes. nullopt for anything else (empty, negative, trailing text, overflow).
std::optional<std::uint64_t> parseByteSize(const std::string& text);
// 8589934592 -> "8 GiB", 67108864 -> "64 MiB", 1536 -> "1.5 KiB".
std::string formatBinarySize(std::uint64_t bytes);

// Options shared by the programs. Unrecognised arguments are left to the
// program (see parseCommonOptions).
struct Options {
  bool smoke = false;
  std::uint64_t volume = 8 * GiB;   // bytes pushed in the large-value runs
  std::uint64_t pool = 1 * GiB;     // buffer memory of the stack and of the peers
  std::uint64_t numBuffers = 8;     // buffers sharing the pool; requests in flight
  std::uint64_t memVolume = 16 * GiB;  // bytes pushed in the memory runs
  std::uint64_t smallCount = 1000000;  // pushes of each small value
  int reps = 1;                     // repetitions; the median is reported
  std::string dir;                  // where every file goes; default $TMPDIR or /tmp
  std::string mexPath;              // nubrel_store.mexa64
  std::string emptyMexPath;         // the MEX file that does nothing
  std::string stxxlProgram;         // the STXXL peer program
  // Stream types of the large-value table (empty: all); "--types=A,B".
  std::vector<std::string> types;
  // Further MEX files measured as MB_AIO beside the main one, each with a
  // label: "--also-mex=LABEL=PATH" (repeatable), for comparing builds.
  std::vector<std::pair<std::string, std::string>> alsoMex;
  std::vector<std::string> items;   // tables to produce; empty: all
  bool verbose = false;
};

// Applies the smoke defaults (tiny volumes and pools, one repetition) and
// then the arguments "--smoke", "--volume=SIZE", "--pool=SIZE",
// "--buffers=N", "--mem-volume=SIZE", "--small-count=N", "--reps=N",
// "--dir=PATH", "--mex=PATH", "--empty-mex=PATH", "--stxxl=PATH",
// "--types=A,B", "--also-mex=LABEL=PATH", "--verbose", and plain words as
// items. "--smoke" acts first wherever it
// stands, so an explicit size overrides it. Throws std::runtime_error naming
// the first bad argument.
Options parseCommonOptions(const std::vector<std::string>& args);

// Monotonic seconds.
inline double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Busy computation on the calling thread for `seconds` (the stand-in for the
// user's work between pushes); returns a value that depends on the work so
// that it is not optimised away.
std::uint64_t computeFor(double seconds);

// --- tables ---------------------------------------------------------------

// A value cell: a number printed with a fixed count of decimals, or text.
// Missing numbers (NaN) print as "-".
struct Cell {
  std::string text;
  Cell(const char* t) : text(t) {}
  Cell(std::string t) : text(std::move(t)) {}
};
Cell num(double value, int decimals = 2);
// value / reference with two decimals; "-" when either is missing or the
// reference is not positive.
Cell ratio(double value, double reference);

// A Markdown table with a title line and an optional note under it.
class Table {
 public:
  Table(std::string title, std::vector<std::string> columns);
  // Rows shorter than the header are padded with empty cells; longer rows
  // are a programming error and throw std::logic_error.
  void addRow(std::vector<Cell> cells);
  void addNote(std::string note);
  // Writes the title, the aligned header, separator, rows and notes.
  void print(std::ostream& out) const;

 private:
  std::string title_;
  std::vector<std::string> columns_;
  std::vector<std::vector<std::string>> rows_;
  std::vector<std::string> notes_;
};

double median(std::vector<double> values);  // NaN for an empty list

// --- results passed from a child ------------------------------------------

using Result = std::map<std::string, double>;
// "RESULT a=1.5 b=2\n"
std::string formatResult(const Result& result);
// Collects every key=value of every line that starts with "RESULT "; later
// keys override earlier ones. Other lines are ignored.
Result parseResults(const std::string& output);
// The value of key, or NaN.
double get(const Result& result, const std::string& key);

// --- processes ------------------------------------------------------------

struct ChildOutput {
  int status = -1;        // exit code, or 128 + signal
  std::string stdoutText; // everything the child wrote to standard output
};
// Runs `program` with `args` and the current environment changed by `env`
// (a value of nullopt unsets the variable). Standard error is inherited.
// Throws only when the child cannot be started.
ChildOutput runChild(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::pair<std::string, std::optional<std::string>>>& env);
// The path of the running executable.
std::string selfPath();

// --- file system ----------------------------------------------------------

// Bytes available to this user on the file system of `dir`; throws on failure.
std::uint64_t freeBytes(const std::string& dir);
// Writes all dirty pages of the file to the device and asks the kernel to
// drop its cached pages, so that a following read comes from the device.
// False when the file cannot be opened.
bool dropFileCache(const std::string& path);
// Whether the file system of `dir` accepts O_DIRECT opens and 4 KiB-aligned
// transfers.
bool supportsDirectIO(const std::string& dir);
// The default directory: $TMPDIR when set and not empty, else /tmp.
std::string defaultDirectory();
// Creates `dir` if missing (one level); throws on failure.
void ensureDirectory(const std::string& dir);
// Removes a file; a missing file is not an error.
void removeIfPresent(const std::string& path);
// Throws when `dir` has less than `needed` bytes free, naming both figures.
void requireFreeSpace(const std::string& dir, std::uint64_t needed);

// --- memory ---------------------------------------------------------------

// VmHWM and VmRSS of this process in bytes, from /proc/self/status; 0 when
// unreadable.
std::uint64_t peakResidentBytes();
std::uint64_t residentBytes();
// rchar and wchar of /proc/self/io: the bytes this process (its I/O worker
// threads included) has moved through read and write calls; 0 when unreadable.
void processIoBytes(double* read, double* written);

// A description of this machine for the result files: CPU model, cores,
// memory, kernel, and the file system of `dir`.
std::string machineDescription(const std::string& dir);

// A page-aligned buffer of `bytes` filled with a non-zero pattern; freed with
// std::free. Throws std::bad_alloc.
char* allocateAligned(std::uint64_t bytes, std::uint64_t alignment = 4096);

}  // namespace bench

#endif  // BENCH_HARNESS_H
