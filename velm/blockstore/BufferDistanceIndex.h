// The buffers of a pool that may be taken for a block, indexed so that the
// one whose block lies farthest from a given block is found in O(log n):
// a segment tree over the buffer indices whose nodes keep the lowest buffer
// holding the smallest block, the lowest holding the largest block, the
// lowest holding no block and the lowest member at all. The farthest block
// is always one of the two ends, so a range query combines O(log n) nodes.
//
// Distance: |held - block| for a buffer holding a block; a buffer holding
// none is farther than any (it ties only with a distance of 2^64 - 1). Ties
// go to the lower buffer index, as a scan in index order that keeps the
// first strictly greater distance would choose.
//
// Memory: one key (8 bytes) per buffer and two nodes (16 bytes each) per
// buffer. Single-threaded, like the store that owns it.
#ifndef VELM_BLOCKSTORE_BUFFERDISTANCEINDEX_H
#define VELM_BLOCKSTORE_BUFFERDISTANCEINDEX_H

#include <cstdint>
#include <vector>

namespace VELM {

class BufferDistanceIndex {
 public:
  // The key of a member that holds no block.
  static constexpr std::int64_t kNoBlock = -1;

  // An empty index over buffers 0 .. count-1.
  explicit BufferDistanceIndex(std::uint32_t count);

  // Makes buffer i a member holding `block` (kNoBlock or any negative value:
  // none), or changes the block of a member.
  void insert(std::uint32_t i, std::int64_t block);
  void erase(std::uint32_t i);
  bool contains(std::uint32_t i) const { return key_[i] != kAbsent; }
  std::uint32_t size() const { return size_; }

  // The lowest member in [lo, hi) among those farthest from `block`, leaving
  // out `skip` (pass kNone to leave out nothing); -1 when there is none.
  int farthest(std::uint64_t block, std::uint32_t lo, std::uint32_t hi,
               std::uint32_t skip = kNone) const;
  // The lowest member in [lo, hi); -1 when there is none.
  int lowest(std::uint32_t lo, std::uint32_t hi) const;

  static constexpr std::uint32_t kNone = 0xffffffffu;

 private:
  static constexpr std::int64_t kAbsent = -2;
  struct Node {
    std::uint32_t minAt = kNone;    // lowest member with the smallest block
    std::uint32_t maxAt = kNone;    // lowest member with the largest block
    std::uint32_t noneAt = kNone;   // lowest member holding no block
    std::uint32_t firstAt = kNone;  // lowest member
  };
  Node combine(const Node& left, const Node& right) const;
  Node leaf(std::uint32_t i) const;
  Node span(std::uint32_t lo, std::uint32_t hi) const;
  int pick(const Node& node, std::uint64_t block) const;
  void update(std::uint32_t i);

  std::uint32_t count_;
  std::uint32_t size_ = 0;
  // kAbsent, kNoBlock, or the block held (>= 0).
  std::vector<std::int64_t> key_;
  // nodes_[count_ + i] is buffer i; nodes_[p] combines nodes_[2p], nodes_[2p+1].
  std::vector<Node> nodes_;
};

}  // namespace VELM

#endif  // VELM_BLOCKSTORE_BUFFERDISTANCEINDEX_H
