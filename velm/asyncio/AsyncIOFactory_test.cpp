#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "velm/asyncio/AsyncIOFactory.h"
#include "velm/asyncio/SynchronousIO.h"
#ifdef _WIN32
#include "velm/asyncio/AsynchronousIO_WINIO.h"
#else
#include "velm/asyncio/AsynchronousIO_AIO.h"
#ifdef VELM_WITH_MPI
#include "velm/asyncio/AsynchronousIO_MPIO.h"
#endif
#include "velm/asyncio/AsynchronousIO_LIBAIO.h"
#endif
#include "testing/asyncio_test_support.h"

namespace {

using nubrel_testing::CerrCapture;
using nubrel_testing::LogCapture;
using nubrel_testing::TempDir;
using VELM::AsyncIOType;

#ifdef VELM_WITH_MPI
constexpr const char* kMpio = "AsynchronousIO_MPIO";
#else
constexpr const char* kMpio = "";
#endif

// The kinds of the platform: the synchronous one everywhere; the hinted and
// the POSIX asynchronous one on POSIX, the overlapped one on Windows.
// The kinds of the platform: the synchronous one everywhere; the hinted, the
// POSIX asynchronous and (where libaio is built) the Linux native one on
// POSIX, the overlapped one on Windows.
TEST(AsyncIOFactory, BuildsThePlatformsKindsAndRefusesTheOthers) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  struct Case {
    std::uint32_t type;
    const char* name;
    const char* built;  // "" for none
  };
#ifdef _WIN32
  const Case cases[] = {
      {0, "AsyncIO_NONE", "SynchronousIO"},
      {1, "AsyncIO_OSHINTS", ""},
      {2, "AsyncIO_AIO", ""},
      {3, "AsyncIO_MPIO", ""},
      {4, "AsyncIO_LIBAIO", ""},
      {5, "AsyncIO_WINIO", "AsynchronousIO_WINIO"},
#else
  const Case cases[] = {
      {0, "AsyncIO_NONE", "SynchronousIO"},
      {1, "AsyncIO_OSHINTS", "SynchronousIOOSHints"},
      {2, "AsyncIO_AIO", "AsynchronousIO_AIO"},
      {3, "AsyncIO_MPIO", kMpio},
      {4, "AsyncIO_LIBAIO", VELM_HAVE_LIBAIO ? "AsynchronousIO_LIBAIO" : ""},
      {5, "AsyncIO_WINIO", ""},
#endif
      {6, "", ""},
      {7, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type));
    const auto type = static_cast<AsyncIOType>(c.type);
    EXPECT_STREQ(c.name, VELM::asyncIOTypeName(type));
    for (const int verbosity : {1, 2}) {
      SCOPED_TRACE("verbosity " + std::to_string(verbosity));
      const std::string path = dir.file("stack" + std::to_string(c.type));
      LogCapture log;
      CerrCapture cerr;
      const std::unique_ptr<VELM::AsynchronousIO> io =
          VELM::createAsynchronousIO(type, path, 4, verbosity, nubrel_testing::suiteSettings());  // short lines
      const std::string built = c.built;
      if (built.empty()) {
        EXPECT_EQ(nullptr, io);
      } else {
        ASSERT_NE(nullptr, io);
        EXPECT_TRUE(io->isOpen());
        EXPECT_EQ(path, io->fileName());
      }
      EXPECT_EQ(built == "SynchronousIO",
                dynamic_cast<VELM::SynchronousIO*>(io.get()) != nullptr &&
                    dynamic_cast<VELM::SynchronousIOOSHints*>(io.get()) == nullptr);
      EXPECT_EQ(built == "SynchronousIOOSHints",
                dynamic_cast<VELM::SynchronousIOOSHints*>(io.get()) != nullptr);
#ifdef _WIN32
      EXPECT_EQ(built == "AsynchronousIO_WINIO",
                dynamic_cast<VELM::AsynchronousIO_WINIO*>(io.get()) != nullptr);
#else
      EXPECT_EQ(built == "AsynchronousIO_AIO",
                dynamic_cast<VELM::AsynchronousIO_AIO*>(io.get()) != nullptr);
#ifdef VELM_WITH_MPI
      EXPECT_EQ(built == kMpio, dynamic_cast<VELM::AsynchronousIO_MPIO*>(io.get()) != nullptr);
#endif
#if VELM_HAVE_LIBAIO
      EXPECT_EQ(built == "AsynchronousIO_LIBAIO",
                dynamic_cast<VELM::AsynchronousIO_LIBAIO*>(io.get()) != nullptr);
#endif
#endif
      EXPECT_EQ(!built.empty(), VELM::asyncIOTypeAvailable(type));

      const std::string factoryLine = std::string("create AsynchronousIO type ") + c.name + "\n";
      const std::string text = log.text();
      if (verbosity == 2) {
        EXPECT_EQ(0u, text.find(factoryLine)) << "the factory's line comes first:\n" << text;
      } else {
        EXPECT_EQ(std::string::npos, text.find("create AsynchronousIO")) << text;
      }
      if (built.empty()) {
        EXPECT_EQ(verbosity == 2 ? factoryLine : "", text);
      }
    }
  }
}

}  // namespace
