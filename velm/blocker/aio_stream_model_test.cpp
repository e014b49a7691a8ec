// The block-buffered stream over BlockSinkSourceAsyncIO on POSIX asynchronous
// I/O behaves, for the stack's way of use, like an in-memory stream of the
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

#include "testing/VerifyingAsyncIO.h"
#include "testing/stream_model.h"
#include "velm/asyncio/AsynchronousIO_AIO.h"
#ifdef NUBREL_WITH_MPI
#include "velm/asyncio/AsynchronousIO_MPIO.h"
#endif
#include "velm/asyncio/asyncio_test_support.h"
#include "velm/blocker/StreambufBlockerImpl.h"
#include "velm/blockstore/BlockSinkSourceAsyncIO.h"

namespace {

using nubrel_testing::ModelParams;
using nubrel_testing::StreamUnderTest;

// Everything under one stream, destroyed top-down.
struct Chain {
  std::unique_ptr<nubrel_testing::VerifyingAsyncIO> aio;
  std::unique_ptr<VELM::BlockSinkSourceAsyncIO> store;
  std::unique_ptr<VELM::StreambufBlockerImpl> blocker;
  std::unique_ptr<std::iostream> stream;
};

class AioStreamModel : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  StreamUnderTest build(const ModelParams& p, bool mpio = false) {
    auto chain = std::make_shared<Chain>();
    const auto buffers = static_cast<std::uint32_t>(p.numBuffers);
    std::unique_ptr<VELM::AsynchronousIO> inner;
#ifdef NUBREL_WITH_MPI
    if (mpio) {
      inner = std::make_unique<VELM::AsynchronousIO_MPIO>(
          dir_.file("model.bin"), buffers, 0,
          VELM::IOSettings().setODirect(0).setBufferCaching(1).setMpioHints(""));
    }
#endif
    (void)mpio;
    if (!inner) inner = std::make_unique<VELM::AsynchronousIO_AIO>(dir_.file("model.bin"), buffers, 0);
    chain->aio = std::make_unique<nubrel_testing::VerifyingAsyncIO>(std::move(inner));
    chain->store = std::make_unique<VELM::BlockSinkSourceAsyncIO>(
        chain->aio.get(), p.blockSize * p.numBuffers, p.numBuffers, 0);
    chain->blocker = std::make_unique<VELM::StreambufBlockerImpl>(chain->store.get(), 0);
    static const int kDirections[] = {-1, 0, 1};
    chain->blocker->setPrefetchDirection(kDirections[p.seed % 3]);
    chain->blocker->setPrefetchAmount(static_cast<int>(p.numBuffers / 2 + 1));
    chain->stream = std::make_unique<std::iostream>(chain->blocker.get());
    StreamUnderTest under;
    under.stream = chain->stream.get();
    nubrel_testing::VerifyingAsyncIO* aio = chain->aio.get();
    under.teardown = [aio] {
      EXPECT_EQ(0, aio->violations) << "a buffer changed while its write was outstanding";
    };
    under.owner = chain;
    return under;
  }

  asyncio_test::TempDir dir_;
  asyncio_test::LogCapture log_;
  // The first request of the process fixes the platform's worker threads:
  // several, whatever the first store's pool.
  asyncio_test::ScopedEnv threads_{"AIO_THREADS", asyncio_test::platformThreadsForTests("8")};
  // The advice not to cache costs a drain of every CPU's page lists per file.
  asyncio_test::ScopedEnv caching_{"VELM_BUFFER_CACHING", "1"};
};

TEST_F(AioStreamModel, MatchesAnInMemoryStream) {
  ASSERT_TRUE(nubrel_testing::runStreamModelGrid([this](const ModelParams& p) { return build(p); },
                                                 {1, 2, 3, 8, 13, 64, 255}, {1, 2, 3, 4, 5, 8}, 8,
                                                 [this] { log_.clear(); }));
}

#ifdef NUBREL_WITH_MPI
// The same on MPI-IO, on a smaller grid: each run opens the file with MPI.
TEST_F(AioStreamModel, MatchesAnInMemoryStreamOnMpiIo) {
  ASSERT_TRUE(nubrel_testing::runStreamModelGrid(
      [this](const ModelParams& p) { return build(p, true); }, {1, 3, 13, 255}, {1, 2, 5, 8}, 4,
      [this] { log_.clear(); }));
}
#endif

}  // namespace
