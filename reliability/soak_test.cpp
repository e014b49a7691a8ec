// Soak: random pushes and pops of random values of every class through the
// loaded MEX file, for every working stream type, with tiny blocks and 1 to 8
// buffers, compared with a reference list of the values pushed (and the
// record bytes with an in-memory reference stack, through mode 4). Each
// configuration is a load with its environment, a random run, the stack
// popped empty, and a clear that must leave no file behind.
//
// Bounded for CI: NUBREL_SOAK_SECONDS seconds per stream type (default 2),
// at least two configurations each. Longer runs on demand, for example
//   NUBREL_SOAK_SECONDS=3600 reliability_soak_test --gtest_filter=*MB_AIO*
// NUBREL_SOAK_SEED (default 1) picks the first seed; a failure names the
// seed and the configuration.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "testing/gateway_test_support.h"
#include "mexhost.h"
#include "testing/files.h"
#include "testing/MexSession.h"
#include "reliability/random_values.h"
#include "testing/ScopedEnv.h"
#include "testing/sanitizers.h"

namespace {

using mexhost::CallResult;
using nubrel_testing::MexSession;

using nubrel_testing::kThreadSanitizer;

// glibc starts further POSIX AIO workers from inside a worker, by a call
// that ThreadSanitizer does not see; the unknown thread's first allocation
// then crashes the sanitizer's runtime. One worker never starts another.
std::optional<std::string> aioThreads() {
  if (kThreadSanitizer) return std::string("1");
  return std::nullopt;
}

double seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

double envNumber(const char* name, double fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  return end != text && v >= 0 ? v : fallback;
}

struct Totals {
  long configurations = 0, pushes = 0, pops = 0, otherModes = 0;
  double bytes = 0;
};

class Soak : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() {
    mexhost::resetRegistry();
    nubrel_testing::registerValueClasses();
  }
  static void TearDownTestSuite() { mexhost::resetRegistry(); }
};

// One configuration: a load, `operations` random calls, the stack popped
// empty, a clear. Returns "" or what went wrong.
std::string runConfiguration(const std::string& type, std::uint32_t seed, const std::string& dir,
                             Totals* totals) {
  std::mt19937 rng(seed);
  auto below = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  static const int blockSizes[] = {1, 7, 16, 48, 64, 100, 256, 1000};
  const int buffers = 1 + below(8);
  const int blockSize = blockSizes[below(8)];
  const std::string config = type + " with " + std::to_string(buffers) + " buffers of " +
                             std::to_string(blockSize) + " B, seed " + std::to_string(seed);
  nubrel_testing::ScopedEnv env{{"NUBREL_ASYNC_IO_TYPE", type},
                         {"NUBREL_STACK_DIR", dir},
                         {"NUBREL_STACK_FILE", std::nullopt},
                         {"NUBREL_STACK_BUFFER_SIZE", std::to_string(blockSize * buffers)},
                         {"NUBREL_STACK_NUM_BUFFERS", std::to_string(buffers)},
                         {"NUBREL_STACK_PREFETCH", std::nullopt},
                         {"NUBREL_STACK_VERBOSITY", std::string("0")},
                         {"AIO_THREADS", aioThreads()}};
  MexSession s(NUBREL_STORE_MEX);
  if (!s.ok()) return config + ": load failed: " + s.error();
  // Tiny blocks make every record span many of them; one byte per block
  // with one file per block would be slow, not more telling.
  const std::uint32_t large = type == "SBB_Files" && blockSize < 16 ? 40 : 400;
  nubrel_testing::RandomValues values(seed, 3, 6, large);
  nubrel_testing::StringGateway reference;
  std::vector<nubrel_testing::ValuePair> stacked;
  std::uint64_t count = 0;
  const int operations = 150 + below(150);
  for (int op = 0; op <= operations; ++op) {
    const bool drain = op == operations;
    const int pick = below(100);
    const std::string at = config + ", operation " + std::to_string(op);
    if (drain || (pick < 40 && !stacked.empty())) {
      const int n = drain ? static_cast<int>(stacked.size()) : 1;
      for (int k = 0; k < n; ++k) {
        const CallResult r = s.pop();
        std::string why;
        if (r.failed) return at + ": pop failed: " + r.message;
        if (!mexhost::isIdentical(r.output(0), stacked.back().expected.get(), &why)) {
          return at + ": popped " + mexhost::describe(r.output(0)) + " for " + stacked.back().kind + ": " + why;
        }
        const std::string left = nubrel_testing::leftovers(r);
        if (!left.empty()) return at + ": " + left;
        stacked.pop_back();
        (void)reference.pop();
        if (count > 0) --count;  // after a reset (mode 2), pops stop the count at 0
        ++totals->pops;
      }
      if (drain && s.scalar(4) != 0) return at + ": the drained stack is not at position 0";
    } else if (pick < 94) {
      nubrel_testing::ValuePair v = values.next();
      const CallResult r = s.push(v.pushed.get());
      if (r.failed) return at + ": push of " + v.kind + " failed: " + r.message;
      const std::string left = nubrel_testing::leftovers(r);
      if (!left.empty()) return at + ": " + left;
      ++count;
      const double out = mxGetScalar(r.output(0));
      if (out != (v.viaConversion ? 0.0 : static_cast<double>(count))) {
        return at + ": push of " + v.kind + " gave " + std::to_string(out);
      }
      (void)reference.push(v.pushed.get());
      stacked.push_back(std::move(v));
      ++totals->pushes;
    } else {
      ++totals->otherModes;
      const int mode = std::vector<int>{2, 3, 4, 5, 6}[below(5)];
      const double out = s.scalar(mode);
      const double size = static_cast<double>(reference.file.bytes().size());
      if (mode == 2 || mode == 3) {
        if (out != static_cast<double>(count)) return at + ": mode " + std::to_string(mode) + " gave " + std::to_string(out);
        if (mode == 2) count = 0;
      } else if (mode == 4 && out != size) {
        return at + ": mode 4 gave " + std::to_string(out) + " instead of " + std::to_string(size);
      } else if (mode == 5 && out != 0) {
        return at + ": mode 5 gave " + std::to_string(out);
      } else if (mode == 6 && std::isnan(out)) {
        return at + ": mode 6 failed";
      }
    }
    totals->bytes = std::max(totals->bytes, static_cast<double>(reference.file.bytes().size()));
  }
  const mexhost::ClearResult cleared = s.clear();
  if (!cleared.unloaded) return config + ": clear did not unload: " + cleared.error;
  ++totals->configurations;
  return "";
}

