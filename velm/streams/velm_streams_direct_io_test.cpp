// A file system without direct I/O (ramfs) under MB_LIBAIO, which always
// opens its file with O_DIRECT: the refusal is named and the stream is bad
// from the start, so the stack refuses to start.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "testing/child_process.h"
#include "testing/fixtures.h"
#include "velm/asyncio/AsyncIOFactory.h"
#include "velm/streams/velm_streams.h"

namespace {

using nubrel_testing::LogCapture;
using nubrel_testing::TempDir;

// Mounted in a mount namespace of a child process of its own, where the
// machine allows it.
TEST(DirectIoRefusal, MbLibaioOnRamfsNamesTheRefusalAndGivesABadStream) {
  if (!VELM::asyncIOTypeAvailable(VELM::AsyncIO_LIBAIO)) GTEST_SKIP() << "built without libaio";
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string mountPoint = dir.file("ramfs");
  ASSERT_EQ(0, ::mkdir(mountPoint.c_str(), 0700));
  const auto mountRamfs = [&] {
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("none", mountPoint.c_str(), "ramfs", 0, "mode=0700") == 0;
  };
  {
    const nubrel_testing::ChildResult child = nubrel_testing::runInChild([&] { return mountRamfs() ? 0 : 77; });
    if (!child.exited || child.exitCode != 0) {
      GTEST_SKIP() << "no permission to mount a ramfs in a mount namespace of its own";
    }
  }
  nubrel_testing::inFreshProcess(dir, [&] {
    ASSERT_TRUE(mountRamfs());
    const std::string file = mountPoint + "/stack";
    {
      LogCapture log;
      const std::unique_ptr<VELM::VelmStreamWrapper> wrapper =
          VELM::create(file, VELM_MB_LIBAIO, 8 * 4096, 2, 1);
      ASSERT_NE(nullptr, wrapper);
      EXPECT_TRUE(wrapper->getStream()->bad()) << "the stack must not start";
      EXPECT_NE(std::string::npos,
                log.text().find("open() of file '" + file + "' failed: Invalid argument\n"
                                "error: the file system of '" + file +
                                "' refuses O_DIRECT (direct I/O)\n"))
          << log.text();
      EXPECT_EQ(std::string::npos, log.text().find("io_setup")) << log.text();
      (void)wrapper->removeFile();
    }
    ::umount(mountPoint.c_str());
  });
}

}  // namespace
