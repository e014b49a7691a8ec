// The compressing layer over an in-memory disk and over real files: values
// come back bit-exact for every kind of data and piece layout, the disk
// holds fewer bytes where the data compresses, damaged compressed pieces fail
// the read (never a wrong block, never a crash), and failures of the inner
// transfers reach the caller.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testing/FaultyAsyncIO.h"
#include "testing/MemoryAsyncIO.h"
#include "testing/asyncio_test_support.h"
#include "testing/fixtures.h"
#include "velm/asyncio/VerifyingAsyncIO.h"
#include "velm/compress/BlockCodec.h"
#include "velm/compress/BlockFilePacker.h"
#include "velm/compress/CompressingAsyncIO.h"
#include "velm/file/PosixFile.h"

namespace {

using nubrel_testing::FaultyAsyncIO;
using nubrel_testing::LogCapture;
using nubrel_testing::MemoryAsyncIO;
using VELM::Compression;
using VELM::CompressingAsyncIO;

enum class Data { Random, Smooth, Integers, MostlyZeros, Mixed };

const char* dataName(Data d) {
  switch (d) {
    case Data::Random: return "random";
    case Data::Smooth: return "smooth";
    case Data::Integers: return "integers";
    case Data::MostlyZeros: return "zeros";
    case Data::Mixed: return "mixed";
  }
  return "?";
}

// `size` bytes of doubles of one kind (the tail that is not a whole double
// is filled with bytes); block `seed` differs from the others.
std::string makeData(Data kind, std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  const std::size_t n = size / 8;
  for (std::size_t i = 0; i < n; ++i) {
    double v = 0;
    switch (kind) {
      case Data::Random: v = uniform(rng); break;
      case Data::Smooth: v = std::sin(1e-4 * static_cast<double>(i + seed * n)); break;
      case Data::Integers: v = static_cast<double>((i + seed) % 1000); break;
      case Data::MostlyZeros: v = uniform(rng) < 0.1 ? uniform(rng) : 0.0; break;
      case Data::Mixed:
        v = (i / 4096) % 3 == 0 ? uniform(rng) : static_cast<double>(i % 7);
        break;
    }
    std::memcpy(&bytes[i * 8], &v, 8);
  }
  for (std::size_t i = n * 8; i < size; ++i) bytes[i] = static_cast<char>(rng());
  return bytes;
}

class CompressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!VELM::BlockCodec::available()) GTEST_SKIP() << "this build has no blosc";
  }
  LogCapture log_;
};

// The texts of VELM_COMPRESS.
TEST(CompressSettings, ParseTheThreeNamesInAnyCase) {
  const struct {
    const char* text;
    bool ok;
    Compression kind;
  } cases[] = {
      {"", true, Compression::Off},     {"0", true, Compression::Off},
      {"lz4", true, Compression::Lz4},  {"LZ4", true, Compression::Lz4},
      {"Zstd", true, Compression::Zstd}, {"lz4 ", false, Compression::Zstd},
      {"1", false, Compression::Zstd},  {"gzip", false, Compression::Zstd},
  };
  for (const auto& c : cases) {
    Compression kind = Compression::Zstd;
    EXPECT_EQ(VELM::parseCompression(c.text, &kind), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(kind, c.kind) << '"' << c.text << '"';
  }
  EXPECT_GE(VELM::defaultCompressThreads(), 1);
  EXPECT_LE(VELM::defaultCompressThreads(), 4);
}

TEST(PieceSize, DividesTheBlockIntoAlignedPiecesOfAtMost4MiB) {
  struct Case {
    std::uint64_t block, alignment, piece;
  } cases[] = {
      {65536, 1, 65536},                  // small blocks are one piece
      {4 << 20, 4096, 4 << 20},           // exactly the limit
      {128ULL << 20, 4096, 4 << 20},      // the default block
      {12ULL << 20, 512, 4 << 20},        // three pieces
      {6ULL << 20, 4096, 3 << 20},        // two pieces of 3 MiB
      {(4ULL << 20) + 8, 1, 1398104},  // three pieces: two would not hold whole doubles
      {(4ULL << 20) + 4096 * 3, 4096, (4ULL << 20) + 4096 * 3},  // no aligned divisor
      {(1ULL << 40) + 8, 8, 0},  // 8 (2^37 + 1): no divisor near 4 MiB, too large whole
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompressingAsyncIO::pieceSizeFor(c.block, c.alignment), c.piece)
        << "block " << c.block << " alignment " << c.alignment;
  }
}

