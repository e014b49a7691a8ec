// Helpers for tests that run work in child processes. Plain C++ and POSIX,
// no GoogleTest: the stand-in host links it too.
#ifndef NUBREL_TESTING_PROCESS_H
#define NUBREL_TESTING_PROCESS_H

#include <string>

namespace nubrel_testing {

// Everything `fd` holds: a file (a memfd a child wrote through) from its
// first byte whatever its offset; a pipe up to end-of-file, or up to the
// point where a non-blocking one has nothing more now. Retries on EINTR;
// stops at the first other error. Does not close `fd`.
std::string readAll(int fd);

// Flushes std::cout, std::cerr, std::clog and stdio's stdout and stderr:
// before a fork (or the child writes the parent's pending output too) and
// before file descriptors 1 and 2 are redirected or restored.
void flushStandardStreams();

}  // namespace nubrel_testing

#endif  // NUBREL_TESTING_PROCESS_H
