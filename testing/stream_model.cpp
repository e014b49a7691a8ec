/*
 * Drives a stream under test and a std::stringstream through the same random pushes, pops, seeks
 * and flushes, and reports the first disagreement as a GoogleTest failure. runStreamModelGrid
 * combines block sizes with buffer counts, runStreamModelSeeds gets a stream from the factory for
 * each seed, and runStreamModel hands it to a ModelRun. There a generator seeded from the
 * parameters picks the operations, which compare bytes, states and positions with the model. A
 * false result passes up through the callers, so no further step or seed runs after a mismatch.
 */
#include "testing/stream_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace nubrel_testing {

std::ostream& operator<<(std::ostream& out, const ModelParams& params) {
  return out << "blockSize=" << params.blockSize << " numBuffers=" << params.numBuffers
             << " seed=" << params.seed << " steps=" << params.steps
             << (params.compressible ? " compressible" : "");
}

namespace {

// goodbit is zero and cannot be found by masking, so it is handled first; that also leaves text
// non-empty for the pop_back that drops the trailing space.
std::string stateText(std::ios_base::iostate state) {
  if (state == std::ios_base::goodbit) return "good";
  std::string text;
  if (state & std::ios_base::badbit) text += "bad ";
  if (state & std::ios_base::failbit) text += "fail ";
  if (state & std::ios_base::eofbit) text += "eof ";
  text.pop_back();
  return text;
}

// Between operations both streams are good and stand at pos_, for reading and for writing. The
// stream is borrowed and must outlive the run.
class ModelRun {
 public:
  // A block size of 0 counts as 1, which keeps the divisions by bs_ defined. limit_ is computed
  // from bs_, so bs_ must stay declared before it; a block size of 4 gives 40 * 4 + 64 = 224
  // bytes.
  ModelRun(std::iostream& stream, const ModelParams& params)
      : s_(stream),
        m_(std::ios::in | std::ios::out | std::ios::binary),
        p_(params),
        bs_(std::max<std::uint64_t>(params.blockSize, 1)),
        rng_(params.seed),
        limit_(40 * bs_ + 64) {}

  bool run() {
    if (!check("the new stream")) return false;
    for (step_ = 0; step_ < p_.steps; ++step_) {
      // The thresholds are cumulative percentages: push 34, pop 32, oscillate 9, seekBack 9, flush
      // 8, scan 4 and underrun 4.
      const unsigned dice = pick(100);
      bool ok;
      if (dice < 34) {
        ok = push();
      } else if (dice < 66) {
        ok = pop();
      } else if (dice < 75) {
        ok = oscillate();
      } else if (dice < 84) {
        ok = seekBack();
      } else if (dice < 92) {
        ok = flush();
      } else if (dice < 96) {
        ok = scan();
      } else {
        ok = underrun();
      }
      if (!ok) return false;
    }
    step_ = p_.steps;
    return scan();
  }

 private:
  // Uniform in 0 to n - 1. n must be at least 1, since n - 1 would wrap around at 0.
  unsigned pick(std::uint64_t n) {
    return static_cast<unsigned>(std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_));
  }
  std::uint64_t offsetInBlock() const { return pos_ % bs_; }

  // Called before pos_ changes, so the number after @ is where the operation began. Only the
  // latest 12 entries are kept.
  void note(const std::string& what) {
    trail_.push_back("#" + std::to_string(step_) + " " + what + " @" + std::to_string(pos_));
    if (trail_.size() > 12) trail_.pop_front();
  }

  bool failure(const std::string& what) {
    std::string recent;
    for (const auto& t : trail_) recent += "\n    " + t;
    ADD_FAILURE() << "stream model mismatch (" << p_ << ") at step " << step_ << ": " << what
                  << "\n  last operations:" << recent;
    return false;
  }

  // States and both positions of stream and model agree with pos_.
  bool check(const std::string& what) {
    if (s_.rdstate() != m_.rdstate()) {
      return failure(what + ": stream state " + stateText(s_.rdstate()) + ", model state " +
                     stateText(m_.rdstate()));
    }
    // Equal states are not enough: if both had failed alike, their positions would all read -1.
    if (!s_) return failure(what + ": stream state " + stateText(s_.rdstate()));
    const std::streamoff sg = s_.tellg(), sp = s_.tellp();
    const std::streamoff mg = m_.tellg(), mp = m_.tellp();
    if (sg != mg || sp != mp || mg != static_cast<std::streamoff>(pos_)) {
      return failure(what + ": positions g/p stream " + std::to_string(sg) + "/" +
                     std::to_string(sp) + ", model " + std::to_string(mg) + "/" +
                     std::to_string(mp) + ", expected " + std::to_string(pos_));
    }
    return true;
  }

