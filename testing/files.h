// Files for tests: a private temporary directory removed with everything in
// it, directory listings, tree removal and whole-file reads. Plain C++ and
// POSIX, no GoogleTest: the stand-in host links it too.
#ifndef NUBREL_TESTING_FILES_H
#define NUBREL_TESTING_FILES_H

#include <cstddef>
#include <string>
#include <vector>

namespace nubrel_testing {

// A fresh directory "$TMPDIR/nubrel-<tag>-XXXXXX" (/tmp when TMPDIR is unset
// or empty), made with mkdtemp, so only its owner can enter it. ok() is false
// when it could not be made; path() is then empty. The destructor removes it
// with everything below it, read-only directories included; never throws.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "test");
  ~TempDir() { remove(); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // The names in the directory, sorted, without "." and "..".
  std::vector<std::string> entries() const;
  // Removes the directory now (a forked child removes its copy this way
  // before it exits); path() is empty afterwards.
  void remove();

 private:
  std::string path_;
};

// The names in a directory, sorted, without "." and ".."; none when it cannot
// be read.
std::vector<std::string> listDirectory(const std::string& path);

// Removes `path` and everything below it, making directories writable first;
// a missing path is no error. Never throws.
void removeTree(const std::string& path);

// Creates or truncates the file and writes `bytes` into it.
void writeFile(const std::string& path, const std::string& bytes);

// Whether something exists at `path` (a symbolic link to nothing counts).
bool fileExists(const std::string& path);

// The whole file, or "" when it cannot be opened.
std::string readFile(const std::string& path);

// The first `size` bytes of a file (fewer when it is shorter).
std::string readFileBytes(const std::string& path, std::size_t size);

#ifndef _WIN32
// The size of the file (links followed), -1 when the path does not exist.
long long fileSizeOf(const std::string& path);

// Permission bits (of a link itself, not followed), or -1 when the path does
// not exist.
int fileModeOf(const std::string& path);
#endif

}  // namespace nubrel_testing

#endif  // NUBREL_TESTING_FILES_H
