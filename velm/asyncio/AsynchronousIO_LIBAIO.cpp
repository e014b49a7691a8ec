#include "velm/asyncio/AsynchronousIO_LIBAIO.h"

#if VELM_HAVE_LIBAIO

#include <aio.h>  // AIO_NOTCANCELED, AIO_ALLDONE: the codes the other kinds give
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <ostream>

#include "velm/diag/diag.h"

namespace VELM {

namespace {

constexpr std::uint32_t kMinDepth = 16;
constexpr std::uint32_t kMaxDepth = 1024;
constexpr std::uint32_t kDefaultDepth = 128;
constexpr std::uint64_t kMinPiece = 64 << 10;
constexpr std::uint64_t kMaxPiece = 4 << 20;
constexpr std::uint64_t kDefaultPiece = 1 << 20;
constexpr std::uint64_t kNotShort = std::numeric_limits<std::uint64_t>::max();

const char* opName(bool write) { return write ? "write" : "read"; }

constexpr QueueTraits kTraits{"AsynchronousIO_LIBAIO", EINVAL, true};

// The kernel's native AIO is asynchronous only on files opened for direct
// I/O, whatever the settings say.
IOSettings alwaysDirect(const IOSettings& settings) {
  IOSettings direct = settings;
  direct.oDirect = 1;
  return direct;
}

// One number from a sysfs file; 0 when it cannot be read.
std::uint64_t sysfsNumber(const std::string& path) {
  std::ifstream in(path);
  std::uint64_t value = 0;
  if (!(in >> value)) return 0;
  return value;
}

}  // namespace

struct AsynchronousIO_LIBAIO::Request : QueuedRequest {
  std::uint32_t handle = 0;
  std::uint64_t wanted = 0;     // what lies below the logical end (reads), else size
  std::uint64_t handedOut = 0;  // bytes given to pieces so far
  std::uint32_t out = 0;        // pieces given out and not back
  std::uint64_t shortAt = kNotShort;  // the first byte that a piece did not move
  bool stopped = false;   // failed or short: no further pieces
  bool reserved = false;  // the file has grown past a write
  int failCode = 0;       // the first failure the kernel gave
  bool finished = false;
  int code = 0;
  bool reported = false;  // its lines are written (or it has none)
};

struct AsynchronousIO_LIBAIO::Piece {
  iocb cb;
  Request* request = nullptr;
  std::uint64_t at = 0;  // from the request's start
  std::uint64_t size = 0;
  std::uint64_t done = 0;
  bool inKernel = false;
};

AsynchronousIO_LIBAIO::DeviceQueue AsynchronousIO_LIBAIO::DeviceQueue::of(int descriptor) {
  DeviceQueue queue{kDefaultPiece, kDefaultDepth};
  struct stat st {};
  if (descriptor < 0 || ::fstat(descriptor, &st) != 0) return queue;
  const std::string device = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                             std::to_string(minor(st.st_dev));
  // A partition has no queue of its own: its disk's is one level up.
  std::string dir = device + "/queue/";
  if (sysfsNumber(dir + "nr_requests") == 0) dir = device + "/../queue/";
  const std::uint64_t requests = sysfsNumber(dir + "nr_requests");
  if (requests != 0) {
    queue.depth = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(requests, kMinDepth, kMaxDepth));
  }
  const std::uint64_t piece = sysfsNumber(dir + "max_sectors_kb") << 10;
  if (piece != 0) {
    queue.pieceBytes = std::clamp(piece, kMinPiece, kMaxPiece) / kAlignment * kAlignment;
  }
  return queue;
}

