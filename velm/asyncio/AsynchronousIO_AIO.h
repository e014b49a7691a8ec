// AsynchronousIO over POSIX asynchronous I/O (glibc's, in librt): iwrite and
// iread queue a request and return at once; the platform's worker threads
// move the bytes; the waits suspend until requests have finished and collect
// their results.
//
// Handles: reads and writes share one counter; the first request of an
// object gets 1, the next 2, ...; 0 is skipped when the counter wraps. At
// verbosity 2 and above: "AsynchronousIO_AIO: assign handle <h> to write op at
// offset <offset>" (or "read op"), and "AsynchronousIO_AIO: reclaim handle
// <h>" when a request is retired.
//
// Results (codes of wait, waitany, waitsome, waitall):
// - 0: the whole range was moved. A request that came back short is finished
//   at wait time with blocking calls; only if that fails too is it reported.
// - EIO: a short transfer ("error: VELM: returnBlock: unexpected result size
//   <count> that should have been <size> (or 0)"; a read entirely beyond the
//   end of the file gets EIO without the line).
// - the platform's code for a failed request ("error: AsynchronousIO_AIO:
//   aio_error returned unexpected code <code>, <text>").
// - a cancelled write gives 0 (the caller replaces it); a cancelled read
//   gives ECANCELED (its buffer holds nothing).
// Every finished request is retired: its control block freed, its slot
// cleared, its result reported. A suspension interrupted by a signal is
// resumed; no slot is cleared while its request runs.
//
// Descriptors: glibc runs the requests of one descriptor one at a time, so
// the object keeps min(numBuffers, 8) descriptors of its file (the opened one
// and duplicates) and gives a new request the least busy one; buffered
// writes (no O_DIRECT) all go to the first, since the kernel runs them one at
// a time anyway. A request that overlaps an outstanding one goes to that
// one's descriptor instead, where the platform runs them in submission order.
//
// Destruction cancels the requests still outstanding and waits for all of
// them before it frees their control blocks and closes the file.
//
// Threading: one caller thread; the platform's threads touch only the buffers
// and control blocks of outstanding requests.
#ifndef VELM_ASYNCIO_ASYNCHRONOUSIO_AIO_H
#define VELM_ASYNCIO_ASYNCHRONOUSIO_AIO_H

#include <aio.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "velm/asyncio/AsyncIOOneFile.h"
#include "velm/file/BufferCachingHint.h"
#include "velm/file/IOSettings.h"

namespace VELM {

// Tuning of the platform's asynchronous I/O with glibc's aio_init, as
// IOSettings::aioTuning gives it for the pool's number of buffers
// (useAioInit 0 skips the call). When the call is made and the verbosity
// is not 0, "AIOInit: threads <t> num <n> idle_time <s>" goes to standard
// error itself (std::cerr), not to the log stream. glibc takes the thread and
// request numbers only from a call before the first request of the process.
struct AIOInit {
  AIOInit(const AioTuning& tuning, int verbosity);

  std::int32_t useAioInit;
  std::int32_t threads;
  std::int32_t num;
  std::int32_t idleTime;
};

class AsynchronousIO_AIO final : public AsyncIOOneFile {
 public:
  // Opens (creates or truncates) the file, gives the caching advice and
  // tunes the platform (AIOInit). numBuffers is the size of the caller's
  // buffer pool (the default of two tuning values). Direct I/O, the caching
  // advice and the tuning as `settings` say. A file that cannot be opened
  // still gives an object whose requests fail.
  AsynchronousIO_AIO(const std::string& fileName, std::uint32_t numBuffers, int verbosity,
                     const IOSettings& settings = IOSettings());
  // The same over a file opened with `options` instead of
  // OpenOptions::oneFile (tests: a FIFO that holds a request in progress).
  AsynchronousIO_AIO(const std::string& fileName, std::uint32_t numBuffers, int verbosity,
                     const IOSettings& settings, const OpenOptions& options);
  ~AsynchronousIO_AIO() override;

  // 0 when queued, -1 when the platform refused (errno set; the handle is
  // issued all the same and its wait returns the refusal's code).
  int iwrite(const char* buffer, std::uint64_t size, std::int64_t offset,
             std::uint32_t* handle) override;
  int iread(char* buffer, std::uint64_t size, std::int64_t offset, std::uint32_t* handle) override;
  // aio_cancel for the handle's request: AIO_CANCELED, AIO_NOTCANCELED,
  // AIO_ALLDONE, or -1 (errno set; EINVAL for a handle that is not
  // outstanding). The caller waits for the handle afterwards in every case.
  int cancel(std::uint32_t* handle) override;
  // A handle that is not outstanding is cleared and gives EINVAL (0 for 0).
  int wait(std::uint32_t* handle) override;
  int waitany(std::uint32_t* handles, std::uint32_t count, std::uint32_t* index) override;
  int waitsome(std::uint32_t* handles, std::uint32_t count, std::int32_t* indices,
               std::int32_t* found, std::int32_t* codes = nullptr) override;

  const AIOInit& aioInit() const { return aioInit_; }
  // The descriptors requests are spread over (the first is the opened one).
  std::size_t descriptorCount() const { return descriptors_.size(); }
  // Makes `next` the handle of the next request (0 gives 1), so a test can
  // reach the wrap of the numbering.
  void setNextHandle(std::uint32_t next) { lastHandle_ = next == 0 ? 0 : next - 1; }

 private:
  struct Request;
  using Table = std::map<std::uint32_t, std::unique_ptr<Request>>;

  int start(bool write, char* buffer, std::uint64_t size, std::int64_t offset,
            std::uint32_t* handle);
  std::size_t chooseDescriptor(bool write, std::uint64_t size, std::int64_t offset) const;
  // True when the slot's request has finished (or can never run).
  bool isDone(std::uint32_t handle) const;
  // Suspends until the request is no longer in progress.
  void suspendUntilDone(const Request& request) const;
  // Suspends until one of the non-zero slots is done.
  void suspendUntilAnyDone(const std::uint32_t* handles, std::uint32_t count) const;
  // EINPROGRESS while the request runs; otherwise retires it and returns its
  // result code (EINVAL for a handle that is not outstanding).
  int reclaimHandle(std::uint32_t handle);
  // Moves what a short transfer left with blocking calls; the result code.
  int finishShortTransfer(Request& request, std::int64_t count);

  void openDescriptors(std::uint32_t numBuffers);

  std::uint32_t lastHandle_ = 0;
  int verbosity_;
  BufferCachingHint caching_;
  AIOInit aioInit_;
  Table controlBlocks_;
  // descriptors_[0] belongs to file_; the others are duplicates owned here.
  std::vector<int> descriptors_;
  std::vector<std::uint32_t> busy_;  // outstanding requests per descriptor
};

}  // namespace VELM

#endif  // VELM_ASYNCIO_ASYNCHRONOUSIO_AIO_H
