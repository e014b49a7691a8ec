// A MEX file built the wrong way on purpose: it exports a symbol besides its
// entry point, g++ gives the static inside an exported inline function
// STB_GNU_UNIQUE binding, and it is linked NODELETE; each makes dlclose a
// no-op or breaks the export rule. The export check and the loader's unload
// check must catch it.
#include <cstdio>

#include "mex.h"

__attribute__((visibility("default"))) int extra_symbol = 1;

__attribute__((visibility("default"))) inline int& sharedCounter() {
  static int counter = 0;
  return counter;
}

namespace {
struct Lifetime {
  ~Lifetime() { std::printf("unclean: destroyed\n"); }
};
Lifetime lifetime;
}  // namespace

void mexFunction(int, mxArray* plhs[], int, const mxArray*[]) {
  plhs[0] = mxCreateDoubleScalar(++sharedCounter() + extra_symbol);
}
