// Diagnostics of the VELM I/O library: the log stream, the error hook, the
// reader of numeric environment parameters and the byte-size formatter.
//
// How the library reports, everywhere in velm/:
// - A failure is a diagnostic line on *VELM::logStream (built with
//   logSystemError when it ends in the system's text for an errno value)
//   and a neutral result: a default value, nullptr, 0, a non-zero code, the
//   unchanged position or a stream state that is not good. Nothing in velm/
//   talks to the host.
// - Misuse of the block-buffered stream buffer (a rejected request after
//   which it carries on) goes to VELM::errorHandler.
// - Exceptions: only std::bad_alloc, and the small exception classes of the
//   stdio stream buffer (StreambufCFile), which its iostream turns into its
//   bad state. Destructors let none escape.
// - One line goes to standard error directly, by design: defaultErrorHandler.
//
// Verbosity convention for every VELM object: "error: " and "warning: " lines
// at every level; lifecycle lines (creation, opening, closing, removal, sizes)
// from level 1; per-operation traces from level 2. Lines are built by stream
// insertions and end with "\n" (no flushing manipulator).
//
// Threading: the shared stream and the error hook are meant to be assigned
// before any stream exists, and are not locked; the streams of single
// threads (setThreadLogStream) are kept under a lock.
#ifndef VELM_DIAG_DIAG_H
#define VELM_DIAG_DIAG_H

#include <cstdint>
#include <iosfwd>
#include <string>

namespace VELM {

// Where every diagnostic line of the library goes; standard error at load.
// Read afresh for every line, so a replacement takes effect at the next line.
// Must always point to a usable stream. `*logStream` is the stream that
// setLogStream set, except on a thread that set one of its own with
// setThreadLogStream: the library's own worker threads (block compression)
// collect their lines that way and the caller's thread passes them on, as
// the stream set may be the host's, which only the caller's thread may use.
class LogStreamHandle {
 public:
  std::ostream& operator*() const;
  std::ostream* operator->() const { return &**this; }
  operator std::ostream*() const { return &**this; }
};
extern LogStreamHandle logStream;

// Stores `stream` as logStream for every thread. Ownership stays with the
// caller.
void setLogStream(std::ostream* stream);
// Sets the calling thread's own stream (nullptr: back to the shared one). A
// thread that set one sets nullptr again before it ends.
void setThreadLogStream(std::ostream* stream);

using ErrorHandler = void (*)(const std::string& message);

// Hook for rejected requests after which the library carries on (used by the
// block-buffered stream buffer's seekoff). Initially defaultErrorHandler.
extern ErrorHandler errorHandler;

// Writes "error: velm: " + message + "\n" to standard error directly.
void defaultErrorHandler(const std::string& message);

// The one place that turns an error number into a diagnostic line: writes
// `text` (the start of the line, a literal where it is used, e.g. "error:
// remove of file '<name>' failed: "), the system's text for `error`
// (strerror) and "\n" to *logStream. May throw only what the log stream
// throws.
void logSystemError(const std::string& text, int error);

}  // namespace VELM

// Reads the environment variable `name` as a double. Unset or empty: the
// default, silently. Text that strtod does not consume whole, or a value
// outside [minimum, maximum] (NaN included): the default plus one "error: "
// line on `errors`. Never throws.
double envParameter(std::ostream& errors, const std::string& name, double defaultValue,
                    double minimum, double maximum);

// The library's member: error lines go to *VELM::logStream. (The front end
// passes standard output to the member above.)
double envParameter(const std::string& name, double defaultValue, double minimum,
                    double maximum);

// "1023 B", "1.5 kB", "1024 kB", "1 GB", "931.32 GB": two decimals at most,
// six significant digits, no unit above GB.
std::string formatByteSize(std::uint64_t count);

// Converts a double to an unsigned 64-bit count, truncating toward zero.
// NaN and negative values give 0; values at or above 2^64 give 2^64 - 1.
std::uint64_t clampToUInt64(double value);

// Converts a double to a 32-bit signed value, truncating toward zero, clamped
// to [INT32_MIN, INT32_MAX]; NaN gives 0.
std::int32_t clampToInt32(double value);

#endif  // VELM_DIAG_DIAG_H
