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

}  // namespace nubrel_testing

#endif  // NUBREL_TESTING_PROCESS_H
