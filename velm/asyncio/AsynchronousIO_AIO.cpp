#include "velm/asyncio/AsynchronousIO_AIO.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>

#include "velm/diag/diag.h"

namespace VELM {

namespace {

constexpr std::uint32_t kMaxDescriptors = 8;

constexpr QueueTraits kTraits{"AsynchronousIO_AIO", EINVAL, true};

}  // namespace

struct AsynchronousIO_AIO::Request : QueuedRequest {
  aiocb cb;
  // While false, the platform knows nothing of cb, so aio_error and aio_return must not be asked
  // about it; the outcome is already in refusal.
  bool submitted = false;
  // Also takes the result of a transfer that start did itself, 0 when it succeeded.
  int refusal = 0;  // errno of a request the platform refused to queue
  // An index into descriptors_ and busy_, not a file descriptor.
  std::size_t descriptor = 0;
};

AIOInit::AIOInit(const AioTuning& tuning, int verbosity)
    : useAioInit(tuning.useAioInit),
      threads(tuning.threads),
      num(tuning.num),
      idleTime(tuning.idleTime) {
  if (useAioInit == 0) return;
  if (verbosity != 0) {
    *logStream << "AIOInit:"
              << " threads " << threads << " num " << num << " idle_time " << idleTime << "\n";
  }
#if defined(__GLIBC__)
  aioinit init;
  std::memset(&init, 0, sizeof init);
  init.aio_threads = threads;
  init.aio_num = num;
  init.aio_idle_time = idleTime;
  ::aio_init(&init);
#endif  // other C libraries (macOS) have POSIX AIO without glibc's tuning
}

AsynchronousIO_AIO::AsynchronousIO_AIO(const std::string& fileName, std::uint32_t numBuffers,
                                       int verbosity, const IOSettings& settings)
    : RequestQueue(kTraits, fileName, settings, verbosity),
      caching_(file_.descriptor(), settings.bufferCaching, verbosity),
      aioInit_(settings.aioTuning.forBuffers(numBuffers), verbosity) {
  openDescriptors(numBuffers);
}

AsynchronousIO_AIO::AsynchronousIO_AIO(const std::string& fileName, std::uint32_t numBuffers,
                                       int verbosity, const IOSettings& settings,
                                       const OpenOptions& options)
    : RequestQueue(kTraits, fileName, options, verbosity),
      caching_(file_.descriptor(), settings.bufferCaching, verbosity),
      aioInit_(settings.aioTuning.forBuffers(numBuffers), verbosity) {
  openDescriptors(numBuffers);
}

void AsynchronousIO_AIO::openDescriptors(std::uint32_t numBuffers) {
  // Entered even when the file is not open, so descriptors_ and busy_ are never empty and
  // chooseDescriptor has an index to return.
  descriptors_.push_back(file_.descriptor());
  if (file_.isOpen()) {
    // The count includes the file's own descriptor: numBuffers 0 gives 1, 3 gives 3 and 100 gives
    // 8.
    const std::uint32_t wanted = std::min(std::max<std::uint32_t>(numBuffers, 1), kMaxDescriptors);
    while (descriptors_.size() < wanted) {
      const int fd = file_.duplicate();
      if (fd == -1) break;  // fewer descriptors only means less parallelism
      descriptors_.push_back(fd);
    }
  }
  busy_.assign(descriptors_.size(), 0);
}

AsynchronousIO_AIO::~AsynchronousIO_AIO() {
  if (!requests().empty()) {
    warnOutstanding(requests().size(), true);
    for (const auto& entry : requests()) {
      Request& request = static_cast<Request&>(*entry.second);
      if (request.submitted && ::aio_error(&request.cb) == EINPROGRESS) {
        (void)::aio_cancel(request.cb.aio_fildes, &request.cb);  // running ones finish anyway
      }
    }
    // The platform may write into a control block until it is done with it.
    retireAll();
  }
  for (std::size_t i = 1; i < descriptors_.size(); ++i) PosixFile::closeDuplicate(descriptors_[i]);
}

std::size_t AsynchronousIO_AIO::chooseDescriptor(bool write, std::uint64_t size,
                                                 std::int64_t offset) const {
  for (const auto& entry : requests()) {
    const Request& other = static_cast<const Request&>(*entry.second);
    if (other.submitted && rangesOverlap(offset, size, other.cb.aio_offset, other.cb.aio_nbytes)) {
      return other.descriptor;
    }
    // A buffered read that continues one under way goes after it, in order
    // on the same descriptor: the kernel's read-ahead of an open file follows
    // one sequential reader, and the parts of a block read side by side
    // through duplicates of it (which share that state) popped a third
    // slower from ext4.
    if (!write && file_.oDirect() == 0 && other.submitted && !other.write &&
        other.cb.aio_offset + static_cast<std::int64_t>(other.cb.aio_nbytes) == offset) {
      return other.descriptor;
    }
  }
  // Buffered writes of one file take turns on its inode lock in the kernel:
  // spread over descriptors they only spin on it (a quarter of the CPU time of
  // a large push) and take cores from the caller's work.
  if (write && file_.oDirect() == 0) return 0;
  return static_cast<std::size_t>(std::min_element(busy_.begin(), busy_.end()) - busy_.begin());
}

int AsynchronousIO_AIO::startRequest(bool write, char* buffer, std::uint64_t size,
                                     std::int64_t offset, std::uint32_t* handle) {
  if (write) reservation_.beforeWrite(offset, size);
  auto owned = std::make_unique<Request>();
  std::memset(&owned->cb, 0, sizeof owned->cb);
  owned->descriptor = chooseDescriptor(write, size, offset);
  Request& request = enter(std::move(owned), write, buffer, size, offset, handle);
  request.cb.aio_fildes = descriptors_[request.descriptor];
  request.cb.aio_buf = buffer;
  request.cb.aio_nbytes = size;
  request.cb.aio_offset = offset;
  request.cb.aio_sigevent.sigev_notify = SIGEV_NONE;  // completion is polled, not signalled

  int result = write ? ::aio_write(&request.cb) : ::aio_read(&request.cb);
  if (result == 0) {
    request.submitted = true;
    ++busy_[request.descriptor];
  } else if (errno == EAGAIN) {
    // The platform is out of request slots (for example with a huge AIO_NUM,
    // for which glibc cannot allocate its tables): do the transfer now, so
    // the stream keeps working; its wait reports the outcome.
    const PosixFile::Transfer done =
        write ? file_.writeAt(buffer, size, offset) : file_.readAt(buffer, size, offset);
    request.refusal = transferCode(done, size);
    result = 0;
  } else {
    request.refusal = errno;
    logSystemError(std::string("error: AsynchronousIO_AIO: ") + (write ? "aio_write" : "aio_read") +
                       " failed: ",
                   request.refusal);
  }
  traceAssign(*handle, request);
  if (result != 0) errno = request.refusal;
  return result;
}

int AsynchronousIO_AIO::cancelRequest(QueuedRequest& queued) {
  Request& request = static_cast<Request&>(queued);
  if (!request.submitted) return AIO_ALLDONE;
  return ::aio_cancel(request.cb.aio_fildes, &request.cb);
}

bool AsynchronousIO_AIO::isDone(std::uint32_t handle) const {
  const Request* const request = static_cast<const Request*>(findRequest(handle));
  if (request == nullptr || !request->submitted) return true;
  return ::aio_error(&request->cb) != EINPROGRESS;
}

void AsynchronousIO_AIO::suspendUntilDone(const Request& request) const {
  if (!request.submitted) return;
  const aiocb* const list[1] = {&request.cb};
  // A signal ends aio_suspend early (EINTR): suspend again.
  while (::aio_error(&request.cb) == EINPROGRESS) (void)::aio_suspend(list, 1, nullptr);
}

void AsynchronousIO_AIO::suspendForAny(const std::uint32_t* handles, std::uint32_t count) {
  std::vector<const aiocb*> list(count, nullptr);
  bool anyRunning = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (handles[i] == 0) continue;
    if (isDone(handles[i])) return;
    list[i] = &static_cast<const Request*>(findRequest(handles[i]))->cb;
    anyRunning = true;
  }
  if (!anyRunning) return;
  for (;;) {
    (void)::aio_suspend(list.data(), static_cast<int>(count), nullptr);
    for (const aiocb* cb : list) {
      if (cb != nullptr && ::aio_error(cb) != EINPROGRESS) return;
    }
  }
}

