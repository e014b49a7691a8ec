// Model-based randomized test of an iostream used the way the stack uses its
// stream: pushes (forward writes of random sizes: none, inside a block,
// exactly to a block's end, across many blocks; then the read position moved
// to the write position), pops (relative seekg back by n, read n, seekg back
// by n, then seekp to tellg), a top moving back and forth across a block
// boundary (items pushed just across it and popped back, popped just below
// it and pushed anew, several times in a row), absolute seeks to an earlier position (the
// model is truncated there: afterwards only what is written anew counts),
// flushes, forward scans of everything below the position, and refused
// seeks below the start. Every step is applied to the stream under test and
// to a std::stringstream model and compared byte for byte and position for
// position (tellg, tellp, state).
//
// A mismatch is reported with ADD_FAILURE, naming the parameters (seed
// included, so the run can be replayed), the step and the last operations;
// the run stops there.
#ifndef NUBREL_TESTING_STREAM_MODEL_H
#define NUBREL_TESTING_STREAM_MODEL_H

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <vector>

namespace nubrel_testing {

struct ModelParams {
  std::uint64_t blockSize = 16;  // shapes the write and pop sizes; the factory builds with it
  std::uint64_t numBuffers = 2;  // for the factory
  unsigned seed = 1;
  int steps = 300;
  bool compressible = false;  // data that a block compressor shrinks
};

// "blockSize=16 numBuffers=2 seed=1 steps=300".
std::ostream& operator<<(std::ostream& out, const ModelParams& params);

// What a factory hands back: the stream to drive, an owner that keeps it and
// everything under it alive (released after the run), and an optional
// teardown that runs after the run while the owner still lives.
struct StreamUnderTest {
  std::iostream* stream = nullptr;
  std::shared_ptr<void> owner;
  std::function<void()> teardown;
};
using StreamFactory = std::function<StreamUnderTest(const ModelParams& params)>;

// One run over `stream`, which must be new (empty, at position 0). True when
// every step matched the model.
bool runStreamModel(std::iostream& stream, const ModelParams& params);

// Runs the seeds params.seed .. params.seed + seeds - 1, each on a new stream
// from `factory`; stops at the first failing seed. True when all passed. A
// factory that returns no stream is reported as a failure.
bool runStreamModelSeeds(const StreamFactory& factory, ModelParams params, unsigned seeds);

// runStreamModelSeeds with seeds from 1, 250 steps each, for every block size
// with every buffer count; `between` (if set) runs after each pair. Stops at
// the first failing pair. True when all passed.
bool runStreamModelGrid(const StreamFactory& factory, const std::vector<std::uint64_t>& blockSizes,
                        const std::vector<std::uint64_t>& bufferCounts, unsigned seeds,
                        const std::function<void()>& between = {});

}  // namespace nubrel_testing

#endif  // NUBREL_TESTING_STREAM_MODEL_H
