#include "velm/compress/CompressingAsyncIO.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>

#include "velm/checksum/crc32c.h"
#include "velm/diag/diag.h"

namespace VELM {

namespace {

constexpr std::uint64_t kMaxPiece = 4ULL << 20;
constexpr std::uint64_t kStagingBudget = 64ULL << 20;
constexpr std::uint64_t kMaxWholePiece = 32ULL << 20;
constexpr std::uint64_t kSample = 64ULL << 10;
constexpr std::uint64_t kPageSize = 4096;

// A thread's log: whole lines are appended to a shared text under a mutex.
class LineCollector final : public std::streambuf {
 public:
  LineCollector(std::mutex* mutex, std::string* lines) : mutex_(mutex), lines_(lines) {}

 protected:
  int overflow(int c) override {
    if (c != traits_type::eof()) put(static_cast<char>(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) put(s[i]);
    return n;
  }

 private:
  void put(char c) {
    partial_ += c;
    if (c != '\n') return;
    std::lock_guard<std::mutex> lock(*mutex_);
    *lines_ += partial_;
    partial_.clear();
  }

  std::mutex* mutex_;
  std::string* lines_;
  std::string partial_;
};

}  // namespace

std::uint64_t CompressingAsyncIO::pieceSizeFor(std::uint64_t blockSize, std::uint64_t alignment) {
  if (blockSize <= kMaxPiece) return blockSize;
  const std::uint64_t unit = std::max<std::uint64_t>(alignment, 8);
  // Pieces down to a quarter of the largest (smaller ones are not worth a
  // transfer each), then whole blocks up to the staging budget; none beyond.
  const std::uint64_t fewest = (blockSize + kMaxPiece - 1) / kMaxPiece;
  for (std::uint64_t m = fewest; m <= 4 * fewest && m - fewest < 65536; ++m) {
    if (blockSize % m == 0 && (blockSize / m) % unit == 0) return blockSize / m;
  }
  return blockSize <= kMaxWholePiece ? blockSize : 0;
}

CompressingAsyncIO::CompressingAsyncIO(AsynchronousIO* inner, Compression kind,
                                       std::int32_t threads, std::uint64_t pieceSize,
                                       int verbosity, std::uint64_t alignment)
    : inner_(inner),
      name_(inner->fileName()),
      codec_(kind),
      pieceSize_(std::max<std::uint64_t>(pieceSize, 1)),
      alignment_(std::max<std::uint64_t>({inner->alignment(), alignment, 1})),
      verbosity_(verbosity) {
  threads = std::max(threads, 1);
  const std::uint64_t bySize = std::max<std::uint64_t>(2, kStagingBudget / pieceSize_);
  const std::uint64_t count = std::min<std::uint64_t>(2 * static_cast<std::uint64_t>(threads) + 2, bySize);
  const std::uint64_t slotBytes = roundUpTo(pieceSize_, std::max(alignment_, kPageSize));
  for (std::uint64_t i = 0; i < count; ++i) {
    StagingBuffer slot = allocateStaging(std::max(alignment_, kPageSize), slotBytes);
    if (slot == nullptr) throw std::bad_alloc();
    slots_.push_back(std::move(slot));
    freeSlots_.push_back(static_cast<int>(i));
  }
  if (verbosity_ >= 1) {
    *logStream << "CompressingAsyncIO: " << BlockCodec::name(kind) << ", " << threads
               << " threads, pieces of " << pieceSize_ << " B, staging " << count << " x "
               << slotBytes << " B\n";
  }
  for (std::int32_t i = 0; i <= threads; ++i) {
    logBuffers_.push_back(std::make_unique<LineCollector>(&linesMutex_, &lines_));
    logs_.push_back(std::make_unique<std::ostream>(logBuffers_.back().get()));
  }
  try {
    for (std::int32_t i = 0; i < threads; ++i) {
      std::ostream* const log = logs_[static_cast<std::size_t>(i)].get();
      workers_.emplace_back([this, log] {
        setThreadLogStream(log);
        workerLoop();
        setThreadLogStream(nullptr);
      });
    }
    std::ostream* const log = logs_.back().get();
    io_ = std::thread([this, log] {
      setThreadLogStream(log);
      ioLoop();
      setThreadLogStream(nullptr);
    });
  } catch (...) {
    // No thread may outlive a constructor that fails (a joinable thread's
    // destructor ends the process).
    stopThreads();
    throw;
  }
}

void CompressingAsyncIO::stopThreads() {
  {
    Lock lock(mutex_);
    stop_ = true;
  }
  workCv_.notify_all();
  ioCv_.notify_all();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  if (io_.joinable()) io_.join();
}

CompressingAsyncIO::~CompressingAsyncIO() {
  {
    Lock lock(mutex_);
    doneCv_.wait(lock, [this] {
      for (const auto& entry : ops_) {
        if (!entry.second.done) return false;
      }
      return true;
    });
  }
  stopThreads();
  passLinesOn();
}

void CompressingAsyncIO::passLinesOn() {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(linesMutex_);
    text.swap(lines_);
  }
  if (!text.empty()) *logStream << text;
}

std::uint32_t CompressingAsyncIO::startOperation(std::uint32_t pieces) {
  // Called under the lock. Handles are numbered on, skipping 0 and any still
  // in use after a wrap.
  do {
    ++lastHandle_;
  } while (lastHandle_ == 0 || ops_.count(lastHandle_) != 0);
  Operation op;
  op.pending = pieces;
  op.done = pieces == 0;
  ops_[lastHandle_] = op;
  return lastHandle_;
}

CompressingAsyncIO::Piece CompressingAsyncIO::pieceOf(std::uint32_t op, bool write, char* data,
                                                     std::uint64_t size, std::int64_t offset,
                                                     std::uint64_t j) const {
  Piece piece;
  piece.op = op;
  piece.write = write;
  piece.data = data + j * pieceSize_;
  piece.size = std::min(pieceSize_, size - j * pieceSize_);
  piece.offset = offset + static_cast<std::int64_t>(j * pieceSize_);
  return piece;
}

int CompressingAsyncIO::iwrite(const char* buffer, std::uint64_t size, std::int64_t offset,
                               std::uint32_t* handle) {
  const LinePasser pass(this);
  const std::uint64_t count = (size + pieceSize_ - 1) / pieceSize_;
  {
    Lock lock(mutex_);
    const std::uint32_t h = startOperation(static_cast<std::uint32_t>(count));
    *handle = h;
    for (std::uint64_t j = 0; j < count; ++j) {
      // The caller's buffer is only read, by a worker or by the disk.
      compress_.push_back(pieceOf(h, true, const_cast<char*>(buffer), size, offset, j));
    }
  }
  logicalWritten_ += size;
  workCv_.notify_all();
  return 0;
}

int CompressingAsyncIO::iread(char* buffer, std::uint64_t size, std::int64_t offset,
                              std::uint32_t* handle) {
  const LinePasser pass(this);
  const std::uint64_t count = (size + pieceSize_ - 1) / pieceSize_;
  {
    Lock lock(mutex_);
    const std::uint32_t h = startOperation(static_cast<std::uint32_t>(count));
    *handle = h;
    for (std::uint64_t j = 0; j < count; ++j) {
      Piece piece = pieceOf(h, false, buffer, size, offset, j);
      const auto it = index_.find(piece.offset);
      piece.stored = it != index_.end() && it->second.compressedSize != 0 &&
                             it->second.storedSize <= pieceSize_
                         ? it->second
                         : Stored{0, piece.size, 0};
      submit_.push_back(piece);
    }
  }
  ioCv_.notify_one();
  return 0;
}

int CompressingAsyncIO::read(char* buffer, std::uint64_t size, std::int64_t offset) {
  std::uint32_t handle = 0;
  (void)iread(buffer, size, offset, &handle);  // always 0: failures come at the wait
  return wait(&handle);
}

int CompressingAsyncIO::cancel(std::uint32_t*) { return 0; }

void CompressingAsyncIO::finishPiece(const Piece& piece, int code) {
  // Under the lock.
  Operation& op = ops_[piece.op];
  if (code != 0 && op.code == 0) op.code = code;
  if (--op.pending == 0) {
    op.done = true;
    doneCv_.notify_all();
  }
}

void CompressingAsyncIO::releaseSlot(int slot) {
  // Under the lock; a worker may be waiting for a buffer to compress into,
  // the I/O thread for one to read into.
  if (slot < 0) return;
  freeSlots_.push_back(slot);
  workCv_.notify_one();
  ioCv_.notify_one();
}

bool CompressingAsyncIO::anyDone(const std::uint32_t* handles, std::uint32_t count) const {
  for (std::uint32_t i = 0; i < count; ++i) {
    if (handles[i] == 0) continue;
    const auto it = ops_.find(handles[i]);
    if (it == ops_.end() || it->second.done) return true;
  }
  return false;
}

int CompressingAsyncIO::retire(std::uint32_t* handle) {
  // Under the lock, for a finished (or unknown) handle.
  const auto it = ops_.find(*handle);
  *handle = 0;
  if (it == ops_.end()) return EINVAL;
  const int code = it->second.code;
  ops_.erase(it);
  return code;
}

int CompressingAsyncIO::wait(std::uint32_t* handle) {
  const LinePasser pass(this);
  if (*handle == 0) return 0;
  Lock lock(mutex_);
  doneCv_.wait(lock, [&] { return anyDone(handle, 1); });
  return retire(handle);
}

int CompressingAsyncIO::waitany(std::uint32_t* handles, std::uint32_t count,
                                std::uint32_t* index) {
  const LinePasser pass(this);
  Lock lock(mutex_);
  bool any = false;
  for (std::uint32_t i = 0; i < count; ++i) any = any || handles[i] != 0;
  if (!any) return 0;
  doneCv_.wait(lock, [&] { return anyDone(handles, count); });
  for (std::uint32_t i = 0; i < count; ++i) {
    if (handles[i] != 0 && anyDone(&handles[i], 1)) {
      *index = i;
      return retire(&handles[i]);
    }
  }
  return 0;
}

int CompressingAsyncIO::waitsome(std::uint32_t* handles, std::uint32_t count,
                                 std::int32_t* indices, std::int32_t* found,
                                 std::int32_t* codes) {
  const LinePasser pass(this);
  Lock lock(mutex_);
  *found = 0;
  bool any = false;
  for (std::uint32_t i = 0; i < count; ++i) any = any || handles[i] != 0;
  if (!any) return 0;
  doneCv_.wait(lock, [&] { return anyDone(handles, count); });
  int result = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (handles[i] == 0 || !anyDone(&handles[i], 1)) continue;
    const int code = retire(&handles[i]);
    indices[(*found)++] = static_cast<std::int32_t>(i);
    if (codes != nullptr) codes[i] = code;
    if (result == 0) result = code;
  }
  return result;
}

