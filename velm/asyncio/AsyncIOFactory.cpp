/*
 * Maps a backend type number to its name, to whether this build supports it, and to a new object
 * of the matching class. The name lookup is the same in every build, while the availability check
 * and the factory depend on the platform, MPI and libaio conditions. Those two must change
 * together, or a type reported as available would come back as nullptr.
 */
#include "velm/asyncio/AsyncIOFactory.h"

#include <memory>
#include <ostream>

#include "velm/asyncio/SynchronousIO.h"
#ifdef _WIN32
#include "velm/asyncio/AsynchronousIO_WINIO.h"
#else
#include "velm/asyncio/AsynchronousIO_AIO.h"
#ifdef VELM_WITH_MPI
#include "velm/asyncio/AsynchronousIO_MPIO.h"
#endif
#include "velm/asyncio/AsynchronousIO_LIBAIO.h"
#endif
#include "velm/diag/diag.h"

namespace VELM {

const char* asyncIOTypeName(AsyncIOType type) {
  switch (type) {
    case AsyncIO_NONE:
      return "AsyncIO_NONE";
    case AsyncIO_OSHINTS:
      return "AsyncIO_OSHINTS";
    case AsyncIO_AIO:
      return "AsyncIO_AIO";
    case AsyncIO_MPIO:
      return "AsyncIO_MPIO";
    case AsyncIO_LIBAIO:
      return "AsyncIO_LIBAIO";
    case AsyncIO_WINIO:
      return "AsyncIO_WINIO";
  }
  // Reached by numbers cast from outside the enumerators, such as 6; the result is never null, so
  // it can be streamed directly.
  return "";
}

bool asyncIOTypeAvailable(AsyncIOType type) {
#ifdef _WIN32
  return type == AsyncIO_NONE || type == AsyncIO_WINIO;
#else
#ifdef VELM_WITH_MPI
  if (type == AsyncIO_MPIO) return true;
#endif
  // VELM_HAVE_LIBAIO is used as a value here, so it must be defined even where libaio is absent; 0
  // makes type 4 unavailable.
  return type == AsyncIO_NONE || type == AsyncIO_OSHINTS || type == AsyncIO_AIO ||
         (type == AsyncIO_LIBAIO && VELM_HAVE_LIBAIO);
#endif
}

std::unique_ptr<AsynchronousIO> createAsynchronousIO(AsyncIOType type,
                                                     const std::string& fileName,
                                                     std::uint32_t numBuffers, int verbosity,
                                                     const IOSettings& settings) {
  // Comes before the switch, so a refused type is logged too.
  if (verbosity >= 2) *logStream << "create AsynchronousIO type " << asyncIOTypeName(type) << "\n";
  switch (type) {
    case AsyncIO_NONE:
      return std::make_unique<SynchronousIO>(fileName, verbosity, 0, settings);
#ifdef _WIN32
    case AsyncIO_WINIO:
      (void)numBuffers;  // overlapped I/O needs no pool size
      return std::make_unique<AsynchronousIO_WINIO>(fileName, verbosity, settings);
#else
    case AsyncIO_OSHINTS:
      return std::make_unique<SynchronousIOOSHints>(fileName, verbosity, settings);
    case AsyncIO_AIO:
      return std::make_unique<AsynchronousIO_AIO>(fileName, numBuffers, verbosity, settings);
#ifdef VELM_WITH_MPI
    case AsyncIO_MPIO:
      return std::make_unique<AsynchronousIO_MPIO>(fileName, numBuffers, verbosity, settings);
#endif
#if VELM_HAVE_LIBAIO
    case AsyncIO_LIBAIO:
      return std::make_unique<AsynchronousIO_LIBAIO>(fileName, numBuffers, verbosity, settings);
#endif
#endif
    // Also catches enumerators whose case is compiled out, such as 3 without MPI; no object is
    // constructed, and callers must check for null.
    default:
      return nullptr;
  }
}

}  // namespace VELM