// Writes `blocks` blocks of one kind of data through the layer, reads them
// back in reverse with iread (and the first by read) and compares.
TEST_F(CompressTest, RoundTripIsBitExactForEveryKindOfDataAndLayout) {
  struct Case {
    Data data;
    Compression kind;
    std::uint64_t block;
    std::uint64_t piece;
    bool shrinks;  // the disk holds fewer bytes than were written
  } cases[] = {
      {Data::Random, Compression::Lz4, 1 << 20, 1 << 20, false},
      {Data::Smooth, Compression::Lz4, 1 << 20, 256 << 10, true},
      {Data::Integers, Compression::Lz4, 3 << 20, 1 << 20, true},
      {Data::MostlyZeros, Compression::Zstd, 1 << 20, 1 << 20, true},
      {Data::Mixed, Compression::Zstd, (1 << 20) + 13, 256 << 10, true},  // a short last piece
      {Data::Integers, Compression::Zstd, 100, 100, false},  // below blosc's smallest: raw
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(dataName(c.data)) + " " + VELM::BlockCodec::name(c.kind) +
                 " block " + std::to_string(c.block) + " piece " + std::to_string(c.piece));
    MemoryAsyncIO disk;
    CompressingAsyncIO io(&disk, c.kind, 3, c.piece, 0);
    const unsigned blocks = 4;
    std::vector<std::string> data;
    std::vector<std::uint32_t> handles(blocks, 0);
    for (unsigned k = 0; k < blocks; ++k) data.push_back(makeData(c.data, c.block, k));
    for (unsigned k = 0; k < blocks; ++k) {
      ASSERT_EQ(io.iwrite(data[k].data(), c.block, static_cast<std::int64_t>(k * c.block),
                          &handles[k]),
                0);
      ASSERT_NE(handles[k], 0U);
    }
    std::vector<std::int32_t> codes(blocks, -1);
    ASSERT_EQ(io.waitall(handles.data(), blocks, codes.data()), 0);
    EXPECT_EQ(io.logicalBytesWritten(), blocks * c.block);
    if (c.shrinks) {
      EXPECT_LT(io.storedBytesWritten() * 5, io.logicalBytesWritten() * 4);
    } else {
      EXPECT_EQ(io.storedBytesWritten(), io.logicalBytesWritten());
    }
    std::vector<std::string> back(blocks, std::string(c.block, 'x'));
    for (unsigned k = blocks; k-- > 1;) {
      ASSERT_EQ(io.iread(&back[k][0], c.block, static_cast<std::int64_t>(k * c.block),
                         &handles[k]),
                0);
    }
    ASSERT_EQ(io.read(&back[0][0], c.block, 0), 0);
    std::int32_t indices[blocks];
    std::int32_t found = 0;
    while (handles[1] != 0 || handles[2] != 0 || handles[3] != 0) {
      ASSERT_EQ(io.waitsome(handles.data(), blocks, indices, &found, codes.data()), 0);
      ASSERT_GT(found, 0);
    }
    for (unsigned k = 0; k < blocks; ++k) {
      EXPECT_TRUE(nubrel_testing::sameBytes(data[k], back[k])) << "block " << k;
    }
    EXPECT_EQ(disk.ownershipViolations, 0);
    EXPECT_EQ(log_.take(), "");
  }
}

