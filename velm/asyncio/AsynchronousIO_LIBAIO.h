// AsynchronousIO over Linux native asynchronous I/O (libaio: io_setup,
// io_submit, io_getevents, io_destroy), direct to the disk: the file is
// always opened with O_DIRECT, whatever VELM_ODIRECT says, because the kernel
// only carries out direct requests in the background; a buffered request
// would be done inside io_submit. iwrite and iread submit one request and
// return; the waits collect completions from the kernel's queue.
//
// Alignment: every buffer address, size and offset must be a multiple of
// alignment() (4096). A request that is not is refused at once: iwrite or
// iread returns -1 with errno EINVAL, writes "error: AsynchronousIO_LIBAIO:
// <write|read> of <size> bytes at offset <offset> is not aligned to 4096
// bytes for O_DIRECT", and the wait for its handle returns EINVAL. (The kernel
// would accept it and fail it at completion.)
//
// Handles, the waits and their lines as RequestQueue gives them, under the
// name "AsynchronousIO_LIBAIO" ("AsynchronousIO_LIBAIO: assign handle <h> to
// write op at offset <offset>", "AsynchronousIO_LIBAIO: reclaim handle <h>").
//
// The file's length: direct writes beyond the end of the file are done inside
// io_submit by ext4, so a write that ends beyond the space reserved so far
// first grows the file with fallocate (mode 0) by eight writes of its size, at
// least 64 MiB. While the object lives the file's size thus includes that
// reserve; the object keeps the logical end (the end of the farthest write
// started) and cuts the file back to it when destroyed ("error:
// AsynchronousIO_LIBAIO: ftruncate of file '<name>' to <n> bytes failed:
// <text>" when that fails). Reads see only the logical end: a range beyond
// it comes back short, as beyond the end of a file. A refused fallocate (no
// support, no space) ends the reservations; the writes then grow the file
// themselves.
//
// Results (codes of wait, waitany, waitsome, waitall, read):
// - 0: the whole range was moved. A transfer the kernel completed short is
//   continued with a further request.
// - EIO: a short transfer that cannot be continued (a read at the logical
//   end), with "error: VELM: returnBlock: unexpected result size <count> that
//   should have been <size> (or 0)"; a read entirely beyond the end gives EIO
//   without the line.
// - the kernel's code for a failed request, after "error:
//   AsynchronousIO_LIBAIO: <write|read> of <size> bytes at offset <offset>
//   failed: <text>".
// Every request is retired by the wait that reports it, failed ones too.
// io_submit refusing for lack of room (EAGAIN) is retried after completions
// have been collected; io_getevents interrupted by a signal is resumed, so a
// signal never ends a wait early.
//
// cancel: the kernel cannot cancel file requests (io_cancel fails with
// EINVAL and the completion still comes), so cancel never shortens anything:
// AIO_NOTCANCELED for a running request, AIO_ALLDONE for one that has
// finished, -1 with errno EINVAL for a handle that is not outstanding. The
// caller's wait then collects the completion as usual.
//
// Lifecycle lines: those of the file layer (PosixFile, BufferCachingHint), and at verbosity
// 1 and above "AsynchronousIO_LIBAIO: io_setup for <n> requests". A failed
// io_setup writes "error: AsynchronousIO_LIBAIO: io_setup failed: <text>";
// the object is then not open (isOpen() false) and every request fails.
// Destruction waits for every request still in the kernel (with "warning:
// AsynchronousIO_LIBAIO: <n> operations still outstanding at destruction are
// waited for"), then io_destroy, the cut to the logical end, and the close.
//
// Threading: one caller thread; only the kernel touches the buffers of
// outstanding requests.
//
// Built only when the build found libaio and says so with VELM_WITH_LIBAIO
// (octave/mex_sources.txt), which it links then (-laio): VELM_HAVE_LIBAIO is
// then 1, else 0.
#ifndef VELM_ASYNCIO_ASYNCHRONOUSIO_LIBAIO_H
#define VELM_ASYNCIO_ASYNCHRONOUSIO_LIBAIO_H

#if defined(VELM_WITH_LIBAIO)
#define VELM_HAVE_LIBAIO 1
#else
#define VELM_HAVE_LIBAIO 0
#endif

#if VELM_HAVE_LIBAIO
#include <libaio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velm/asyncio/RequestQueue.h"
#include "velm/file/BufferCachingHint.h"
#include "velm/file/IOSettings.h"

namespace VELM {

class AsynchronousIO_LIBAIO final : public RequestQueue {
 public:
  static constexpr std::uint64_t kAlignment = 4096;

  // Opens (creates or truncates) the file with O_DIRECT whatever
  // settings.oDirect says, gives the caching advice as
  // settings.bufferCaching says and sets up a kernel context for 2 x
  // numBuffers requests (at least 16, at most 1024). A file or context that
  // cannot be had still gives an object, whose isOpen() is false and whose
  // requests fail.
  AsynchronousIO_LIBAIO(const std::string& fileName, std::uint32_t numBuffers, int verbosity,
                        const IOSettings& settings = IOSettings());
  ~AsynchronousIO_LIBAIO() override;

  // A request like iread, waited for at once; the same alignment rule.
  int read(char* buffer, std::uint64_t size, std::int64_t offset) override;
  // wait: a handle that is not outstanding is cleared and gives EINVAL.
  bool isOpen() const override { return file_.isOpen() && context_ != nullptr; }
  std::uint64_t alignment() const override { return kAlignment; }

  // The end of the farthest write started, in bytes.
  std::int64_t logicalEnd() const { return logicalEnd_; }
  // Requests the kernel context holds at most at one time.
  std::uint32_t contextSize() const { return contextSize_; }

 private:
  struct Request;

  int startRequest(bool write, char* buffer, std::uint64_t size, std::int64_t offset,
                   std::uint32_t* handle) override;
  int cancelRequest(QueuedRequest& request) override;
  // Hands the rest of the request to the kernel, collecting completions while
  // it has no room; on a refusal the request is finished with its code.
  void submit(Request& request);
  // Collects at least minimum completions (blocking; 0: only what is there),
  // continues short transfers, finishes the others.
  void collect(long minimum);
  void complete(Request& request, long result);
  void finish(Request& request, int code);
  bool isDone(std::uint32_t handle) const;
  bool pollRequest(QueuedRequest& request) override;
  // Collects until one of the non-zero slots is done.
  void suspendForAny(const std::uint32_t* handles, std::uint32_t count) override;
  int collectRequest(QueuedRequest& request) override;

  BufferCachingHint caching_;
  io_context_t context_ = nullptr;
  std::uint32_t contextSize_ = 0;
  std::uint32_t inKernel_ = 0;  // requests submitted and not yet completed
  std::int64_t logicalEnd_ = 0;
  std::vector<io_event> events_;
};

}  // namespace VELM

#endif  // VELM_HAVE_LIBAIO
#endif  // VELM_ASYNCIO_ASYNCHRONOUSIO_LIBAIO_H
