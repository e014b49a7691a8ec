// The MEX file's entry points and the static objects behind them. The host's
// load runs the static construction below, in this order; its clear runs the
// destructors in the reverse order: the stack, then the stack file (which
// removes the file), then the name.
#include <cstdint>
#include <string>

#include "gateway/gateway.h"
#include "gateway/startup.h"
#include "mex.h"
#include "stack/NubrelMexStack.h"
#include "stack/VelmStackFile.h"

#ifdef _WIN32
#define NUBREL_EXPORT __declspec(dllexport)
#else
#define NUBREL_EXPORT __attribute__((visibility("default")))
#endif

namespace {

// An exception out of static construction would end the host process; the
// objects below catch their own, and the name falls back to empty.
std::string safeStackFileName() {
  try {
    return stackFileName("tpx");
  } catch (...) {
    return std::string();
  }
}

const std::uint64_t verbosity = nubrelStartupVerbosity();
const std::string stackFile = safeStackFileName();
NubrelBlockedStreamWrapper stackFileObject = nubrelStartupStackFile(stackFile, verbosity);
NubrelMexStack stack(&stackFileObject, nubrelVerbosityLevel(verbosity));

}  // namespace

extern "C" NUBREL_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  nubrelGateway(&stack, nlhs, plhs, nrhs, prhs);
}

extern "C" NUBREL_EXPORT void mexfilerequiredapiversion(unsigned int* builtInRelease,
                                                        unsigned int* targetApiVersion) {
  *builtInRelease = 0x2016b;
  *targetApiVersion = 0x07300000;
}