// A block rewritten smaller or larger, raw after compressed and back: every
// read gives the last version.
TEST_F(CompressTest, RewrittenBlocksComeBackAsLastWritten) {
  MemoryAsyncIO disk;
  const std::uint64_t block = 512 << 10;
  CompressingAsyncIO io(&disk, Compression::Lz4, 2, 128 << 10, 0);
  const Data versions[] = {Data::Integers, Data::Random, Data::MostlyZeros, Data::Smooth};
  std::string back(block, '\0');
  for (unsigned v = 0; v < 4; ++v) {
    const std::string data = makeData(versions[v], block, v);
    std::uint32_t handle = 0;
    ASSERT_EQ(io.iwrite(data.data(), block, static_cast<std::int64_t>(block), &handle), 0);
    ASSERT_EQ(io.wait(&handle), 0);
    EXPECT_EQ(handle, 0U);
    ASSERT_EQ(io.read(&back[0], block, static_cast<std::int64_t>(block)), 0);
    EXPECT_TRUE(nubrel_testing::sameBytes(data, back)) << dataName(versions[v]);
  }
}

// Byte surgery on the compressed pieces on the disk, without and with the
// block checks under the layer: the read fails with EBADMSG and its line,
// whatever was damaged.
TEST_F(CompressTest, DamagedCompressedPiecesFailTheRead) {
  const std::uint64_t block = 256 << 10;
  const std::uint64_t piece = 64 << 10;
  struct Case {
    const char* name;
    std::size_t at;  // offset into the second piece's stored bytes; -1: its end
    int how;         // 0 flip one byte, 1 zero 64 bytes, 2 all 0xff
  } cases[] = {
      {"header flags", 2, 0},     {"header nbytes", 5, 0},   {"header cbytes", 13, 0},
      {"block starts", 17, 0},    {"first stream", 40, 0},   {"zeroed header", 0, 1},
      {"zeroed middle", 600, 1},  {"last byte", static_cast<std::size_t>(-1), 0},
      {"all ones", 0, 2},
  };
  for (const bool verify : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (verify ? " with block checks" : " unchecked"));
      MemoryAsyncIO disk;
      std::unique_ptr<VELM::VerifyingAsyncIO> checks;
      VELM::AsynchronousIO* under = &disk;
      if (verify) {
        checks = std::make_unique<VELM::VerifyingAsyncIO>(&disk, piece);
        under = checks.get();
      }
      CompressingAsyncIO io(under, Compression::Lz4, 2, piece, 0);
      const std::string data = makeData(Data::Mixed, block, 7);
      std::uint32_t handle = 0;
      ASSERT_EQ(io.iwrite(data.data(), block, 0, &handle), 0);
      ASSERT_EQ(io.wait(&handle), 0);
      // The second piece's stored bytes: from its slot up to the first run
      // of zeros that the padding and the hole leave.
      std::size_t end = piece;
      while (end < 2 * piece && !(disk.file[end] == 0 && disk.file[end + 1] == 0 &&
                                  disk.file[end + 2] == 0 && disk.file[end + 3] == 0)) {
        ++end;
      }
      ASSERT_GT(end, piece + 64) << "the piece did not compress";
      const std::size_t at = c.at == static_cast<std::size_t>(-1) ? end - 1 : piece + c.at;
      if (c.how == 0) disk.file[at] = static_cast<char>(disk.file[at] ^ 0x5a);
      if (c.how == 1) std::memset(&disk.file[at], 0, 64);
      if (c.how == 2) std::memset(&disk.file[at], 0xff, end - piece);
      std::string back(block, '\0');
      const int code = io.read(&back[0], block, 0);
      const std::string lines = log_.take();
      EXPECT_EQ(code, EBADMSG);
      const std::string line = verify ? "error: block 1 of file 'memory' is corrupt"
                                      : "error: compressed block at offset 65536 of file "
                                        "'memory' is corrupt: the stack file was changed "
                                        "outside the stack\n";
      EXPECT_NE(lines.find(line), std::string::npos) << lines;
    }
  }
}

