// Linked (as an object, so the runtime finds it) into the suites that ask for
// memory no machine has: the sanitizer allocators must then return null as
// the system allocator does, instead of ending the process.
#include "testing/sanitizers.h"

#if NUBREL_TESTING_ASAN
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
#endif
#if NUBREL_TESTING_TSAN
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
  return "allocator_may_return_null=1";
}
#endif
