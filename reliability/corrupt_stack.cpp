#include "reliability/corrupt_stack.h"

#include <atomic>
#include <vector>

#include "testing/gateway_test_support.h"
#include "mexhost.h"
#include "reliability/random_values.h"
#include "testing/sanitizers.h"

#if NUBREL_TESTING_ASAN
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_current_allocated_bytes();
void __sanitizer_print_stack_trace();
}
#endif

namespace nubrel_testing {

namespace {

// Written by the allocation hook, which may run on any thread.
std::atomic<bool> watching{false};
std::atomic<std::size_t> largest{0};
// Above this size the hook prints where the allocation came from, once.
std::atomic<std::size_t> traceAbove{~std::size_t{0}};

#if NUBREL_TESTING_ASAN
void onMalloc(const volatile void*, std::size_t size) {
  if (!watching.load(std::memory_order_relaxed)) return;
  std::size_t seen = largest.load(std::memory_order_relaxed);
  while (size > seen && !largest.compare_exchange_weak(seen, size)) {
  }
  if (size > traceAbove.load(std::memory_order_relaxed)) {
    traceAbove.store(~std::size_t{0});
    __sanitizer_print_stack_trace();
  }
}
void onFree(const volatile void*) {}
#endif

std::size_t allocatedBytes() {
#if NUBREL_TESTING_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  return 0;
#endif
}

// Creation failures that the size checks of pop must make impossible under
// the host's limit of twice the stack's size.
bool isOversizedCreation(const std::string& message) {
  // An allocation that failed outside the host's API escapes as this.
  if (message == "std::bad_alloc") return true;
  for (const char* m : {"nubrel_store: error: mxCreateNumericArray failed", "nubrel_store: error: mxCreateSparse failed",
                        "nubrel_store: error: mxCreateCellArray failed", "nubrel_store: error: mxCreateString failed"}) {
    if (message == m) return true;
  }
  return false;
}

struct LimitGuard {
  explicit LimitGuard(std::size_t bytes) { mexhost::setAllocationLimit(bytes); }
  ~LimitGuard() { mexhost::setAllocationLimit(0); }
};

}  // namespace

bool allocationChecksActive() {
#if NUBREL_TESTING_ASAN
  return true;
#else
  return false;
#endif
}

void prepareCorruptStackChecks() {
  static bool prepared = false;
  if (prepared) return;
  prepared = true;
  registerValueClasses();
#if NUBREL_TESTING_ASAN
  (void)__sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
#endif
  // The host keeps its live arrays in a hash set that grows but never
  // shrinks; grow it past anything one input can hold at once.
  std::vector<mexhost::ArrayPtr> many;
  many.reserve(1 << 17);
  for (int i = 0; i < (1 << 17); ++i) many.emplace_back(mxCreateDoubleMatrix(0, 0, mxREAL));
  many.clear();
  many.shrink_to_fit();
  // First-use allocations of the stream library and the gateway's paths.
  const std::uint8_t warm[] = {0, 0, 0, 0, 0, 0, 8, 0x40, 0x06, 0x20, 0xE4, 0xB7};
  (void)popUntilError(warm, sizeof warm);
}

namespace {

// One run under the host's allocation limit `limit` (0: the default).
PopRun popOnce(const std::uint8_t* bytes, std::size_t size, std::size_t limit) {
  PopRun run;
  LimitGuard guard(limit);
  nubrel_testing::StringGateway stack;
  stack.file.setBytes(std::string(reinterpret_cast<const char*>(bytes), size));
  largest.store(0);
  traceAbove.store(kAllocationFactor * size + kAllocationSlack);
  watching.store(true);
  double top = static_cast<double>(size);
  for (;;) {
    nubrel_testing::Outcome o = stack.pop();
    if (o.failed) {
      run.endedWith = o.message;
      break;
    }
    ++run.pops;
    o.output.reset();
    const double now = stack.position();
    if (!(now < top)) {
      run.finding = "a pop succeeded without moving the top of the stack down (at " + std::to_string(now) + ")";
      break;
    }
    top = now;
  }
  watching.store(false);
  run.largestAllocation = largest.load();
  return run;
}

}  // namespace

PopRun popUntilError(const std::uint8_t* bytes, std::size_t size) {
  const std::size_t before = allocatedBytes();
  PopRun run = popOnce(bytes, size, 2 * size + 64);
  if (run.finding.empty() && isOversizedCreation(run.endedWith)) {
    // Either the record asks for a creation that can never work (a complex
    // logical, say), which fails without the limit too, or pop asked for
    // more than the stack could hold.
    const PopRun unlimited = popOnce(bytes, size, 0);
    if (unlimited.endedWith != run.endedWith || unlimited.pops != run.pops) {
      run.finding = "pop asked the host for more memory than the stack holds: " + run.endedWith;
    }
  }
  if (allocationChecksActive() && run.finding.empty()) {
    if (run.largestAllocation > kAllocationFactor * size + kAllocationSlack) {
      run.finding = "an allocation of " + std::to_string(run.largestAllocation) + " bytes for a stack of " +
                    std::to_string(size) + " bytes";
    }
    // A first use may fill a cache of the libraries once; a leak shows again.
    std::size_t after = allocatedBytes();
    if (after > before) {
      const std::size_t again = allocatedBytes();
      (void)popOnce(bytes, size, 2 * size + 64);
      after = allocatedBytes();
      if (after > again) {
        run.finding = std::to_string(after - again) + " bytes stayed allocated after the stack and its values were gone";
      }
    }
  }
  return run;
}

}  // namespace nubrel_testing
