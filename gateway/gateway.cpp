#include "gateway/gateway.h"

#include <cmath>
#include <istream>
#include <limits>
#include <string>

#include "host/lines.h"
#include "host/mex_host.h"
#include "stack/StackError.h"

namespace {

mxArray* createOutput(double value) {
  mxArray* out = mxCreateDoubleMatrix(1, 1, mxREAL);
  if (!out) nubrel::host::raiseError(nubrel::kErrorId, "nubrel_store: error: mxCreateDoubleMatrix failed");
  *mxGetPr(out) = value;
  return out;
}

void runMode(NubrelMexStack* stack, std::int32_t mode, int nrhs, mxArray* plhs[],
             const mxArray* prhs[]) {
  if (mode == 0) {
    plhs[0] = stack->pop();
    return;
  }
  if (mode == 1) {
    if (nrhs < 2) nubrel::host::raiseError(nullptr, "Two inputs are required.");
    // Made before the push, so that a push that succeeded cannot lose its
    // count to a failed creation; a push that fails destroys it.
    mxArray* out = createOutput(0);
    *mxGetPr(out) = static_cast<double>(stack->push(prhs[1], out));
    plhs[0] = out;
    return;
  }
  double value = 0;
  switch (mode) {
    case 2:
      value = static_cast<double>(stack->count());
      (void)stack->file()->sync();  // a failure sets the bad flag, which throws
      stack->setCount(0);           // pops beyond it stop at 0
      break;
    case 3:
      value = static_cast<double>(stack->count());
      break;
    case 4:
      value = static_cast<double>(static_cast<std::int64_t>(stack->dataStream()->tellg()));
      break;
    case 5:
      for (int role = 0; role < NubrelMexStack::kRoleCount; ++role) stack->roleStream(role)->flush();
      break;
    case 6:
      value = static_cast<double>(stack->file()->fileSize());
      break;
    default:
      nubrel::host::err() << "nubrel_store: error: mode " << mode << " unknown\n";
      nubrel::host::raiseError(nullptr, "This mode is not supported");
  }
  plhs[0] = createOutput(value);
}

// A sparse 1x1 stores no value when its element is zero. A full one is read
// through mxGetScalar: Octave hands out an input's storage (mxGetPr) only
// after recording it, at a cost of its own for every call.
double scalarValue(const mxArray* a) {
  if (mxIsSparse(a)) {
    const mwIndex* jc = mxGetJc(a);
    return jc[1] > jc[0] ? mxGetPr(a)[0] : 0.0;
  }
  return mxGetScalar(a);
}

}  // namespace

std::int32_t nubrelModeFromDouble(double value) {
  // Whole numbers, the modes as they are given, need no rounding.
  if (value > -2147483648.0 && value < 2147483647.0) {
    const std::int32_t whole = static_cast<std::int32_t>(value);
    if (static_cast<double>(whole) == value) return whole;
  }
  if (std::isnan(value)) return std::numeric_limits<std::int32_t>::min();
  const double r = std::round(value);
  if (r >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (r <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

void nubrelGateway(NubrelMexStack* stack, int nlhs, mxArray* plhs[], int nrhs,
                   const mxArray* prhs[]) {
  // A call from inside a host function that push or pop is running would
  // change the stack under them: refused before anything else, and before
  // the error mark of the outer call is touched.
  if (const char* callback = nubrel::host::callbackInProgress()) {
    nubrel::host::raiseError(
        nubrel::kErrorId, std::string("nubrel_store: error: nubrel_store cannot be called from inside '") +
                              callback + "', which nubrel_store is running; the stack is unchanged");
  }
  nubrel::host::clearRaisingError();
  if (stack == nullptr || stack->refused()) {
    nubrel::host::raiseError(
        nullptr,
        "The stack failed to initialize properly and cannot be used. Check the error messages "
        "above. Do clear nubrel_store or clear all and try again. If this does not help, try "
        "another stack implementation.");
  }
  // A call that the host ended without unwinding (an error or out of memory
  // inside a host call) is undone first, whatever this call asks for.
  stack->repairUnfinishedCall();
  if (nrhs != 1 && nrhs != 2) nubrel::host::raiseError(nullptr, "One or two inputs are required.");
  if (nlhs > 1) nubrel::host::raiseError(nullptr, "Too many output arguments.");
  const mxArray* first = prhs[0];
  // One element means 1x1; unlike mxGetN, it does not make Octave build the
  // dimensions of the input.
  if (!mxIsDouble(first) || mxIsComplex(first) || mxGetNumberOfElements(first) != 1) {
    nubrel::host::raiseError(nullptr, "The first argument must be a real scalar double.");
  }
  const std::int32_t mode = nubrelModeFromDouble(scalarValue(first));
  std::string failure;
  try {
    runMode(stack, mode, nrhs, plhs, prhs);
    return;
  } catch (const std::exception& e) {
    // The host's own errors (Octave's derive from std::exception), its
    // interrupt and its exit leave as they came.
    if (nubrel::host::raisingError() || nubrel::host::isInterrupt(e) || nubrel::host::isHostExit(e)) {
      throw;
    }
    nubrel::host::err() << "error: nubrel_store: exception: '" << e.what() << "', rethrowing\n";
    nubrel::host::err().flush();
    failure = e.what();
  }
  // Outside the handler: the host's error call may leave without unwinding.
  nubrel::host::raiseError(nubrel::kErrorId, failure);
}
