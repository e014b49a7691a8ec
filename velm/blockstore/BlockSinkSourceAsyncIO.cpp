#include "velm/blockstore/BlockSinkSourceAsyncIO.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <ostream>
#include <sstream>

#include "velm/blockstore/buffer_memory.h"
#include "velm/diag/diag.h"

namespace VELM {

namespace {

const char* codeText(int code) { return std::strerror(code > 0 ? code : EIO); }

// Buffers smaller than this are faulted in by the writer faster than a
// hand-over to the background thread would take.
constexpr std::uint64_t kCommitAheadFrom = std::uint64_t{1} << 20;

}  // namespace

BlockSinkSourceAsyncIO::TraceStart BlockSinkSourceAsyncIO::traceStart() const {
  TraceStart start;
  if (verbosity_ > 1) {
    start.taken = true;
    start.at = std::chrono::steady_clock::now();
  }
  return start;
}

template <typename... Parts>
void BlockSinkSourceAsyncIO::trace(int level, const TraceStart& start,
                                   const Parts&... parts) const {
  if (verbosity_ < level) return;
  std::ostringstream line;
  line << statusPrefix();
  (line << ... << parts);
  if (start.taken) {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start.at;
    line << ": " << elapsed.count() << " s";
  }
  line << "\n";
  *logStream << line.str() << std::flush;
}

const char* BlockSinkSourceAsyncIO::stateName(BufferState state) {
  switch (state) {
    case TRASH: return "TRASH";
    case BEING_WRITTEN: return "BEING_WRITTEN";
    case BEING_READ: return "BEING_READ";
    case LOADED: return "LOADED";
    case DIRTY: return "DIRTY";
  }
  return "";
}

BlockSinkSourceAsyncIO::BlockSinkSourceAsyncIO(AsynchronousIO* aio, std::uint64_t totalSize,
                                               std::uint64_t numBuffers, int verbosity,
                                               const IOSettings& settings)
    : aio_(aio),
      verbosity_(verbosity),
      pool_(totalSize, numBuffers, verbosity, settings, aio != nullptr ? aio->alignment() : 1),
      count_(static_cast<std::uint32_t>(pool_.getNumBuffers())),
      bufferSize_(pool_.getBufferSize()),
      working_(true),
      usable_(count_, false),
      handles_(count_, 0),
      blockOf_(count_, 0),
      state_(count_, TRASH),
      op_(count_, Op::NONE),
      handedOver_(count_, false),
      opBlock_(count_, -1),
      clean_(count_),
      dirty_(count_),
      fresh_(count_, true),
      freshLeft_(count_),
      touched_(count_, false) {
  if (aio_ == nullptr) {
    *logStream << "error: BlockSinkSourceAsyncIO: no asynchronous I/O object\n";
    working_ = false;
  } else if (!aio_->isOpen()) {
    *logStream << "error: BlockSinkSourceAsyncIO: the file '" << aio_->fileName()
               << "' is not open\n";
    working_ = false;
  }
  for (std::uint32_t i = 0; i < count_; ++i) {
    usable_[i] = pool_.getBuffer(i) != nullptr;
    reindex(i);
  }
  holders_.reserve(count_);
  const std::uint64_t usableCount = pool_.usableBuffers();
  usableCount_ = static_cast<std::uint32_t>(usableCount);
  if (usableCount == 0) {
    *logStream << "error: BlockSinkSourceAsyncIO: no buffer could be allocated\n";
    working_ = false;
  } else if (usableCount < count_) {
    *logStream << "warning: BlockSinkSourceAsyncIO: " << (count_ - usableCount) << " of "
               << count_ << " buffers could not be allocated and are not used\n";
  }
}

BlockSinkSourceAsyncIO::~BlockSinkSourceAsyncIO() {
  try {
    (void)sync();  // failures have written their error lines; nobody is left to tell
  } catch (...) {
    // A destructor reports nothing through exceptions.
  }
}

std::uint64_t BlockSinkSourceAsyncIO::getBufferSize() { return bufferSize_; }

std::uint64_t BlockSinkSourceAsyncIO::getNumBuffers() { return pool_.getNumBuffers(); }

bool BlockSinkSourceAsyncIO::usable(std::uint32_t i) const { return usable_[i]; }

std::int64_t BlockSinkSourceAsyncIO::offsetOf(std::uint64_t block) const {
  return static_cast<std::int64_t>(block * bufferSize_);
}

bool BlockSinkSourceAsyncIO::writtenBefore(std::uint64_t block) const {
  return static_cast<std::int64_t>(block) <= highestWritten_;
}

std::string BlockSinkSourceAsyncIO::statusPrefix() const {
  static const char kSymbol[] = {'X', '>', '<', 'O', 'D'};
  std::ostringstream text;
  for (BufferState s : state_) text << kSymbol[s];
  text << "(" << numPending_ << ")";
  if (verbosity_ <= 2) {
    text << " ";
    return text.str();
  }
  std::int64_t base = std::numeric_limits<std::int64_t>::max();
  for (std::int64_t b : blockOf_) base = b < base ? b : base;
  if (base < 0 || blockOf_.empty()) base = 0;
  text << "\n";
  for (std::uint32_t i = 0; i < count_; ++i) {
    if (state_[i] == TRASH) {
      text << " ";
      continue;
    }
    const std::int32_t d = static_cast<std::int32_t>(blockOf_[i] - base);
    if (d <= 15) {
      text << std::hex << static_cast<std::uint32_t>(d) << std::dec;
    } else {
      text << "l";
    }
  }
  text << "\n0 = " << base << ": ";
  return text.str();
}

// The rule is that of a scan of the buffers in index order that keeps a
// candidate when its distance exceeded every distance met before, the
// current buffer's included (which is never taken). So the choice is the
// lowest of the farthest buffers, unless that is the current one: then the
// lowest of the farthest below it, or, with none below, the lowest above it
// whatever its distance.
int BlockSinkSourceAsyncIO::farthestClean(std::uint64_t block) const {
  const int farthest = clean_.farthest(block, 0, count_);
  if (farthest < 0 || farthest != current_) return farthest;
  const std::uint32_t c = static_cast<std::uint32_t>(current_);
  const int below = clean_.farthest(block, 0, c);
  return below >= 0 ? below : clean_.lowest(c + 1, count_);
}

// The buffers holding the block handed over last while the caller works next
// to it: a prefetch must not take them, the stream is likely to step back.
// They leave the indexes until reindex() puts them back.
void BlockSinkSourceAsyncIO::leaveOutBlockJustLeft() {
  leftOut_.clear();
  if (lastHandedOver_ < 0 || current_ < 0) return;
  const std::int64_t here = blockOf_[static_cast<std::uint32_t>(current_)];
  if (here < 0 || here - lastHandedOver_ > 1 || lastHandedOver_ - here > 1) return;
  const auto range = holders_.equal_range(lastHandedOver_);
  for (auto it = range.first; it != range.second; ++it) leftOut_.push_back(it->second);
  for (std::uint32_t j : leftOut_) {
    clean_.erase(j);
    dirty_.erase(j);
  }
}

int BlockSinkSourceAsyncIO::chooseBuffer(std::uint64_t block, bool mayTakeCurrent) {
  for (;;) {
    if (!mayTakeCurrent) leaveOutBlockJustLeft();
    const int best = farthestClean(block);
    const int dirty = dirty_.farthest(
        block, 0, count_,
        current_ >= 0 ? static_cast<std::uint32_t>(current_) : BufferDistanceIndex::kNone);
    if (!mayTakeCurrent) {
      for (std::uint32_t j : leftOut_) reindex(j);
    }
    if (best != -1) return best;
    const bool hasCurrent = current_ >= 0;
    const bool othersExist = usableCount_ > (hasCurrent ? 1u : 0u);
    const bool currentBusy = hasCurrent && handles_[static_cast<std::uint32_t>(current_)] != 0;
    const bool othersBusy = pending_.size() > (currentBusy ? 1u : 0u);
    if (!othersExist) {
      // The caller's buffer is the only one: reuse it once its block is
      // written and its operation is done. A prefetch never takes it.
      if (!mayTakeCurrent || current_ < 0) return -1;
      const std::uint32_t c = static_cast<std::uint32_t>(current_);
      if (state_[c] == DIRTY) startWrite(c);
      (void)waitBuffer(c);  // retire records a failure
      return current_;
    }
    if (!othersBusy) {
      // Every other buffer holds a block handed over and not yet written: a
      // prefetch does without; anyone else has the farthest one written.
      if (!mayTakeCurrent || dirty < 0) return -1;
      startWrite(static_cast<std::uint32_t>(dirty));
    }
    if (returnFinishedBuffers() < 0) return -1;
  }
}

// Handed-over blocks kept in the pool unwritten during a forward sweep: two
// when there are buffers enough to keep writes of older blocks in flight
// beside them, so that a top moving back and forth across a block boundary
// costs no transfer at all, fewer with fewer buffers (every deferred block is
// a write that a forward sweep does not overlap). While the stream keeps
// returning to blocks it has handed over (pops, waves around the top): at
// least two, and, until blocks have to be read from the disk again, up to
// half the pool less one, so that popping what the pool holds writes nothing.
std::uint32_t BlockSinkSourceAsyncIO::deferLimit() const {
  std::uint32_t limit = usableCount_ >= 4 ? 2 : (usableCount_ == 3 ? 1 : 0);
  if (forwardRun_ < 2) {
    limit = std::max(limit, std::min<std::uint32_t>(2, usableCount_));
    // Only while the pool holds everything the stream comes back to: once
    // blocks must be read from the disk again, every buffer kept unwritten is
    // one fewer for them.
    const std::uint32_t half = usableCount_ >= 2 ? usableCount_ / 2 - 1 : 0;
    if (!readsFromDisk_) limit = std::max(limit, half);
  }
  return limit;
}

// Starts the writes of the handed-over blocks beyond deferLimit(), farthest
// from `block` (the one the caller turns to) first.
void BlockSinkSourceAsyncIO::settle(std::uint64_t block) {
  const std::uint32_t limit = deferLimit();
  while (dirty_.size() > limit) {
    startWrite(static_cast<std::uint32_t>(dirty_.farthest(block, 0, count_)));
  }
}

// Starts the write of DIRTY buffer i. An older write of the same block from
// another buffer finishes first, so it cannot land after this one.
void BlockSinkSourceAsyncIO::startWrite(std::uint32_t i) {
  const TraceStart t0 = traceStart();
  const std::uint64_t block = static_cast<std::uint64_t>(blockOf_[i]);
  waitForWritesOf(block, static_cast<int>(i));
  if (static_cast<std::int64_t>(block) > highestWritten_) {
    highestWritten_ = static_cast<std::int64_t>(block);
  }
  const int result = aio_->iwrite(pool_.getBuffer(i), bufferSize_, offsetOf(block), &handles_[i]);
  beginOperation(i, Op::WRITE, block);
  setState(i, BEING_WRITTEN);
  ++numPending_;
  if (result != 0) {
    *logStream << "error: BlockSinkSourceAsyncIO: write of block " << block << " from buffer " << i
               << " failed: it could not be started\n";
    if (writeError_ == 0) writeError_ = result;
  }
  if (handles_[i] == 0) retire(i, result);  // nothing left to wait for
  trace(2, t0, "write: iwrite ", i, " ", block);
}

// Copies the outstanding handles, in buffer order, for a wait over them only
// (the operations are known by their handles, not by their slots); zeroes as
// many codes. Returns their number.
std::uint32_t BlockSinkSourceAsyncIO::listPending() {
  waitHandles_.clear();
  waitBuffers_.clear();
  for (std::uint32_t i : pending_) {
    waitHandles_.push_back(handles_[i]);
    waitBuffers_.push_back(i);
  }
  codes_.assign(waitHandles_.size(), 0);
  return static_cast<std::uint32_t>(waitHandles_.size());
}

int BlockSinkSourceAsyncIO::returnFinishedBuffers() {
  const TraceStart t0 = traceStart();
  const std::uint32_t listed = listPending();
  if (indices_.size() < listed) indices_.resize(listed);
  std::int32_t found = 0;
  // The per-slot codes tell which operation failed; the summary adds nothing.
  (void)aio_->waitsome(waitHandles_.data(), listed, indices_.data(), &found, codes_.data());
  int reported = 0;
  for (std::int32_t k = 0; k < found && k < static_cast<std::int32_t>(listed); ++k) {
    const std::int32_t slot = indices_[static_cast<std::uint32_t>(k)];
    if (slot < 0 || slot >= static_cast<std::int32_t>(listed)) continue;
    const std::uint32_t index = waitBuffers_[static_cast<std::uint32_t>(slot)];
    if (op_[index] == Op::NONE) continue;
    handles_[index] = 0;
    retire(index, codes_[static_cast<std::uint32_t>(slot)]);
    ++reported;
    trace(3, TraceStart(), "operation on buffer ", index, " has finished");
  }
  trace(2, t0, "returnFinishedBuffers: waitsome: ", found, " operations have finished");
  if (reported == 0) {
    // Nothing finished although operations are outstanding: waiting again
    // would never end.
    *logStream << "error: BlockSinkSourceAsyncIO: waitsome reported no finished operation\n";
    return -1;
  }
  return 0;
}

int BlockSinkSourceAsyncIO::waitBuffer(std::uint32_t i) {
  if (handles_[i] == 0) return 0;
  const int code = aio_->wait(&handles_[i]);
  handles_[i] = 0;
  retire(i, code);
  return code;
}

// Books the end of buffer i's operation.
void BlockSinkSourceAsyncIO::retire(std::uint32_t i, int code) {
  const Op op = op_[i];
  const std::int64_t block = opBlock_[i];
  if (op == Op::NONE) return;
  if (op == Op::WRITE) {
    const auto range = writes_.equal_range(block);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == i) {
        writes_.erase(it);
        break;
      }
    }
  }
  pending_.erase(i);
  op_[i] = Op::NONE;
  opBlock_[i] = -1;
  --numPending_;
  if (op == Op::WRITE) {
    if (code != 0) {
      *logStream << "error: BlockSinkSourceAsyncIO: write of block " << block << " from buffer "
                 << i << " failed: " << codeText(code) << "\n";
      if (writeError_ == 0) writeError_ = code;
    }
    if (state_[i] == BEING_WRITTEN) setState(i, LOADED);
  } else if (state_[i] == BEING_READ) {
    if (code == 0) {
      setState(i, LOADED);
    } else {
      setState(i, TRASH);
      setBlock(i, -1);
    }
  }
  reindex(i);
}

