// Random MATLAB values of every class the stack stores, for the long-running
// and randomized suites: full numeric arrays of every numeric class, real and
// complex, of every shape the host has (scalars, empties, rows, columns, N-d);
// char and logical arrays; sparse double (real, complex, all-zero, nzmax above
// the nonzeros) and sparse logical; function handles; cells with unset
// elements; struct arrays with fields that hold no value; objects that make
// the round trip through their struct conversion. Numeric data are random
// bits, NaN payloads and signed zeros included.
//
// Each value comes with the value a pop must give back for it: the same
// value, except that a struct field without a value comes back as the 0x0
// double that the host shows for it.
//
// Deterministic for a seed. Uses the host API, so it runs on the host's
// thread like everything else that builds arrays.
#ifndef NUBREL_RELIABILITY_RANDOM_VALUES_H
#define NUBREL_RELIABILITY_RANDOM_VALUES_H

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "mexhost.h"

namespace nubrel_testing {

// The object class whose values the generator makes; registerValueClasses()
// makes its struct conversion carry "nubrel_cname" and registers the
// function that rebuilds it.
constexpr const char* kObjectClass = "ReliabilityPoint";
void registerValueClasses();

// A value to push and the value its pop must give back.
struct ValuePair {
  mexhost::ArrayPtr pushed;
  mexhost::ArrayPtr expected;
  // Stored through the struct conversion: push gives 0 instead of the count.
  bool viaConversion = false;
  std::string kind;  // e.g. "int16 complex 2x3", for failure messages
};

// The value that popping the record of `value` rebuilds (a new array).
mxArray* expectedAfterRoundTrip(const mxArray* value);

class RandomValues {
 public:
  // `maxDepth` bounds the nesting of cells and structs; `maxElements` the
  // element count of each array (a large value now and then goes up to
  // `largeElements`, so that records span many tiny blocks).
  explicit RandomValues(std::uint32_t seed, int maxDepth = 3, std::uint32_t maxElements = 6,
                        std::uint32_t largeElements = 300);

  // A value of a random class.
  ValuePair next();

  // One value of every class and shape the format distinguishes, each with
  // its kind; the same list for every seed.
  static std::vector<ValuePair> oneOfEach();

  std::mt19937& engine() { return rng_; }

 private:
  mxArray* value(int depth, bool* viaConversion, std::string* kind);
  mxArray* numeric(std::string* kind);
  mxArray* charArray(std::string* kind);
  mxArray* logicalArray(std::string* kind);
  mxArray* sparse(std::string* kind);
  mxArray* functionHandle(std::string* kind);
  mxArray* cell(int depth, std::string* kind);
  mxArray* structArray(int depth, std::string* kind);
  mxArray* object(std::string* kind);
  mexhost::Dims shape(std::uint32_t* count);
  std::string fieldName();
  std::uint32_t below(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  std::mt19937 rng_;
  int maxDepth_;
  std::uint32_t maxElements_;
  std::uint32_t largeElements_;
};

// "2x3x4".
std::string dimsText(const mxArray* value);

}  // namespace nubrel_testing

#endif  // NUBREL_RELIABILITY_RANDOM_VALUES_H
