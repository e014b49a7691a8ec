/*
 * Checks the stream type functions and the factory against exact tables of names, parse results
 * and log text. The enumeration tests walk the type table by index, compare lookups by value,
 * index and name with the row itself, and then feed in values past the end. The factory tests
 * build wrappers from a path, type, buffer size, buffer count and verbosity, and compare the
 * captured log with whole expected strings, so a changed word or an extra line fails them. The
 * last test hooks into the building of block chains and sends data through the stream and back.
 */
#include "velm/asyncio/AsyncIOFactory.h"
#include "velm/streams/velm_streams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "testing/ForwardingAsyncIO.h"
#include "testing/RecordingBlockSinkSource.h"
#include "testing/capture.h"
#include "testing/files.h"
#include "velm/streams/StreambufNull.h"

namespace {

using nubrel_testing::CerrCapture;
using nubrel_testing::LogCapture;

// A std::string rather than a char pointer, so that EXPECT_EQ against the returned text compares
// characters and not addresses.
const std::string kUnknown = "unknown value in enumeration VelmStreamType";

TEST(VelmStreamType, EveryConstantHasItsNameAndIsFoundByIndexAndByName) {
  // The valid values are therefore 0 to 14, which is why the tests below use 15 as the first one
  // out of range. A new type changes this count and those cases.
  ASSERT_EQ(velmStreamTypeCount(), 15u);
  CerrCapture errors;
  for (std::uint32_t i = 0; i < velmStreamTypeCount(); ++i) {
    const VELM::StreamTypeInfo& row = VELM::streamTypeTable()[i];
    SCOPED_TRACE(row.name);
    const auto type = static_cast<VelmStreamType>(i);
    EXPECT_EQ(row.type, type);
    // Compares addresses: the lookup must hand out the table's own row, not a copy of it.
    EXPECT_EQ(VELM::streamTypeInfo(type), &row);
    EXPECT_STREQ(velmStreamTypeName(type), row.name);
    EXPECT_STREQ(velmStreamTypeDescription(type), "");
    EXPECT_EQ(velmStreamTypeAt(i), type);
    std::string lower = row.name;
    // The lambda takes unsigned char because tolower is undefined for negative values other than
    // EOF, which a plain char may hold.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    // For MB_AIO the four spellings are MB_AIO, mb_aio, VELM_mb_aio and velm_MB_AIO, so the case
    // of the prefix and that of the name vary independently.
    for (const std::string& text : {std::string(row.name), lower, "VELM_" + lower,
                                    "velm_" + std::string(row.name)}) {
      // Starts at neither 0 nor 1, so the check below shows that the flag is written on success
      // too and not merely left alone.
      int error = -1;
      EXPECT_EQ(parseVelmStreamType(text.c_str(), &error), type) << text;
      EXPECT_EQ(error, 0) << text;
      EXPECT_EQ(parseVelmStreamType(text.c_str()), type) << text;
    }
  }
  EXPECT_EQ(errors.text(), "");
}

TEST(VelmStreamType, ValuesAboveTheLastAreUnknown) {
  // 15 is the first value past the table; 0xFFFFFFFF would slip through an upper bound check done
  // in signed arithmetic, where it becomes -1.
  for (std::uint32_t value : {15u, 16u, 0xFFFFFFFFu}) {
    const auto type = static_cast<VelmStreamType>(value);
    EXPECT_EQ(velmStreamTypeName(type), kUnknown) << value;
    EXPECT_EQ(velmStreamTypeDescription(type), kUnknown) << value;
    EXPECT_EQ(VELM::streamTypeInfo(type), nullptr) << value;
  }
}

// The facts of the table that the front end and the fault suites rely on.
TEST(VelmStreamType, TheTableSaysWhichTypesAreBlockBufferedAndOverWhichKind) {
  using VELM::StreamChain;
  // For rows other than OneFile, AsyncIO_NONE just fills the field and is not compared. MB_SyncIO
  // is a OneFile row whose kind really is AsyncIO_NONE, so there it is checked.
  const struct {
    VelmStreamType type;
    StreamChain chain;
    VELM::AsyncIOType kind;  // for StreamChain::OneFile
  } cases[] = {
      {VELM_nullstream, StreamChain::Plain, VELM::AsyncIO_NONE},
      {VELM_stringstream, StreamChain::Plain, VELM::AsyncIO_NONE},
      {VELM_fstream, StreamChain::Plain, VELM::AsyncIO_NONE},
      {VELM_CFile, StreamChain::Plain, VELM::AsyncIO_NONE},
      {VELM_WinFile, StreamChain::Plain, VELM::AsyncIO_NONE},
      {VELM_SBB_Files, StreamChain::FilePerBlock, VELM::AsyncIO_NONE},
      {VELM_MB_SyncIO, StreamChain::OneFile, VELM::AsyncIO_NONE},
      {VELM_MB_OSHints, StreamChain::OneFile, VELM::AsyncIO_OSHINTS},
      {VELM_MB_AIO, StreamChain::OneFile, VELM::AsyncIO_AIO},
      {VELM_MB_MPIO, StreamChain::OneFile, VELM::AsyncIO_MPIO},
      {VELM_MB_LIBAIO, StreamChain::OneFile, VELM::AsyncIO_LIBAIO},
      {VELM_MB_WIN, StreamChain::OneFile, VELM::AsyncIO_WINIO},
  };
  for (const auto& c : cases) {
    const VELM::StreamTypeInfo& row = *VELM::streamTypeInfo(c.type);
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(row.chain == c.chain);
    EXPECT_EQ(row.blockBuffered(), c.chain != StreamChain::Plain);
    if (c.chain == StreamChain::OneFile) {
      EXPECT_EQ(row.asyncKind, c.kind);
      // Availability depends on the platform and the build, so the row is held against
      // asyncIOTypeAvailable instead of a fixed value.
      EXPECT_EQ(row.built(), VELM::asyncIOTypeAvailable(c.kind));
    }
  }
  // These three have an index and a name like the other rows, and parse like them, but no build
  // may report them as built.
  for (VelmStreamType never : {VELM_unused1, VELM_unused2, VELM_unused3}) {
    EXPECT_FALSE(VELM::streamTypeInfo(never)->built()) << velmStreamTypeName(never);
  }
}

TEST(VelmStreamType, IndexOutOfRangeWritesToTheLogStreamAndGivesNullstream) {
  // The message shows the index as a signed 32-bit number: 0x80000000 appears as -2147483648 and
  // 0xFFFFFFFF as -1, while 15 is unchanged.
  const struct {
    std::uint32_t index;
    const char* line;
  } cases[] = {
      {15, "error: VelmStreamType constant index 15 out of range\n"},
      {0x80000000u, "error: VelmStreamType constant index -2147483648 out of range\n"},
      {0xFFFFFFFFu, "error: VelmStreamType constant index -1 out of range\n"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    CerrCapture errors;
    EXPECT_EQ(velmStreamTypeAt(c.index), VELM_nullstream) << c.index;
    EXPECT_EQ(log.text(), c.line);
    EXPECT_EQ(errors.text(), "") << "through the log stream only";
  }
}

TEST(VelmStreamType, ParseTable) {
  // One prefix is accepted in any case and the rest must match a whole name: a second prefix, a
  // blank at either end or a shortened name is unknown. Null and empty text give nullstream
  // without an error, but a bare "VELM_" is an error, although nothing follows its prefix. Since
  // nullstream is also the result for unknown text, the flag or the log line is what tells the two
  // apart.
  const struct {
    const char* text;  // nullptr: the null text
    VelmStreamType expected;
    bool unknown;
  } cases[] = {
      {"MB_AIO", VELM_MB_AIO, false},
      {"mb_aio", VELM_MB_AIO, false},
      {"VELM_MB_AIO", VELM_MB_AIO, false},
      {"velm_mb_aio", VELM_MB_AIO, false},
      {"CFILE", VELM_CFile, false},
      {"cfile", VELM_CFile, false},
      {"Velm_CFile", VELM_CFile, false},
      {"sbb_files", VELM_SBB_Files, false},
      {"", VELM_nullstream, false},
      {nullptr, VELM_nullstream, false},
      {"MB-AIO", VELM_nullstream, true},
      {"VELM_", VELM_nullstream, true},
      {"MB_AIO ", VELM_nullstream, true},
      {" MB_AIO", VELM_nullstream, true},
      {"VELM_VELM_MB_AIO", VELM_nullstream, true},
      {"MB", VELM_nullstream, true},
  };
  for (const auto& c : cases) {
    // Null needs its own branch, because building a std::string from a null pointer is undefined.
    // The expected line below needs none: the null row is not marked unknown, so its text is not
    // read there.
    const std::string shown = c.text == nullptr ? "(null)" : std::string("'") + c.text + "'";
    SCOPED_TRACE(shown);
    LogCapture log;
    {
      CerrCapture errors;
      EXPECT_EQ(parseVelmStreamType(c.text), c.expected);
      const std::string line =
          c.unknown ? "error: unknown VelmStreamType constant named `" + std::string(c.text) + "'\n"
                    : "";
      // take also empties the capture, so the check at the end of the loop body sees just what the
      // call with a flag wrote.
      EXPECT_EQ(log.take(), line);
      EXPECT_EQ(errors.text(), "");
    }
    {
      CerrCapture errors;
      int error = -1;
      EXPECT_EQ(parseVelmStreamType(c.text, &error), c.expected);
      EXPECT_EQ(error, c.unknown ? 1 : 0);
      EXPECT_EQ(errors.text(), "") << "silent with a flag";
    }
    EXPECT_EQ(log.text(), "");
  }
}

// The factory's own lines, for the types that build nothing and for the null
// stream, whose stream buffer stays quiet at any level.
TEST(VelmCreate, LinesPerTypeAndVerbosity) {
  const std::string na = " is not available\n";
  // The type is a plain integer so that rows can hold values outside the enumeration. Error lines
  // appear at verbosity 0 as well, while the creation line needs at least 1. Sizes are scaled by
  // 1024: 1536 becomes 1.5 kB, and 1023 stays in bytes. Type 15 yields no error line, so at
  // verbosity 0 the null result is its one sign of failure.
  const struct {
    std::uint32_t type;
    std::uint32_t verbosity;
    std::uint64_t bufferSize;
    bool built;
    std::string lines;
  } cases[] = {
      {VELM_unused2, 1, 1073741824, false,
       "VELM::create: stream of type unused2, buffer 1 GB\nerror: stream type unused2" + na},
      {VELM_unused2, 0, 1073741824, false, "error: stream type unused2" + na},
      {VELM_unused1, 0, 0, false, "error: stream type unused1" + na},
      {VELM_unused3, 0, 0, false, "error: stream type unused3" + na},
#ifndef VELM_WITH_MPI
      {VELM_MB_MPIO, 0, 0, false,
       "error: stream type MB_MPIO is not available, because MPI support was not enabled\n"},
#endif
      {VELM_MB_LIBAIO, 2, 1536, false,
       "VELM::create: stream of type MB_LIBAIO, buffer 1.5 kB\n"
       "error: stream type MB_LIBAIO is not available, because libaio.h was not present\n"},
#ifdef _WIN32
      {VELM_MB_OSHints, 0, 0, false,
       "error: stream type MB_OSHints is not available, because posix_fadvise was not present\n"},
      {VELM_MB_AIO, 1, 0, false,
       "VELM::create: stream of type MB_AIO, buffer 0 B\n"
       "error: stream type MB_AIO is not available, because aio.h was not present\n"},
#else
      {VELM_WinFile, 0, 0, false,
       "error: stream type WinFile is only available on Windows systems\n"},
      {VELM_MB_WIN, 0, 0, false, "error: stream type MB_WIN is only available on Windows systems\n"},
#endif
      {15, 1, 1023, false,
       "VELM::create: stream of type unknown value in enumeration VelmStreamType, buffer 1023 B\n"},
      {15, 0, 1023, false, ""},
      {0xFFFFFFFFu, 0, 0, false, ""},
      {VELM_nullstream, 3, 1048576, true, "VELM::create: stream of type nullstream, buffer 1 MB\n"},
      {VELM_nullstream, 0, 1048576, true, ""},
      {VELM_stringstream, 1, 4096, true, "VELM::create: stream of type stringstream, buffer 4 kB\n"},
      {VELM_stringstream, 0, 0, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type) + " verbosity " + std::to_string(c.verbosity));
    // Built where libaio is present (its lines are those of the block chain).
    if (c.type == VELM_MB_LIBAIO && VELM::asyncIOTypeAvailable(VELM::AsyncIO_LIBAIO)) continue;
    LogCapture log;
    // The path is not meant to exist: the two types built here must succeed without opening it,
    // and their removeFile must still return 0.
    std::unique_ptr<VELM::VelmStreamWrapper> wrapper = VELM::create(
        "/nonexistent/never", static_cast<VelmStreamType>(c.type), c.bufferSize, 1, c.verbosity);
    EXPECT_EQ(wrapper != nullptr, c.built);
    if (wrapper != nullptr) {
      ASSERT_NE(wrapper->getStream(), nullptr);
      EXPECT_TRUE(wrapper->getStream()->good());
      EXPECT_EQ(wrapper->removeFile(), 0);
      // Destroyed before the log is compared, so a line written during teardown would fail the row
      // too.
      wrapper.reset();
    }
    EXPECT_EQ(log.text(), c.lines);
  }
}

// The block store gets the factory's level, the block-buffered stream buffer
// that level reduced by 2 (0 below 2). One file per block opens only its
// lock file at creation, silently, so these are all the lines of building
// the chain.
TEST(VelmCreate, BlockChainLinesPerVerbosity) {
  // 64 B in 2 buffers gives the 32 B of the next two lines, and 1073741824 B in 8 gives 134217728
  // B, which the block store prints unscaled. The blocker's line first appears at verbosity 3,
  // where its own level is 3 - 2 = 1.
  const std::string created = "VELM::create: stream of type SBB_Files, buffer 64 B\n";
  const std::string store = "BlockSinkSourceFiles: one buffer of size 32 B\n";
  const std::string blocker = "StreambufBlocker: backend has buffer size 32 B\n";
  const struct {
    std::uint32_t verbosity;
    std::uint64_t bufferSize;
    std::uint64_t numBuffers;
    std::string lines;
  } cases[] = {
      {0, 64, 2, ""},
      {1, 64, 2, created + store},
      {2, 64, 2, created + store},
      {3, 64, 2, created + store + blocker},
      {1, 1073741824, 8,
       "VELM::create: stream of type SBB_Files, buffer 1 GB\n"
       "BlockSinkSourceFiles: one buffer of size 134217728 B\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("verbosity " + std::to_string(c.verbosity) + ", " +
                 std::to_string(c.bufferSize) + " B in " + std::to_string(c.numBuffers));
    // Declared before the wrapper and so destroyed after it: the directory must outlast the chain
    // that keeps files in it.
    nubrel_testing::TempDir dir;
    LogCapture log;
    const std::unique_ptr<VELM::VelmStreamWrapper> wrapper = VELM::create(
        dir.file("stack"), VELM_SBB_Files, c.bufferSize, c.numBuffers, c.verbosity);
    ASSERT_NE(wrapper, nullptr);
    EXPECT_TRUE(wrapper->getStream()->good());
    EXPECT_EQ(log.text(), c.lines);
    EXPECT_EQ(wrapper->removeFile(), 0);
  }
}

// An empty path and a buffer size of 0 are accepted for this type, which has neither a file nor
// blocks.
TEST(VelmCreate, NullStreamRunsOnAStreambufNull) {
  const std::unique_ptr<VELM::VelmStreamWrapper> wrapper = VELM::create("", VELM_nullstream, 0, 1, 0);
  ASSERT_NE(wrapper, nullptr);
  EXPECT_NE(dynamic_cast<VELM::StreambufNull*>(wrapper->getStream()->rdbuf()), nullptr);
}

// Counts the writes that reach the asynchronous I/O object.
class CountingAsyncIO final : public nubrel_testing::ForwardingAsyncIO {
 public:
  using ForwardingAsyncIO::ForwardingAsyncIO;
  int writes = 0;
  // Counts before forwarding, so a write that fails further down is counted as well.
  int iwrite(const char* b, std::uint64_t s, std::int64_t o, std::uint32_t* h) override {
    ++writes;
    return ForwardingAsyncIO::iwrite(b, s, o, h);
  }
};

TEST(VelmCreate, TheSeamPutsWrappersIntoTheRealChainOfEveryBlockType) {
  std::vector<VelmStreamType> types;
  for (std::uint32_t i = 0; i < velmStreamTypeCount(); ++i) {
    const VELM::StreamTypeInfo& row = VELM::streamTypeTable()[i];
    // MB_LIBAIO works with direct I/O and aligned blocks only (its own
    // suites run it).
    if (row.blockBuffered() && row.built() && row.type != VELM_MB_LIBAIO) types.push_back(row.type);
  }
  // Guards against an empty or nearly empty list, with which the loop below would pass while
  // testing next to nothing.
  EXPECT_GE(types.size(), 2u);
  for (const VelmStreamType type : types) {
    SCOPED_TRACE(velmStreamTypeName(type));
    const bool hasAsyncIO = VELM::streamTypeInfo(type)->chain == VELM::StreamChain::OneFile;
    nubrel_testing::TempDir dir;
    ASSERT_TRUE(dir.ok());
    // The test owns both wrappers, and the seams hand the chain raw pointers to them. They are
    // declared outside the inner scope so that they outlive the stream, which may still use them
    // while it is being destroyed.
    std::unique_ptr<CountingAsyncIO> counting;
    std::unique_ptr<nubrel_testing::RecordingBlockSinkSource> recording;
    VELM::ChainSeams seams;
    // A seam receives the object the factory built and returns the one the chain is to use in its
    // place. Both lambdas capture by reference, so they must not be called after this iteration.
    seams.asyncIO = [&](VELM::AsynchronousIO* built) -> VELM::AsynchronousIO* {
      counting = std::make_unique<CountingAsyncIO>(built);
      return counting.get();
    };
    seams.blockStore = [&](VELM::BlockSinkSource* built) -> VELM::BlockSinkSource* {
      recording = std::make_unique<nubrel_testing::RecordingBlockSinkSource>(built);
      return recording.get();
    };
    // With caching kept no advice line is written.
    VELM::IOSettings settings;
    settings.bufferCaching = 1;
    settings.aioTuning.useAioInit = 0;
    LogCapture log;
    {
      // 256 B in 2 buffers makes blocks of 128 B. The 1000 bytes written below span 8 blocks, more
      // than the buffers hold, so data has to travel to the block store and back, and the 100 B
      // pieces stay below the block size.
      const std::unique_ptr<VELM::VelmStreamWrapper> wrapper =
          VELM::create(dir.file("stack"), type, 256, 2, 0, seams, settings);
      ASSERT_NE(wrapper, nullptr);
      std::iostream& stream = *wrapper->getStream();
      const std::string bytes(1000, 'v');
      // Writes and reads smaller than a block (larger ones draw a warning).
      for (std::size_t at = 0; at < bytes.size(); at += 100) stream.write(bytes.data() + at, 100);
      std::string back(bytes.size(), '\0');
      stream.seekg(0);
      for (std::size_t at = 0; at < back.size(); at += 100) stream.read(&back[at], 100);
      // Reading exactly the 1000 bytes written does not set eofbit, so good() fails here only on a
      // real error or a short read.
      EXPECT_TRUE(stream.good());
      EXPECT_EQ(back, bytes);
      ASSERT_NE(recording, nullptr);
      EXPECT_FALSE(recording->calls.empty());
      // The asyncIO seam must be called for OneFile chains and left alone for FilePerBlock, which
      // has no such object, whereas the blockStore seam is expected for both.
      EXPECT_EQ(counting != nullptr, hasAsyncIO);
      if (counting) {
        EXPECT_GT(counting->writes, 0);
      }
      (void)wrapper->removeFile();
    }
    // Read after the inner scope has closed, so the teardown of the chain has to be silent too.
    EXPECT_EQ(log.text(), "");
    // This stands in for the ignored result of removeFile: once the wrapper is gone, neither data
    // nor lock files may remain.
    EXPECT_TRUE(dir.entries().empty());
  }
}

}  // namespace
