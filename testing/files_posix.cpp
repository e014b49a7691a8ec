/*
 * Builds temporary directories, listings, tree removal and file metadata on POSIX calls;
 * removeTree recurses through listDirectory, which collects the names and closes its handle before
 * anything is deleted, so no deletion disturbs a running readdir.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "testing/files.h"

namespace nubrel_testing {

TempDir::TempDir(const std::string& tag) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/nubrel-" + tag + "-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real name only after success; on
  // failure path_ stays empty.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

std::vector<std::string> listDirectory(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void removeTree(const std::string& path) {
  struct stat s;
  // lstat does not follow links, so a symbolic link to a directory is itself unlinked and its
  // target stays untouched.
  if (::lstat(path.c_str(), &s) != 0) return;
  if (S_ISDIR(s.st_mode)) {
    // A directory made read-only by a test must become writable again first.
    (void)::chmod(path.c_str(), 0700);
    for (const std::string& name : listDirectory(path)) removeTree(path + "/" + name);
    (void)::rmdir(path.c_str());
  } else {
    (void)::unlink(path.c_str());
  }
}

long long fileSizeOf(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 ? static_cast<long long>(status.st_size) : -1;
}

int fileModeOf(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0 ? static_cast<int>(status.st_mode & 07777) : -1;
}

}  // namespace nubrel_testing