bool BlockSinkSourceAsyncIO::writeOutstanding(std::uint64_t block, int except) const {
  const auto range = writes_.equal_range(static_cast<std::int64_t>(block));
  for (auto it = range.first; it != range.second; ++it) {
    if (static_cast<int>(it->second) != except) return true;
  }
  return false;
}

void BlockSinkSourceAsyncIO::waitForWritesOf(std::uint64_t block, int except) {
  std::vector<std::uint32_t> writers;
  const auto range = writes_.equal_range(static_cast<std::int64_t>(block));
  for (auto it = range.first; it != range.second; ++it) {
    if (static_cast<int>(it->second) != except) writers.push_back(it->second);
  }
  std::sort(writers.begin(), writers.end());  // failures are told in buffer order
  for (std::uint32_t j : writers) (void)waitBuffer(j);  // retire records a failure
}

void BlockSinkSourceAsyncIO::setBlockOfBuffer(std::uint64_t block, std::uint32_t buffer) {
  dropHolders(block, -1);
  setBlock(buffer, static_cast<std::int64_t>(block));
  handedOver_[buffer] = false;
}

int BlockSinkSourceAsyncIO::findBuffer(std::uint64_t block) {
  int lowest = -1;
  const auto range = holders_.equal_range(static_cast<std::int64_t>(block));
  for (auto it = range.first; it != range.second; ++it) {
    const int i = static_cast<int>(it->second);
    if (state_[it->second] != TRASH && (lowest < 0 || i < lowest)) lowest = i;
  }
  return lowest;
}

