// Stack workloads that push and pop in waves, written once over a stack
// adapter so that the stack, the in-memory stack and STXXL's stack run the
// very same sequence. An adapter offers
//   void push(std::uint64_t bytes, std::uint64_t tag);  // a value of `bytes` bytes, stamped
//   bool pop(std::uint64_t bytes, std::uint64_t tag);   // the top value; true when it is that one
// and counts nothing itself; the workloads return the number of wrong pops.
#ifndef BENCH_WORKLOADS_H
#define BENCH_WORKLOADS_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace bench {

// Two-level checkpointing of a time loop of segments * stepsPerSegment
// steps. The forward sweep pushes a snapshot of the state at the start of
// every segment and `smallPerStep` small values per step (kept for the
// reverse sweep). The reverse sweep takes the segments from the last: it pops
// the segment's small values and its snapshot, then reverses the segment by
// recursive bisection (a binomial schedule with log2(stepsPerSegment)
// snapshots): push a snapshot of the state at the segment's start, run to
// the middle, reverse the upper half, pop the snapshot, reverse the lower
// half; a single step records its tape (one value of tapeBytes and the small
// values) and pops it back at once. So pushes and pops interleave at every
// depth of the stack.
struct CheckpointPlan {
  std::uint64_t segments = 1;
  std::uint64_t stepsPerSegment = 8;
  std::uint64_t snapshotBytes = 4 << 20;
  std::uint64_t tapeBytes = 1 << 20;
  unsigned smallPerStep = 16;
};

// About `volume` bytes of snapshots in the forward sweep, 4 MiB each (less
// for small volumes), 8 steps per segment, 1 MiB tapes.
inline CheckpointPlan checkpointPlan(std::uint64_t volume) {
  CheckpointPlan p;
  p.snapshotBytes = std::min<std::uint64_t>(4 << 20, std::max<std::uint64_t>(volume / 64, 64 << 10));
  p.tapeBytes = std::max<std::uint64_t>(p.snapshotBytes / 4, 8);
  p.segments = std::max<std::uint64_t>(volume / p.snapshotBytes, 1);
  return p;
}

// Bytes pushed (and popped) by the whole schedule.
inline std::uint64_t checkpointTraffic(const CheckpointPlan& p) {
  const std::uint64_t small = 8;
  const std::uint64_t perSegment = p.snapshotBytes + p.stepsPerSegment * p.smallPerStep * small +
                                   (p.stepsPerSegment - 1) * p.snapshotBytes +
                                   p.stepsPerSegment * (p.tapeBytes + p.smallPerStep * small);
  return p.segments * perSegment;
}

namespace detail {

// kind (8 bits) | step (40 bits) | index (16 bits)
inline std::uint64_t tagOf(std::uint64_t kind, std::uint64_t step, std::uint64_t index) {
  return (kind << 56) | ((step & 0xFFFFFFFFFFull) << 16) | (index & 0xFFFF);
}

template <class Stack>
void reverseSteps(Stack& s, const CheckpointPlan& p, std::uint64_t a, std::uint64_t b,
                  std::uint64_t& errors) {
  if (b - a == 1) {
    s.push(p.tapeBytes, tagOf(3, a, 0));
    for (unsigned k = 0; k < p.smallPerStep; ++k) s.push(8, tagOf(4, a, k + 1));
    for (unsigned k = p.smallPerStep; k-- > 0;)
      if (!s.pop(8, tagOf(4, a, k + 1))) ++errors;
    if (!s.pop(p.tapeBytes, tagOf(3, a, 0))) ++errors;
    return;
  }
  const std::uint64_t mid = a + (b - a) / 2;
  s.push(p.snapshotBytes, tagOf(5, a, 0));
  reverseSteps(s, p, mid, b, errors);
  if (!s.pop(p.snapshotBytes, tagOf(5, a, 0))) ++errors;
  reverseSteps(s, p, a, mid, errors);
}

}  // namespace detail

template <class Stack>
std::uint64_t runCheckpoint(Stack& s, const CheckpointPlan& p) {
  using detail::tagOf;
  std::uint64_t errors = 0;
  const std::uint64_t k = p.stepsPerSegment;
  for (std::uint64_t j = 0; j < p.segments; ++j) {
    s.push(p.snapshotBytes, tagOf(1, j * k, 0));
    for (std::uint64_t t = j * k; t < (j + 1) * k; ++t)
      for (unsigned m = 0; m < p.smallPerStep; ++m) s.push(8, tagOf(2, t, m));
  }
  for (std::uint64_t j = p.segments; j-- > 0;) {
    for (std::uint64_t t = (j + 1) * k; t-- > j * k;)
      for (unsigned m = p.smallPerStep; m-- > 0;)
        if (!s.pop(8, tagOf(2, t, m))) ++errors;
    if (!s.pop(p.snapshotBytes, tagOf(1, j * k, 0))) ++errors;
    detail::reverseSteps(s, p, j * k, (j + 1) * k, errors);
  }
  return errors;
}

// A random walk of the top: each step pushes a value of a random size
// (log-uniform from 8 bytes to maxBytes, a multiple of 8) with probability
// 0.55, else pops the top, until the stack holds `depth` bytes; then the same
// with 0.45 until it is empty. Returns the wrong pops; `moved` gets the bytes
// pushed plus popped.
struct WalkPlan {
  std::uint64_t depth = 1ull << 30;
  std::uint64_t maxBytes = 4 << 20;
  unsigned seed = 1;
};

template <class Stack>
std::uint64_t runWalk(Stack& s, const WalkPlan& p, std::uint64_t* moved) {
  std::mt19937_64 rng(p.seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double span = std::log2(double(std::max<std::uint64_t>(p.maxBytes, 16)) / 8.0);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> held;  // size, tag
  std::uint64_t bytes = 0, errors = 0, tag = 0, traffic = 0;
  for (double up : {0.55, 0.45}) {
    for (;;) {
      if (up > 0.5 && bytes >= p.depth) break;
      if (up < 0.5 && held.empty()) break;
      if (held.empty() || unit(rng) < up) {
        std::uint64_t n = std::uint64_t(8.0 * std::exp2(unit(rng) * span)) / 8 * 8;
        n = std::max<std::uint64_t>(n, 8);
        s.push(n, ++tag);
        held.emplace_back(n, tag);
        bytes += n;
        traffic += n;
      } else {
        const auto [n, t] = held.back();
        held.pop_back();
        if (!s.pop(n, t)) ++errors;
        bytes -= n;
        traffic += n;
      }
    }
  }
  if (moved) *moved = traffic;
  return errors;
}

}  // namespace bench

#endif  // BENCH_WORKLOADS_H
