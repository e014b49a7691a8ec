// AsynchronousIO over Linux native asynchronous I/O (libaio: io_setup,
// io_submit, io_getevents, io_destroy), direct to the disk: the file is
// always opened with O_DIRECT, whatever VELM_ODIRECT says, because the kernel
// only carries out direct requests in the background; a buffered request
// would be done inside io_submit. iwrite and iread queue one request and
// return at once; the waits block until the requests they report are done.
//
// The device's queue: one submission thread of the object hands each request
// to the kernel in pieces of the largest request the file's block device
// takes (max_sectors_kb in sysfs, 64 KiB to 4 MiB; 1 MiB when sysfs does not
// say), with no more pieces in the kernel than the device queues
// (nr_requests, 16 to 1024; 128 when sysfs does not say), and gives it the
// next pieces as completions arrive. io_submit thus never runs on the
// caller's thread, and the submitter keeps the device's queue full without
// stacking whole blocks behind it: eight 128 MiB writes in one request each
// overran the queue (a virtual disk here queues 256 requests of at most
// 4 MiB), and the caller stood in io_submit until the disk had caught up.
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
// io_submit by ext4, so before the first piece of a write that ends beyond
// the space reserved so far the submission thread grows the file with
// fallocate (mode 0; how far: PosixFile::reserveAhead), and once that write's
// pieces are with the kernel it grows it for the next write of the same size,
// so that the step is taken while the disk is busy and off the caller's
// thread. While the object lives the file's size thus includes that reserve;
// the object keeps the logical end (the end of the farthest write started)
// and cuts the file back to it when destroyed ("error:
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
//   should have been <size> (or 0)" (count: the bytes moved from the start
//   of the range on); a read entirely beyond the end gives EIO without the
//   line.
// - the kernel's code for a failed request (its first failed piece), after
//   "error: AsynchronousIO_LIBAIO: <write|read> of <size> bytes at offset
//   <offset> failed: <text>".
// The lines of a request are written by the wait that reports it, on the
// caller's thread. Every request is retired by the wait that reports it,
// failed ones too. io_submit refusing for lack of room (EAGAIN) is retried
// after a completion; a signal never ends a wait early.
//
// cancel: the kernel cannot cancel file requests (io_cancel fails with
// EINVAL and the completion still comes), so cancel never shortens anything:
// AIO_NOTCANCELED for a running request, AIO_ALLDONE for one that has
// finished, -1 with errno EINVAL for a handle that is not outstanding. The
// caller's wait then collects the completion as usual.
//
// Lifecycle lines: those of the file layer (PosixFile, BufferCachingHint), and at verbosity
// 1 and above "AsynchronousIO_LIBAIO: io_setup for <n> requests" (n: the
// pieces in the kernel at most). A failed
// io_setup writes "error: AsynchronousIO_LIBAIO: io_setup failed: <text>";
// the object is then not open (isOpen() false) and every request fails.
// Destruction waits for every request still queued or in the kernel (with
// "warning: AsynchronousIO_LIBAIO: <n> operations still outstanding at
// destruction are waited for"), ends the object's threads, then io_destroy,
// the cut to the logical end, and the close.
//
// Threading: one caller thread. The object's submission thread calls
// io_submit and fallocate, its completion thread io_getevents; they share
// the requests' progress with the caller under one mutex; only the kernel
// touches the buffers of outstanding requests.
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

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velm/asyncio/RequestQueue.h"
#include "velm/file/BufferCachingHint.h"
#include "velm/file/IOSettings.h"

namespace VELM {

class AsynchronousIO_LIBAIO final : public RequestQueue {
 public:
  static constexpr std::uint64_t kAlignment = 4096;

  // How the device takes requests: the size of one piece (a multiple of
  // kAlignment) and how many pieces may be in the kernel at once.
  struct DeviceQueue {
    std::uint64_t pieceBytes;
    std::uint32_t depth;
    // What the block device under the open file `descriptor` says in sysfs,
    // within the bounds above; the defaults where it says nothing (tmpfs,
    // overlays, no sysfs). Writes no lines.
    static DeviceQueue of(int descriptor);
  };

