// The MEX file's entry points and the static objects behind them. The host's
// load runs the static construction below, in this order: the routing of the
// printed lines, which every line of the others passes, then the session:
// the verbosity, the name, the stack file, the stack. The session is torn
// down in the reverse order (the stack, then the stack file, which removes
// the file, then the name) by the exit handler that the first call
// registers, while the host still shows its lines; when the host clears a
// file that was never called, by the static destructors. The routing goes
// last.
#include <cstdint>
#include <optional>
#include <string>

#include "gateway/gateway.h"
#include "gateway/startup.h"
#include "host/OutputRouting.h"
#include "mex.h"
#include "stack/NubrelMexStack.h"
#include "stack/NubrelBlockedStreamWrapper.h"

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

struct Session {
  Session()
      : verbosity(nubrelStartupVerbosity()),
        stackFile(safeStackFileName()),
        stackFileObject(nubrelStartupStackFile(stackFile, verbosity)),
        stack(&stackFileObject, nubrelVerbosityLevel(verbosity)) {}
  const std::uint64_t verbosity;
  const std::string stackFile;
  NubrelBlockedStreamWrapper stackFileObject;
  NubrelMexStack stack;
};

nubrel::host::OutputRouting output;
std::optional<Session> session{std::in_place};

// The host's exit handler (mexAtExit): runs before the host clears the file
// or exits, and never again.
void unload() {
  session.reset();
  output.afterUnload();
}

}  // namespace

extern "C" NUBREL_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  output.beforeCall(&unload);
  // After the exit handler (which no host calls before a call) there is no
  // stack: the gateway refuses the call.
  nubrelGateway(session ? &session->stack : nullptr, nlhs, plhs, nrhs, prhs);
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
