#include "velm/asyncio/AsynchronousIO_LIBAIO.h"

#if VELM_HAVE_LIBAIO

#include <aio.h>  // AIO_NOTCANCELED, AIO_ALLDONE: the codes the other kinds give
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <ostream>

#include "velm/diag/diag.h"

namespace VELM {

namespace {

constexpr std::uint32_t kMinContext = 16;
constexpr std::uint32_t kMaxContext = 1024;

const char* opName(bool write) { return write ? "write" : "read"; }

constexpr QueueTraits kTraits{"AsynchronousIO_LIBAIO", EINVAL, true};

// The kernel's native AIO is asynchronous only on files opened for direct
// I/O, whatever the settings say.
IOSettings alwaysDirect(const IOSettings& settings) {
  IOSettings direct = settings;
  direct.oDirect = 1;
  return direct;
}

}  // namespace

struct AsynchronousIO_LIBAIO::Request : QueuedRequest {
  iocb cb;
  std::uint32_t handle = 0;
  std::uint64_t wanted = 0;  // what lies below the logical end (reads), else size
  std::uint64_t done = 0;
  bool inKernel = false;
  bool finished = false;
  int code = 0;
};

AsynchronousIO_LIBAIO::AsynchronousIO_LIBAIO(const std::string& fileName,
                                             std::uint32_t numBuffers, int verbosity,
                                             const IOSettings& settings)
    : RequestQueue(kTraits, fileName, alwaysDirect(settings), verbosity),
      caching_(file_.descriptor(), settings.bufferCaching, verbosity) {
  contextSize_ = std::min(std::max(numBuffers, kMinContext / 2) * 2, kMaxContext);
  if (!file_.isOpen()) return;  // its line is written; nothing to transfer
  const int rc = ::io_setup(static_cast<int>(contextSize_), &context_);
  if (rc != 0) {  // libaio returns the negated errno and leaves errno alone
    context_ = nullptr;
    *logStream << "error: AsynchronousIO_LIBAIO: io_setup failed: " << std::strerror(-rc) << "\n";
    return;
  }
  events_.resize(contextSize_);
  if (verbosity_ != 0) {
    *logStream << "AsynchronousIO_LIBAIO: io_setup for " << contextSize_ << " requests\n";
  }
}

AsynchronousIO_LIBAIO::~AsynchronousIO_LIBAIO() {
  const auto running =
      std::count_if(requests().begin(), requests().end(), [](const Table::value_type& e) {
        return !static_cast<const Request&>(*e.second).finished;
      });
  if (running != 0) warnOutstanding(static_cast<std::size_t>(running), false);
  // The kernel writes into the buffers until each request has completed.
  while (inKernel_ > 0) collect(1);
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
  std::memset(&owned->cb, 0, sizeof owned->cb);
  owned->wanted = size;
  Request& request = enter(std::move(owned), write, buffer, size, offset, handle);
  request.handle = *handle;
  traceAssign(request.handle, request);

  const auto refuse = [&](int code) {
    finish(request, code);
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
    file_.reserveAhead(offset, size, PosixFile::Reserve::GrowSize);
    if (size != 0) logicalEnd_ = std::max(logicalEnd_, offset + static_cast<std::int64_t>(size));
  } else {
    // The reserve beyond the logical end is not data: stop there.
    request.wanted = offset >= logicalEnd_
                         ? 0
                         : std::min(size, static_cast<std::uint64_t>(logicalEnd_ - offset));
  }
  if (request.wanted == 0) {
    finish(request, request.size == 0 ? 0 : EIO);  // empty, or entirely beyond the end
    return 0;
  }
  submit(request);
  if (request.finished && request.code != 0) {
    errno = request.code;
    return -1;
  }
  return 0;
}

void AsynchronousIO_LIBAIO::submit(Request& request) {
  char* from = request.buffer + request.done;
  const std::uint64_t rest = request.wanted - request.done;
  const long long at = request.offset + static_cast<std::int64_t>(request.done);
  if (request.write) {
    io_prep_pwrite(&request.cb, file_.descriptor(), from, rest, at);
  } else {
    io_prep_pread(&request.cb, file_.descriptor(), from, rest, at);
  }
  request.cb.data = reinterpret_cast<void*>(static_cast<std::uintptr_t>(request.handle));
  iocb* list[1] = {&request.cb};
  for (;;) {
    const int rc = ::io_submit(context_, 1, list);
    if (rc == 1) {
      request.inKernel = true;
      ++inKernel_;
      return;
    }
    // No room in the context: make some by collecting completions.
    if ((rc == -EAGAIN && inKernel_ > 0) || rc == -EINTR) {
      if (rc == -EAGAIN) collect(1);
      continue;
    }
    const int code = rc < 0 ? -rc : EIO;
    *logStream << "error: AsynchronousIO_LIBAIO: " << opName(request.write) << " of " << rest
               << " bytes at offset " << at << " failed: " << std::strerror(code) << "\n";
    finish(request, code);
    return;
  }
}

void AsynchronousIO_LIBAIO::collect(long minimum) {
  if (inKernel_ == 0) return;
  const long least = std::min<long>(minimum, inKernel_);
  int n;
  for (;;) {
    timespec none{0, 0};
    n = ::io_getevents(context_, least, static_cast<long>(events_.size()), events_.data(),
                       least == 0 ? &none : nullptr);
    if (n != -EINTR) break;  // a signal ends no wait
  }
  if (n < 0) {
    // Cannot happen with a valid context; never leave a wait spinning on it.
    *logStream << "error: AsynchronousIO_LIBAIO: io_getevents failed: " << std::strerror(-n)
               << "\n";
    for (const auto& entry : requests()) {
      Request& request = static_cast<Request&>(*entry.second);
      if (request.inKernel) complete(request, n);
    }
    return;
  }
  std::vector<std::uint32_t> continued;
  for (int i = 0; i < n; ++i) {
    const auto h = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(events_[i].data));
    Request* const found = static_cast<Request*>(findRequest(h));
    if (found == nullptr) continue;
    Request& request = *found;
    // res is unsigned: a failure is a negated errno in it.
    complete(request, static_cast<long>(events_[i].res));
    if (!request.finished) continued.push_back(h);
  }
  // After the loop: a submission may collect again, into events_.
  for (const std::uint32_t h : continued) submit(*static_cast<Request*>(findRequest(h)));
}