// Every buffer but `except` that holds `block` loses it: block -1, TRASH.
void BlockSinkSourceAsyncIO::dropHolders(std::uint64_t block, int except) {
  if (block == 0 && freshLeft_ > 0) {
    // The buffers never used hold block 0 on paper; this happens once.
    for (std::uint32_t j = 0; j < count_; ++j) {
      if (fresh_[j] && static_cast<int>(j) != except) {
        setState(j, TRASH);
        setBlock(j, -1);
      }
    }
  }
  const auto range = holders_.equal_range(static_cast<std::int64_t>(block));
  std::vector<std::uint32_t>& holders = dropped_;
  holders.clear();
  for (auto it = range.first; it != range.second; ++it) {
    if (static_cast<int>(it->second) != except) holders.push_back(it->second);
  }
  for (std::uint32_t j : holders) {
    setState(j, TRASH);
    setBlock(j, -1);
  }
}

void BlockSinkSourceAsyncIO::setState(std::uint32_t i, BufferState state) {
  state_[i] = state;
  reindex(i);
}

void BlockSinkSourceAsyncIO::setBlock(std::uint32_t i, std::int64_t block) {
  const std::int64_t old = blockOf_[i];
  if (old == block && !fresh_[i]) {
    reindex(i);
    return;
  }
  if (fresh_[i]) {
    fresh_[i] = false;
    --freshLeft_;
  } else if (old >= 0) {
    const auto range = holders_.equal_range(old);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == i) {
        holders_.erase(it);
        break;
      }
    }
  }
  blockOf_[i] = block;
  if (block >= 0) holders_.emplace(block, i);
  reindex(i);
}

