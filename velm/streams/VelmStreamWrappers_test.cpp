#include "velm/streams/VelmStreamWrappers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "testing/capture.h"
#include "testing/ScopedEnv.h"
#include "testing/files.h"
#include "testing/sanitizers.h"
#include "velm/streams/velm_streams.h"
#include "testing/io_settings.h"
#include "testing/direct_io.h"
#include "velm/compress/BlockCodec.h"
#include "velm/streams/VelmStreamTypes.h"

namespace {

using VELM::VelmStreamWrapper;
using nubrel_testing::fileModeOf;
using nubrel_testing::fileSizeOf;
using nubrel_testing::LogCapture;
using nubrel_testing::readFile;
using nubrel_testing::TempDir;
using nubrel_testing::writeFile;

// Small enough that a few hundred bytes span several blocks: 64 bytes in two
// buffers gives blocks of 32 bytes.
constexpr std::uint64_t kBufferSize = 64;
constexpr std::uint64_t kNumBuffers = 2;
constexpr std::uint64_t kBlockSize = kBufferSize / kNumBuffers;

std::unique_ptr<VelmStreamWrapper> make(VelmStreamType type, const std::string& path,
                                        std::uint32_t verbosity = 0,
                                        std::uint64_t bufferSize = kBufferSize) {
  return VELM::create(path, type, bufferSize, kNumBuffers, verbosity);
}

// Writes `count` bytes forward and flushes.
void fill(std::iostream& stream, std::size_t count) {
  const std::string data(count, 'd');
  stream.write(data.data(), static_cast<std::streamsize>(data.size()));
  stream.flush();
}

std::string removalError(const std::string& path) {
  return "error: remove of file '" + path + "' failed: " + std::strerror(ENOENT) + "\n";
}

bool opensAtCreation(VelmStreamType type) { return type != VELM_SBB_Files; }

// The file that a planted object must shadow: the stack file, or the first
// block file of the one-file-per-block type.
std::string firstBackingFile(const TempDir& dir, VelmStreamType type) {
  return dir.file(type == VELM_SBB_Files ? "0_stack" : "stack");
}

class FileBackedStream : public ::testing::TestWithParam<VelmStreamType> {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.ok()); }
  TempDir dir;
  LogCapture log;  // keeps the chain's warnings about large writes quiet
};

// Clears the umask for its lifetime, so that no file mode relies on it.
class NoUmask {
 public:
  NoUmask() : previous(::umask(0)) {}
  ~NoUmask() { ::umask(previous); }
  NoUmask(const NoUmask&) = delete;
  NoUmask& operator=(const NoUmask&) = delete;

 private:
  mode_t previous;
};

std::string typeName(const ::testing::TestParamInfo<VelmStreamType>& info) {
  return velmStreamTypeName(info.param);
}

TEST_P(FileBackedStream, FilesAreReadableAndWritableByTheOwnerOnly) {
  NoUmask noUmask;
  auto wrapper = make(GetParam(), dir.file("stack"));
  ASSERT_TRUE(wrapper->getStream()->good());
  fill(*wrapper->getStream(), 3 * kBlockSize);
  ASSERT_TRUE(wrapper->getStream()->good());
  const std::vector<std::string> names = dir.entries();
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) EXPECT_EQ(fileModeOf(dir.file(name)), 0600) << name;
  wrapper->removeFile();
}

