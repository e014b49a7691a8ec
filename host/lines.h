// The front end's one sink for the lines it prints. Every line of stack/,
// gateway/ and host/ is written to out() (what the system has always
// printed on standard output) or err() (standard error); nothing there
// writes to std::cout or std::cerr itself. Where a line finally goes is
// decided here, line by line (host/OutputRouting.h sets it for the MEX
// file):
// - the standard streams, as they are when the line ends (the default, and
//   what every test of the front end outside the MEX file sees);
// - held, in their order, until the destination is decided;
// - the host's command window through mexPrintf, which hosts support only
//   inside a MEX call or an exit handler (mexAtExit).
// A line is handed on when its "\n" is written; the lines of both streams
// keep the order in which they ended.
//
// How the front end reports, layer by layer:
// - host/: an error that ends a MEX call goes through raiseError
//   (mex_host.h), with kErrorId or without identifier; a failed host call
//   returns nullptr (callFunction).
// - stack/: push and pop throw StackError (StackError.h) up to the stack
//   object, which puts the stack back and raises it; constructors and the
//   stack file write an "error: " line and leave an object without a stream
//   (refused), never throwing.
// - gateway/: argument and mode errors raise without identifier; every other
//   error carries kErrorId.
// - Lines: a failure the call survives, or one that explains an error, is an
//   "error: " or "warning: " line; a failed system call's line is written by
//   writeSystemError, the one place that adds the system's text.
//
// Threading: the host calls the MEX file on one thread; the sink locks
// around each line, so lines that another thread ends stay whole.
#ifndef NUBREL_HOST_LINES_H
#define NUBREL_HOST_LINES_H

#include <ostream>
#include <string>

namespace nubrel {
namespace host {

// The front end's standard-output lines. Never fails: a line that cannot be
// handed on is dropped.
std::ostream& out();

// The front end's standard-error lines, and the I/O library's while the MEX
// file routes them here (VELM::logStream).
std::ostream& err();

// Writes `text` (the start of the line, a literal where it is used, e.g.
// "error: failed to stat() file '<name>': "), the system's text for `error`
// (strerror) and "\n" to out().
void writeSystemError(const std::string& text, int error);

// Where the lines go from now on. Leaving Held hands the held lines on to
// the new destination, in their order.
enum class LineDestination { Streams, Held, Window };
void setLineDestination(LineDestination destination);
LineDestination lineDestination();

// Hands on what is left of an unfinished line of each stream (as if it had
// ended) and flushes the standard streams.
void finishLines();

}  // namespace host
}  // namespace nubrel

#endif  // NUBREL_HOST_LINES_H