// The codec itself, given damaged compressed bytes (cut, flipped, random):
// it refuses or fails, never reads or writes outside the buffers given (the
// sanitizer build runs this), and a piece it accepts has exactly its size.
TEST_F(CompressTest, CodecSurvivesDamagedInput) {
  for (const Compression kind : {Compression::Lz4, Compression::Zstd}) {
    const VELM::BlockCodec codec(kind);
    const std::string data = makeData(Data::Mixed, 96 << 10, 3);
    std::string packed(data.size(), '\0');
    const std::uint64_t size = codec.compress(data.data(), data.size(), &packed[0], packed.size());
    ASSERT_GT(size, 16U);
    packed.resize(size);
    std::string out(data.size(), '\0');
    ASSERT_TRUE(codec.decompress(packed.data(), size, &out[0], out.size()));
    EXPECT_EQ(out, data);
    // Wrong sizes: the piece must be whole and of the size asked for.
    EXPECT_FALSE(codec.decompress(packed.data(), size - 1, &out[0], out.size()));
    EXPECT_FALSE(codec.decompress(packed.data(), size, &out[0], out.size() - 8));
    EXPECT_FALSE(codec.decompress(packed.data(), 8, &out[0], out.size()));
    std::mt19937 rng(11);
    for (int trial = 0; trial < 300; ++trial) {
      std::string damaged = packed;
      const int changes = 1 + trial % 4;
      for (int c = 0; c < changes; ++c) {
        // Mostly the header and the block offsets, where sizes live.
        const std::size_t at = trial % 2 ? rng() % 64 : rng() % damaged.size();
        damaged[at] = static_cast<char>(rng());
      }
      std::string into(data.size(), '\0');
      (void)codec.decompress(damaged.data(), damaged.size(), &into[0], into.size());
    }
  }
}

