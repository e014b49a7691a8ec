// Random calls of the loaded MEX file: random first arguments (NaN,
// infinities, huge, negative, halves, non-double classes, complex, sparse,
// matrices), zero to three inputs, zero to two outputs, and random values
// of every class as the second argument, unset cell elements, fields
// without a value and values that cannot be stored or could not come back
// (no struct conversion, a conversion that gives a number, a class name
// that is not a text) among them. A model of the gateway says what each
// call must do; every call either gives what the model says or fails with
// the message the model names, and every value popped is exactly the one
// pushed. The seed of a failing run is printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "testing/gateway_test_support.h"
#include "mexhost.h"
#include "testing/files.h"
#include "testing/MexSession.h"
#include "reliability/random_values.h"
#include "testing/ScopedEnv.h"

namespace {

using mexhost::ArrayPtr;
using mexhost::CallResult;
using nubrel_testing::MexSession;

constexpr int kNotAMode = -1;       // rounds outside 0 to 6
constexpr int kNotAnArgument = -2;  // not a real scalar double

struct FirstArgument {
  ArrayPtr array;
  int mode = kNotAnArgument;
  std::string text;
};

// The mode the gateway must take from a real scalar double of this value.
int modeOf(double v) {
  if (std::isnan(v)) return kNotAMode;
  const double r = std::round(v);  // halves away from zero
  return r >= 0 && r <= 6 ? static_cast<int>(r) : kNotAMode;
}

FirstArgument firstArgument(std::mt19937& rng) {
  auto below = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  static const double special[] = {std::numeric_limits<double>::quiet_NaN(),
                                   -std::numeric_limits<double>::quiet_NaN(),
                                   std::numeric_limits<double>::infinity(),
                                   -std::numeric_limits<double>::infinity(),
                                   1e300, -1e300, 4294967296.0, 2147483648.0, 2147483647.5, -2147483648.5,
                                   -2147483649.0, 9.2233720368547758e18, 0.4, -0.3, 0.5, -0.5, 1.5, 2.5,
                                   5.5, 6.49999, 6.5, -0.0, 1e-300, -1, -7, 7, 1.0000000001};
  FirstArgument f;
  const int pick = below(24);
  if (pick < 9) {  // a plain mode, the common case
    const double v = below(4) == 0 ? special[below(sizeof special / sizeof special[0])]
                                   : std::uniform_real_distribution<double>(-1.4, 7.4)(rng);
    const double value = pick < 5 ? std::round(v) : v;
    f.array.reset(mxCreateDoubleScalar(value));
    f.mode = modeOf(value);
    f.text = "double " + std::to_string(value);
  } else if (pick < 16) {  // the three common modes exactly
    static const double modes[] = {0, 0, 1, 1, 1, 1, 1, 3};
    const double value = modes[below(8)];
    f.array.reset(mxCreateDoubleScalar(value));
    f.mode = static_cast<int>(value);
    f.text = "double " + std::to_string(value);
  } else if (pick == 16) {  // a 1x1 sparse double is a real scalar double
    const double value = below(3) == 0 ? 0 : below(7);
    f.array.reset(value == 0 ? mexhost::makeSparse(1, 1, {}) : mexhost::makeSparse(1, 1, {{0, 0, value}}));
    f.mode = modeOf(value);
    f.text = "sparse " + std::to_string(value);
  } else {
    switch (below(12)) {
      case 0: f.array.reset(mexhost::makeNumeric<std::int32_t>({3})); f.text = "int32(3)"; break;
      case 1: f.array.reset(mexhost::makeNumeric<float>({1})); f.text = "single(1)"; break;
      case 2: f.array.reset(mexhost::makeLogical({true})); f.text = "true"; break;
      case 3: f.array.reset(mexhost::makeChar("3")); f.text = "'3'"; break;
      case 4: f.array.reset(mexhost::makeComplexScalar(3, 1)); f.text = "3+1i"; break;
      case 5: f.array.reset(mexhost::makeComplexScalar(0, 0)); f.text = "complex 0"; break;
      case 6: f.array.reset(mexhost::makeDouble({3, 3})); f.text = "[3 3]"; break;
      case 7: f.array.reset(mexhost::makeDouble({})); f.text = "[]"; break;
      case 8: f.array.reset(mexhost::makeDouble({1}, {1, 1, 1}, {})); f.text = "1x1x1"; f.mode = 1; break;
      case 9: f.array.reset(mexhost::makeCell({1, 1}, {mexhost::makeScalar(1)})); f.text = "{1}"; break;
      case 10: f.array.reset(mexhost::makeSparse(1, 1, {{0, 0, 1, 1}}, true)); f.text = "sparse 1+1i"; break;
      default: f.array.reset(mexhost::makeDouble({3}, {1, 1}, {0})); f.text = "complex 3+0i"; break;
    }
  }
  return f;
}

class GatewayInputs : public ::testing::TestWithParam<std::uint32_t> {
 protected:
  static void SetUpTestSuite() {
    mexhost::resetRegistry();
    nubrel_testing::registerValueClasses();
    // A conversion that gives what no pop could rebuild.
    mexhost::registerStructConversion("ReliabilityGivesNumber",
                                      [](const mxArray*) { return mexhost::makeScalar(42); });
  }
  static void TearDownTestSuite() { mexhost::resetRegistry(); }
};

TEST_P(GatewayInputs, EveryCallDoesWhatTheModelSays) {
  const std::uint32_t seed = GetParam();
  nubrel_testing::TempDir dir("inputs");
  ASSERT_TRUE(dir.ok());
  nubrel_testing::ScopedEnv env{{"NUBREL_ASYNC_IO_TYPE", std::string("MB_SyncIO")},
                         {"NUBREL_STACK_DIR", dir.path()},
                         {"NUBREL_STACK_FILE", std::nullopt},
                         {"NUBREL_STACK_BUFFER_SIZE", std::string("1024")},
                         {"NUBREL_STACK_NUM_BUFFERS", std::string("4")},
                         {"NUBREL_STACK_VERBOSITY", std::string("0")}};
  std::mt19937 rng(seed);
  auto below = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  nubrel_testing::RandomValues values(seed);

  auto session = std::make_unique<MexSession>(NUBREL_STORE_MEX);
  ASSERT_TRUE(session->ok()) << session->error();
  auto reference = std::make_unique<nubrel_testing::StringGateway>();
  std::vector<nubrel_testing::ValuePair> stacked;
  std::uint64_t count = 0;
  bool refused = false;
  int pushes = 0, pops = 0, refusals = 0;
  std::size_t deepest = 0;

  for (int call = 0; call < 1500; ++call) {
    if (refused && below(3) == 0) {  // a clear and a new load start afresh
      ASSERT_TRUE(session->clear().unloaded);
      session = std::make_unique<MexSession>(NUBREL_STORE_MEX);
      ASSERT_TRUE(session->ok()) << session->error();
      reference = std::make_unique<nubrel_testing::StringGateway>();
      stacked.clear();
      count = 0;
      refused = false;
    }
    const FirstArgument first = firstArgument(rng);
    const int nrhs = below(30) == 0 ? 0 : below(30) == 0 ? 3 : first.mode == 1 ? 2 - (below(8) == 0) : 1 + below(2);
    const int nlhs = below(20) == 0 ? 2 : below(10) == 0 ? 0 : 1;
    nubrel_testing::ValuePair second;
    bool unstorable = false;
    std::string refusal;  // a part of the refusal's message
    if (nrhs >= 2) {
      if (below(15) == 0) {
        unstorable = true;
        // An object whose class has no struct conversion, one whose
        // conversion gives a number, a struct whose class name is a cell.
        mxArray* v = nullptr;
        switch (below(3)) {
          case 0:
            v = mexhost::makeObject("ReliabilityOpaque");
            refusal = "(conversion 'toStruct' failed): ReliabilityOpaque";
            break;
          case 1:
            v = mexhost::makeObject("ReliabilityGivesNumber");
            refusal = "toStruct of class ReliabilityGivesNumber returned a 1x1 double";
            break;
          default:
            v = mexhost::makeStruct({{"nubrel_cname", mexhost::makeCell({1, 1}, {mexhost::makeChar("f")})}});
            refusal = "holds a struct whose field 'nubrel_cname' is a 1x1 cell";
        }
        second.pushed.reset(below(2) ? mexhost::makeCell({1, 2}, {mexhost::makeScalar(1), v}) : v);
        second.kind = "unstorable value";
      } else {
        second = values.next();
      }
    }
    std::vector<const mxArray*> inputs;
    if (nrhs >= 1) inputs.push_back(first.array.get());
    if (nrhs >= 2) inputs.push_back(second.pushed.get());
    if (nrhs >= 3) inputs.push_back(first.array.get());
    const std::string what = "seed " + std::to_string(seed) + ", call " + std::to_string(call) + ": nubrel_store(" +
                             (nrhs >= 1 ? first.text : "") + (nrhs >= 2 ? ", " + second.kind : "") +
                             (nrhs >= 3 ? ", ..." : "") + ") with " + std::to_string(nlhs) + " outputs";

    // What the gateway must do, in the order of its checks.
    std::string error;
    if (refused) {
      error = nubrel_testing::kInitMessage;
    } else if (nrhs != 1 && nrhs != 2) {
      error = "One or two inputs are required.";
    } else if (nlhs > 1) {
      error = "Too many output arguments.";
    } else if (first.mode == kNotAnArgument) {
      error = "The first argument must be a real scalar double.";
    } else if (first.mode == kNotAMode) {
      error = "This mode is not supported";
    } else if (first.mode == 1 && nrhs < 2) {
      error = "Two inputs are required.";
    }

    const CallResult r = session->call(nlhs, inputs);
    // A call that the strict host ended without unwinding leaves what it
    // held to the host, which frees it as MATLAB does; misuse counts always.
    if (r.abandoned) {
      ASSERT_TRUE(r.misuse.empty()) << what << ": " << nubrel_testing::leftovers(r);
    } else {
      ASSERT_EQ(nubrel_testing::leftovers(r), "") << what;
    }
    if (!error.empty()) {
      ASSERT_TRUE(r.failed) << what << ": expected \"" << error << "\"";
      ASSERT_EQ(r.message.substr(0, error.size()), error) << what;
      if (error == "This mode is not supported") {
        EXPECT_NE((r.err + r.out).find("nubrel_store: error: mode "), std::string::npos) << what;
      }
      continue;
    }
    const double out = r.output(0) ? mxGetScalar(r.output(0)) : std::nan("");
    switch (first.mode) {
      case 0:
        if (stacked.empty()) {
          ASSERT_TRUE(nubrel_testing::isStreamFailure(r)) << what << ": " << r.identifier << " " << r.message;
          refused = true;
          ++refusals;
        } else {
          ASSERT_FALSE(r.failed) << what << ": " << r.message;
          std::string why;
          ASSERT_TRUE(mexhost::isIdentical(r.output(0), stacked.back().expected.get(), &why))
              << what << ": popped " << mexhost::describe(r.output(0)) << " for " << stacked.back().kind << ": "
              << why;
          stacked.pop_back();
          ++pops;
          (void)reference->pop();
          if (count > 0) --count;  // after a reset, pops stop the count at 0
        }
        break;
      case 1:
        if (unstorable) {
          ASSERT_TRUE(r.failed) << what;
          ASSERT_EQ(r.identifier, "nubrel:mexfile") << what;
          EXPECT_NE(r.message.find(refusal), std::string::npos)
              << what << ": " << r.message;
        } else {
          ASSERT_FALSE(r.failed) << what << ": " << r.message;
          ++count;
          ASSERT_EQ(out, second.viaConversion ? 0.0 : static_cast<double>(count)) << what;
          (void)reference->push(second.pushed.get());
          stacked.push_back(std::move(second));
          ++pushes;
          deepest = std::max(deepest, stacked.size());
        }
        break;
      case 2:
        ASSERT_FALSE(r.failed) << what << ": " << r.message;
        ASSERT_EQ(out, static_cast<double>(count)) << what;
        count = 0;
        break;
      case 3:
        ASSERT_FALSE(r.failed) << what << ": " << r.message;
        ASSERT_EQ(out, static_cast<double>(count)) << what;
        break;
      case 4:
        ASSERT_FALSE(r.failed) << what << ": " << r.message;
        ASSERT_EQ(out, static_cast<double>(reference->file.bytes().size())) << what;
        break;
      case 5:
        ASSERT_FALSE(r.failed) << what << ": " << r.message;
        ASSERT_EQ(out, 0.0) << what;
        break;
      case 6:
        ASSERT_FALSE(r.failed) << what << ": " << r.message;
        ASSERT_GE(out, 0.0) << what;
        break;
    }
  }
  EXPECT_TRUE(session->clear().unloaded);
  EXPECT_TRUE(dir.entries().empty());
  std::printf("seed %u: %d pushes, %d pops, %d empty pops, at most %zu values stacked\n", seed, pushes, pops,
              refusals, deepest);
  EXPECT_GT(pushes, 200);
  EXPECT_GT(pops, 100);
}

INSTANTIATE_TEST_SUITE_P(Seeds, GatewayInputs, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
