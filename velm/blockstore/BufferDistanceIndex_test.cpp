/*
 * Compares the index with a plain linear scan that defines the right answer. A table of small
 * cases pins the tie rules, the skipped buffer and the members without a block, with answers
 * written out by hand. A random test then changes an index and a plain list of keys in step and
 * compares size, farthest and lowest after each change.
 */
#include "velm/blockstore/BufferDistanceIndex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using VELM::BufferDistanceIndex;

// Marks a gap in the test's own key lists; it is never passed to insert.
constexpr std::int64_t kOut = -2;  // not a member
constexpr std::uint32_t kNone = BufferDistanceIndex::kNone;

// What a scan in index order gives: the first member whose distance exceeds
// every distance before it, a member holding no block being the farthest.
int scan(const std::vector<std::int64_t>& keys, std::uint64_t block, std::uint32_t lo,
         std::uint32_t hi, std::uint32_t skip) {
  int best = -1;
  bool bestNone = false;
  std::uint64_t bestDistance = 0;
  for (std::uint32_t i = lo; i < hi && i < keys.size(); ++i) {
    if (keys[i] == kOut || i == skip) continue;
    const bool none = keys[i] < 0;
    const std::uint64_t held = static_cast<std::uint64_t>(keys[i]);
    const std::uint64_t d = none ? ~std::uint64_t{0} : held > block ? held - block : block - held;
    // The first member is taken whatever its distance, as a distance of 0 would not exceed the
    // initial 0. Once a member without a block is held, nothing later replaces it.
    if (best == -1 || (!bestNone && d > bestDistance)) {
      best = static_cast<int>(i);
      bestNone = none;
      bestDistance = d;
    }
  }
  return best;
}

// keys[i] is the state of buffer i, and expected is the buffer index that must be returned, or -1.
struct Case {
  const char* name;
  std::vector<std::int64_t> keys;  // kOut, -1 (no block) or the block
  std::uint64_t block;
  std::uint32_t lo, hi, skip;
  int expected;
};

TEST(BufferDistanceIndex, FarthestOfATable) {
  // The one query block that lies 2^64 - 1 away from block 0, which ties with holding no block.
  const std::uint64_t top = ~std::uint64_t{0};
  const std::vector<Case> cases = {
      {"empty", {kOut, kOut, kOut}, 5, 0, 3, kNone, -1},
      {"lower end farther", {7, 2, 9, 4}, 6, 0, 4, kNone, 1},
      {"upper end farther", {7, 2, 12, 4}, 6, 0, 4, kNone, 2},
      {"both ends tie: lower index", {9, 3, 6, 9, 3}, 6, 0, 5, kNone, 0},
      {"both ends tie, upper end lower index", {9, 3, 9}, 6, 0, 3, kNone, 0},
      {"equal blocks: lowest index", {4, 1, 1, 8}, 5, 0, 4, kNone, 1},
      {"no block beats any block", {100, kOut, -1, 0, -1}, 50, 0, 5, kNone, 2},
      {"range leaves out the farthest", {0, 5, 6, 20}, 6, 1, 3, kNone, 1},
      {"skip leaves out the farthest", {0, 5, 6, 20}, 6, 0, 4, 3, 0},
      {"all at distance 0", {6, 6, 6}, 6, 0, 3, 0, 1},
      {"no block ties with 2^64-1: lower index", {-1, 0}, top, 0, 2, kNone, 0},
      {"2^64-1 below a no-block member wins by index", {0, -1}, top, 0, 2, kNone, 0},
  };
  for (const Case& c : cases) {
    BufferDistanceIndex index(static_cast<std::uint32_t>(c.keys.size()));
    for (std::uint32_t i = 0; i < c.keys.size(); ++i) {
      if (c.keys[i] != kOut) index.insert(i, c.keys[i]);
    }
    EXPECT_EQ(index.farthest(c.block, c.lo, c.hi, c.skip), c.expected) << c.name;
    // The scan must give the handwritten answers too, since the random test relies on it as its
    // reference.
    EXPECT_EQ(scan(c.keys, c.block, c.lo, c.hi, c.skip), c.expected) << c.name << " (scan)";
  }
}

// Random members, blocks and queries on pools of every shape of tree,
// against the scan after every change.
TEST(BufferDistanceIndex, AgreesWithAScanUnderRandomChanges) {
  // Counts that are not powers of two give trees whose leaves lie on two levels, where the order
  // of combining matters.
  for (std::uint32_t count : {1u, 2u, 3u, 5u, 8u, 13u, 64u, 100u, 1000u}) {
    // Seeding with the count makes a failing step repeatable.
    std::mt19937_64 random(count);
    BufferDistanceIndex index(count);
    std::vector<std::int64_t> keys(count, kOut);
    // A range little wider than twice the count makes equal blocks and tied distances frequent.
    // For count 1 it is 6, so keys run from -1 to 4 and query blocks from 0 to 5.
    const std::int64_t spread = 2 * static_cast<std::int64_t>(count) + 4;
    for (int step = 0; step < 4000; ++step) {
      const std::uint32_t i = static_cast<std::uint32_t>(random() % count);
      // About a third of the steps erase, and some of those hit a buffer that is no member, which
      // must leave size unchanged.
      if (random() % 3 == 0) {
        index.erase(i);
        keys[i] = kOut;
      } else {
        const std::int64_t key = static_cast<std::int64_t>(random() % spread) - 1;
        index.insert(i, key);
        keys[i] = key;
      }
      std::uint32_t members = 0;
      for (std::int64_t k : keys) members += k != kOut ? 1 : 0;
      ASSERT_EQ(index.size(), members) << "count " << count << " step " << step;
      const std::uint64_t block = random() % static_cast<std::uint64_t>(spread);
      // The modulus count + 1 lets hi reach count and lets both ends coincide, so full and empty
      // ranges occur.
      std::uint32_t lo = static_cast<std::uint32_t>(random() % (count + 1));
      std::uint32_t hi = static_cast<std::uint32_t>(random() % (count + 1));
      if (lo > hi) std::swap(lo, hi);
      // A skipped index may lie outside [lo, hi) or name no member, and then must not alter the
      // result.
      const std::uint32_t skip = random() % 2 ? static_cast<std::uint32_t>(random() % count) : kNone;
      ASSERT_EQ(index.farthest(block, lo, hi, skip), scan(keys, block, lo, hi, skip))
          << "count " << count << " step " << step << " block " << block << " [" << lo << ", "
          << hi << ") skip " << skip;
      int first = -1;
      // Stops at the first member, whether or not it holds a block.
      for (std::uint32_t k = lo; k < hi && first < 0; ++k) first = keys[k] != kOut ? static_cast<int>(k) : -1;
      ASSERT_EQ(index.lowest(lo, hi), first) << "count " << count << " step " << step;
    }
  }
}

}  // namespace
