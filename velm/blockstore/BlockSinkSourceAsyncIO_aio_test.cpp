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
  nubrel_testing::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  nubrel_testing::LogCapture log;
  // A FIFO as the file: a block larger than the pipe cannot be written until
  // the test reads.
  nubrel_testing::Fifo fifo(dir.file("stack"));
  if (!fifo.ok()) GTEST_SKIP() << "cannot make a FIFO in " << dir.path();
  const std::uint64_t blockSize = 4 * fifo.capacity();
  VELM::AsynchronousIO_AIO aio(dir.file("stack"), 2, 0, nubrel_testing::suiteSettings(), nubrel_testing::fifoOptions());
  VELM::BlockSinkSourceAsyncIO store(&aio, 2 * blockSize, 2, 0);
  ASSERT_EQ(blockSize, store.getBufferSize());
  const std::string block = nubrel_testing::pattern(blockSize, 1);
  char* buffer = store.getFreeBlock(0);
  ASSERT_NE(nullptr, buffer);
  std::memcpy(buffer, block.data(), blockSize);

  ASSERT_FALSE(fifo.neededDraining(blockSize, [&] { EXPECT_EQ(0, store.writeBlock(buffer, 0)); }))
      << "writeBlock waited for a transfer the pipe cannot take";

  std::string drained;
  std::thread reader([&] { drained = fifo.read(blockSize); });
  EXPECT_EQ(0, store.sync());
  reader.join();
  EXPECT_TRUE(nubrel_testing::sameBytes(block, drained));
}

}  // namespace