void BlockSinkSourceAsyncIO::markTouched(std::uint32_t i) { touched_[i] = true; }

void BlockSinkSourceAsyncIO::prepareBlock(std::uint64_t block) {
  (void)block;  // the buffer it gets is chosen then; the lowest unused one is the likely choice
  if (!working_ || bufferSize_ < kCommitAheadFrom) return;
  while (untouchedFrom_ < count_ && (touched_[untouchedFrom_] || !usable(untouchedFrom_))) {
    ++untouchedFrom_;  // touched only ever becomes true
  }
  if (untouchedFrom_ >= count_) return;
  const std::uint32_t i = untouchedFrom_;
  markTouched(i);
  char* const memory = pool_.getBuffer(i);
  // Two threads commit a half each: where the host backs fresh memory
  // lazily (a virtual machine that gave freed pages back), one thread
  // commits about 1-2 GB/s, less than the writer fills a buffer.
  // populate never writes a byte: the buffer may be handed out meanwhile.
  // The halves meet on a page boundary, or the page across it would be
  // whole in neither (buffers in ordinary pages need not start on one).
  const std::uint64_t page = pageSize();
  const std::uint64_t start = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(memory));
  const std::uint64_t half = (start + bufferSize_ / 2) / page * page - start;
  const std::uint64_t rest = bufferSize_ - half;
  (void)committers_[0].submit([memory, half] { (void)populate(memory, half); });
  (void)committers_[1].submit([memory, half, rest] { (void)populate(memory + half, rest); });
}

