// Whether this build runs under AddressSanitizer or ThreadSanitizer, for tests
// whose cases those runtimes cannot take (allocations they abort on instead
// of refusing, or that take them far longer).
#ifndef NUBREL_TESTING_SANITIZERS_H
#define NUBREL_TESTING_SANITIZERS_H

namespace nubrel_testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

}  // namespace nubrel_testing

#endif  // NUBREL_TESTING_SANITIZERS_H
