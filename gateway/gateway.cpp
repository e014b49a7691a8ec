#include "gateway/gateway.h"

#include <cmath>
#include <iostream>
#include <limits>
#include <memory>

#include "host/mex_host.h"

namespace {

struct ArrayDeleter {
  void operator()(mxArray* a) const { mxDestroyArray(a); }
};
using OwnedArray = std::unique_ptr<mxArray, ArrayDeleter>;

void runMode(NubrelMexStack* stack, std::int32_t mode, int nrhs, mxArray* plhs[],
             const mxArray* prhs[]) {
  if (mode == 0) {
    plhs[0] = stack->pop();
    return;
  }
  // Held here until the mode's work is done, so that an error in between
  // does not leave a half-made output behind.
  OwnedArray out(mxCreateDoubleMatrix(1, 1, mxREAL));
  if (!out) nubrel::host::raiseError("nubrel:mexfile", "nubrel_store: error: mxCreateDoubleMatrix failed");
  double& value = *mxGetPr(out.get());
  value = 0;
  switch (mode) {
    case 1:
      if (nrhs < 2) nubrel::host::raiseError(nullptr, "Two inputs are required.");
      value = static_cast<double>(stack->push(prhs[1]));
      break;
    case 2:
      value = static_cast<double>(stack->count());
      (void)stack->file()->sync();  // a failure sets the bad flag, which throws
      stack->setCount(0);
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
      std::cerr << "nubrel_store: error: mode " << mode << " unknown\n";
      nubrel::host::raiseError(nullptr, "This mode is not supported");
  }
  plhs[0] = out.release();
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
  nubrel::host::clearRaisingError();
  if (stack == nullptr || stack->refused()) {
    nubrel::host::raiseError(
        nullptr,
        "The stack failed to initialize properly and cannot be used. Check the error messages "
        "above. Do clear nubrel_store or clear all and try again. If this does not help, try "
        "another stack implementation.");
  }
  if (nrhs != 1 && nrhs != 2) nubrel::host::raiseError(nullptr, "One or two inputs are required.");
  if (nlhs > 1) nubrel::host::raiseError(nullptr, "Too many output arguments.");
  const mxArray* first = prhs[0];
  // One element means 1x1; unlike mxGetN, it does not make Octave build the
  // dimensions of the input.
  if (!mxIsDouble(first) || mxIsComplex(first) || mxGetNumberOfElements(first) != 1) {
    nubrel::host::raiseError(nullptr, "The first argument must be a real scalar double.");
  }
  const std::int32_t mode = nubrelModeFromDouble(scalarValue(first));
  try {
    runMode(stack, mode, nrhs, plhs, prhs);
  } catch (const std::exception& e) {
    if (nubrel::host::raisingError()) throw;
    std::cerr << "error: nubrel_store: exception: '" << e.what() << "', rethrowing\n";
    std::cerr.flush();
    nubrel::host::rethrowToHost(e);
  }
}