AsynchronousIO_LIBAIO::AsynchronousIO_LIBAIO(const std::string& fileName,
                                             std::uint32_t /*numBuffers*/, int verbosity,
                                             const IOSettings& settings, const DeviceQueue* queue)
    : RequestQueue(kTraits, fileName, alwaysDirect(settings), verbosity),
      queue_(queue != nullptr ? *queue : DeviceQueue::of(file_.descriptor())),
      caching_(file_.descriptor(), settings.bufferCaching, verbosity) {
  if (!file_.isOpen()) return;  // its line is written; nothing to transfer
  const int rc = ::io_setup(static_cast<int>(queue_.depth), &context_);
  if (rc != 0) {  // libaio returns the negated errno and leaves errno alone
    context_ = nullptr;
    *logStream << "error: AsynchronousIO_LIBAIO: io_setup failed: " << std::strerror(-rc) << "\n";
    return;
  }
  events_.resize(queue_.depth);
  for (std::uint32_t i = 0; i < queue_.depth; ++i) {
    pieces_.push_back(std::make_unique<Piece>());
    freePieces_.push_back(pieces_.back().get());
  }
  if (verbosity_ != 0) {
    *logStream << "AsynchronousIO_LIBAIO: io_setup for " << queue_.depth << " requests\n";
  }
  // The host's signals go to its own threads, never to this one.
  sigset_t all, saved;
  sigfillset(&all);
  (void)::pthread_sigmask(SIG_SETMASK, &all, &saved);  // cannot fail with a valid set
  thread_ = std::thread([this] { run(); });
  reaper_ = std::thread([this] { reap(); });
  (void)::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

AsynchronousIO_LIBAIO::~AsynchronousIO_LIBAIO() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto running =
        std::count_if(requests().begin(), requests().end(), [](const Table::value_type& e) {
          return !static_cast<const Request&>(*e.second).finished;
        });
    if (running != 0) warnOutstanding(static_cast<std::size_t>(running), false);
    stop_ = true;
    changed_.notify_all();
  }
  // The thread leaves once every request is done: the kernel writes into the
  // buffers until then.
  if (thread_.joinable()) thread_.join();
  if (reaper_.joinable()) reaper_.join();
  for (const auto& entry : requests()) reportLines(static_cast<Request&>(*entry.second));
  dropAll();
  if (context_ != nullptr) (void)::io_destroy(context_);
  // Gives the reserve beyond the data back.
  if (file_.isOpen() && file_.size() > logicalEnd_) {
    const int error = file_.truncate(static_cast<std::uint64_t>(logicalEnd_));
    if (error != 0) {
      logSystemError("error: AsynchronousIO_LIBAIO: ftruncate of file '" + file_.fileName() +
                         "' to " + std::to_string(logicalEnd_) + " bytes failed: ",
                     error);
    }
  }
}

int AsynchronousIO_LIBAIO::startRequest(bool write, char* buffer, std::uint64_t size,
                                        std::int64_t offset, std::uint32_t* handle) {
  auto owned = std::make_unique<Request>();
  owned->wanted = size;
  Request& request = enter(std::move(owned), write, buffer, size, offset, handle);
  request.handle = *handle;
  traceAssign(request.handle, request);

  // Not yet seen by the thread: finished here, its line written here.
  const auto settleAtOnce = [&](int code) {
    request.finished = true;
    request.code = code;
    request.reported = true;
  };
  const auto refuse = [&](int code) {
    settleAtOnce(code);
    errno = code;
    return -1;
  };
  if (!isOpen()) {
    *logStream << "error: AsynchronousIO_LIBAIO: " << opName(write) << " of " << size
               << " bytes at offset " << offset << " failed: " << std::strerror(EBADF) << "\n";
    return refuse(EBADF);
  }
  const auto misaligned = [](std::uint64_t value) { return value % kAlignment != 0; };
  if (misaligned(reinterpret_cast<std::uintptr_t>(buffer)) || misaligned(size) ||
      misaligned(static_cast<std::uint64_t>(offset))) {
    *logStream << "error: AsynchronousIO_LIBAIO: " << opName(write) << " of " << size
               << " bytes at offset " << offset << " is not aligned to " << kAlignment
               << " bytes for O_DIRECT\n";
    return refuse(EINVAL);
  }
  if (offset < 0 || size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - offset)) {
    *logStream << "error: AsynchronousIO_LIBAIO: " << opName(write) << " of " << size
               << " bytes at offset " << offset << " failed: " << std::strerror(EINVAL) << "\n";
    return refuse(EINVAL);
  }
  if (write) {
    if (size != 0) logicalEnd_ = std::max(logicalEnd_, offset + static_cast<std::int64_t>(size));
  } else {
    // The reserve beyond the logical end is not data: stop there.
    request.wanted = offset >= logicalEnd_
                         ? 0
                         : std::min(size, static_cast<std::uint64_t>(logicalEnd_ - offset));
  }
  if (request.wanted == 0) {
    settleAtOnce(request.size == 0 ? 0 : EIO);  // empty, or entirely beyond the end
    return 0;
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  queued_.push_back(&request);
  changed_.notify_all();
  return 0;
}

