// Whether this build runs under AddressSanitizer or ThreadSanitizer, for tests
// whose cases those runtimes cannot take (allocations they abort on instead
// of refusing, or that take them far longer). The macros are for what only
// the preprocessor can leave out (a declaration of the runtime's interface).
#ifndef NUBREL_TESTING_SANITIZERS_H
#define NUBREL_TESTING_SANITIZERS_H

#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define NUBREL_TESTING_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NUBREL_TESTING_ASAN 1
#endif
#endif
#ifndef NUBREL_TESTING_ASAN
#define NUBREL_TESTING_ASAN 0
#endif

#if defined(__SANITIZE_THREAD__)
#define NUBREL_TESTING_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NUBREL_TESTING_TSAN 1
#endif
#endif
#ifndef NUBREL_TESTING_TSAN
#define NUBREL_TESTING_TSAN 0
#endif

namespace nubrel_testing {

constexpr bool kAddressSanitizer = NUBREL_TESTING_ASAN != 0;
constexpr bool kThreadSanitizer = NUBREL_TESTING_TSAN != 0;
constexpr bool kSanitized = kAddressSanitizer || kThreadSanitizer;

// 2^62 bytes: refused by every allocator here (a suite that asks for it links
// nubrel_refused_allocations, so that the sanitizer builds return null
// instead of aborting).
constexpr std::uint64_t kRefusedBudget = std::uint64_t{1} << 62;

}  // namespace nubrel_testing

#endif  // NUBREL_TESTING_SANITIZERS_H
