// AsynchronousIO over POSIX asynchronous I/O (glibc's, in librt): iwrite and
// iread queue a request and return at once; the platform's worker threads
// move the bytes; the waits suspend until requests have finished and collect
// their results.
//
// Handles, the waits and their lines as RequestQueue gives them, under the
// name "AsynchronousIO_AIO" ("AsynchronousIO_AIO: assign handle <h> to write
// op at offset <offset>", "AsynchronousIO_AIO: reclaim handle <h>"); a poll
// of a request still running writes "AsynchronousIO_AIO: aio_error returned
// code <EINPROGRESS>, <text>" at verbosity 2 and above.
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
// Space ahead of the writes (PosixFile::reserveAhead's fallocate) is reserved
// on a thread of the object's own, asked for when a write ends past the
// reserved end less half the step (BackgroundReservation), so that the
// caller never waits in the fallocate (on ext4 it waits for the file's lock
// that a buffered write holds) and the writes normally land in space already
// reserved. removeFile and destruction wait for a reservation being made
// before they give the space beyond the file's size back.
//
// Destruction cancels the requests still outstanding and waits for all of
// them before it frees their control blocks and closes the file.
//
// Threading: one caller thread; the platform's threads touch only the buffers
// and control blocks of outstanding requests, the reservation's thread only
// the file's descriptor.
#ifndef VELM_ASYNCIO_ASYNCHRONOUSIO_AIO_H
#define VELM_ASYNCIO_ASYNCHRONOUSIO_AIO_H

#include <aio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velm/asyncio/RequestQueue.h"
#include "velm/file/BufferCachingHint.h"
#include "velm/file/IOSettings.h"

namespace VELM {

// Tuning of the platform's asynchronous I/O with glibc's aio_init, as
// IOSettings::aioTuning gives it for the pool's number of buffers
// (useAioInit 0 skips the call). When the call is made and the verbosity
// is not 0, "AIOInit: threads <t> num <n> idle_time <s>" goes to the log
// stream. glibc takes the thread and request numbers only from a call before
// the first request of the process.
struct AIOInit {
  AIOInit(const AioTuning& tuning, int verbosity);

  std::int32_t useAioInit;
  std::int32_t threads;
  std::int32_t num;
  std::int32_t idleTime;
};

class AsynchronousIO_AIO final : public RequestQueue {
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

  // iwrite, iread: 0 when queued, -1 when the platform refused (errno set;
  // the handle is issued all the same and its wait returns the refusal's
  // code). cancel: aio_cancel for the handle's request: AIO_CANCELED,
  // AIO_NOTCANCELED, AIO_ALLDONE, or -1 (errno set; EINVAL for a handle that
  // is not outstanding); the caller waits for the handle afterwards in every
  // case. wait: a handle that is not outstanding is cleared and gives EINVAL.

  const AIOInit& aioInit() const { return aioInit_; }
  // The descriptors requests are spread over (the first is the opened one).
  std::size_t descriptorCount() const { return descriptors_.size(); }

 private:
  struct Request;

  int startRequest(bool write, char* buffer, std::uint64_t size, std::int64_t offset,
                   std::uint32_t* handle) override;
  int cancelRequest(QueuedRequest& request) override;
  std::size_t chooseDescriptor(bool write, std::uint64_t size, std::int64_t offset) const;
  // True when the slot's request has finished (or can never run).
  bool isDone(std::uint32_t handle) const;
  // Suspends until the request is no longer in progress.
  void suspendUntilDone(const Request& request) const;
  bool pollRequest(QueuedRequest& request) override;
  void suspendForAny(const std::uint32_t* handles, std::uint32_t count) override;
  int collectRequest(QueuedRequest& request) override;
  // Moves what a short transfer left with blocking calls; the result code.
  int finishShortTransfer(Request& request, std::int64_t count);

  void openDescriptors(std::uint32_t numBuffers);

  BufferCachingHint caching_;
  AIOInit aioInit_;
  // descriptors_[0] belongs to file_; the others are duplicates owned here.
  std::vector<int> descriptors_;
  std::vector<std::uint32_t> busy_;  // outstanding requests per descriptor
};

}  // namespace VELM

#endif  // VELM_ASYNCIO_ASYNCHRONOUSIO_AIO_H