void AsynchronousIO_LIBAIO::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  std::vector<Piece*> batch;
  for (;;) {
    // A write's first piece waits until the file has grown past the write.
    if (!queued_.empty() && queued_.front()->write && !queued_.front()->reserved &&
        inKernel_ < queue_.depth) {
      Request& request = *queued_.front();
      reserving_ = true;
      lock.unlock();
      file_.reserveAhead(request.offset, request.size, PosixFile::Reserve::GrowSize);
      lock.lock();
      reserving_ = false;
      request.reserved = true;
      changed_.notify_all();
    }
    const Request* const firstOfWrite =
        !queued_.empty() && queued_.front()->write && queued_.front()->handedOut == 0
            ? queued_.front()
            : nullptr;
    const std::int64_t nextOffset =
        firstOfWrite ? firstOfWrite->offset + static_cast<std::int64_t>(firstOfWrite->size) : 0;
    const std::uint64_t nextSize = firstOfWrite ? firstOfWrite->size : 0;
    takePieces(batch);
    if (!batch.empty()) {
      const std::uint64_t seen = completions_;
      // No room in the context: a completion first, then the pieces again.
      if (!submitBatch(batch, lock)) {
        changed_.wait(lock, [&] { return completions_ != seen || inKernel_ == 0; });
      }
      if (firstOfWrite != nullptr) {
        // Grows the file for the next write of this size while the disk is
        // busy with this one, so that the next write's pieces find it grown.
        reserving_ = true;
        lock.unlock();
        file_.reserveAhead(nextOffset, nextSize, PosixFile::Reserve::GrowSize);
        lock.lock();
        reserving_ = false;
        changed_.notify_all();
      }
      continue;
    }
    if (stop_ && queued_.empty() && continued_.empty() && inKernel_ == 0) {
      submitterDone_ = true;
      changed_.notify_all();
      return;
    }
    changed_.wait(lock);
  }
}

void AsynchronousIO_LIBAIO::reap() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (inKernel_ > 0) {
      collect(lock);
      continue;
    }
    if (submitterDone_) return;
    changed_.wait(lock);
  }
}

void AsynchronousIO_LIBAIO::takePieces(std::vector<Piece*>& batch) {
  std::uint32_t room = queue_.depth - inKernel_;
  while (room > 0 && !continued_.empty()) {
    batch.push_back(continued_.front());
    continued_.pop_front();
    --room;
  }
  while (room > 0 && !queued_.empty() && !freePieces_.empty()) {
    Request& request = *queued_.front();
    if (request.stopped) {
      queued_.pop_front();
      settle(request);
      continue;
    }
    if (request.write && !request.reserved) break;
    Piece* const piece = freePieces_.back();
    freePieces_.pop_back();
    piece->request = &request;
    piece->at = request.handedOut;
    piece->size = std::min(queue_.pieceBytes, request.wanted - request.handedOut);
    piece->done = 0;
    request.handedOut += piece->size;
    ++request.out;
    batch.push_back(piece);
    --room;
    if (request.handedOut == request.wanted) queued_.pop_front();
  }
}

bool AsynchronousIO_LIBAIO::submitBatch(std::vector<Piece*>& batch,
                                        std::unique_lock<std::mutex>& lock) {
  std::vector<iocb*> list;
  list.reserve(batch.size());
  for (Piece* piece : batch) {
    const Request& request = *piece->request;
    char* const from = request.buffer + piece->at + piece->done;
    const std::uint64_t rest = piece->size - piece->done;
    const long long at =
        request.offset + static_cast<std::int64_t>(piece->at + piece->done);
    if (request.write) {
      io_prep_pwrite(&piece->cb, file_.descriptor(), from, rest, at);
    } else {
      io_prep_pread(&piece->cb, file_.descriptor(), from, rest, at);
    }
    piece->cb.data = piece;
    piece->inKernel = true;
    list.push_back(&piece->cb);
  }
  inKernel_ += static_cast<std::uint32_t>(batch.size());
  changed_.notify_all();  // the completion thread waits in io_getevents meanwhile
  lock.unlock();
  std::size_t submitted = 0;
  int refusal = 0;
  while (submitted < list.size()) {
    const int rc = ::io_submit(context_, static_cast<long>(list.size() - submitted),
                               list.data() + submitted);
    if (rc > 0) {
      submitted += static_cast<std::size_t>(rc);
    } else if (rc != -EINTR) {
      refusal = rc < 0 ? -rc : EIO;
      break;
    }
  }
  lock.lock();
  for (std::size_t i = submitted; i < batch.size(); ++i) {
    Piece& piece = *batch[i];
    piece.inKernel = false;
    --inKernel_;
    // No room in the context: again after a completion, unless none can come.
    if (refusal == EAGAIN && inKernel_ > 0) {
      continued_.push_front(&piece);
      continue;
    }
    Request& request = *piece.request;
    fail(request, refusal, piece.at + piece.done);
    releasePiece(piece);
    settle(request);
  }
  batch.clear();
  changed_.notify_all();
  return refusal != EAGAIN;
}

