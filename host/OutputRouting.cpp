#include "host/OutputRouting.h"

#include <iostream>

#include "host/lines.h"
#include "mex.h"
#include "velm/diag/diag.h"

namespace nubrel {
namespace host {

namespace {

// Until the first call: the stand-in without a command window can be asked
// at once; every other host is asked at the first call, and a command window
// takes no line before it.
LineDestination initialDestination() {
#if defined(MEXHOST_MEX_H) && !defined(NUBREL_HOST_OCTAVE)
  if (mexhostHasCommandWindow() == 0) return LineDestination::Streams;
#endif
  return LineDestination::Held;
}

// Where the lines go once the first call lets the host be asked.
LineDestination chosenDestination() {
#if defined(NUBREL_HOST_OCTAVE)
  mxArray* out = nullptr;
  mexSetTrapFlag(1);
  if (mexCallMATLAB(1, &out, 0, nullptr, "isguirunning") != 0 || out == nullptr) {
    return LineDestination::Streams;
  }
  const bool gui = mxGetNumberOfElements(out) == 1 && mxGetScalar(out) != 0;
  mxDestroyArray(out);
  return gui ? LineDestination::Window : LineDestination::Streams;
#elif defined(MEXHOST_MEX_H)
  return mexhostHasCommandWindow() != 0 ? LineDestination::Window : LineDestination::Streams;
#else
  return LineDestination::Window;
#endif
}

}  // namespace

OutputRouting::OutputRouting() noexcept {
  try {
    // The sink is built here, before every object that prints, and so
    // outlives them.
    setLineDestination(initialDestination());
    VELM::setLogStream(&err());
  } catch (...) {
  }
}

OutputRouting::~OutputRouting() {
  try {
    finishLines();
    setLineDestination(LineDestination::Streams);
    VELM::setLogStream(&std::cerr);
  } catch (...) {
  }
}

void OutputRouting::beforeCall(void (*atUnload)()) noexcept {
  if (decided_) return;
  decided_ = true;
  try {
    setLineDestination(chosenDestination());
  } catch (...) {
  }
  (void)mexAtExit(atUnload);
}

void OutputRouting::afterUnload() noexcept {
  try {
    finishLines();
    setLineDestination(LineDestination::Streams);
  } catch (...) {
  }
}

}  // namespace host
}  // namespace nubrel