int CompressingAsyncIO::waitall(std::uint32_t* handles, std::uint32_t count,
                                std::int32_t* codes) {
  return waitEachSlot(handles, count, codes);
}

void CompressingAsyncIO::compressPiece(Piece& piece) {
  // On a worker, with the slot taken. Kept compressed only when it saves a
  // fifth or more: below that the disk time saved does not pay for the
  // decompression on the way back (bench/README.md).
  char* const slot = slots_[static_cast<std::size_t>(piece.slot)].get();
  // Three samples first (start, middle, end): data that compresses nowhere
  // in them, as random doubles, costs these 3 x 64 KiB instead of a whole
  // attempt.
  const std::uint64_t sample = kSample;
  if (piece.size >= 8 * sample) {
    bool any = false;
    for (const std::uint64_t at : {std::uint64_t{0}, (piece.size / 2) / 8 * 8, piece.size - sample}) {
      any = any || codec_.compress(piece.data + at, sample, slot, sample - sample / 5) != 0;
      if (any) break;
    }
    if (!any) {
      piece.stored = Stored{0, piece.size, 0};
      return;
    }
  }
  const std::uint64_t capacity = piece.size - piece.size / 5;
  const std::uint64_t size = codec_.compress(piece.data, piece.size, slot, capacity);
  if (size == 0) {
    piece.stored = Stored{0, piece.size, 0};
    return;
  }
  const std::uint64_t stored = std::min(roundUpTo(size, alignment_), roundUpTo(piece.size, alignment_));
  // The padding goes to the disk too: no stale heap bytes in the file.
  std::memset(slot + size, 0, static_cast<std::size_t>(stored - size));
  piece.stored = Stored{size, stored, crc32c(0, slot, static_cast<std::size_t>(size))};
}

