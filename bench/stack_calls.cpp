/*
 * Picks the call path from the arguments, stops a run whose session did not load, and builds and
 * recognises large values.
 */
#include "bench/stack_calls.h"

#include <new>
#include <stdexcept>

#include "bench/stack_runs.h"

namespace bench {

CallPath callPathOf(const std::vector<std::string>& args) {
  for (const std::string& a : args)
    if (a == "--calls=loader") return CallPath::Loader;
  return CallPath::Direct;
}

void requireLoaded(const MexSession& stack, const std::string& path) {
  if (!stack.ok()) throw std::runtime_error("cannot load " + path + ": " + stack.error());
}

MxPtr makeLargeValue() {
  MxPtr v(mxCreateDoubleMatrix(kLargeValueDoubles, 1, mxREAL));
  if (!v) throw std::bad_alloc();
  double* d = mxGetPr(v.get());
  // The values cycle from 0 to 249.75 every 1000 elements.
  for (std::uint64_t i = 0; i < kLargeValueDoubles; ++i) d[i] = double(i % 1000) * 0.25;
  return v;
}

double* valueData(const mxArray* value) { return mxGetPr(value); }

bool isLargeValue(const mxArray* value) {
  // Only the element count is compared, so 1x131072 passes as well; null gives false.
  return value && mxIsDouble(value) && !mxIsComplex(value) &&
         mxGetNumberOfElements(value) == kLargeValueDoubles;
}

}  // namespace bench
