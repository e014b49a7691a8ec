// The stack file's name as the start-up configuration makes it.
#include "gateway/startup.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "mexhost.h"

namespace {

using mexhost::ScopedEnv;

std::string generated(const std::string& prefix) {
  char host[65] = {};
  gethostname(host, sizeof host);
  host[64] = '\0';
  return prefix + "nubrel-stack-tpx-" + host + "-" + std::to_string(getpid()) + ".nbk";
}

TEST(StackFileName, FileThenDirectoryThenTmpThenTheCurrentDirectory) {
  const std::nullopt_t unset = std::nullopt;
  const struct {
    const char* name;
    std::optional<std::string> file, dir, tmp;
    std::string expected;
  } cases[] = {
      {"nothing set", unset, unset, unset, generated("")},
      {"TMP", unset, unset, std::string("/tmp"), generated("/tmp/")},
      {"empty TMP is ignored", unset, unset, std::string(""), generated("")},
      {"directory before TMP", unset, std::string("/var/x"), std::string("/tmp"), generated("/var/x/")},
      {"empty directory is the root", unset, std::string(""), std::string("/tmp"), generated("/")},
      {"file before everything", std::string("/a/b.nbk"), std::string("/var/x"), std::string("/tmp"),
       "/a/b.nbk"},
      {"empty file name", std::string(""), std::string("/var/x"), unset, ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"NUBREL_STACK_FILE", c.file}, {"NUBREL_STACK_DIR", c.dir}, {"TMP", c.tmp}};
    EXPECT_EQ(stackFileName("tpx"), c.expected) << c.name;
  }
}

}  // namespace
