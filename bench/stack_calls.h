// How the benchmarks call the MEX file: the shared session (see
// testing/MexSession.h for the two call paths and what each costs), the
// call path that the arguments choose, and the 1 MiB value of the large-value
// runs.
#ifndef BENCH_STACK_CALLS_H
#define BENCH_STACK_CALLS_H

#include <string>
#include <vector>

#include "mexhost.h"
#include "testing/MexSession.h"

namespace bench {

using MxPtr = mexhost::ArrayPtr;
using nubrel_testing::CallPath;
using nubrel_testing::MexSession;

// "--calls=loader" in args selects the loader; anything else calls directly.
CallPath callPathOf(const std::vector<std::string>& args);

// Throws std::runtime_error naming `path` when `stack` could not load it.
void requireLoaded(const MexSession& stack, const std::string& path);

// A 131072x1 double array (1 MiB) filled with a pattern.
MxPtr makeLargeValue();
double* valueData(const mxArray* value);
bool isLargeValue(const mxArray* value);

}  // namespace bench

#endif  // BENCH_STACK_CALLS_H