  // Opens (creates or truncates) the file with O_DIRECT whatever
  // settings.oDirect says, gives the caching advice as
  // settings.bufferCaching says, sets up a kernel context for the device's
  // queue (`queue`, or what DeviceQueue::of finds for the file) and starts
  // the submission and completion threads. numBuffers is not used: the depth is the device's.
  // A file or context that cannot be had still gives an object, whose
  // isOpen() is false and whose requests fail.
  AsynchronousIO_LIBAIO(const std::string& fileName, std::uint32_t numBuffers, int verbosity,
                        const IOSettings& settings = IOSettings(),
                        const DeviceQueue* queue = nullptr);
  ~AsynchronousIO_LIBAIO() override;

  // A request like iread, waited for at once; the same alignment rule.
  int read(char* buffer, std::uint64_t size, std::int64_t offset) override;
  // Waits until the submission thread has handed out every queued request
  // (so that no reservation runs beside the removal), then removes as
  // AsyncIOOneFile does.
  int removeFile() override;
  // wait: a handle that is not outstanding is cleared and gives EINVAL.
  bool isOpen() const override { return file_.isOpen() && context_ != nullptr; }
  std::uint64_t alignment() const override { return kAlignment; }

  // The end of the farthest write started, in bytes.
  std::int64_t logicalEnd() const { return logicalEnd_; }
  // Pieces the kernel context holds at most at one time.
  std::uint32_t contextSize() const { return queue_.depth; }
  // The size of one piece in bytes.
  std::uint64_t pieceBytes() const { return queue_.pieceBytes; }

 private:
  struct Request;
  struct Piece;

  int startRequest(bool write, char* buffer, std::uint64_t size, std::int64_t offset,
                   std::uint32_t* handle) override;
  int cancelRequest(QueuedRequest& request) override;
  bool pollRequest(QueuedRequest& request) override;
  void suspendForAny(const std::uint32_t* handles, std::uint32_t count) override;
  int collectRequest(QueuedRequest& request) override;

  // The submission thread: hands out pieces while the device has room and
  // grows the file ahead of the writes; it may stand in io_submit or
  // fallocate.
  void run();
  // The completion thread: collects completions as they come, so that a
  // finished block is reported while the submitter stands in the kernel.
  void reap();
  // Under mutex_: the pieces that may go to the kernel now, taken from the
  // continued pieces first, then from the queued requests in order.
  void takePieces(std::vector<Piece*>& batch);
  // Without mutex_: io_submit of the batch; under mutex_ afterwards, what the
  // kernel refused is finished or given back. False when the context had no
  // room for all of it.
  bool submitBatch(std::vector<Piece*>& batch, std::unique_lock<std::mutex>& lock);
  void collect(std::unique_lock<std::mutex>& lock);
  // Under mutex_: one piece back from the kernel with `result`.
  void complete(Piece& piece, long result);
  // Under mutex_: the request's first failure; no more of its pieces go out.
  void fail(Request& request, int code, std::uint64_t shortAt);
  // Under mutex_: finished when nothing of it is out or still to hand out.
  void settle(Request& request);
  void releasePiece(Piece& piece);
  // Writes the request's deferred lines (caller's thread).
  void reportLines(Request& request) const;

  const DeviceQueue queue_;
  BufferCachingHint caching_;
  io_context_t context_ = nullptr;
  std::int64_t logicalEnd_ = 0;  // caller's thread only

  std::mutex mutex_;
  std::condition_variable changed_;  // a request finished, or work for the thread
  std::deque<Request*> queued_;      // requests with pieces still to hand out
  std::deque<Piece*> continued_;     // pieces the kernel moved short, to go on with
  std::vector<std::unique_ptr<Piece>> pieces_;
  std::vector<Piece*> freePieces_;
  std::uint32_t inKernel_ = 0;  // pieces given to the kernel and not collected
  bool stop_ = false;
  bool reserving_ = false;  // the thread is in fallocate
  bool submitterDone_ = false;
  std::uint64_t completions_ = 0;  // calls of collect, for a submitter waiting for room
  std::vector<io_event> events_;  // the completion thread's
  std::thread thread_;
  std::thread reaper_;
};

}  // namespace VELM

#endif  // VELM_HAVE_LIBAIO
#endif  // VELM_ASYNCIO_ASYNCHRONOUSIO_LIBAIO_H