TEST_P(FileBackedStream, RemoveFileLeavesNothingBehind) {
  auto wrapper = make(GetParam(), dir.file("stack"));
  fill(*wrapper->getStream(), 5 * kBlockSize + 7);
  ASSERT_TRUE(wrapper->getStream()->good());
  ASSERT_FALSE(dir.entries().empty());
  EXPECT_EQ(wrapper->removeFile(), 0);
  if (GetParam() != VELM_SBB_Files) {
    // An unlinked file stays usable until the wrapper closes it. (One file
    // per block would create new block files.)
    fill(*wrapper->getStream(), 2 * kBlockSize);
    EXPECT_TRUE(wrapper->getStream()->good());
  }
  wrapper.reset();
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

TEST_P(FileBackedStream, PlantedSymbolicLinkIsNotFollowed) {
  const std::string victim = dir.file("victim");
  writeFile(victim, "precious");
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  const std::string planted = firstBackingFile(dir, GetParam());
  ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
  {
    auto wrapper = make(GetParam(), dir.file("stack"));
    std::iostream& stream = *wrapper->getStream();
    if (opensAtCreation(GetParam())) {
      EXPECT_FALSE(stream.good());
    }
    stream.clear();
    fill(stream, 3 * kBlockSize);
    wrapper->removeFile();
  }
  EXPECT_EQ(readFile(victim), "precious");
  EXPECT_EQ(fileModeOf(victim), 0644);
}

// The types whose one file is opened while the stream is built (block files
// are only created when their block is written).
class OneFileStream : public FileBackedStream {};

// A file that cannot be opened gives a stream that is not good from the
// start, so the stack refuses to run on it.
TEST_P(OneFileStream, UnopenableFileGivesAStreamThatIsNotGood) {
  auto wrapper = make(GetParam(), dir.file("missing/stack"));
  ASSERT_NE(wrapper, nullptr);
  EXPECT_FALSE(wrapper->getStream()->good());
  wrapper->removeFile();
}

const VelmStreamType kFileBackedTypes[] = {VELM_fstream,   VELM_CFile,      VELM_SBB_Files,
                                           VELM_MB_SyncIO, VELM_MB_OSHints, VELM_MB_AIO,
#ifdef VELM_WITH_MPI
                                           VELM_MB_MPIO,
#endif
};
const VelmStreamType kOneFileTypes[] = {VELM_fstream,    VELM_CFile,  VELM_MB_SyncIO,
                                        VELM_MB_OSHints, VELM_MB_AIO,
#ifdef VELM_WITH_MPI
                                        VELM_MB_MPIO,
#endif
};

INSTANTIATE_TEST_SUITE_P(Types, FileBackedStream, ::testing::ValuesIn(kFileBackedTypes), typeName);

INSTANTIATE_TEST_SUITE_P(Types, OneFileStream, ::testing::ValuesIn(kOneFileTypes), typeName);

// A chain whose block store could not get its buffer must not start: the
// aligned allocation that direct I/O asks for is refused for an absurd size.
TEST(VelmStreamWrapper, BlockChainWithoutABufferIsBadAtOnce) {
  if (nubrel_testing::kSanitized) GTEST_SKIP() << "the sanitizer's allocator aborts on the absurd size instead of refusing it";
  LogCapture log;
  const auto wrapper = VELM::create("/nonexistent/stack", VELM_SBB_Files, std::uint64_t(1) << 62, kNumBuffers,
                                    0, VELM::ChainSeams(), nubrel_testing::directIOSettings());
  ASSERT_NE(wrapper, nullptr);
  EXPECT_TRUE(wrapper->getStream()->bad());
  EXPECT_NE(log.text().find("error: "), std::string::npos) << log.text();
}

// What every file-backed type refuses at its path: each fixture leaves
// something (and a victim) that must come through untouched and stay where
// it is after the removal. The one-file types refuse at once; one file per
// block when it first writes the block file.
class SelfOpenedFile : public FileBackedStream {};

TEST_P(SelfOpenedFile, RefusesPlantedFilesItDoesNotOwnAlone) {
  const struct {
    const char* name;
    const char* line;  // after "error: file '<path>' "
    // Plants something at `path`; returns false when the machine cannot.
    bool (*plant)(const std::string& path, const std::string& victim);
  } cases[] = {
      {"hard link to another file", "is refused: it has 2 hard links\n",
       [](const std::string& path, const std::string& victim) {
         return ::link(victim.c_str(), path.c_str()) == 0;
       }},
      {"file of another user", "is refused: it belongs to another user (uid 65534)\n",
       [](const std::string& path, const std::string&) {
         writeFile(path, "theirs");
         return ::chmod(path.c_str(), 0666) == 0 && ::chown(path.c_str(), 65534, 65534) == 0;
       }},
      {"named pipe", "is refused: it is a FIFO, not a regular file\n",
       [](const std::string& path, const std::string&) {
         return ::mkfifo(path.c_str(), 0666) == 0;
       }},
      {"directory", "is refused: it is a directory, not a regular file\n",
       [](const std::string& path, const std::string&) {
         return ::mkdir(path.c_str(), 0700) == 0;
       }},
      {"character device", "is refused: it is a character device, not a regular file\n",
       [](const std::string& path, const std::string&) {
         return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;  // a /dev/null
       }},
      {"symbolic link", "is refused: it is a symbolic link, not a regular file\n",
       [](const std::string& path, const std::string& victim) {
         return ::symlink(victim.c_str(), path.c_str()) == 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir here;
    ASSERT_TRUE(here.ok());
    const std::string path = firstBackingFile(here, GetParam());
    const std::string victim = here.file("victim");
    writeFile(victim, "precious");
    if (!c.plant(path, victim)) {
      std::cout << "case skipped, this machine cannot plant a " << c.name << ": "
                << std::strerror(errno) << "\n";
      continue;
    }
    struct stat planted;
    ASSERT_EQ(::lstat(path.c_str(), &planted), 0);
    log.take();
    auto wrapper = make(GetParam(), here.file("stack"));
    if (!opensAtCreation(GetParam())) fill(*wrapper->getStream(), 2 * kBlockSize);
    EXPECT_FALSE(wrapper->getStream()->good());
    const std::string lines = log.take();
    EXPECT_NE(lines.find("error: file '" + path + "' " + c.line), std::string::npos) << lines;
    wrapper->removeFile();
    wrapper.reset();
    EXPECT_EQ(readFile(victim), "precious");
    struct stat after;
    ASSERT_EQ(::lstat(path.c_str(), &after), 0) << "a refused path is never removed";
    EXPECT_EQ(after.st_ino, planted.st_ino);
    EXPECT_EQ(after.st_mode, planted.st_mode);
    EXPECT_EQ(after.st_size, planted.st_size);
    (void)::rmdir(path.c_str());
  }
}

// A second stream on a file that a first one holds is refused at once,
// names the file and leaves the first with every byte; its removal takes
// nothing.
TEST_P(SelfOpenedFile, ASecondStreamOnTheSameFileIsRefusedAndTheFirstKeepsItsBytes) {
  const std::string path = dir.file("stack");
  auto first = make(GetParam(), path);
  std::iostream& stream = *first->getStream();
  const std::string bytes = "the first stream's bytes, more than one block of them";
  stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  stream.flush();
  ASSERT_TRUE(stream.good());
  log.take();
  {
    auto second = make(GetParam(), path);
    EXPECT_FALSE(second->getStream()->good());
    const std::string locked = GetParam() == VELM_SBB_Files ? dir.file("lock_stack") : path;
    EXPECT_EQ(log.take().rfind("error: file '" + locked + "' is in use by another stack\n", 0), 0u);
    second->removeFile();
  }
  std::string back(bytes.size(), '#');
  stream.seekg(0);
  stream.read(&back[0], static_cast<std::streamsize>(back.size()));
  EXPECT_TRUE(stream.good());
  EXPECT_EQ(back, bytes);
  first->removeFile();
  first.reset();
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

// The user's own file of that name is emptied, as a fresh stack file must
// be, and no longer readable by others.
TEST_P(SelfOpenedFile, OwnFileIsTruncatedAndMadePrivate) {
  if (!opensAtCreation(GetParam())) GTEST_SKIP() << "block files are written over in place";
  const std::string path = dir.file("stack");
  writeFile(path, "old contents");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto wrapper = make(GetParam(), path);
  EXPECT_TRUE(wrapper->getStream()->good());
  EXPECT_EQ(fileSizeOf(path), 0);
  EXPECT_EQ(fileModeOf(path), 0600);
  wrapper->removeFile();
}

INSTANTIATE_TEST_SUITE_P(Types, SelfOpenedFile,
                         ::testing::Values(VELM_fstream, VELM_CFile, VELM_SBB_Files, VELM_MB_SyncIO,
                                           VELM_MB_OSHints, VELM_MB_AIO),
                         typeName);

// The removal lines of every type, for the first and a second removeFile.
TEST(VelmStreamWrapper, RemoveFileLines) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string stack = dir.file("stack");
  std::string blocksRemoved, blocksMissing;
  for (int k = 0; k <= 5; ++k) {
    const std::string block = dir.file(std::to_string(k) + "_stack");
    blocksRemoved += "removed file '" + block + "'\n";
    blocksMissing += removalError(block);
  }
  const std::string lock = dir.file("lock_stack");
  blocksRemoved += "removed file '" + lock + "'\n";
  blocksMissing += removalError(lock);
  const struct {
    VelmStreamType type;
    std::uint32_t verbosity;
    std::size_t bytes;  // written and flushed before the removal; 0: untouched
    std::string first;
    std::string second;
  } cases[] = {
      {VELM_nullstream, 1, 10, "", ""},
      {VELM_stringstream, 1, 10, "", ""},
      {VELM_fstream, 1, 10, "", removalError(stack)},
      {VELM_CFile, 0, 10, "", removalError(stack)},
      {VELM_CFile, 1, 10, "removed file '" + stack + "'\n", removalError(stack)},
      // Blocks 0 to 5, the last one partly filled.
      {VELM_SBB_Files, 1, 6 * kBlockSize - 1, blocksRemoved, blocksMissing},
      {VELM_SBB_Files, 0, 6 * kBlockSize - 1, "", blocksMissing},
      // No block written: only the lock file is the store's.
      {VELM_SBB_Files, 1, 0, "removed file '" + lock + "'\n", removalError(lock)},
      {VELM_MB_SyncIO, 1, 10, "", removalError(stack)},
      {VELM_MB_OSHints, 1, 10, "", removalError(stack)},
      {VELM_MB_AIO, 1, 10, "", removalError(stack)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(velmStreamTypeName(c.type)) + " verbosity " +
                 std::to_string(c.verbosity) + ", " + std::to_string(c.bytes) + " bytes");
    LogCapture log;
    auto wrapper = make(c.type, stack, c.verbosity);
    ASSERT_NE(wrapper, nullptr);
    if (c.bytes != 0) fill(*wrapper->getStream(), c.bytes);
    ASSERT_TRUE(wrapper->getStream()->good());
    log.take();
    EXPECT_EQ(wrapper->removeFile(), 0);
    EXPECT_EQ(log.take(), c.first);
    EXPECT_EQ(wrapper->removeFile(), 0);
    EXPECT_EQ(log.take(), c.second);
    wrapper.reset();
    EXPECT_EQ(dir.entries(), std::vector<std::string>{});
  }
}

// The text with the number after each "file descriptor " replaced by N.
std::string maskDescriptors(std::string text) {
  const std::string marker = "file descriptor ";
  for (std::size_t at = text.find(marker); at != std::string::npos;
       at = text.find(marker, at + 1)) {
    const std::size_t digits = at + marker.size();
    std::size_t end = digits;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end > digits) text.replace(digits, end - digits, "N");
  }
  return text;
}

// Everything the plain file-backed types write over a whole life, from the
// factory's line to the destruction.
TEST(VelmStreamWrapper, LifecycleLinesOfThePlainFileTypes) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string stack = dir.file("stack");
  const struct {
    VelmStreamType type;
    std::uint32_t verbosity;
    std::string lines;
  } cases[] = {
      {VELM_CFile, 0, ""},
      {VELM_CFile, 1,
       "VELM::create: stream of type CFile, buffer 4 kB\n"
       "fopen'ed file '" + stack + "': file descriptor N\n"
       "create StreambufCFile\n"
       "setting FILE to fully buffered with buffer size: 4 kB\n"
       "removed file '" + stack + "'\n"
       "destroy  StreambufCFile\n"
       "fclose'ed file with success\n"},
      {VELM_fstream, 0, ""},
      {VELM_fstream, 1, "VELM::create: stream of type fstream, buffer 4 kB\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(velmStreamTypeName(c.type)) + " verbosity " +
                 std::to_string(c.verbosity));
    LogCapture log;
    auto wrapper = make(c.type, stack, c.verbosity, 4096);
    fill(*wrapper->getStream(), 10);
    EXPECT_TRUE(wrapper->getStream()->good());
    wrapper->removeFile();
    wrapper.reset();
    EXPECT_EQ(maskDescriptors(log.text()), c.lines);
  }
}

// After a failed open the stdio-file stream is bad from the start, and even
// a caller that clears the state and goes on never gets a stdio call made
// on the missing FILE (which would crash).
TEST(VelmStreamWrapper, StdioFileWithoutFileIsBadAndInert) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("missing/stack");
  LogCapture log;
  auto wrapper = make(VELM_CFile, path, 0);
  std::iostream& stream = *wrapper->getStream();
  EXPECT_TRUE(stream.bad());
  EXPECT_EQ(log.take(), "error: fopen() of file '" + path + "', mode w+b failed: " +
                            std::strerror(ENOENT) + "\n");
  stream.clear();
  char data[4] = {'a', 'b', 'c', 'd'};
  EXPECT_FALSE(stream.write(data, 4));
  stream.clear();
  EXPECT_FALSE(stream.read(data, 4));
  stream.clear();
  EXPECT_FALSE(stream.seekp(2));
  stream.clear();
  EXPECT_EQ(stream.tellg(), -1);
  stream.clear();
  EXPECT_FALSE(stream.flush());
  EXPECT_EQ(std::string(data, 4), "abcd");
  wrapper.reset();
  EXPECT_EQ(log.text(), "");
}

