// The MEX file's entry points and the static objects behind them. The host's
// load runs the static construction below, in this order; its clear runs the
// destructors in the reverse order: the stack, then the stack file (which
// removes the file), then the name, and last the routing of the printed
// lines, which every line of the others passes.
#include <cstdint>
#include <string>

#include "gateway/gateway.h"
#include "gateway/startup.h"
#include "host/command_window.h"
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

nubrel::host::OutputRouting output;
const std::uint64_t verbosity = nubrelStartupVerbosity();
const std::string stackFile = safeStackFileName();
NubrelBlockedStreamWrapper stackFileObject = nubrelStartupStackFile(stackFile, verbosity);
NubrelMexStack stack(&stackFileObject, nubrelVerbosityLevel(verbosity));

}  // namespace

extern "C" NUBREL_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  output.beforeCall();
  nubrelGateway(&stack, nlhs, plhs, nrhs, prhs);
}

// MATLAB's mex (R2018a on) compiles its own definition of this entry point
// into every MEX file; build_nubrel_store then defines
// NUBREL_HOST_PROVIDES_API_VERSION. The stand-in and Octave get this one,
// with the values MATLAB's gives for the separate-complex API (-R2017b).
#ifndef NUBREL_HOST_PROVIDES_API_VERSION
extern "C" NUBREL_EXPORT void mexfilerequiredapiversion(unsigned int* builtInRelease,
                                                        unsigned int* targetApiVersion) {
  *builtInRelease = 0x2016b;
  *targetApiVersion = 0x07300000;
}
#endif