void BlockSinkSourceAsyncIO::setCurrent(int i) {
  if (i >= 0) markTouched(static_cast<std::uint32_t>(i));
  const int old = current_;
  current_ = i;
  if (old >= 0 && old != i) reindex(static_cast<std::uint32_t>(old));
  if (i >= 0) reindex(static_cast<std::uint32_t>(i));
}

void BlockSinkSourceAsyncIO::beginOperation(std::uint32_t i, Op op, std::uint64_t block) {
  markTouched(i);
  op_[i] = op;
  opBlock_[i] = static_cast<std::int64_t>(block);
  if (op == Op::WRITE) writes_.emplace(static_cast<std::int64_t>(block), i);
  if (handles_[i] != 0) pending_.insert(i);
}

// Puts buffer i into the index it belongs to, with the key the old scan's
// distance gave it: none for a buffer that holds nothing (block -1, never
// used, or TRASH and not the caller's), else its block.
void BlockSinkSourceAsyncIO::reindex(std::uint32_t i) {
  if (!usable(i)) return;
  if (state_[i] == DIRTY) {
    clean_.erase(i);
    dirty_.insert(i, blockOf_[i]);
    return;
  }
  dirty_.erase(i);
  if (op_[i] != Op::NONE) {
    clean_.erase(i);
    return;
  }
  const bool holdsNothing = blockOf_[i] < 0 || fresh_[i] ||
                            (state_[i] == TRASH && static_cast<int>(i) != current_);
  clean_.insert(i, holdsNothing ? BufferDistanceIndex::kNoBlock : blockOf_[i]);
}

