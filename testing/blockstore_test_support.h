// What the block store and stream buffer tests use: the shared temporary
// directory, log capture and environment scope, and the budget that no
// allocation can satisfy.
#ifndef VELM_BLOCKSTORE_TEST_SUPPORT_H
#define VELM_BLOCKSTORE_TEST_SUPPORT_H

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/capture.h"
#include "testing/env.h"
#include "testing/files.h"
#include "velm/diag/diag.h"

namespace velm_test {

// 2^62 bytes: refused by every allocator here (the sanitizer builds are told
// to return null instead of aborting).
constexpr std::uint64_t kRefusedBudget = std::uint64_t{1} << 62;

using nubrel_testing::LogCapture;
using nubrel_testing::readFile;
using nubrel_testing::ScopedEnv;
using nubrel_testing::TempDir;

}  // namespace velm_test

#endif  // VELM_BLOCKSTORE_TEST_SUPPORT_H
