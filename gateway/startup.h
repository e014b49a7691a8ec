// The configuration that the MEX file reads from the environment once, when
// the host loads it: the one place that reads the environment. What it reads
// is passed down as values (the stack file's settings, VELM::IOSettings).
// The front end's variables have their error lines on standard output, the
// I/O library's (nubrelStartupIOSettings) on VELM's log stream. Nothing here
// throws.
#ifndef NUBREL_GATEWAY_STARTUP_H
#define NUBREL_GATEWAY_STARTUP_H

#include <cstdint>
#include <optional>
#include <string>

#include "stack/NubrelBlockedStreamWrapper.h"
#include "velm/file/IOSettings.h"

// NUBREL_STACK_FILE when set and not empty. Otherwise
// "nubrel-stack-" + tag + "-" + host name + "-" + process id + ".nbk" under
// NUBREL_STACK_DIR when set and not empty, else under TMP when set and not
// empty, else in the current directory. Either way a relative name is made
// absolute against the current directory, so that a later cd changes
// nothing (the block files and the lock file of one file per block are
// named after it).
std::string stackFileName(const std::string& tag);

// NUBREL_STACK_VERBOSITY (default 1); a negative level counts as 0, one
// beyond 64 bits as the largest. Above 1 writes the "verbose: " line.
std::uint64_t nubrelStartupVerbosity();

// The level as the objects of the system take it: at most INT32_MAX.
int nubrelVerbosityLevel(std::uint64_t verbosity);

// The number of buffers: NUBREL_AIO_NUM_THREADS (default 8), overridden by
// AIO_THREADS, overridden by NUBREL_STACK_NUM_BUFFERS, each defaulting to the
// one before; at least 1.
std::uint64_t nubrelStartupNumBuffers();

// NUBREL_STACK_BUFFER_SIZE (default 1073741824), the total buffer memory.
std::uint64_t nubrelStartupBufferSize();

// The stream type named by NUBREL_ASYNC_IO_TYPE (default "MB_AIO", on Windows
// "MB_WIN", also when the variable is empty). A name that names no type is
// reported by the parser and gives a type that cannot be built, so that the
// stack refuses to work instead of storing into a null stream. The null
// stream itself, chosen by name, gets a warning line that pushed values are
// discarded.
VelmStreamType nubrelStartupStreamType();

// A warning line when the block-buffered `type` would cut the stream into
// blocks (bufferSize / numBuffers) smaller than 4 KiB or a page.
void nubrelWarnSmallBlocks(VelmStreamType type, std::uint64_t bufferSize, std::uint64_t numBuffers);

// The I/O library's settings for a chain of `type` over `numBuffers`
// buffers: the variables of the settings that the type's row of the
// stream-type table lists, read in that order (VELM_ODIRECT 0..1 default 0,
// VELM_BUFFER_CACHING 0..1 default 0, VELM_USE_AIO_INIT 0..1e200 default 1
// with AIO_THREADS 1..1e200 and AIO_NUM 1..1e200 both defaulting to the
// number of buffers and AIO_IDLE_TIME 0..1e200 default 10, NUBREL_MPIO_HINTS
// as text, VELM_VERIFY 0..1 default 1; numbers truncated and clamped to 32
// bits). A type that is plain, unknown or not built here reads nothing and
// gets the defaults.
VELM::IOSettings nubrelStartupIOSettings(VelmStreamType type, std::uint64_t numBuffers);

// NUBREL_STACK_PREFETCH (1..1e200, default numBuffers / 2 + 1, clamped to
// 32 bits) for a block-buffered type that this build has; nullopt, reading
// nothing, for every other type.
std::optional<int> nubrelStartupPrefetch(VelmStreamType type, std::uint64_t numBuffers);

// Reads the number of buffers, the buffer size, the stream type, the I/O
// library's settings and the prefetch amount, in this order, and builds the
// stack file over `name` at `verbosity`.
NubrelBlockedStreamWrapper nubrelStartupStackFile(const std::string& name, std::uint64_t verbosity);

#endif  // NUBREL_GATEWAY_STARTUP_H
