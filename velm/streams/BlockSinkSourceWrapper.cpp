#include <algorithm>
#include <exception>
#include <ostream>

#include "velm/asyncio/AsyncIOFactory.h"
#include "velm/asyncio/VerifyingAsyncIO.h"
#include "velm/blocker/StreambufBlockerImpl.h"
#include "velm/blockstore/BlockSinkSourceAsyncIO.h"
#include "velm/blockstore/BlockSinkSourceFiles.h"
#include "velm/compress/BlockCodec.h"
#include "velm/compress/CompressingAsyncIO.h"
#include "velm/diag/diag.h"
#include "velm/streams/VelmStreamWrappers.h"

namespace VELM {

namespace {

// True when blocks are to be compressed; a setting this build cannot honour
// gets its line here, once per chain.
bool compressing(const IOSettings& settings) {
  if (settings.compression == Compression::Off) return false;
  if (BlockCodec::available()) return true;
  *logStream << "error: VELM_COMPRESS=" << BlockCodec::name(settings.compression)
             << " needs the blosc library (libblosc-dev), which this build does not have; "
                "blocks are stored uncompressed\n";
  return false;
}

}  // namespace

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
      IOSettings used = settings;
      if (!compressing(settings)) used.compression = Compression::Off;
      auto files = std::make_unique<BlockSinkSourceFiles>(fileName, bufferSize / numBuffers,
                                                          level, used);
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
      // The store's block size, as its pool will round it.
      const std::uint64_t alignment =
          std::max<std::uint64_t>(settings.oDirect != 0 ? 512 : 1, used->alignment());
      const std::uint64_t per = std::max<std::uint64_t>(bufferSize / numBuffers, 1);
      const std::uint64_t blockSize = (per + alignment - 1) / alignment * alignment;
      std::uint64_t pieceSize = 0;
      if (compressing(settings)) {
        pieceSize = CompressingAsyncIO::pieceSizeFor(blockSize, alignment);
        if (pieceSize == 0) {
          *logStream << "warning: VELM_COMPRESS: blocks of " << blockSize
                     << " bytes cannot be cut into pieces to compress; blocks are stored "
                        "uncompressed\n";
        }
      }
      // Above the seam, so that a test's wrapper stands where the disk does;
      // under the compressor, so that the checks cover the bytes on the disk.
      if (settings.verify != 0) {
        verifier = std::make_unique<VerifyingAsyncIO>(used, pieceSize);
        used = verifier.get();
      }
      if (pieceSize != 0) {
        try {
          compressor = std::make_unique<CompressingAsyncIO>(used, settings.compression,
                                                            settings.compressThreads,
                                                            pieceSize, level, alignment);
          used = compressor.get();
        } catch (const std::exception& e) {
          // The stack runs as well without; it only stores more bytes.
          *logStream << "error: VELM_COMPRESS: the compressor could not start (" << e.what()
                     << "); blocks are stored uncompressed\n";
        }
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
  compressor.reset();
  verifier.reset();
  asyncIO.reset();
}

std::iostream* BlockSinkSourceWrapper::getStream() { return stream.get(); }

// The result is the I/O object's own; the other two paths return 0 whatever happened. The cast
// looks at the owned store, not at a seam's substitute, and gives null when no store was built.
int BlockSinkSourceWrapper::removeFile() {
  if (asyncIO != nullptr) return asyncIO->removeFile();
  if (auto* files = dynamic_cast<BlockSinkSourceFiles*>(store.get())) {
    files->removeFiles();
    return 0;
  }
  *logStream << "error: No asynchronousIO, and backend cannot delete its files\n";
  return 0;
}

std::optional<std::vector<std::string>> BlockSinkSourceWrapper::storageFiles() const {
  if (auto* files = dynamic_cast<const BlockSinkSourceFiles*>(store.get())) return files->writtenFileNames();
  return std::nullopt;
}

}  // namespace VELM
