/*
 * Keeps a bottom-up segment tree over buffer indices, so that changes and range queries touch
 * O(log n) nodes. The nodes hold buffer indices, not blocks, and every comparison looks the block
 * up in key_. A change therefore writes key_ first and then rebuilds the path from the leaf to the
 * root. A query gathers the nodes of its range into one summary, from which the winner is read.
 */
#include "velm/blockstore/BufferDistanceIndex.h"

#include <algorithm>

namespace VELM {

// Leaves take the upper half of nodes_ and entry 0 stays unused. The cast makes the doubling
// happen in size_t, not in 32 bits.
BufferDistanceIndex::BufferDistanceIndex(std::uint32_t count)
    : count_(count), key_(count, kAbsent), nodes_(2 * static_cast<std::size_t>(count)) {}

BufferDistanceIndex::Node BufferDistanceIndex::leaf(std::uint32_t i) const {
  Node node;
  if (key_[i] == kAbsent) return node;
  node.firstAt = i;
  if (key_[i] == kNoBlock) {
    node.noneAt = i;
  } else {
    node.minAt = i;
    node.maxAt = i;
  }
  return node;
}

// `left` covers buffers below those of `right`: on equal blocks the left one
// is the lower index.
BufferDistanceIndex::Node BufferDistanceIndex::combine(const Node& left, const Node& right) const {
  Node node;
  // kNone is tested before key_ is read, as it is no valid index.
  node.minAt = left.minAt == kNone ? right.minAt
               : right.minAt == kNone || key_[left.minAt] <= key_[right.minAt] ? left.minAt
                                                                              : right.minAt;
  node.maxAt = left.maxAt == kNone ? right.maxAt
               : right.maxAt == kNone || key_[left.maxAt] >= key_[right.maxAt] ? left.maxAt
                                                                              : right.maxAt;
  node.noneAt = left.noneAt != kNone ? left.noneAt : right.noneAt;
  node.firstAt = left.firstAt != kNone ? left.firstAt : right.firstAt;
  return node;
}

// key_[i] must already hold its new value. With 5 buffers, buffer 3 is node 8, and nodes 4, 2 and
// 1 are recomputed after it.
void BufferDistanceIndex::update(std::uint32_t i) {
  std::size_t p = count_ + static_cast<std::size_t>(i);
  nodes_[p] = leaf(i);
  for (p /= 2; p >= 1; p /= 2) nodes_[p] = combine(nodes_[2 * p], nodes_[2 * p + 1]);
}

void BufferDistanceIndex::insert(std::uint32_t i, std::int64_t block) {
  // Folding all negative values into kNoBlock keeps a caller's -2 from being stored as kAbsent.
  const std::int64_t key = block < 0 ? kNoBlock : block;
  if (key_[i] == key) return;
  if (key_[i] == kAbsent) ++size_;
  key_[i] = key;
  update(i);
}

void BufferDistanceIndex::erase(std::uint32_t i) {
  if (key_[i] == kAbsent) return;
  --size_;
  key_[i] = kAbsent;
  update(i);
}

// The nodes covering [lo, hi) combined in index order (bottom-up, with one
// accumulator from each side, so the order holds for any count).
BufferDistanceIndex::Node BufferDistanceIndex::span(std::uint32_t lo, std::uint32_t hi) const {
  Node left, right;
  std::size_t l = count_ + static_cast<std::size_t>(lo);
  std::size_t r = count_ + static_cast<std::size_t>(std::min(hi, count_));
  // With 4 buffers and [1, 4), l = 5 and r = 8: node 5 is taken, then node 3, which covers buffers
  // 2 and 3. An empty or reversed range never enters the loop.
  for (; l < r; l /= 2, r /= 2) {
    if (l & 1) left = combine(left, nodes_[l++]);
    // Nodes taken on this side lie below those already gathered, so the new one goes on the left.
    if (r & 1) right = combine(nodes_[--r], right);
  }
  return combine(left, right);
}

int BufferDistanceIndex::pick(const Node& node, std::uint64_t block) const {
  const auto distance = [&](std::uint32_t i) {
    const std::uint64_t held = static_cast<std::uint64_t>(key_[i]);
    return held > block ? held - block : block - held;
  };
  std::uint32_t best = kNone;
  std::uint64_t bestDistance = 0;
  // A leaf sets minAt and maxAt together, so one test covers both.
  if (node.minAt != kNone) {
    best = node.minAt;
    bestDistance = distance(node.minAt);
    const std::uint64_t d = distance(node.maxAt);
    if (d > bestDistance || (d == bestDistance && node.maxAt < best)) {
      best = node.maxAt;
      bestDistance = d;
    }
  }
  if (node.noneAt != kNone) {
    const std::uint64_t farthest = ~std::uint64_t{0};
    // A member without a block loses only to a lower index at distance 2^64 - 1, which needs block
    // 2^64 - 1 and a held block 0.
    if (best == kNone || bestDistance < farthest || node.noneAt < best) best = node.noneAt;
  }
  return best == kNone ? -1 : static_cast<int>(best);
}

int BufferDistanceIndex::farthest(std::uint64_t block, std::uint32_t lo, std::uint32_t hi,
                                  std::uint32_t skip) const {
  // kNone is the largest 32-bit value and so never below hi: it takes the plain path. Inside the
  // range, skip + 1 cannot wrap because skip < hi.
  if (skip >= lo && skip < hi) {
    return pick(combine(span(lo, skip), span(skip + 1, hi)), block);
  }
  return pick(span(lo, hi), block);
}

int BufferDistanceIndex::lowest(std::uint32_t lo, std::uint32_t hi) const {
  const std::uint32_t first = span(lo, hi).firstAt;
  return first == kNone ? -1 : static_cast<int>(first);
}

}  // namespace VELM
