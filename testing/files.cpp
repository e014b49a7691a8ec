/*
 * Reads and writes files in binary mode, so bytes pass unchanged, and leaves TempDir's listing and
 * removal to listDirectory and removeTree.
 */
#include "testing/files.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace nubrel_testing {

std::vector<std::string> TempDir::entries() const { return listDirectory(path_); }

void TempDir::remove() {
  // An empty path_ means there is nothing to remove, so the destructor does nothing more after an
  // explicit remove().
  if (!path_.empty()) removeTree(path_);
  path_.clear();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool fileExists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::symlink_status(std::filesystem::u8path(path), ignored).type() !=
         std::filesystem::file_type::not_found;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string readFileBytes(const std::string& path, std::size_t size) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  // Cut to what was read: 10 bytes asked of a 4-byte file give 4, and a file that did not open
  // gives none.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

}  // namespace nubrel_testing