char* BlockSinkSourceAsyncIO::getFreeBlock(std::uint64_t block) {
  const TraceStart t0 = traceStart();
  if (!working_) return nullptr;
  // The caller rewrites the block: a copy of it in the pool is dead, and its
  // buffer, if idle, is the one to take (a handed-over copy is dropped
  // unwritten).
  int i = -1;
  bool revisit = false;
  const auto range = holders_.equal_range(static_cast<std::int64_t>(block));
  for (auto it = range.first; it != range.second; ++it) {
    const std::uint32_t j = it->second;
    if (!usable(j) || static_cast<int>(j) == current_ || state_[j] == TRASH) continue;
    revisit = true;  // a forward sweep asks for blocks the pool does not hold
    if (handles_[j] == 0 && (i < 0 || static_cast<int>(j) < i)) i = static_cast<int>(j);
  }
  forwardRun_ = revisit ? 0 : std::min(forwardRun_ + 1, 2);
  if (forwardRun_ == 2) readsFromDisk_ = false;
  if (i >= 0) setState(static_cast<std::uint32_t>(i), TRASH);
  settle(block);
  if (i < 0) i = chooseBuffer(block, true);
  if (i < 0) return nullptr;
  setCurrent(i);
  setBlockOfBuffer(block, static_cast<std::uint32_t>(i));
  setState(static_cast<std::uint32_t>(i), TRASH);
  trace(2, t0, "getFreeBlock: ", i, " ", block);
  return pool_.getBuffer(static_cast<std::uint64_t>(i));
}

int BlockSinkSourceAsyncIO::writeBlock(char* buffer, std::uint64_t block) {
  const TraceStart t0 = traceStart();
  if (!working_ || current_ < 0 || buffer == nullptr ||
      buffer != pool_.getBuffer(static_cast<std::uint64_t>(current_))) {
    *logStream << "error: BlockSinkSourceAsyncIO: write of block " << block
               << " refused: not the buffer last handed out\n";
    if (writeError_ == 0) writeError_ = EINVAL;
    return writeError_;
  }
  const std::uint32_t i = static_cast<std::uint32_t>(current_);
  if (handles_[i] != 0) {
    // Handed over again while its write is outstanding: the caller cannot
    // have changed it (modifyBlock waits for that write), so the write on
    // its way already carries these contents.
    if (op_[i] == Op::WRITE && opBlock_[i] == static_cast<std::int64_t>(block)) {
      trace(2, t0, "writeBlock: being written ", i, " ", block);
      return writeError_;
    }
    (void)waitBuffer(i);  // retire records a failure
  }
  dropHolders(block, static_cast<int>(i));
  // Kept unwritten for now: settle() starts the write once the stream has
  // moved on far enough, getFreeBlock() of the same block drops it.
  setBlock(i, static_cast<std::int64_t>(block));
  setState(i, DIRTY);
  handedOver_[i] = true;
  lastHandedOver_ = static_cast<std::int64_t>(block);
  trace(2, t0, "writeBlock: keep ", i, " ", block);
  return writeError_;
}

char* BlockSinkSourceAsyncIO::modifyBlock(std::uint64_t block) {
  const TraceStart t0 = traceStart();
  if (!working_ || current_ < 0 ||
      blockOf_[static_cast<std::uint32_t>(current_)] != static_cast<std::int64_t>(block)) {
    *logStream << "error: BlockSinkSourceAsyncIO: change of block " << block
               << " refused: not the block last handed out\n";
    return nullptr;
  }
  const std::uint32_t i = static_cast<std::uint32_t>(current_);
  if (handles_[i] != 0) {
    // The write started from this buffer reads it until it is done.
    (void)waitBuffer(i);  // retire records a failure
    trace(2, t0, "modifyBlock: wait for write ", i, " ", block);
  }
  return pool_.getBuffer(i);
}