// The file stream's buffer is the smaller of the memory budget and 1 MiB;
// a budget of 0 leaves it unbuffered. Seen from outside: how much of a run
// of small writes reaches the file before a flush.
TEST(VelmStreamWrapper, FileStreamBufferIsAtMostOneMebibyte) {
  const std::size_t mebibyte = 1048576;
  const struct {
    std::uint64_t bufferSize;
    std::size_t heldBack;  // written without reaching the file
    std::size_t overflows; // written until some of it reaches the file
  } cases[] = {
      {0, 0, 1},
      {4096, 3000, 5000},
      {8 * mebibyte, mebibyte / 2, 2 * mebibyte},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bufferSize);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("stack");
    auto wrapper = make(VELM_fstream, path, 0, c.bufferSize);
    std::iostream& stream = *wrapper->getStream();
    std::size_t written = 0;
    auto writeUpTo = [&](std::size_t total) {
      for (; written < total; ++written) stream.write("z", 1);
    };
    writeUpTo(c.heldBack);
    EXPECT_EQ(fileSizeOf(path), 0);
    writeUpTo(c.overflows);
    EXPECT_GT(fileSizeOf(path), 0);
    stream.flush();
    EXPECT_EQ(fileSizeOf(path), static_cast<long long>(written));
    wrapper->removeFile();
  }
}