TEST_P(Soak, RandomPushesAndPopsMatchTheReferenceList) {
  const std::string type = GetParam();
  const double budget = envNumber("NUBREL_SOAK_SECONDS", 2);
  std::uint32_t seed = static_cast<std::uint32_t>(envNumber("NUBREL_SOAK_SEED", 1));
  nubrel_testing::TempDir dir("soak");
  ASSERT_TRUE(dir.ok());
  Totals totals;
  const double end = seconds() + budget;
  do {
    const std::string problem = runConfiguration(type, seed++, dir.path(), &totals);
    ASSERT_EQ(problem, "");
    ASSERT_TRUE(dir.entries().empty()) << type << ", seed " << seed - 1 << ": files left after clear: "
                                       << dir.entries().front();
  } while (seconds() < end || totals.configurations < 2);
  std::printf("%s: %ld configurations, %ld pushes, %ld pops, %ld other calls, up to %.0f bytes stacked\n",
              type.c_str(), totals.configurations, totals.pushes, totals.pops, totals.otherModes, totals.bytes);
}

// Found by the soak: a string stream whose buffer memory is smaller than a
// string's inline storage lost the first bytes written (a popped double came
// back with other low-order bytes).
TEST_F(Soak, StringStreamWithTinyBufferMemoryKeepsTheFirstBytes) {
  for (int bufferSize : {1, 2, 5, 8, 14, 15, 16}) {
    nubrel_testing::ScopedEnv env{{"NUBREL_ASYNC_IO_TYPE", std::string("stringstream")},
                           {"NUBREL_STACK_BUFFER_SIZE", std::to_string(bufferSize)},
                           {"NUBREL_STACK_VERBOSITY", std::string("0")}};
    MexSession s(NUBREL_STORE_MEX);
    ASSERT_TRUE(s.ok()) << s.error();
    mexhost::ArrayPtr v(mexhost::makeDouble({-5, 1.25, 3}));
    ASSERT_FALSE(s.push(v.get()).failed);
    const CallResult r = s.pop();
    std::string why;
    EXPECT_TRUE(mexhost::isIdentical(r.output(0), v.get(), &why)) << bufferSize << " bytes: " << why;
    EXPECT_TRUE(s.clear().unloaded);
  }
}

INSTANTIATE_TEST_SUITE_P(Types, Soak,
                         ::testing::Values("stringstream", "fstream", "CFile", "SBB_Files", "MB_SyncIO",
                                           "MB_OSHints", "MB_AIO"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
