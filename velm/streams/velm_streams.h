// The stream types of the VELM library and the factory that builds an
// iostream of a given type with everything under it.
#ifndef VELM_STREAMS_VELM_STREAMS_H
#define VELM_STREAMS_VELM_STREAMS_H

#include <cstdint>
#include <functional>
#include <string>

#include "velm/file/IOSettings.h"
#include "velm/streams/VelmStreamWrapper.h"

enum VelmStreamType : std::uint32_t {
  VELM_nullstream = 0,
  VELM_stringstream = 1,
  VELM_fstream = 2,
  VELM_unused1 = 3,
  VELM_SBB_Files = 4,
  VELM_unused2 = 5,
  VELM_unused3 = 6,
  VELM_MB_SyncIO = 7,
  VELM_MB_OSHints = 8,
  VELM_MB_AIO = 9,
  VELM_MB_MPIO = 10,
  VELM_CFile = 11,
  VELM_MB_LIBAIO = 12,
  VELM_WinFile = 13,
  VELM_MB_WIN = 14,
};

// "nullstream" ... "MB_WIN"; "unknown value in enumeration VelmStreamType"
// above 14.
const char* velmStreamTypeName(VelmStreamType type);
// The empty text for 0 to 14; the unknown-value text above.
const char* velmStreamTypeDescription(VelmStreamType type);
// 15.
std::uint32_t velmStreamTypeCount();
// The constant of that value; above 14 an error line on standard error and
// VELM_nullstream.
VelmStreamType velmStreamTypeAt(std::uint32_t index);
// Case-insensitive match of `name` against each type's name and "VELM_" +
// name. Null or empty: VELM_nullstream without error. No match: with `error`
// given, *error = 1 and VELM_nullstream silently; without, an error line on
// standard error and VELM_nullstream. *error is set to 0 first when given.
VelmStreamType parseVelmStreamType(const char* name, int* error = nullptr);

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
// `bufferSize` bytes shared by `numBuffers` (>= 1) buffers. Returns a new
// wrapper owned by the caller, or nullptr for a type that cannot be built
// (with its error line). A wrapper whose stream failed to open is returned
// with the stream's state not good. May throw std::bad_alloc; whatever was
// built for the call is released then.
VelmStreamWrapper* create(const std::string& fileName, VelmStreamType type,
                          std::uint64_t bufferSize, std::uint64_t numBuffers,
                          std::uint32_t verbosity);

// The same with the seam of the block-buffered chain and the settings of the
// file and asynchronous I/O layers (the one-argument create takes them from
// the environment, each read when the object that needs it is built).
VelmStreamWrapper* create(const std::string& fileName, VelmStreamType type,
                          std::uint64_t bufferSize, std::uint64_t numBuffers,
                          std::uint32_t verbosity, const ChainSeams& seams,
                          const IOSettings& settings = IOSettings());

}  // namespace VELM

#endif  // VELM_STREAMS_VELM_STREAMS_H