// A failure of the inner transfer fails the handle with its code; the data
// of a failed read is never handed out as good.
TEST_F(CompressTest, InnerFailuresReachTheCaller) {
  using Op = FaultyAsyncIO::Op;
  using Way = FaultyAsyncIO::Way;
  struct Case {
    const char* name;
    FaultyAsyncIO::Fault fault;
    bool onWrite;
    int code;
  } cases[] = {
      {"write refused", {Op::Write, 2, false, Way::Errno, ENOSPC}, true, ENOSPC},
      {"write short", {Op::Write, 1, false, Way::Short, EIO}, true, EIO},
      {"read refused", {Op::Read, 1, false, Way::Errno, EIO}, false, EIO},
      {"read short", {Op::Read, 2, false, Way::Short, EIO}, false, EIO},
      {"interrupted wait", {Op::Waitsome, 2, false, Way::Interrupt, 0}, false, 0},
      {"every wait interrupted", {Op::Waitsome, 1, true, Way::Interrupt, 0}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryAsyncIO disk;
    FaultyAsyncIO faulty(&disk, c.fault);
    const std::uint64_t block = 256 << 10;
    CompressingAsyncIO io(&faulty, Compression::Zstd, 2, 64 << 10, 0);
    const std::string data = makeData(Data::Integers, block, 1);
    std::uint32_t handle = 0;
    ASSERT_EQ(io.iwrite(data.data(), block, 0, &handle), 0);
    const int written = io.wait(&handle);
    if (c.onWrite) {
      EXPECT_EQ(written, c.code);
      continue;
    }
    ASSERT_EQ(written, 0);
    std::string back(block, '\0');
    ASSERT_EQ(io.iread(&back[0], block, 0, &handle), 0);
    EXPECT_EQ(io.wait(&handle), c.code);
    if (c.code == 0) {
      EXPECT_TRUE(nubrel_testing::sameBytes(data, back));
    }
  }
}

// Over every asynchronous I/O kind of this platform, on a real file: the
// file takes fewer bytes than the stream, and the blocks come back.
TEST_F(CompressTest, EveryKindStoresCompressedBlocksInItsFile) {
  for (const VELM::AsyncIOType type : nubrel_testing::availableKinds()) {
    SCOPED_TRACE(static_cast<int>(type));
    nubrel_testing::TempDir dir;
    auto disk = nubrel_testing::makeAsyncIO(type, dir.file("stack"), 4, 0);
    ASSERT_TRUE(disk && disk->isOpen());
    const std::uint64_t block = 1 << 20;
    CompressingAsyncIO io(disk.get(), Compression::Lz4, 2, 256 << 10, 0);
    // Aligned as pool buffers are: direct I/O (LIBAIO) takes raw pieces
    // straight from them.
    std::vector<std::unique_ptr<nubrel_testing::AlignedBytes>> data;
    std::vector<std::uint32_t> handles(6, 0);
    for (unsigned k = 0; k < 6; ++k) {
      data.push_back(std::make_unique<nubrel_testing::AlignedBytes>(
          makeData(k % 2 ? Data::Integers : Data::Random, block, k)));
      ASSERT_EQ(io.iwrite(data[k]->data(), block, static_cast<std::int64_t>(k * block),
                          &handles[k]),
                0);
    }
    ASSERT_EQ(io.waitall(handles.data(), 6), 0) << log_.text();
    EXPECT_LT(io.storedBytesWritten(), 4 * block);
    for (unsigned k = 6; k-- > 0;) {
      nubrel_testing::AlignedBytes back(block, '\0');
      ASSERT_EQ(io.read(back.data(), block, static_cast<std::int64_t>(k * block)), 0);
      EXPECT_TRUE(nubrel_testing::sameBytes(data[k]->str(), back.str())) << "block " << k;
    }
  }
}

// The one-file-per-block form: a block comes back bit-exact from a file that
// is smaller where it compresses and the block itself where it does not; a
// damaged compressed file fails with EBADMSG, a cut one with EIO.
TEST_F(CompressTest, BlockFilesHoldCompressedBlocks) {
  struct Case {
    Data data;
    std::uint64_t block;
    bool smaller;
  } cases[] = {
      {Data::Integers, 64 << 10, true},
      {Data::Random, 64 << 10, false},
      {Data::Mixed, (9 << 20) + 8 * 3, true},  // three pieces
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(dataName(c.data));
    nubrel_testing::TempDir dir;
    const std::string name = dir.file("0_stack");
    VELM::BlockFilePacker packer(Compression::Lz4, 2, c.block, 1);
    const std::string data = makeData(c.data, c.block, 5);
    std::uint64_t length = 0;
    {
      VELM::PosixFile file(name, VELM::OpenOptions::blockFileWrite(), 0);
      ASSERT_TRUE(file.isOpen());
      ASSERT_EQ(packer.write(file, data.data(), &length), 0);
    }
    EXPECT_EQ(length < c.block, c.smaller);
    std::string back(c.block, '\0');
    {
      VELM::PosixFile file(name, VELM::OpenOptions::blockFileRead(), 0);
      ASSERT_EQ(file.size(), static_cast<std::int64_t>(length));
      ASSERT_EQ(packer.read(file, name, file.size(), &back[0]), 0);
    }
    EXPECT_TRUE(nubrel_testing::sameBytes(data, back));
    if (!c.smaller) continue;
    std::string bytes = nubrel_testing::readFile(name);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
    nubrel_testing::writeFile(name, bytes);
    {
      VELM::PosixFile file(name, VELM::OpenOptions::blockFileRead(), 0);
      EXPECT_EQ(packer.read(file, name, file.size(), &back[0]), EBADMSG);
    }
    EXPECT_NE(log_.take().find("error: compressed block file '" + name + "' is corrupt"),
              std::string::npos);
    nubrel_testing::writeFile(name, bytes.substr(0, 20));
    {
      VELM::PosixFile file(name, VELM::OpenOptions::blockFileRead(), 0);
      EXPECT_EQ(packer.read(file, name, file.size(), &back[0]), EIO);
    }
  }
}

}  // namespace
