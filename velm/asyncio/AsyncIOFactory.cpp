/*
 * Turns a type number into a name, an answer whether this build supports it, and a new transfer
 * object. Which types exist is settled by the preprocessor: the platform, NUBREL_WITH_MPI and
 * VELM_HAVE_LIBAIO. The availability test and the creating switch state these conditions
 * separately, so a new type or condition has to be entered in both, or a type reported as
 * available would yield nullptr.
 */
#include "velm/asyncio/AsyncIOFactory.h"

#include <ostream>

#include "velm/asyncio/SynchronousIO.h"
#ifdef _WIN32
#include "velm/asyncio/AsynchronousIO_WINIO.h"
#else
#include "velm/asyncio/AsynchronousIO_AIO.h"
#ifdef NUBREL_WITH_MPI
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
  // Reached only by a number without an enumerator, such as 6.
  return "";
}

bool asyncIOTypeAvailable(AsyncIOType type) {
#ifdef _WIN32
  return type == AsyncIO_NONE || type == AsyncIO_WINIO;
#else
#ifdef NUBREL_WITH_MPI
  if (type == AsyncIO_MPIO) return true;
#endif
  // VELM_HAVE_LIBAIO is used as a value here and in an #if below, so it has to be defined as a
  // number, 0 included.
  return type == AsyncIO_NONE || type == AsyncIO_OSHINTS || type == AsyncIO_AIO ||
         (type == AsyncIO_LIBAIO && VELM_HAVE_LIBAIO);
#endif
}

AsynchronousIO* createAsynchronousIO(AsyncIOType type, const std::string& fileName,
                                     std::uint32_t numBuffers, int verbosity,
                                     const IOSettings& settings) {
  // Written before the type is checked, so the line also appears when nullptr is returned.
  if (verbosity >= 2) *logStream << "create AsynchronousIO type " << asyncIOTypeName(type) << "\n";
  switch (type) {
    case AsyncIO_NONE:
      return new SynchronousIO(fileName, verbosity, 0, settings);
#ifdef _WIN32
    case AsyncIO_WINIO:
      (void)numBuffers;  // overlapped I/O needs no pool size
      return new AsynchronousIO_WINIO(fileName, verbosity, settings);
#else
    case AsyncIO_OSHINTS:
      return new SynchronousIOOSHints(fileName, verbosity, settings);
    case AsyncIO_AIO:
      return new AsynchronousIO_AIO(fileName, numBuffers, verbosity, settings);
#ifdef NUBREL_WITH_MPI
    case AsyncIO_MPIO:
      return new AsynchronousIO_MPIO(fileName, numBuffers, verbosity, settings);
#endif
#if VELM_HAVE_LIBAIO
    case AsyncIO_LIBAIO:
      return new AsynchronousIO_LIBAIO(fileName, numBuffers, verbosity, settings);
#endif
#endif
    // Takes unknown numbers and also enumerators whose case is compiled out, such as AsyncIO_WINIO
    // outside Windows. There is no fallback to another type.
    default:
      return nullptr;
  }
}

}  // namespace VELM
