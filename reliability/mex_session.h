// What the suites that go through a loaded MEX file (testing/mex_session.h)
// share: the two ways a call may legitimately fail when the stack's I/O fails (the stream failure itself, and the refusal of
// every later call).
#ifndef NUBREL_RELIABILITY_MEX_SESSION_H
#define NUBREL_RELIABILITY_MEX_SESSION_H

#include <string>
#include <vector>

#include "mexhost.h"
#include "testing/files.h"
#include "testing/mex_session.h"

namespace nubrel_reliability {

// The beginning of the gateway's message for a stack that cannot be used.
constexpr const char* kInitMessage = "The stack failed to initialize properly and cannot be used.";

// The shared temporary directory and file helpers.
using nubrel_testing::TempDir;
using nubrel_testing::listDirectory;
using nubrel_testing::readFileBytes;
using nubrel_testing::removeTree;

// The call failed with the stream failure: the stream library's failure
// exception, or a stream buffer's own exception that the iostream rethrew
// after setting its bad flag, reported on standard error by the gateway
// before it went to the host.
bool isStreamFailure(const mexhost::CallResult& r);
// The call was refused because the stack cannot be used.
bool isRefusal(const mexhost::CallResult& r);
// Arrays or allocations left behind, or misuse of the API: "" when none.
std::string leftovers(const mexhost::CallResult& r);

}  // namespace nubrel_reliability

#endif  // NUBREL_RELIABILITY_MEX_SESSION_H