// A log stream that throws on every line must not take a destructor down.
TEST(VelmStreamWrapper, DestructionSurvivesAThrowingLogStream) {
  struct Refusing : std::streambuf {
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
    int_type overflow(int_type) override { return traits_type::eof(); }
  } refusing;
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  LogCapture restore;
  auto wrapper = make(VELM_CFile, dir.file("stack"), 1);
  ASSERT_TRUE(wrapper->getStream()->good());
  std::ostream throwing(&refusing);
  throwing.exceptions(std::ios_base::badbit);
  VELM::setLogStream(&throwing);
  wrapper->removeFile();
  wrapper.reset();
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

}  // namespace

namespace {

// With block compression the one file holds each block only as far as its
// compressed bytes go: the file takes a fraction of the stream's bytes on
// the disk (nothing reserved ahead fills the holes), and reads back whole.
TEST(CompressedStackFile, TakesFewerBytesThanTheStream) {
  if (!VELM::BlockCodec::available()) GTEST_SKIP() << "built without blosc";
  for (const VelmStreamType type : {VELM_MB_SyncIO, VELM_MB_AIO, VELM_MB_LIBAIO}) {
    SCOPED_TRACE(velmStreamTypeName(type));
    if (!VELM::streamTypeInfo(type)->built()) continue;
    TempDir dir;
    if (type == VELM_MB_LIBAIO && !nubrel_testing::directIoWorksIn(dir.path())) continue;
    VELM::IOSettings settings;
    settings.compression = VELM::Compression::Lz4;
    LogCapture log;
    std::unique_ptr<VelmStreamWrapper> w =
        VELM::create(dir.file("stack"), type, 4 << 20, 4, 0, VELM::ChainSeams(), settings);
    std::iostream& s = *w->getStream();
    std::vector<double> values(1 << 20);  // 8 MiB of integer-valued doubles a write
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i % 1000);
    const int writes = 4;
    for (int k = 0; k < writes; ++k) {
      values[0] = k;
      s.write(reinterpret_cast<const char*>(values.data()), values.size() * 8);
    }
    ASSERT_EQ(s.rdbuf()->pubsync(), 0);
    struct stat status {};
    ASSERT_EQ(::stat(dir.file("stack").c_str(), &status), 0);
    const std::uint64_t logical = writes * values.size() * 8;
    EXPECT_LT(static_cast<std::uint64_t>(status.st_blocks) * 512, logical / 8);
    std::vector<double> back(values.size());
    for (int k = writes; k-- > 0;) {
      s.seekg(static_cast<std::streamoff>(k * values.size() * 8));
      s.read(reinterpret_cast<char*>(back.data()), back.size() * 8);
      values[0] = k;
      ASSERT_TRUE(s.good());
      EXPECT_EQ(back, values) << "write " << k;
    }
    w->removeFile();
  }
}

}  // namespace
