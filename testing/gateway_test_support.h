// Test support for the gateway's suites and the suites above it: a call of
// the gateway that reports what the host would see, and a stack over an
// in-memory stack file driven through the gateway's modes.
#ifndef NUBREL_TESTING_GATEWAY_TEST_SUPPORT_H
#define NUBREL_TESTING_GATEWAY_TEST_SUPPORT_H

#include <vector>

#include "gateway/gateway.h"
#include "mex.h"
#include "mexhost.h"
#include "stack/NubrelMexStack.h"
#include "testing/stack_test_support.h"

namespace nubrel_testing {

inline Outcome callGateway(NubrelMexStack* stack, int nlhs, std::vector<const mxArray*> inputs) {
  mxArray* plhs[2] = {nullptr, nullptr};
  Outcome o = runAsHost(
      [&] { nubrelGateway(stack, nlhs, plhs, static_cast<int>(inputs.size()), inputs.data()); });
  o.output.reset(plhs[0]);
  if (plhs[1]) mxDestroyArray(plhs[1]);
  return o;
}

// A stack at verbosity 0 over its own in-memory stack file, every call made
// through the gateway.
struct StringGateway {
  StringStackFile file;
  NubrelMexStack stack{&file, 0};

  Outcome call(double mode) {
    mexhost::ArrayPtr m(mxCreateDoubleScalar(mode));
    return callGateway(&stack, 1, {m.get()});
  }
  Outcome call(double mode, const mxArray* v) {
    mexhost::ArrayPtr m(mxCreateDoubleScalar(mode));
    return callGateway(&stack, 1, {m.get(), v});
  }
  Outcome push(const mxArray* v) { return call(1, v); }
  Outcome pop() { return call(0); }
  double count() { return call(3).scalar(); }
  double position() { return call(4).scalar(); }
};

}  // namespace nubrel_testing

#endif  // NUBREL_TESTING_GATEWAY_TEST_SUPPORT_H