void AsynchronousIO_LIBAIO::complete(Request& request, long result) {
  request.inKernel = false;
  --inKernel_;
  if (result < 0) {
    const int code = static_cast<int>(-result);
    *logStream << "error: AsynchronousIO_LIBAIO: " << opName(request.write) << " of "
               << request.size << " bytes at offset " << request.offset
               << " failed: " << std::strerror(code) << "\n";
    if (request.done != 0) reportShortTransfer(request.done, request.size);
    finish(request, code);
    return;
  }
  request.done += static_cast<std::uint64_t>(result);
  if (request.done >= request.wanted && request.wanted == request.size) {
    finish(request, 0);
    return;
  }
  // The kernel moved less: go on from there, unless nothing more can come
  // (the end of the file, or a remainder that direct I/O cannot address).
  if (request.done < request.wanted && result != 0 && request.done % kAlignment == 0) return;
  finish(request, shortTransferCode(request, request.done));
}

void AsynchronousIO_LIBAIO::finish(Request& request, int code) {
  request.finished = true;
  request.code = code;
}

int AsynchronousIO_LIBAIO::read(char* buffer, std::uint64_t size, std::int64_t offset) {
  return readAndWait(buffer, size, offset, true);
}

int AsynchronousIO_LIBAIO::cancelRequest(QueuedRequest& queued) {
  Request& request = static_cast<Request&>(queued);
  if (!request.inKernel) return AIO_ALLDONE;
  io_event event{};
  if (::io_cancel(context_, &request.cb, &event) == 0) {
    // Only where the kernel can cancel: the completion comes back here.
    complete(request, static_cast<long>(event.res));
    return AIO_CANCELED;
  }
  return AIO_NOTCANCELED;  // file requests run to their end
}

bool AsynchronousIO_LIBAIO::isDone(std::uint32_t handle) const {
  const Request* const request = static_cast<const Request*>(findRequest(handle));
  return request == nullptr || request->finished;
}

bool AsynchronousIO_LIBAIO::pollRequest(QueuedRequest& request) {
  return static_cast<const Request&>(request).finished;
}

void AsynchronousIO_LIBAIO::suspendForAny(const std::uint32_t* handles, std::uint32_t count) {
  collect(0);
  for (;;) {
    bool any = false;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (handles[i] == 0) continue;
      if (isDone(handles[i])) return;
      any = true;
    }
    if (!any || inKernel_ == 0) return;
    collect(1);
  }
}

int AsynchronousIO_LIBAIO::collectRequest(QueuedRequest& queued) {
  const Request& request = static_cast<const Request&>(queued);
  while (!request.finished && inKernel_ > 0) collect(1);
  return request.code;
}

}  // namespace VELM

#endif  // VELM_HAVE_LIBAIO