int CompressingAsyncIO::decompressPiece(const Piece& piece) {
  // Checked first: the codec itself does not notice every damaged byte, and
  // a value that decompresses from damaged bytes is a wrong value.
  const char* const slot = slots_[static_cast<std::size_t>(piece.slot)].get();
  if (crc32c(0, slot, static_cast<std::size_t>(piece.stored.compressedSize)) == piece.stored.crc &&
      codec_.decompress(slot, piece.stored.compressedSize, piece.data, piece.size)) {
    return 0;
  }
  *logStream << "error: compressed block at offset " << piece.offset << " of file '" << name_
             << "' is corrupt: the stack file was changed outside the stack\n";
  return EBADMSG;
}

void CompressingAsyncIO::workerLoop() {
  Lock lock(mutex_);
  for (;;) {
    workCv_.wait(lock, [this] {
      return stop_ || !decompress_.empty() || (!compress_.empty() && !freeSlots_.empty());
    });
    // Decompression first: it frees a staging buffer, compression takes one.
    if (!decompress_.empty()) {
      Piece piece = decompress_.front();
      decompress_.pop_front();
      lock.unlock();
      const int code = decompressPiece(piece);
      lock.lock();
      releaseSlot(piece.slot);
      finishPiece(piece, code);
    } else if (!compress_.empty() && !freeSlots_.empty()) {
      Piece piece = compress_.front();
      compress_.pop_front();
      piece.slot = freeSlots_.back();
      freeSlots_.pop_back();
      lock.unlock();
      compressPiece(piece);
      lock.lock();
      if (piece.stored.compressedSize == 0) {
        releaseSlot(piece.slot);
        piece.slot = -1;
      }
      index_[piece.offset] = piece.stored;
      submit_.push_back(piece);
      ioCv_.notify_one();
    } else if (stop_) {
      return;
    }
  }
}

