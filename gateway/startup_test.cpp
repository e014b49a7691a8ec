// The start-up configuration: the stack file's name, the warnings, and the
// settings read for the stack file and the I/O library's chain.
#include "gateway/startup.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "mexhost.h"
#include "testing/capture.h"
#include "testing/ScopedEnv.h"
#include "velm/diag/diag.h"

namespace {

using nubrel_testing::ScopedEnv;

// Builds the expected name from the system calls directly, not through the platform functions that
// stackFileName uses, so an error there would show. The prefix must bring its own closing
// separator.
std::string generated(const std::string& prefix) {
  char host[65] = {};
  gethostname(host, sizeof host);
  // gethostname may leave a truncated name without a terminator, so the last byte is set by hand.
  host[64] = '\0';
  return prefix + "nubrel-stack-tpx-" + host + "-" + std::to_string(getpid()) + ".nbk";
}

TEST(StackFileName, FileThenDirectoryThenTmpThenTheCurrentDirectory) {
  const std::nullopt_t unset = std::nullopt;
  char here[4096] = {};
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  const std::string cwd(here);
  // In each row nullopt means unset and an empty string means set to empty; both must give the
  // same name. The row with the file d/b.nbk and the directory /var/x expects the current
  // directory in front, because a given file name is not combined with the directory variable.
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
  // The same floor as in nubrelWarnSmallBlocks, worked out here so that the rows hold on systems
  // with larger pages.
  const std::uint64_t floor = page > 4096 ? static_cast<std::uint64_t>(page) : 4096;
  // The rows sit on both sides of the limit: floor * 8 bytes over 8 buffers give blocks of exactly
  // the floor and no warning, while one byte less rounds down to floor - 1 and warns. The last two
  // rows have tiny sizes but types that are not block-buffered, so they stay silent.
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

namespace {

// The I/O library's log stream, captured for one scope.
class LogLines {
 public:
  // text_ is already constructed when the body hands out its address, and the stream in use before
  // is kept first so that it can be put back.
  LogLines() : saved_(VELM::logStream) { VELM::setLogStream(&text_); }
  // Runs before text_ is destroyed, so the library's log stream is not left pointing to a dead
  // object.
  ~LogLines() { VELM::setLogStream(saved_); }
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::ostream* saved_;
};

// Holds each variable that nubrelStartupIOSettings can read. One test makes all of them malformed
// and the other unsets them first, so a variable added there but not here would escape the first
// test and let the machine's environment into the second.
const char* const kLibraryVariables[] = {"VELM_ODIRECT", "VELM_BUFFER_CACHING", "VELM_USE_AIO_INIT", "AIO_THREADS",
                                         "AIO_NUM",      "AIO_IDLE_TIME",       "VELM_VERIFY",       "NUBREL_MPIO_HINTS",
                                         "VELM_COMPRESS", "VELM_COMPRESS_THREADS"};

std::string invalid(const std::string& name, const std::string& defaultValue) {
  return "error: parameter string \"" + name + "\" not a valid double: \"x\", using default value " + defaultValue +
         "\n";
}

// Each type's chain reads the variables that its objects use, in the order
// in which they are built, and no others: every variable malformed, the
// error lines show which are read and in which order.
TEST(StartupIOSettings, EachTypeReadsTheVariablesOfItsChainInOrder) {
  const std::string direct = invalid("VELM_ODIRECT", "0"), caching = invalid("VELM_BUFFER_CACHING", "0"),
                    verify = invalid("VELM_VERIFY", "1");
  // The 6 is the number of buffers that the loop below passes, which is the default of both
  // AIO_THREADS and AIO_NUM.
  const std::string tuning = invalid("VELM_USE_AIO_INIT", "1") + invalid("AIO_THREADS", "6") +
                             invalid("AIO_NUM", "6") + invalid("AIO_IDLE_TIME", "10");
  const std::string compress =
      "error: parameter string \"VELM_COMPRESS\" not one of 0, lz4, zstd: \"x\", using default value 0\n" +
      invalid("VELM_COMPRESS_THREADS", std::to_string(VELM::defaultCompressThreads()));
  struct Case {
    VelmStreamType type;
    std::string lines;
  };
  // The types with an empty text read nothing. NUBREL_MPIO_HINTS appears in no line, since it is
  // taken as free text without a check; the loop looks at it through the settings instead.
  std::vector<Case> cases = {
      {VELM_nullstream, ""},
      {VELM_stringstream, ""},
      {VELM_fstream, ""},
      {VELM_CFile, ""},
      {VELM_unused2, ""},
      {static_cast<VelmStreamType>(15), ""},
      {VELM_SBB_Files, direct + verify + compress},
      {VELM_MB_SyncIO, direct + caching + verify + compress},
      {VELM_MB_OSHints, direct + caching + verify + compress},
      {VELM_MB_AIO, direct + caching + tuning + verify + compress},
  };
  // What these types read depends on the build, since a type that is not built returns before any
  // read. The table must hold a row for them even then, as the pointer is used directly.
  if (VELM::streamTypeInfo(VELM_MB_LIBAIO)->built()) {
    cases.push_back({VELM_MB_LIBAIO, caching + verify + direct + compress});  // opened for direct I/O always
  } else {
    cases.push_back({VELM_MB_LIBAIO, ""});
  }
  if (VELM::streamTypeInfo(VELM_MB_MPIO)->built()) cases.push_back({VELM_MB_MPIO, direct + caching + verify + compress});
  if (!VELM::streamTypeInfo(VELM_MB_WIN)->built()) cases.push_back({VELM_MB_WIN, ""});
  ScopedEnv env;
  for (const char* name : kLibraryVariables) env.set(name, "x");
  for (const Case& c : cases) {
    LogLines log;
    nubrel_testing::StreamCapture out(std::cout);
    const VELM::IOSettings settings = nubrelStartupIOSettings(c.type, 6);
    EXPECT_EQ(log.text(), c.lines) << velmStreamTypeName(c.type);
    EXPECT_EQ(out.text(), "") << velmStreamTypeName(c.type);
    EXPECT_EQ(settings.oDirect, 0);
    EXPECT_EQ(settings.verify, 1);
    EXPECT_EQ(settings.mpioHints, c.type == VELM_MB_MPIO ? "x" : "");
    EXPECT_EQ(settings.compression, VELM::Compression::Off);
  }
}

TEST(StartupIOSettings, ValuesDefaultsAndErrorLines) {
  const std::nullopt_t unset = std::nullopt;
  using Setting = std::pair<std::string, std::optional<std::string>>;
  // Each expected value starts from the defaults of VELM::IOSettings and is changed by a lambda
  // called on the spot, so a row names only what differs. The braces of aioTuning hold useAioInit,
  // threads, num and idleTime, in that order.
  const struct {
    const char* name;
    std::vector<Setting> env;
    std::uint64_t numBuffers;
    VELM::IOSettings expected;
    std::string lines;  // on the log stream
  } cases[] = {
      {"nothing set", {}, 8,
       [] {
         // useAioInit and idleTime are left at the struct's own defaults, which must therefore
         // agree with the defaults that nubrelStartupIOSettings uses, 1 and 10.
         VELM::IOSettings s;
         s.aioTuning.threads = 8;
         s.aioTuning.num = 8;
         return s;
       }(),
       ""},
      {"every variable set",
       {{"VELM_ODIRECT", "1"}, {"VELM_BUFFER_CACHING", "1"}, {"VELM_VERIFY", "0"}, {"VELM_USE_AIO_INIT", "2"},
        {"AIO_THREADS", "3"}, {"AIO_NUM", "5"}, {"AIO_IDLE_TIME", "0"}},
       8,
       [] {
         VELM::IOSettings s;
         s.oDirect = 1;
         s.bufferCaching = 1;
         s.verify = 0;
         s.aioTuning = {2, 3, 5, 0};
         return s;
       }(),
       ""},
      {"switched off, the others still read", {{"VELM_USE_AIO_INIT", "0"}, {"AIO_NUM", "many"}}, 8,
       [] {
         VELM::IOSettings s;
         // The 0 for VELM_USE_AIO_INIT does not stop the reads after it: AIO_NUM is still parsed,
         // reported and replaced by the buffer count 8.
         s.aioTuning = {0, 8, 8, 10};
         return s;
       }(),
       "error: parameter string \"AIO_NUM\" not a valid double: \"many\", using default value 8\n"},
      {"out of range gives the default", {{"AIO_THREADS", "0"}, {"VELM_ODIRECT", "abc"}}, 4,
       [] {
         VELM::IOSettings s;
         // AIO_THREADS of 0 is below its minimum of 1 and becomes the buffer count 4. The
         // VELM_ODIRECT line comes first although the row sets it last, because the order follows
         // the chain.
         s.aioTuning = {1, 4, 4, 10};
         return s;
       }(),
       "error: parameter string \"VELM_ODIRECT\" not a valid double: \"abc\", using default value 0\n"
       "error: parameter value \"AIO_THREADS\" out of range: 0(\"0\"), using default value 4\n"},
      {"fraction truncated", {{"VELM_ODIRECT", "0.7"}, {"VELM_VERIFY", "0.9"}}, 2,
       [] {
         VELM::IOSettings s;
         // 0.9 lies within 0..1 and is then truncated to 0, which turns off a setting whose
         // default is 1.
         s.verify = 0;
         s.aioTuning = {1, 2, 2, 10};
         return s;
       }(),
       ""},
      {"above 2147483647 clamped", {{"AIO_THREADS", "3e9"}, {"AIO_NUM", "1e200"}, {"AIO_IDLE_TIME", "2147483648"}},
       8,
       [] {
         VELM::IOSettings s;
         // The range reaches 1e200, so no error line is expected; 2147483648 is one above the
         // largest signed 32-bit value and is clamped to 2147483647.
         s.aioTuning = {1, 2147483647, 2147483647, 2147483647};
         return s;
       }(),
       ""},
      {"the buffers beyond 32 bits as the chain passes them", {}, (std::uint64_t{1} << 32) + 3,
       [] {
         VELM::IOSettings s;
         // 4294967296 + 3 keeps only its low 32 bits, so the default for both counts is 3, not
         // 2147483647.
         s.aioTuning = {1, 3, 3, 10};
         return s;
       }(),
       ""},
      {"compression", {{"VELM_COMPRESS", "ZSTD"}, {"VELM_COMPRESS_THREADS", "2.5"}}, 8,
       [] {
         VELM::IOSettings s;
         s.aioTuning = {1, 8, 8, 10};
         s.compression = VELM::Compression::Zstd;
         s.compressThreads = 2;
         return s;
       }(),
       ""},
      {"compression refused", {{"VELM_COMPRESS", "lz4 "}, {"VELM_COMPRESS_THREADS", "65"}}, 8,
       [] {
         VELM::IOSettings s;
         // The blank after lz4 makes the name unknown, and 65 is one above the maximum of 64; both
         // settings end at their defaults.
         s.aioTuning = {1, 8, 8, 10};
         return s;
       }(),
       "error: parameter string \"VELM_COMPRESS\" not one of 0, lz4, zstd: \"lz4 \", using default value 0\n"
       "error: parameter value \"VELM_COMPRESS_THREADS\" out of range: 65(\"65\"), using default value " +
           std::to_string(VELM::defaultCompressThreads()) + "\n"},
      {"empty is unset", {{"VELM_VERIFY", ""}, {"AIO_NUM", unset}}, 8,
       [] {
         VELM::IOSettings s;
         s.aioTuning = {1, 8, 8, 10};
         return s;
       }(),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv scope;
    // Unset first and then set, so that each row starts from the same state; the other order would
    // erase the row's own values.
    for (const char* name : kLibraryVariables) scope.set(name, unset);
    for (const Setting& s : c.env) scope.set(s.first, s.second);
    LogLines log;
    // This type's chain reads each variable of the list except NUBREL_MPIO_HINTS, so one type
    // serves all rows.
    const VELM::IOSettings got = nubrelStartupIOSettings(VELM_MB_AIO, c.numBuffers);
    EXPECT_EQ(log.text(), c.lines);
    EXPECT_EQ(got.oDirect, c.expected.oDirect);
    EXPECT_EQ(got.bufferCaching, c.expected.bufferCaching);
    EXPECT_EQ(got.verify, c.expected.verify);
    EXPECT_EQ(got.aioTuning.useAioInit, c.expected.aioTuning.useAioInit);
    EXPECT_EQ(got.aioTuning.threads, c.expected.aioTuning.threads);
    EXPECT_EQ(got.aioTuning.num, c.expected.aioTuning.num);
    EXPECT_EQ(got.aioTuning.idleTime, c.expected.aioTuning.idleTime);
    EXPECT_EQ(got.compression, c.expected.compression);
    EXPECT_EQ(got.compressThreads, c.expected.compressThreads);
  }
}

TEST(StartupPrefetch, ReadOnlyForBlockBufferedTypesWithItsDefaultAndErrorLine) {
  const std::nullopt_t unset = std::nullopt;
  // Without a value the amount is buffers / 2 + 1 in whole numbers: 11 gives 6. An out-of-range 0
  // gives that default and a line, while 1e200 is in range and clamped silently. The last three
  // rows hold bad values that produce no line, which shows that the variable is not read for those
  // types.
  const struct {
    VelmStreamType type;
    std::uint64_t buffers;
    std::optional<std::string> value;
    std::optional<int> amount;
    std::string line;  // on standard output
  } cases[] = {
      {VELM_MB_SyncIO, 8, unset, 5, ""},
      {VELM_MB_SyncIO, 11, unset, 6, ""},
      {VELM_MB_SyncIO, 1, unset, 1, ""},
      {VELM_SBB_Files, 8, std::string("2"), 2, ""},
      {VELM_MB_SyncIO, 8, std::string("0"), 5,
       "error: parameter value \"NUBREL_STACK_PREFETCH\" out of range: 0(\"0\"), using default value 5\n"},
      {VELM_MB_SyncIO, 8, std::string("1e200"), 2147483647, ""},
      {VELM_CFile, 8, std::string("0"), unset, ""},
      {VELM_stringstream, 8, std::string("x"), unset, ""},
      {static_cast<VelmStreamType>(15), 8, std::string("x"), unset, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(velmStreamTypeName(c.type)) + " " + c.value.value_or("(unset)"));
    ScopedEnv env("NUBREL_STACK_PREFETCH", c.value);
    nubrel_testing::StreamCapture out(std::cout);
    EXPECT_EQ(nubrelStartupPrefetch(c.type, c.buffers), c.amount);
    EXPECT_EQ(out.text(), c.line);
  }
}

}  // namespace
