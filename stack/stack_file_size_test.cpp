// The stack file's size as mode 6 reports it, on each platform: a missing
// file is an error with the system's number, sizes beyond 32 bits and names
// beyond ASCII come out right (on Windows through the wide 64-bit call).
#include "stack/stack_file_size.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/files.h"

namespace {

TEST(StackFileSize, ReportsWhatTheFileSystemHolds) {
  nubrel_testing::TempDir dir("size");
  ASSERT_TRUE(dir.ok());
  const struct {
    const char* name;
    const char* file;   // UTF-8
    std::int64_t size;  // -1: not made
    bool sparse;        // grown without writing
  } cases[] = {
      {"missing file", "none.nbk", -1, false},
      {"empty file", "empty.nbk", 0, false},
      {"a name beyond ASCII", "st\xC3\xA4" "ck-\xE2\x82\xAC.nbk", 4097, false},
      {"beyond 2 GiB, sparse", "big.nbk", (std::int64_t{5} << 30) + 7, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.file);
    if (c.size >= 0) {
      const std::filesystem::path native = std::filesystem::u8path(path);
      {
        std::ofstream made(native, std::ios::binary);
        if (!c.sparse) made << std::string(static_cast<std::size_t>(c.size), 'x');
        ASSERT_TRUE(made.flush()) << "cannot write the file";
      }
      std::error_code grown;
      if (c.sparse) std::filesystem::resize_file(native, static_cast<std::uintmax_t>(c.size), grown);
      ASSERT_FALSE(grown) << grown.message();
    }
    int error = 0;
    EXPECT_EQ(nubrel::stackFileSize(path, &error), c.size);
    EXPECT_EQ(error, c.size < 0 ? ENOENT : 0);
  }
}

}  // namespace