int AsynchronousIO_AIO::finishShortTransfer(Request& request, std::int64_t count) {
  const std::uint64_t size = request.size;
  std::uint64_t done = count > 0 ? static_cast<std::uint64_t>(count) : 0;
  if (done >= size) return 0;
  // One platform call moves at most kMaxTransferPerCall bytes: continue here.
  char* buffer = request.buffer;
  const std::int64_t offset = request.offset + static_cast<std::int64_t>(done);
  const PosixFile::Transfer rest = request.write ? file_.writeAt(buffer + done, size - done, offset)
                                                 : file_.readAt(buffer + done, size - done, offset);
  done += rest.count;
  if (done == size) return 0;
  if (rest.error != 0) {
    logSystemError(std::string("error: ") + (request.write ? "write" : "read") + " on fd " +
                       std::to_string(file_.descriptor()) + " failed: ",
                   rest.error);
  }
  const int code = shortTransferCode(request, done);
  return rest.error != 0 ? rest.error : code;
}

bool AsynchronousIO_AIO::pollRequest(QueuedRequest& queued) {
  const Request& request = static_cast<const Request&>(queued);
  if (!request.submitted) return true;
  const int state = ::aio_error(&request.cb);
  if (state != EINPROGRESS) return true;
  if (verbosity_ >= 2) {
    logSystemError("AsynchronousIO_AIO: aio_error returned code " + std::to_string(state) + ", ",
                   state);
  }
  return false;
}

int AsynchronousIO_AIO::collectRequest(QueuedRequest& queued) {
  Request& request = static_cast<Request&>(queued);
  if (!request.submitted) return request.refusal;
  suspendUntilDone(request);
  int state = ::aio_error(&request.cb);
  if (state < 0) state = errno;
  const ssize_t count = ::aio_return(&request.cb);
  int code = 0;
  if (state == 0) {
    code = finishShortTransfer(request, count);
  } else if (state == ECANCELED) {
    code = cancelledCode(request);
  } else {
    logSystemError("error: AsynchronousIO_AIO: aio_error returned unexpected code " +
                       std::to_string(state) + ", ",
                   state);
    code = state;
  }
  --busy_[request.descriptor];
  return code;
}

}  // namespace VELM