  // With 16-byte blocks and pos_ 10, room is 6: the cases give 0, 1 to 5, 6, 16 to 79, or 1 to 8
  // bytes.
  std::uint64_t writeSize() {
    const std::uint64_t room = bs_ - offsetInBlock();
    switch (pick(5)) {
      case 0: return 0;
      case 1: return room > 1 ? 1 + pick(room - 1) : 1;  // inside the block
      case 2: return room;                                 // exactly to its end
      case 3: return bs_ * (1 + pick(4)) + pick(bs_);      // across many blocks
      default: return 1 + pick(8);                         // a small item
    }
  }

  bool push() {
    const unsigned items = 1 + pick(3);
    for (unsigned k = 0; k < items; ++k) {
      // Past the limit a push turns into a pop, which bounds the content. The test precedes the
      // write, so one item may still overshoot: with 4-byte blocks, 19 bytes written at 224 end at
      // 243.
      if (pos_ > limit_) return pop();
      if (!pushItem(writeSize())) return false;
    }
    return true;
  }

  // One write of n random bytes (or, compressible, mostly zeros and small
  // counts), then the read position to the write position.
  bool pushItem(std::uint64_t n) {
    std::string data(n, '\0');
    for (char& c : data) {
      const auto r = rng_();
      // The random byte comes from r >> 8 because the low three bits of r are known to be zero in
      // that branch.
      c = !p_.compressible ? static_cast<char>(r) : r % 8 == 0 ? static_cast<char>(r >> 8)
                                                                     : static_cast<char>(r % 3);
    }
    note("write " + std::to_string(n));
    s_.write(data.data(), static_cast<std::streamsize>(n));
    m_.write(data.data(), static_cast<std::streamsize>(n));
    pos_ += n;
    // The seek is issued only when the positions differ, so a stream that moves both together sees
    // none.
    if (s_.tellg() != s_.tellp()) s_.seekg(s_.tellp());
    if (m_.tellg() != m_.tellp()) m_.seekg(m_.tellp());
    return check("write " + std::to_string(n));
  }

  // The top moving back and forth across one block boundary: items pushed
  // just across it and popped back, items popped just below it and pushed
  // anew, again and again.
  bool oscillate() {
    const unsigned rounds = 2 + pick(7);
    for (unsigned r = 0; r < rounds; ++r) {
      // With 16-byte blocks and pos_ 20, up is 12 to 14, reaching 32 to 34 and returning; down is
      // 5 to 7, reaching 15 to 13 and returning. Each round therefore ends where it began.
      const std::uint64_t up = bs_ - offsetInBlock() + pick(3);
      if (pos_ + up <= limit_) {
        if (!pushItem(up) || !popItem(up)) return false;
      }
      const std::uint64_t down = std::min(pos_, offsetInBlock() + 1 + pick(3));
      if (down > 0 && (!popItem(down) || !pushItem(down))) return false;
    }
    return true;
  }

  std::uint64_t popSize() {
    std::uint64_t n;
    switch (pick(4)) {
      case 0: n = pick(2) == 0 ? 4 : 8; break;   // a type id or a dimension
      case 1: n = offsetInBlock(); break;        // down to the block start
      case 2: n = offsetInBlock() + 1; break;    // just into the block below
      default: n = pick(std::min<std::uint64_t>(pos_, 3 * bs_) + 1); break;
    }
    // The clamp keeps a pop from reaching below the start. With 16-byte blocks and pos_ 20, case 1
    // pops 4 bytes to 16 and case 2 pops 5 to 15.
    return std::min(n, pos_);
  }

  bool pop() {
    const unsigned items = 1 + pick(4);
    for (unsigned k = 0; k < items && pos_ > 0; ++k) {
      if (!popItem(popSize())) return false;
    }
    return true;
  }

  // The stack's pop of n bytes: seek back, read, seek back, write position
  // to the read position.
  bool popItem(std::uint64_t n) {
    // The cast precedes the minus, since negating the unsigned n would wrap.
    const std::streamoff back = -static_cast<std::streamoff>(n);
    note("pop " + std::to_string(n));
    s_.seekg(back, std::ios::cur);
    m_.seekg(back, std::ios::cur);
    // One extra byte, filled alike in both buffers, lets the comparison also catch a read that
    // stores more than n bytes.
    std::vector<char> got(n + 1, '\x5a'), want(n + 1, '\x5a');
    s_.read(got.data(), static_cast<std::streamsize>(n));
    m_.read(want.data(), static_cast<std::streamsize>(n));
    if (s_.gcount() != m_.gcount() || got != want) {
      std::uint64_t at = 0;
      while (at < n && got[at] == want[at]) ++at;
      return failure("pop " + std::to_string(n) + ": read " + std::to_string(s_.gcount()) +
                     " bytes, first difference at stream offset " +
                     std::to_string(pos_ - n + at));
    }
    s_.seekg(back, std::ios::cur);
    m_.seekg(back, std::ios::cur);
    // Moving the write position down makes the next push overwrite the popped bytes, which both
    // streams may still hold above pos_.
    if (s_.tellp() != s_.tellg()) s_.seekp(s_.tellg());
    if (m_.tellp() != m_.tellg()) m_.seekp(m_.tellg());
    pos_ -= n;
    return check("pop " + std::to_string(n));
  }

