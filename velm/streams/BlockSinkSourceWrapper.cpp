#include <ostream>

#include "velm/asyncio/AsyncIOFactory.h"
#include "velm/asyncio/VerifyingAsyncIO.h"
#include "velm/blocker/StreambufBlockerImpl.h"
#include "velm/blockstore/BlockSinkSourceAsyncIO.h"
#include "velm/blockstore/BlockSinkSourceFiles.h"
#include "velm/diag/diag.h"
#include "velm/streams/VelmStreamWrappers.h"

namespace VELM {

BlockSinkSourceWrapper::BlockSinkSourceWrapper(const StreamTypeInfo& row,
                                               const std::string& fileName,
                                               std::uint64_t bufferSize,
                                               std::uint64_t numBuffers,
                                               std::uint32_t verbosity, const ChainSeams& seams,
                                               const IOSettings& settings) {
  // A count of 0 would divide by zero below; the configuration never gives it.
  if (numBuffers == 0) numBuffers = 1;
  const int level = static_cast<int>(verbosity);
  bool usable = true;
  switch (row.chain) {
    case StreamChain::FilePerBlock: {
      auto files = std::make_unique<BlockSinkSourceFiles>(fileName, bufferSize / numBuffers,
                                                          level, settings);
      usable = files->ok();
      store = std::move(files);
      break;
    }
    case StreamChain::OneFile: {
      asyncIO = createAsynchronousIO(row.asyncKind, fileName,
                                     static_cast<std::uint32_t>(numBuffers), level, settings);
      if (asyncIO == nullptr) break;
      usable = asyncIO->isOpen();
      AsynchronousIO* used = seams.asyncIO ? seams.asyncIO(asyncIO.get()) : asyncIO.get();
      // Above the seam, so that a test's wrapper stands where the disk does.
      if (settings.verify != 0) {
        verifier = std::make_unique<VerifyingAsyncIO>(used);
        used = verifier.get();
      }
      try {
        store = std::make_unique<BlockSinkSourceAsyncIO>(used, bufferSize, numBuffers, level,
                                                         settings);
      } catch (...) {
        // The file exists already; a wrapper that never came to be cannot be
        // asked to remove it later.
        asyncIO->removeFile();
        throw;
      }
      break;
    }
    case StreamChain::Plain:
      break;
  }
  if (store != nullptr) {
    BlockSinkSource* const used = seams.blockStore ? seams.blockStore(store.get()) : store.get();
    streamBuffer = std::make_unique<StreambufBlockerImpl>(
        used, verbosity >= 2 ? static_cast<int>(verbosity - 2) : 0);
    usable = usable && streamBuffer->ok();
  }
  // An iostream over no stream buffer starts bad by itself.
  stream = std::make_unique<std::iostream>(streamBuffer.get());
  if (!usable) stream->setstate(std::ios_base::badbit);
}

BlockSinkSourceWrapper::~BlockSinkSourceWrapper() {
  // Top-down, each part while the one under it still exists.
  stream.reset();
  streamBuffer.reset();
  store.reset();
  verifier.reset();
  asyncIO.reset();
}

std::iostream* BlockSinkSourceWrapper::getStream() { return stream.get(); }

int BlockSinkSourceWrapper::removeFile() {
  if (asyncIO != nullptr) return asyncIO->removeFile();
  if (auto* files = dynamic_cast<BlockSinkSourceFiles*>(store.get())) {
    files->removeFiles();
    return 0;
  }
  *logStream << "error: No asynchronousIO, and backend cannot delete its files\n";
  return 0;
}

}  // namespace VELM
