// The block-buffered stream over every block store and kind of block I/O
// behaves, for the stack's way of use, like an in-memory stream of the same
// bytes: tiny blocks, every buffer count from 1 to 5 and 8, many seeds, all
// prefetch directions, tops moving back and forth across block boundaries;
// and no buffer changes while a write of it is outstanding.
#include "testing/stream_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "testing/MemoryAsyncIO.h"
#include "testing/WriteCheckingAsyncIO.h"
#include "testing/capture.h"
#include "testing/ScopedEnv.h"
#include "testing/files.h"
#include "testing/sanitizers.h"
#include "velm/blocker/StreambufBlockerImpl.h"
#include "velm/blockstore/BlockSinkSourceAsyncIO.h"
#include "velm/blockstore/BlockSinkSourceFiles.h"
#if defined(VELM_TEST_WITH_SYNCHRONOUS_IO)
#include "velm/asyncio/SynchronousIO.h"
#endif

namespace {

using nubrel_testing::MemoryAsyncIO;
using nubrel_testing::ModelParams;
using nubrel_testing::StreamUnderTest;

// Everything under one stream, destroyed top-down.
struct Chain {
  std::unique_ptr<MemoryAsyncIO> memory;
  std::unique_ptr<VELM::AsynchronousIO> aio;
  std::unique_ptr<VELM::BlockSinkSource> store;
  std::unique_ptr<VELM::StreambufBlockerImpl> blocker;
  std::unique_ptr<std::iostream> stream;
};

enum class Kind { Files, Memory, MemoryDeferred, SyncIO, OSHints };

struct KindCase {
  const char* name;
  Kind kind;
};

void PrintTo(const KindCase& kind, std::ostream* out) { *out << kind.name; }

class StreamModel : public ::testing::TestWithParam<KindCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  StreamUnderTest build(const ModelParams& p) {
    auto chain = std::make_shared<Chain>();
    // One name for every run: a new run truncates or overwrites what the last
    // left (removing files is slow on some file systems; the directory goes
    // at the end).
    const std::string name = dir_.file("model.bin");
    const std::uint64_t budget = p.blockSize * p.numBuffers;
    StreamUnderTest under;
    switch (GetParam().kind) {
      case Kind::Files: {
        chain->store = std::make_unique<VELM::BlockSinkSourceFiles>(name, p.blockSize, 0);
        break;
      }
      case Kind::Memory:
      case Kind::MemoryDeferred: {
        chain->memory = std::make_unique<MemoryAsyncIO>(GetParam().kind == Kind::MemoryDeferred);
        chain->store = std::make_unique<VELM::BlockSinkSourceAsyncIO>(chain->memory.get(), budget,
                                                                      p.numBuffers, 0);
        MemoryAsyncIO* memory = chain->memory.get();
        under.teardown = [memory] {
          EXPECT_EQ(memory->ownershipViolations, 0)
              << "a buffer changed while its write was outstanding";
        };
        break;
      }
      case Kind::SyncIO:
      case Kind::OSHints: {
#if defined(VELM_TEST_WITH_SYNCHRONOUS_IO)
        std::unique_ptr<VELM::AsynchronousIO> io;
        if (GetParam().kind == Kind::SyncIO) {
          io = std::make_unique<VELM::SynchronousIO>(name, 0);
        } else {
          io = std::make_unique<VELM::SynchronousIOOSHints>(name, 0);
        }
        auto verifying = std::make_unique<nubrel_testing::WriteCheckingAsyncIO>(std::move(io));
        nubrel_testing::WriteCheckingAsyncIO* verify = verifying.get();
        chain->aio = std::move(verifying);
        chain->store = std::make_unique<VELM::BlockSinkSourceAsyncIO>(chain->aio.get(), budget,
                                                                      p.numBuffers, 0);
        under.teardown = [verify] {
          EXPECT_EQ(verify->violations, 0) << "a buffer changed while its write was outstanding";
        };
#endif
        break;
      }
    }
    if (!chain->store) return under;
    chain->blocker = std::make_unique<VELM::StreambufBlockerImpl>(chain->store.get(), 0);
    static const int kDirections[] = {-1, 0, 1};
    chain->blocker->setPrefetchDirection(kDirections[p.seed % 3]);
    chain->blocker->setPrefetchAmount(static_cast<int>(chain->store->getNumBuffers() / 2 + 1));
    chain->stream = std::make_unique<std::iostream>(chain->blocker.get());
    under.stream = chain->stream.get();
    under.owner = chain;
    return under;
  }

  nubrel_testing::LogCapture log_;  // the large-write warnings are expected
  nubrel_testing::TempDir dir_;
};

TEST_P(StreamModel, MatchesAnInMemoryStream) {
#if !defined(VELM_TEST_WITH_SYNCHRONOUS_IO)
  if (GetParam().kind == Kind::SyncIO || GetParam().kind == Kind::OSHints) {
    GTEST_SKIP() << "the synchronous block I/O library is not part of this build";
  }
#endif
  std::vector<std::uint64_t> bufferCounts = {1, 2, 3, 4, 5, 8};
  if (GetParam().kind == Kind::Files) bufferCounts = {1};  // one buffer, whatever asked
  ASSERT_TRUE(nubrel_testing::runStreamModelGrid([this](const ModelParams& p) { return build(p); },
                                                 {1, 2, 3, 8, 13, 64, 255}, bufferCounts, 6,
                                                 [this] { log_.clear(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, StreamModel,
    ::testing::Values(KindCase{"Files", Kind::Files}, KindCase{"MemoryPool", Kind::Memory},
                      KindCase{"MemoryPoolDeferredWrites", Kind::MemoryDeferred},
                      KindCase{"SynchronousIO", Kind::SyncIO},
                      KindCase{"SynchronousIOOSHints", Kind::OSHints}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