void AsynchronousIO_LIBAIO::collect(std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  int n;
  do {
    // Pieces counted in inKernel_ may still be on their way into the kernel
    // (or refused there): look again now and then.
    timespec bound{0, 50 * 1000 * 1000};
    n = ::io_getevents(context_, 1, static_cast<long>(events_.size()), events_.data(), &bound);
  } while (n == -EINTR);
  lock.lock();
  ++completions_;
  if (n < 0) {
    // Cannot happen with a valid context; never leave a wait hanging on it.
    for (const auto& owned : pieces_) {
      if (owned->inKernel) complete(*owned, n);
    }
  }
  for (int i = 0; i < n; ++i) {
    // res is unsigned: a failure is a negated errno in it.
    complete(*static_cast<Piece*>(events_[i].data), static_cast<long>(events_[i].res));
  }
  changed_.notify_all();
}

void AsynchronousIO_LIBAIO::complete(Piece& piece, long result) {
  piece.inKernel = false;
  --inKernel_;
  Request& request = *piece.request;
  if (result < 0) {
    fail(request, static_cast<int>(-result), piece.at + piece.done);
  } else {
    piece.done += static_cast<std::uint64_t>(result);
    if (piece.done < piece.size) {
      // The kernel moved less: go on from there, unless nothing more can
      // come (the end of the file, a remainder that direct I/O cannot
      // address, a failure elsewhere in the request).
      if (result != 0 && piece.done % kAlignment == 0 && !request.stopped) {
        continued_.push_back(&piece);
        return;
      }
      request.stopped = true;
      request.shortAt = std::min(request.shortAt, piece.at + piece.done);
    }
  }
  releasePiece(piece);
  settle(request);
}

void AsynchronousIO_LIBAIO::fail(Request& request, int code, std::uint64_t shortAt) {
  if (request.failCode == 0) request.failCode = code;
  request.stopped = true;
  request.shortAt = std::min(request.shortAt, shortAt);
}

void AsynchronousIO_LIBAIO::releasePiece(Piece& piece) {
  --piece.request->out;
  piece.request = nullptr;
  freePieces_.push_back(&piece);
}

void AsynchronousIO_LIBAIO::settle(Request& request) {
  if (request.finished || request.out != 0) return;
  if (!request.stopped && request.handedOut < request.wanted) return;
  // A stopped request may still wait in the queue for its remaining pieces.
  const auto queued = std::find(queued_.begin(), queued_.end(), &request);
  if (queued != queued_.end()) queued_.erase(queued);
  request.finished = true;
  if (request.failCode != 0) {
    request.code = request.failCode;
  } else if (request.shortAt < request.wanted || request.wanted < request.size) {
    request.code = EIO;
  }
  request.reported = request.code == 0;
}

void AsynchronousIO_LIBAIO::reportLines(Request& request) const {
  if (!request.finished || request.reported) return;
  request.reported = true;
  const std::uint64_t done = std::min(request.shortAt, request.wanted);
  if (request.failCode != 0) {
    *logStream << "error: AsynchronousIO_LIBAIO: " << opName(request.write) << " of "
               << request.size << " bytes at offset " << request.offset
               << " failed: " << std::strerror(request.failCode) << "\n";
    if (done != 0) reportShortTransfer(done, request.size);
    return;
  }
  (void)shortTransferCode(request, done);  // EIO, the code already kept
}

int AsynchronousIO_LIBAIO::read(char* buffer, std::uint64_t size, std::int64_t offset) {
  return readAndWait(buffer, size, offset, true);
}

int AsynchronousIO_LIBAIO::removeFile() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !reserving_; });
  // The thread takes mutex_ before it reserves again.
  return AsyncIOOneFile::removeFile();
}

int AsynchronousIO_LIBAIO::cancelRequest(QueuedRequest& queued) {
  // File requests run to their end: io_cancel refuses them.
  const std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<const Request&>(queued).finished ? AIO_ALLDONE : AIO_NOTCANCELED;
}

bool AsynchronousIO_LIBAIO::pollRequest(QueuedRequest& request) {
  const std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<const Request&>(request).finished;
}

void AsynchronousIO_LIBAIO::suspendForAny(const std::uint32_t* handles, std::uint32_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] {
    bool any = false;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (handles[i] == 0) continue;
      const Request* const request = static_cast<const Request*>(findRequest(handles[i]));
      if (request == nullptr || request->finished) return true;
      any = true;
    }
    return !any;
  });
}

int AsynchronousIO_LIBAIO::collectRequest(QueuedRequest& queued) {
  Request& request = static_cast<Request&>(queued);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return request.finished; });
  }
  reportLines(request);
  return request.code;
}

}  // namespace VELM

#endif  // VELM_HAVE_LIBAIO
