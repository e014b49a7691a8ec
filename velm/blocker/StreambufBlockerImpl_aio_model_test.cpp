// The block-buffered stream over BlockSinkSourceAsyncIO on POSIX and on Linux
// native asynchronous I/O behaves, for the stack's way of use, like an in-memory stream of the
// same bytes: tiny blocks, 1 to 8 buffers, many seeds, every prefetch
// direction, tops moving back and forth across block boundaries, with the
// platform's worker threads really running side by side; no buffer changes
// while a write of it is outstanding.
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "testing/WriteCheckingAsyncIO.h"
#include "testing/direct_io.h"
#include "testing/stream_model.h"
#include "velm/asyncio/AsyncIOFactory.h"
#include "testing/asyncio_test_support.h"
#include "velm/blocker/StreambufBlockerImpl.h"
#include "velm/blockstore/BlockSinkSourceAsyncIO.h"

namespace {

using nubrel_testing::ModelParams;
using nubrel_testing::StreamUnderTest;

// Everything under one stream, destroyed top-down.
struct Chain {
  std::unique_ptr<nubrel_testing::WriteCheckingAsyncIO> aio;
  std::unique_ptr<VELM::BlockSinkSourceAsyncIO> store;
  std::unique_ptr<VELM::StreambufBlockerImpl> blocker;
  std::unique_ptr<std::iostream> stream;
};

class AioStreamModel : public ::testing::TestWithParam<VELM::AsyncIOType> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    if (GetParam() == VELM::AsyncIO_LIBAIO && !nubrel_testing::directIoWorksIn(dir_.path())) {
      GTEST_SKIP() << "the file system of " << dir_.path() << " refuses O_DIRECT";
    }
  }

  StreamUnderTest build(const ModelParams& p) {
    auto chain = std::make_shared<Chain>();
    chain->aio = std::make_unique<nubrel_testing::WriteCheckingAsyncIO>(nubrel_testing::makeAsyncIO(
        GetParam(), dir_.file("model.bin"), static_cast<std::uint32_t>(p.numBuffers), 0, settings_));
    chain->store = std::make_unique<VELM::BlockSinkSourceAsyncIO>(
        chain->aio.get(), p.blockSize * p.numBuffers, p.numBuffers, 0, settings_);
    chain->blocker = std::make_unique<VELM::StreambufBlockerImpl>(chain->store.get(), 0);
    static const int kDirections[] = {-1, 0, 1};
    chain->blocker->setPrefetchDirection(kDirections[p.seed % 3]);
    chain->blocker->setPrefetchAmount(static_cast<int>(p.numBuffers / 2 + 1));
    chain->stream = std::make_unique<std::iostream>(chain->blocker.get());
    StreamUnderTest under;
    under.stream = chain->stream.get();
    nubrel_testing::WriteCheckingAsyncIO* aio = chain->aio.get();
    under.teardown = [aio] {
      EXPECT_EQ(0, aio->violations) << "a buffer changed while its write was outstanding";
    };
    under.owner = chain;
    return under;
  }

  nubrel_testing::TempDir dir_;
  nubrel_testing::LogCapture log_;
  // The first request of the process fixes the platform's worker threads:
  // several, whatever the first store's pool. Caching kept: the advice not
  // to cache costs a drain of every CPU's page lists per file.
  const VELM::IOSettings settings_ = nubrel_testing::suiteSettings(8);
};

TEST_P(AioStreamModel, MatchesAnInMemoryStream) {
  // Direct I/O takes whole 4096-byte blocks only, and each of its files is
  // synchronous work for the file system (grown ahead, cut back): fewer seeds.
  // Each MPI-IO run opens its file through MPI: a smaller grid.
  const bool direct = GetParam() == VELM::AsyncIO_LIBAIO;
  const bool mpio = GetParam() == VELM::AsyncIO_MPIO;
  ASSERT_TRUE(nubrel_testing::runStreamModelGrid(
      [this](const ModelParams& p) { return build(p); },
      direct ? std::vector<std::uint64_t>{4096}
      : mpio ? std::vector<std::uint64_t>{1, 3, 13, 255}
             : std::vector<std::uint64_t>{1, 2, 3, 8, 13, 64, 255},
      direct ? std::vector<std::uint64_t>{1, 2, 3, 8}
      : mpio ? std::vector<std::uint64_t>{1, 2, 5, 8}
             : std::vector<std::uint64_t>{1, 2, 3, 4, 5, 8},
      direct || mpio ? 4 : 8, [this] { log_.clear(); }));
}

// The queued kinds: POSIX AIO, and Linux native AIO and MPI-IO where they are built.
std::vector<VELM::AsyncIOType> queuedKinds() {
  std::vector<VELM::AsyncIOType> kinds{VELM::AsyncIO_AIO};
  for (const auto kind : {VELM::AsyncIO_LIBAIO, VELM::AsyncIO_MPIO}) {
    if (VELM::asyncIOTypeAvailable(kind)) kinds.push_back(kind);
  }
  return kinds;
}

INSTANTIATE_TEST_SUITE_P(Queued, AioStreamModel, ::testing::ValuesIn(queuedKinds()),
                         [](const ::testing::TestParamInfo<VELM::AsyncIOType>& info) {
                           return std::string(VELM::asyncIOTypeName(info.param));
                         });

}  // namespace
