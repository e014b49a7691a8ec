// Builds one AsynchronousIO implementation from a type number.
#ifndef VELM_ASYNCIO_ASYNCIOFACTORY_H
#define VELM_ASYNCIO_ASYNCIOFACTORY_H

#include <cstdint>
#include <memory>
#include <string>

#include "velm/asyncio/AsynchronousIO.h"
#include "velm/file/IOSettings.h"

namespace VELM {

enum AsyncIOType : std::uint32_t {
  AsyncIO_NONE = 0,     // SynchronousIO
  AsyncIO_OSHINTS = 1,  // SynchronousIOOSHints
  AsyncIO_AIO = 2,      // AsynchronousIO_AIO
  AsyncIO_MPIO = 3,     // AsynchronousIO_MPIO, when built with MPI
  AsyncIO_LIBAIO = 4,   // AsynchronousIO_LIBAIO where libaio.h is present
  AsyncIO_WINIO = 5,    // not available
};

// "AsyncIO_NONE" ... "AsyncIO_WINIO"; the empty text above 5.
const char* asyncIOTypeName(AsyncIOType type);

// True for the types that createAsynchronousIO builds here: 0, 1, 2, and 4
// where libaio.h was present.
bool asyncIOTypeAvailable(AsyncIOType type);

// A new object, or nullptr for a type that is not available. The file is opened under the
// file layer's policy (created or emptied, locked; see PosixFile); a file that
// cannot be opened or is refused still gives an object (descriptor -1,
// isOpen() false) whose operations fail. At verbosity 2 and above writes "create AsynchronousIO
// type " + name to the log stream first. Direct I/O, the caching advice and
// the tuning as `settings` say. May throw std::bad_alloc.
std::unique_ptr<AsynchronousIO> createAsynchronousIO(AsyncIOType type,
                                                     const std::string& fileName,
                                                     std::uint32_t numBuffers, int verbosity,
                                                     const IOSettings& settings = IOSettings());

}  // namespace VELM

#endif  // VELM_ASYNCIO_ASYNCIOFACTORY_H
