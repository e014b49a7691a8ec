// The block-buffered stream over BlockSinkSourceAsyncIO on POSIX and on Linux
// native asynchronous I/O behaves, for the stack's way of use, like an in-memory stream of the
// same bytes: tiny blocks, 1 to 8 buffers, many seeds, every prefetch
// direction, with the platform's worker threads really running side by side.
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/ForwardingAsyncIO.h"
#include "testing/direct_io.h"
#include "testing/stream_model.h"
#include "velm/asyncio/AsyncIOFactory.h"
#include "velm/asyncio/asyncio_test_support.h"
#include "velm/blocker/StreambufBlockerImpl.h"
#include "velm/blockstore/BlockSinkSourceAsyncIO.h"

namespace {

using nubrel_testing::ModelParams;
using nubrel_testing::StreamUnderTest;

// Counts writes whose buffer changed between iwrite and the wait that
// retired them: the platform may copy such a buffer at any moment.
class OwnershipCheck final : public nubrel_testing::ForwardingAsyncIO {
 public:
  using ForwardingAsyncIO::ForwardingAsyncIO;

  int violations = 0;

  int iwrite(const char* buffer, std::uint64_t size, std::int64_t offset,
             std::uint32_t* handle) override {
    const int result = ForwardingAsyncIO::iwrite(buffer, size, offset, handle);
    writes_[*handle] = {buffer, std::string(buffer, size)};
    return result;
  }
  int wait(std::uint32_t* handle) override {
    const std::uint32_t h = *handle;
    const int code = ForwardingAsyncIO::wait(handle);
    retire(h);
    return code;
  }
  int waitany(std::uint32_t* handles, std::uint32_t count, std::uint32_t* index) override {
    const std::vector<std::uint32_t> before(handles, handles + count);
    const int code = ForwardingAsyncIO::waitany(handles, count, index);
    retireCleared(before, handles);
    return code;
  }
  int waitsome(std::uint32_t* handles, std::uint32_t count, std::int32_t* indices,
               std::int32_t* found, std::int32_t* codes = nullptr) override {
    const std::vector<std::uint32_t> before(handles, handles + count);
    const int code = ForwardingAsyncIO::waitsome(handles, count, indices, found, codes);
    retireCleared(before, handles);
    return code;
  }
  int waitall(std::uint32_t* handles, std::uint32_t count, std::int32_t* codes = nullptr) override {
    const std::vector<std::uint32_t> before(handles, handles + count);
    const int code = ForwardingAsyncIO::waitall(handles, count, codes);
    retireCleared(before, handles);
    return code;
  }

 private:
  struct Write {
    const char* buffer;
    std::string bytes;
  };
  void retire(std::uint32_t handle) {
    const auto it = writes_.find(handle);
    if (it == writes_.end()) return;
    if (std::string(it->second.buffer, it->second.bytes.size()) != it->second.bytes) ++violations;
    writes_.erase(it);
  }
  void retireCleared(const std::vector<std::uint32_t>& before, const std::uint32_t* after) {
    for (std::size_t i = 0; i < before.size(); ++i) {
      if (before[i] != 0 && after[i] == 0) retire(before[i]);
    }
  }
  std::map<std::uint32_t, Write> writes_;
};

// Everything under one stream, destroyed top-down.
struct Chain {
  std::unique_ptr<OwnershipCheck> aio;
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
    chain->aio = std::make_unique<OwnershipCheck>(asyncio_test::makeAsyncIO(
        GetParam(), dir_.file("model.bin"), static_cast<std::uint32_t>(p.numBuffers), 0));
    chain->store = std::make_unique<VELM::BlockSinkSourceAsyncIO>(
        chain->aio.get(), p.blockSize * p.numBuffers, p.numBuffers, 0);
    chain->blocker = std::make_unique<VELM::StreambufBlockerImpl>(chain->store.get(), 0);
    static const int kDirections[] = {-1, 0, 1};
    chain->blocker->setPrefetchDirection(kDirections[p.seed % 3]);
    chain->blocker->setPrefetchAmount(static_cast<int>(p.numBuffers / 2 + 1));
    chain->stream = std::make_unique<std::iostream>(chain->blocker.get());
    StreamUnderTest under;
    under.stream = chain->stream.get();
    OwnershipCheck* aio = chain->aio.get();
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

TEST_P(AioStreamModel, MatchesAnInMemoryStream) {
  // Direct I/O takes whole 4096-byte blocks only, and each of its files is
  // synchronous work for the file system (grown ahead, cut back): fewer seeds.
  const bool direct = GetParam() == VELM::AsyncIO_LIBAIO;
  ASSERT_TRUE(nubrel_testing::runStreamModelGrid(
      [this](const ModelParams& p) { return build(p); },
      direct ? std::vector<std::uint64_t>{4096} : std::vector<std::uint64_t>{1, 2, 3, 8, 13, 64, 255},
      direct ? std::vector<std::uint64_t>{1, 2, 3, 8} : std::vector<std::uint64_t>{1, 2, 3, 5, 8},
      direct ? 4 : 8, [this] { log_.clear(); }));
}

// The queued kinds: POSIX AIO, and Linux native AIO where it is built.
std::vector<VELM::AsyncIOType> queuedKinds() {
  std::vector<VELM::AsyncIOType> kinds{VELM::AsyncIO_AIO};
  if (VELM::asyncIOTypeAvailable(VELM::AsyncIO_LIBAIO)) kinds.push_back(VELM::AsyncIO_LIBAIO);
  return kinds;
}

INSTANTIATE_TEST_SUITE_P(Queued, AioStreamModel, ::testing::ValuesIn(queuedKinds()),
                         [](const ::testing::TestParamInfo<VELM::AsyncIOType>& info) {
                           return std::string(VELM::asyncIOTypeName(info.param));
                         });

}  // namespace
