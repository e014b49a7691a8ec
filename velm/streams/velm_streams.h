// The stream types of the VELM library and the factory that builds an
// iostream of a given type with everything under it.
#ifndef VELM_STREAMS_VELM_STREAMS_H
#define VELM_STREAMS_VELM_STREAMS_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "velm/file/IOSettings.h"
#include "velm/streams/VelmStreamTypes.h"
#include "velm/streams/VelmStreamWrapper.h"

namespace VELM {

class AsynchronousIO;
class BlockSinkSource;

// The seam of the block-buffered chain: optional wrappers for its inner
// objects, so that a test (fault injection, call counting) runs the real
// assembly with a forwarding wrapper in between. Each function is given the
// object that the chain built and returns the object that the layer above
// uses instead: the given one, or a wrapper that forwards to it. The chain
// keeps owning what it built; the caller owns what its functions return and
// keeps it alive until the stream wrapper is deleted. An empty function
// leaves the object as it is; the plain stream types ignore the seam.
struct ChainSeams {
  // Around the asynchronous I/O object, under the block store (types
  // VELM_MB_SyncIO, VELM_MB_OSHints, VELM_MB_AIO).
  std::function<AsynchronousIO*(AsynchronousIO* built)> asyncIO;
  // Around the block store, under the block-buffered stream buffer (every
  // block-buffered type).
  std::function<BlockSinkSource*(BlockSinkSource* built)> blockStore;
};

// Builds an iostream of `type` over `fileName` with a total buffer memory of
// `bufferSize` bytes shared by `numBuffers` (>= 1) buffers, as the type's row
// of the stream-type table says. Returns the new wrapper, or nullptr for a
// type that this build refuses (with its row's error line) or above 14. A wrapper whose stream failed to open is returned
// with the stream's state not good. May throw std::bad_alloc; whatever was
// built for the call is released then.
std::unique_ptr<VelmStreamWrapper> create(const std::string& fileName, VelmStreamType type,
                                          std::uint64_t bufferSize, std::uint64_t numBuffers,
                                          std::uint32_t verbosity);

// The same with the seam of the block-buffered chain and the settings of the
// file and asynchronous I/O layers (the first create builds with the default
// settings).
std::unique_ptr<VelmStreamWrapper> create(const std::string& fileName, VelmStreamType type,
                                          std::uint64_t bufferSize, std::uint64_t numBuffers,
                                          std::uint32_t verbosity, const ChainSeams& seams,
                                          const IOSettings& settings = IOSettings());

}  // namespace VELM

#endif  // VELM_STREAMS_VELM_STREAMS_H
