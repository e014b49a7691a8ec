// Test support for the Windows build: a temporary directory under the
// system's temporary path (TMP), scoped environment variables (_putenv_s, so
// getenv sees them), and file contents read back by name.
#ifndef NUBREL_TESTING_WIN32_SUPPORT_H
#define NUBREL_TESTING_WIN32_SUPPORT_H

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace nubrel_testing {

// The constructor makes the directory and the destructor removes it with all its contents, so
// copying is deleted: two owners would remove the same tree. When no directory could be made,
// path() stays empty and the destructor removes nothing.
class WinTempDir {
 public:
  WinTempDir() {
    static std::atomic<unsigned> counter{0};
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) return;
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    for (int attempt = 0; attempt < 100; ++attempt) {
      // The counter tells objects of one process apart and the stamp helps to tell processes
      // apart. create_directory returns false for a name that is already a directory, so the loop
      // goes on with the next number.
      const std::filesystem::path candidate =
          base / ("velm_test_" + std::to_string(stamp) + "_" + std::to_string(counter++));
      if (std::filesystem::create_directory(candidate, error)) {
        // Kept as UTF-8, so code that turns this text back into a path needs u8path, as the
        // functions below do.
        path_ = candidate.u8string();
        return;
      }
    }
  }
  ~WinTempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(std::filesystem::u8path(path_), ignored);
  }
  WinTempDir(const WinTempDir&) = delete;
  WinTempDir& operator=(const WinTempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "\\" + name; }

 private:
  std::string path_;
};

class WinScopedEnv {
 public:
  // _putenv_s removes a variable when given an empty value, so a null `value` and "" both unset
  // it.
  WinScopedEnv(const std::string& name, const char* value) : name_(name) {
    // Copied before the change, because _putenv_s may invalidate the pointer from getenv. An empty
    // saved_ makes the destructor unset the variable.
    if (const char* old = std::getenv(name.c_str())) saved_ = old;
    (void)_putenv_s(name.c_str(), value != nullptr ? value : "");
  }
  ~WinScopedEnv() { (void)_putenv_s(name_.c_str(), saved_ ? saved_->c_str() : ""); }
  WinScopedEnv(const WinScopedEnv&) = delete;
  WinScopedEnv& operator=(const WinScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Binary mode keeps CR LF pairs as they are in the file. A file that cannot be opened gives the
// empty string, just as an empty file does.
inline std::string fileContentsOf(const std::string& path) {
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool fileExists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(std::filesystem::u8path(path), ignored);
}

}  // namespace nubrel_testing

#endif  // NUBREL_TESTING_WIN32_SUPPORT_H
