// The block store over POSIX asynchronous I/O writes behind the writer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "velm/asyncio/AsynchronousIO_AIO.h"
#include "testing/asyncio_test_support.h"
#include "velm/blockstore/BlockSinkSourceAsyncIO.h"

namespace {

TEST(AioBlockStore, WriteBlockReturnsBeforeTheDataIsWrittenAndSyncFindsItThere) {
  asyncio_test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  asyncio_test::LogCapture log;
  // A FIFO as the file: a block larger than the pipe cannot be written until
  // the test reads.
  asyncio_test::Fifo fifo(dir.file("stack"));
  if (!fifo.ok()) GTEST_SKIP() << "cannot make a FIFO in " << dir.path();
  const std::uint64_t blockSize = 4 * fifo.capacity();
  VELM::AsynchronousIO_AIO aio(dir.file("stack"), 2, 0, asyncio_test::suiteSettings(), asyncio_test::fifoOptions());
  VELM::BlockSinkSourceAsyncIO store(&aio, 2 * blockSize, 2, 0);
  ASSERT_EQ(blockSize, store.getBufferSize());
  const std::string block = asyncio_test::pattern(blockSize, 1);
  char* buffer = store.getFreeBlock(0);
  ASSERT_NE(nullptr, buffer);
  std::memcpy(buffer, block.data(), blockSize);

  ASSERT_FALSE(fifo.neededDraining(blockSize, [&] { EXPECT_EQ(0, store.writeBlock(buffer, 0)); }))
      << "writeBlock waited for a transfer the pipe cannot take";

  std::string drained;
  std::thread reader([&] { drained = fifo.read(blockSize); });
  EXPECT_EQ(0, store.sync());
  reader.join();
  EXPECT_TRUE(asyncio_test::sameBytes(block, drained));
}

}  // namespace
