// libFuzzer target: arbitrary bytes as the whole content of a stack, popped
// through the gateway until a call fails (see corrupt_stack.h for what must
// hold). Built only in the clang configuration that run_fuzz.sh sets up.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "reliability/corrupt_stack.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nubrel_testing::prepareCorruptStackChecks();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const nubrel_testing::PopRun run = nubrel_testing::popUntilError(data, size);
  if (!run.finding.empty()) {
    std::fprintf(stderr, "stack fuzzer: %s (after %d pops, %zu bytes)\n", run.finding.c_str(), run.pops, size);
    std::abort();
  }
  return 0;
}