char* BlockSinkSourceAsyncIO::readBlock(std::uint64_t block) {
  const TraceStart t0 = traceStart();
  if (!working_) return nullptr;
  int i = findBuffer(block);
  if (i >= 0 && handedOver_[i]) forwardRun_ = 0;  // back to a block handed over
  settle(block);
  if (i >= 0 && state_[i] == BEING_READ) {
    trace(3, TraceStart(), "readBlock: block is being read ", i, " ", block);
    (void)waitBuffer(static_cast<std::uint32_t>(i));  // a failure leaves it TRASH
    trace(2, t0, "readBlock: wait ", i, " ", block);
    if (state_[i] != LOADED) i = -1;  // the prefetch failed: read it at once below
  } else if (i >= 0) {
    // Handed out as it is: a write still outstanding only reads the buffer;
    // the caller calls modifyBlock before it changes it.
    trace(2, t0, "readBlock: block is loaded ", i, " ", block);
  }
  if (i >= 0) {
    setCurrent(i);
    return pool_.getBuffer(static_cast<std::uint64_t>(i));
  }

  waitForWritesOf(block, -1);
  i = chooseBuffer(block, true);
  if (i < 0) {
    setCurrent(-1);
    return nullptr;
  }
  setCurrent(i);
  char* const buffer = pool_.getBuffer(static_cast<std::uint64_t>(i));
  if (writtenBefore(block)) {
    readsFromDisk_ = true;
    const int code = aio_->read(buffer, bufferSize_, offsetOf(block));
    if (code != 0) {
      *logStream << "error: BlockSinkSourceAsyncIO: read of block " << block << " into buffer "
                 << i << " failed: " << codeText(code) << "\n";
      setState(static_cast<std::uint32_t>(i), TRASH);
      setBlock(static_cast<std::uint32_t>(i), -1);
      setCurrent(-1);
      return nullptr;
    }
  }
  setBlock(static_cast<std::uint32_t>(i), static_cast<std::int64_t>(block));
  setState(static_cast<std::uint32_t>(i), LOADED);
  handedOver_[i] = false;
  trace(2, t0, "readBlock: read ", i, " ", block);
  return buffer;
}

int BlockSinkSourceAsyncIO::preReadBlock(std::uint64_t block) {
  const TraceStart t0 = traceStart();
  if (!working_) return 0;
  int i = findBuffer(block);
  if (i >= 0) {
    trace(3, t0, "preReadBlock: block is ", stateName(state_[i]), " ", i, " ", block);
    return i;
  }
  // Nothing on disk yet, or a write of the block still on its way.
  if (!writtenBefore(block) || writeOutstanding(block, -1)) return 0;
  i = chooseBuffer(block, false);
  if (i < 0) return 0;
  const std::uint32_t u = static_cast<std::uint32_t>(i);
  readsFromDisk_ = true;
  const int result = aio_->iread(pool_.getBuffer(u), bufferSize_, offsetOf(block),
                                 &handles_[u]);
  beginOperation(u, Op::READ, block);
  setState(u, BEING_READ);
  setBlock(u, static_cast<std::int64_t>(block));
  handedOver_[u] = false;
  ++numPending_;
  if (handles_[u] == 0) retire(u, result);  // nothing left to wait for
  trace(2, t0, "preReadBlock: iread block ", i, " ", block);
  return result;
}

int BlockSinkSourceAsyncIO::sync() {
  const TraceStart t0 = traceStart();
  if (aio_ == nullptr) return writeError_;
  if (working_) {
    std::vector<std::uint32_t> dirty;
    for (int i = dirty_.lowest(0, count_); i >= 0;
         i = dirty_.lowest(static_cast<std::uint32_t>(i) + 1, count_)) {
      dirty.push_back(static_cast<std::uint32_t>(i));
    }
    for (std::uint32_t i : dirty) startWrite(i);
  }
  if (!pending_.empty()) {
    const std::uint32_t listed = listPending();
    (void)aio_->waitall(waitHandles_.data(), listed, codes_.data());  // per-slot codes below
    for (std::uint32_t k = 0; k < listed; ++k) {
      handles_[waitBuffers_[k]] = 0;
      retire(waitBuffers_[k], codes_[k]);
    }
  }
  numPending_ = 0;
  trace(2, t0, "sync: ");
  return writeError_;
}

}  // namespace VELM
