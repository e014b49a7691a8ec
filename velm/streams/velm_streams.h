// The stream types of the VELM library and the factory that builds an
// iostream of a given type with everything under it.
#ifndef VELM_STREAMS_VELM_STREAMS_H
#define VELM_STREAMS_VELM_STREAMS_H

#include <cstdint>
#include <string>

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

// Builds an iostream of `type` over `fileName` with a total buffer memory of
// `bufferSize` bytes shared by `numBuffers` (>= 1) buffers. Returns a new
// wrapper owned by the caller, or nullptr for a type that cannot be built
// (with its error line). A wrapper whose stream failed to open is returned
// with the stream's state not good. May throw std::bad_alloc; whatever was
// built for the call is released then.
VelmStreamWrapper* create(const std::string& fileName, VelmStreamType type,
                          std::uint64_t bufferSize, std::uint64_t numBuffers,
                          std::uint32_t verbosity);

}  // namespace VELM

#endif  // VELM_STREAMS_VELM_STREAMS_H
