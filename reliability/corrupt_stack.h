// Popping a stack whose bytes may be anything: the body of the stack fuzzer
// and of the randomized damage test. The bytes become the whole content of
// a stack over an in-memory stream, and the gateway pops (mode 0) until a
// call fails.
//
// What must hold, whatever the bytes:
// - no crash, no undefined behaviour (the sanitizers of the build see it);
// - every pop that succeeds moves the top of the stack down, so popping ends;
// - nothing is allocated beyond the bytes the stack holds: the host refuses
//   any array creation above twice the stack's size (a cell or struct
//   record spends at least 4 bytes on each element, whose slot takes 8 in
//   the host), so a creation failure of a numeric, sparse, cell or text
//   array means pop asked for more than the record could hold; under
//   AddressSanitizer no single allocation of any kind may exceed
//   kAllocationFactor times the stack's size plus kAllocationSlack;
// - under AddressSanitizer, no byte stays allocated once the stack and
//   every popped value are gone.
#ifndef NUBREL_RELIABILITY_CORRUPT_STACK_H
#define NUBREL_RELIABILITY_CORRUPT_STACK_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace nubrel_testing {

// Per-element bookkeeping of the host and of pop (a name table entry is a
// std::string of 32 bytes for a field that takes at least 4 on the stack;
// the host copies the names once more) stays within this factor.
constexpr std::size_t kAllocationFactor = 24;
constexpr std::size_t kAllocationSlack = 64 * 1024;

struct PopRun {
  int pops = 0;               // pops that succeeded
  std::string endedWith;      // the message of the call that failed
  std::string finding;        // empty, or what broke one of the rules above
  std::size_t largestAllocation = 0;  // under AddressSanitizer, else 0
};

// Sets up the checks once (idempotent): registers the object class that
// "nubrel_cname" fields may name and warms the host's bookkeeping so that
// its growth does not count as a leak.
void prepareCorruptStackChecks();

// Pops `bytes` (as the whole stack) until an error; never throws.
PopRun popUntilError(const std::uint8_t* bytes, std::size_t size);

// True when the leak and allocation checks of AddressSanitizer are active.
bool allocationChecksActive();

}  // namespace nubrel_testing

#endif  // NUBREL_RELIABILITY_CORRUPT_STACK_H
