/*
 * Makes, lists and removes directories through the Windows API and std::filesystem. Paths leave
 * here as UTF-8 from u8string() and are read back with u8path(), so TempDir's path_ can go
 * straight into listDirectory() and removeTree().
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "testing/files.h"

namespace nubrel_testing {

// "<temporary path>\nubrel-<tag>-<process id>-<n>", the first that does not
// exist yet; the temporary path is TMP's (GetTempPathW).
TempDir::TempDir(const std::string& tag) {
  wchar_t base[MAX_PATH + 1] = {};
  const DWORD length = GetTempPathW(MAX_PATH + 1, base);
  // 0 is a failure, and a length above MAX_PATH means the buffer was too small; both leave path_
  // empty, so ok() is false.
  if (length == 0 || length > MAX_PATH) return;
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string name = "nubrel-" + tag + "-" + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(counter++);
    const std::filesystem::path candidate = std::filesystem::path(base) / name;
    // Creating is also the test for existence, so two processes cannot both take one name.
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      path_ = candidate.u8string();
      return;
    }
    // Another number helps against a taken name; other errors end the search.
    if (GetLastError() != ERROR_ALREADY_EXISTS) return;
  }
}

std::vector<std::string> listDirectory(const std::string& path) {
  std::vector<std::string> names;
  std::error_code error;
  const std::filesystem::path root = std::filesystem::u8path(path);
  // With error given, a directory that cannot be opened yields the end iterator and so an empty
  // list.
  for (const auto& entry : std::filesystem::directory_iterator(root, error)) {
    names.push_back(entry.path().filename().u8string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void removeTree(const std::string& path) {
  std::error_code error;
  const std::filesystem::path root = std::filesystem::u8path(path);
  // A read-only file or directory made by a test must become writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    (void)SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
  }
  (void)std::filesystem::remove_all(root, error);
}

}  // namespace nubrel_testing
