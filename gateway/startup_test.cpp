// The stack file's name as the start-up configuration makes it.
#include "gateway/startup.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>

#include "mexhost.h"
#include "testing/capture.h"
#include "testing/env.h"

namespace {

using nubrel_testing::ScopedEnv;

std::string generated(const std::string& prefix) {
  char host[65] = {};
  gethostname(host, sizeof host);
  host[64] = '\0';
  return prefix + "nubrel-stack-tpx-" + host + "-" + std::to_string(getpid()) + ".nbk";
}

TEST(StackFileName, FileThenDirectoryThenTmpThenTheCurrentDirectory) {
  const std::nullopt_t unset = std::nullopt;
  char here[4096] = {};
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  const std::string cwd(here);
  const struct {
    const char* name;
    std::optional<std::string> file, dir, tmp;
    std::string expected;
  } cases[] = {
      {"nothing set: the current directory, absolute", unset, unset, unset, generated(cwd + "/")},
      {"TMP", unset, unset, std::string("/tmp"), generated("/tmp/")},
      {"empty TMP is ignored", unset, unset, std::string(""), generated(cwd + "/")},
      {"relative TMP", unset, unset, std::string("t"), generated(cwd + "/t/")},
      {"directory before TMP", unset, std::string("/var/x"), std::string("/tmp"), generated("/var/x/")},
      {"empty directory counts as unset", unset, std::string(""), std::string("/tmp"), generated("/tmp/")},
      {"relative directory", unset, std::string("d/e"), unset, generated(cwd + "/d/e/")},
      {"relative file name, made absolute", std::string("b.nbk"), unset, unset, cwd + "/b.nbk"},
      {"relative file name in a folder", std::string("d/b.nbk"), std::string("/var/x"), unset,
       cwd + "/d/b.nbk"},
      {"file before everything", std::string("/a/b.nbk"), std::string("/var/x"), std::string("/tmp"),
       "/a/b.nbk"},
      {"empty file name counts as unset", std::string(""), std::string("/var/x"), unset,
       generated("/var/x/")},
      {"empty file name, nothing else", std::string(""), unset, unset, generated(cwd + "/")},
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"NUBREL_STACK_FILE", c.file}, {"NUBREL_STACK_DIR", c.dir}, {"TMP", c.tmp}};
    EXPECT_EQ(stackFileName("tpx"), c.expected) << c.name;
  }
}

}  // namespace

namespace {

TEST(StartupWarnings, EmptyTypeIsTheDefaultAndNullStreamAndSmallBlocksWarn) {
  {
    ScopedEnv env("NUBREL_ASYNC_IO_TYPE", "");
    nubrel_testing::StreamCapture out(std::cout);
    EXPECT_EQ(nubrelStartupStreamType(), VELM_MB_AIO);
    EXPECT_EQ(out.text(), "");
  }
  {
    ScopedEnv env("NUBREL_ASYNC_IO_TYPE", "NullStream");
    nubrel_testing::StreamCapture out(std::cout);
    EXPECT_EQ(nubrelStartupStreamType(), VELM_nullstream);
    EXPECT_EQ(out.text(),
              "warning: nubrel_store: the stream type nullstream discards every pushed value; no "
              "value can be popped back\n");
  }
  const long page = sysconf(_SC_PAGESIZE);
  const std::uint64_t floor = page > 4096 ? static_cast<std::uint64_t>(page) : 4096;
  const struct {
    VelmStreamType type;
    std::uint64_t size, buffers;
    bool warns;
  } cases[] = {
      {VELM_MB_AIO, 1, 1, true},
      {VELM_MB_AIO, 1000000, 1000000, true},
      {VELM_MB_SyncIO, floor * 8, 8, false},
      {VELM_SBB_Files, floor * 8 - 1, 8, true},
      {VELM_CFile, 1, 1, false},
      {VELM_stringstream, 1, 8, false},
  };
  for (const auto& c : cases) {
    nubrel_testing::StreamCapture out(std::cout);
    nubrelWarnSmallBlocks(c.type, c.size, c.buffers);
    const std::string expected =
        c.warns ? "warning: nubrel_store: blocks of " + std::to_string(c.size / c.buffers) +
                      " bytes (NUBREL_STACK_BUFFER_SIZE " + std::to_string(c.size) + " over " +
                      std::to_string(c.buffers) + " buffers) are smaller than " + std::to_string(floor) +
                      " bytes; each block costs a transfer of its own, far below disk speed\n"
                : std::string();
    EXPECT_EQ(out.text(), expected) << velmStreamTypeName(c.type) << " " << c.size << "/" << c.buffers;
  }
}

}  // namespace