void CompressingAsyncIO::takeStartable(std::vector<Piece>& start) {
  // Under the lock. Writes are ready as they are; a compressed read needs a
  // staging buffer, a raw one goes straight into the caller's buffer.
  for (auto it = submit_.begin(); it != submit_.end();) {
    if (!it->write && it->stored.compressedSize != 0) {
      if (freeSlots_.empty()) {
        ++it;
        continue;
      }
      it->slot = freeSlots_.back();
      freeSlots_.pop_back();
    }
    start.push_back(*it);
    it = submit_.erase(it);
  }
}

void CompressingAsyncIO::ioLoop() {
  std::vector<Piece> start;
  std::vector<Piece> flying;
  std::vector<std::uint32_t> handles;
  std::vector<std::int32_t> indices;
  std::vector<std::int32_t> codes;
  std::vector<std::pair<Piece, int>> finished;
  Lock lock(mutex_);
  for (;;) {
    start.clear();
    takeStartable(start);
    if (start.empty() && flying.empty()) {
      if (stop_ && submit_.empty()) return;
      ioCv_.wait(lock);
      continue;
    }
    lock.unlock();
    finished.clear();
    for (Piece& piece : start) {
      std::uint32_t handle = 0;
      const std::uint64_t bytes = piece.stored.storedSize;
      char* const data = piece.slot >= 0 ? slots_[static_cast<std::size_t>(piece.slot)].get()
                                         : piece.data;
      const int rc = piece.write ? inner_->iwrite(data, bytes, piece.offset, &handle)
                                 : inner_->iread(data, bytes, piece.offset, &handle);
      (piece.write ? storedWritten_ : storedRead_) += bytes;
      if (handle == 0) {
        finished.emplace_back(piece, rc != 0 ? EIO : 0);
        continue;
      }
      flying.push_back(piece);
      handles.push_back(handle);
    }
    if (!flying.empty()) {
      indices.assign(flying.size(), 0);
      codes.assign(flying.size(), 0);
      std::int32_t found = 0;
      (void)inner_->waitsome(handles.data(), static_cast<std::uint32_t>(handles.size()),
                             indices.data(), &found, codes.data());  // codes per slot below
      for (std::int32_t k = 0; k < found; ++k) {
        const std::size_t i = static_cast<std::size_t>(indices[static_cast<std::size_t>(k)]);
        finished.emplace_back(flying[i], codes[i]);
      }
      if (found == 0) {
        // A wait that a signal ended early (or a kind that reports nothing):
        // asking again could go on for ever, a wait on one operation always
        // retires it.
        const int code = inner_->wait(&handles[0]);
        handles[0] = 0;
        finished.emplace_back(flying[0], code);
      }
      // Keep the ones still outstanding, in order.
      std::size_t kept = 0;
      for (std::size_t i = 0; i < flying.size(); ++i) {
        if (handles[i] == 0) continue;
        flying[kept] = flying[i];
        handles[kept] = handles[i];
        ++kept;
      }
      flying.resize(kept);
      handles.resize(kept);
    }
    lock.lock();
    for (auto& [piece, code] : finished) {
      if (!piece.write && code == 0 && piece.slot >= 0) {
        decompress_.push_back(piece);
        workCv_.notify_one();
        continue;
      }
      releaseSlot(piece.slot);
      finishPiece(piece, code);
    }
  }
}

}  // namespace VELM