  // An absolute seek to a position the stream had; what lay above it no
  // longer counts.
  bool seekBack() {
    std::uint64_t target;
    switch (pick(3)) {
      case 0: target = pos_; break;
      case 1: target = (pos_ / bs_) * bs_; break;
      default: target = pick(pos_ + 1); break;
    }
    note("seek to " + std::to_string(target));
    s_.seekp(static_cast<std::streamoff>(target));
    s_.seekg(static_cast<std::streamoff>(target));
    // Only the model is cut to the target; the stream under test is just repositioned. Setting the
    // text resets the model's positions, so both are sought again.
    std::string kept = m_.str();
    kept.resize(target);
    m_.str(kept);
    m_.seekp(static_cast<std::streamoff>(target));
    m_.seekg(static_cast<std::streamoff>(target));
    pos_ = target;
    return check("seek to " + std::to_string(target));
  }

  bool flush() {
    note("flush");
    s_.flush();
    m_.flush();
    return check("flush");
  }

  // Everything below the position, read forward from the start.
  bool scan() {
    note("scan");
    // Only the stream is read here. Having read pos_ bytes from 0 it must stand at pos_ without
    // another seek, which check confirms.
    s_.seekg(0);
    std::vector<char> got(pos_ + 1, '\x5a');
    s_.read(got.data(), static_cast<std::streamsize>(pos_));
    // The model's text can be longer than pos_ after pops, so the stale tail is cut off.
    const std::string want = m_.str().substr(0, pos_);
    if (s_.gcount() != static_cast<std::streamsize>(pos_) ||
        std::string(got.data(), pos_) != want) {
      std::uint64_t at = 0;
      while (at < pos_ && got[at] == want[at]) ++at;
      return failure("scan of " + std::to_string(pos_) + " bytes: read " +
                     std::to_string(s_.gcount()) + ", first difference at offset " +
                     std::to_string(at));
    }
    m_.seekg(static_cast<std::streamoff>(pos_));
    return check("scan");
  }

  // A pop below the start is refused and changes nothing.
  bool underrun() {
    note("underrun");
    // One byte below the start: at pos_ 20 the offset is -21.
    const std::streamoff back = -static_cast<std::streamoff>(pos_) - 1;
    s_.seekg(back, std::ios::cur);
    m_.seekg(back, std::ios::cur);
    if (!s_.fail()) return failure("a seek below the start was not refused");
    // The refused seek leaves failbit set, which check would report; once cleared, the positions
    // can show that nothing moved.
    s_.clear();
    m_.clear();
    return check("underrun");
  }

  std::iostream& s_;
  std::stringstream m_;
  const ModelParams p_;
  const std::uint64_t bs_;
  std::mt19937_64 rng_;
  const std::uint64_t limit_;
  std::uint64_t pos_ = 0;
  int step_ = 0;
  std::deque<std::string> trail_;
};

}  // namespace

bool runStreamModel(std::iostream& stream, const ModelParams& params) {
  return ModelRun(stream, params).run();
}

// Runs seeds params.seed to params.seed + seeds - 1, so seed 1 with 3 seeds covers 1, 2 and 3.
// With zero seeds it returns true without calling the factory.
bool runStreamModelSeeds(const StreamFactory& factory, ModelParams params, unsigned seeds) {
  const unsigned first = params.seed;
  for (unsigned k = 0; k < seeds; ++k) {
    params.seed = first + k;
    StreamUnderTest under = factory(params);
    if (under.stream == nullptr) {
      ADD_FAILURE() << "stream model (" << params << "): the factory built no stream";
      return false;
    }
    const bool passed = runStreamModel(*under.stream, params);
    // A failed run is torn down too, and the teardown comes before the owner is reset.
    if (under.teardown) under.teardown();
    under.owner.reset();
    if (!passed) return false;
  }
  return true;
}

bool runStreamModelGrid(const StreamFactory& factory, const std::vector<std::uint64_t>& blockSizes,
                        const std::vector<std::uint64_t>& bufferCounts, unsigned seeds,
                        const std::function<void()>& between) {
  for (const std::uint64_t blockSize : blockSizes) {
    for (const std::uint64_t numBuffers : bufferCounts) {
      ModelParams params;
      params.blockSize = blockSize;
      // The model uses the buffer count only in its messages; the factory receives it with the
      // other parameters.
      params.numBuffers = numBuffers;
      params.seed = 1;
      params.steps = 250;
      if (!runStreamModelSeeds(factory, params, seeds)) return false;
      // Runs after each pair that passed, the last included, but not after a failing one.
      if (between) between();
    }
  }
  return true;
}

}  // namespace nubrel_testing
