// The stack's pattern of use (forward writes, pop-style backward reads,
// absolute seeks, tell, flush) over every stream type that VELM::create
// builds, compared with an in-memory stream.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/capture.h"
#include "testing/direct_io.h"
#include "testing/files.h"
#include "testing/stream_model.h"
#include "velm/asyncio/AsyncIOFactory.h"
#include "velm/blocker/StreambufBlocker.h"
#include "velm/compress/BlockCodec.h"
#include "velm/streams/velm_streams.h"

namespace {

using nubrel_testing::ModelParams;
using nubrel_testing::StreamUnderTest;
using nubrel_testing::CerrCapture;
using nubrel_testing::LogCapture;
using nubrel_testing::TempDir;

struct ModelCase {
  VelmStreamType type;
  std::uint64_t bufferSize;  // the factory's memory budget
  std::uint64_t numBuffers;
  std::uint64_t blockSize;   // bufferSize / numBuffers for the block types
  // Block compression; Off takes every setting from the environment.
  VELM::Compression compression = VELM::Compression::Off;
  bool direct = false;  // VELM_ODIRECT=1 (compressed cases only)
};

std::ostream& operator<<(std::ostream& out, const ModelCase& c) {
  return out << velmStreamTypeName(c.type) << " bufferSize=" << c.bufferSize
             << " numBuffers=" << c.numBuffers << " compression "
             << static_cast<int>(c.compression);
}

bool isBlockBuffered(VelmStreamType type) {
  return type == VELM_SBB_Files || type == VELM_MB_SyncIO || type == VELM_MB_OSHints ||
         type == VELM_MB_AIO || type == VELM_MB_MPIO || type == VELM_MB_LIBAIO ||
         type == VELM_MB_WIN;
}

// One stream with its own directory; the wrapper goes before the directory.
struct Owned {
  TempDir dir;
  std::unique_ptr<VELM::VelmStreamWrapper> wrapper;
};

class StreamModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(StreamModel, BehavesLikeAnInMemoryStream) {
  const ModelCase c = GetParam();
  if (c.type == VELM_MB_LIBAIO) {
    if (!VELM::asyncIOTypeAvailable(VELM::AsyncIO_LIBAIO)) GTEST_SKIP() << "built without libaio";
    TempDir probe;
    if (!nubrel_testing::directIoWorksIn(probe.path())) {
      GTEST_SKIP() << "the temporary directory's file system refuses O_DIRECT";
    }
  }
  if (c.compression != VELM::Compression::Off && !VELM::BlockCodec::available()) {
    GTEST_SKIP() << "built without blosc";
  }
  if (c.direct) {
    TempDir probe;
    if (!nubrel_testing::directIoWorksIn(probe.path())) {
      GTEST_SKIP() << "the temporary directory's file system refuses O_DIRECT";
    }
  }
  // Refused seeks below the start write their lines; keep them out of the
  // test output.
  LogCapture log;
  CerrCapture errors;
  auto factory = [&c](const ModelParams&) {
    auto owned = std::make_shared<Owned>();
    StreamUnderTest under;
    if (!owned->dir.ok()) return under;
    if (c.compression == VELM::Compression::Off) {
      owned->wrapper =
          VELM::create(owned->dir.file("stack"), c.type, c.bufferSize, c.numBuffers, 0);
    } else {
      VELM::IOSettings settings;
      settings.compression = c.compression;
      settings.oDirect = c.direct ? 1 : 0;
      owned->wrapper = VELM::create(owned->dir.file("stack"), c.type, c.bufferSize, c.numBuffers,
                                    0, VELM::ChainSeams(), settings);
    }
    if (owned->wrapper == nullptr) return under;
    std::iostream* stream = owned->wrapper->getStream();
    EXPECT_EQ(dynamic_cast<VELM::StreambufBlocker*>(stream->rdbuf()) != nullptr,
              isBlockBuffered(c.type));
    under.stream = stream;
    Owned* raw = owned.get();
    under.teardown = [raw] {
      raw->wrapper->removeFile();
      raw->wrapper.reset();
      EXPECT_TRUE(raw->dir.entries().empty()) << "files left behind";
    };
    under.owner = owned;
    return under;
  };
  ModelParams params;
  params.blockSize = c.blockSize;
  params.numBuffers = c.numBuffers;
  params.seed = 1;
  params.steps = 300;
  params.compressible = c.compression != VELM::Compression::Off;
  EXPECT_TRUE(nubrel_testing::runStreamModelSeeds(factory, params, 5)) << c << log.text();
}

const ModelCase kModelCases[] = {
    // A string buffer that outgrows its array at once.
    ModelCase{VELM_stringstream, 16, 1, 16},
    ModelCase{VELM_fstream, 32, 1, 16},
    ModelCase{VELM_fstream, 0, 1, 16},  // unbuffered
    ModelCase{VELM_CFile, 32, 1, 16},
    ModelCase{VELM_SBB_Files, 32, 2, 16},
    ModelCase{VELM_MB_SyncIO, 32, 2, 16},
    ModelCase{VELM_MB_SyncIO, 72, 3, 24},
#ifdef _WIN32
    // A buffer smaller than a block, one that is larger.
    ModelCase{VELM_WinFile, 8, 1, 16},
    ModelCase{VELM_WinFile, 64, 1, 16},
    ModelCase{VELM_MB_WIN, 32, 2, 16},
    ModelCase{VELM_MB_WIN, 8, 1, 8},  // one buffer only
    ModelCase{VELM_MB_WIN, 48, 4, 12},
#else
    ModelCase{VELM_MB_OSHints, 32, 2, 16},
    ModelCase{VELM_MB_AIO, 32, 2, 16},
    ModelCase{VELM_MB_AIO, 8, 1, 8},  // one buffer only
    ModelCase{VELM_MB_AIO, 48, 4, 12},
    // Direct I/O: the smallest aligned blocks.
    ModelCase{VELM_MB_LIBAIO, 4096, 1, 4096},
    ModelCase{VELM_MB_LIBAIO, 8192, 2, 4096},
    ModelCase{VELM_MB_LIBAIO, 12288, 3, 4096},
    ModelCase{VELM_MB_LIBAIO, 32768, 8, 4096},
#ifdef VELM_WITH_MPI
    ModelCase{VELM_MB_MPIO, 32, 2, 16},
    ModelCase{VELM_MB_MPIO, 8, 1, 8},
    ModelCase{VELM_MB_MPIO, 48, 4, 12},
#endif
#endif
};

// Compressed blocks (of 4 KiB, one piece each: large enough to compress)
// over every block-buffered type of the platform.
constexpr auto kLz4 = VELM::Compression::Lz4;
constexpr auto kZstd = VELM::Compression::Zstd;
const ModelCase kCompressedCases[] = {
    ModelCase{VELM_SBB_Files, 8192, 2, 4096, kLz4},
    ModelCase{VELM_MB_SyncIO, 16384, 4, 4096, kZstd},
#ifdef _WIN32
    ModelCase{VELM_MB_WIN, 16384, 4, 4096, kLz4},
#else
    ModelCase{VELM_MB_OSHints, 16384, 4, 4096, kLz4},
    ModelCase{VELM_MB_AIO, 16384, 4, 4096, kLz4},
    ModelCase{VELM_MB_AIO, 4096, 1, 4096, kZstd},  // one buffer only
    // Stored sizes padded to the pool's 512 bytes, which the kind's own
    // alignment (1) does not ask for.
    ModelCase{VELM_MB_AIO, 16384, 4, 4096, kLz4, true},
    ModelCase{VELM_MB_AIO, 2, 8, 1, kLz4},  // blocks of one byte
    ModelCase{VELM_MB_LIBAIO, 32768, 8, 4096, kLz4},
#ifdef VELM_WITH_MPI
    ModelCase{VELM_MB_MPIO, 16384, 4, 4096, kZstd},
#endif
#endif
};

INSTANTIATE_TEST_SUITE_P(
    Types, StreamModel, ::testing::ValuesIn(kModelCases),
    [](const ::testing::TestParamInfo<ModelCase>& info) {
      return std::string(velmStreamTypeName(info.param.type)) + "_" +
             std::to_string(info.param.bufferSize) + "_" + std::to_string(info.param.numBuffers);
    });

INSTANTIATE_TEST_SUITE_P(
    Compressed, StreamModel, ::testing::ValuesIn(kCompressedCases),
    [](const ::testing::TestParamInfo<ModelCase>& info) {
      return std::string(velmStreamTypeName(info.param.type)) + "_" +
             std::to_string(info.param.numBuffers) + "_" +
             VELM::BlockCodec::name(info.param.compression) + (info.param.direct ? "_direct" : "");
    });

}  // namespace
