// The part that every AsynchronousIO kind with a queue of requests shares
// (AIO, LIBAIO, MPIO, WINIO): handle numbering, the table of outstanding
// requests, reclaim, the waits and their lines. A kind says only how it
// starts one request (startRequest, which enters it here), how it cancels
// one, and how it learns of and collects one (pollRequest, suspendForAny,
// collectRequest).
//
// Handles: reads and writes share one counter; the first request of an
// object gets 1, the next 2, ...; 0 and handles still outstanding are skipped
// when the counter wraps. Lines at verbosity 2 and above: "<kind>: assign
// handle <h> to write op at offset <offset>" (or "read op"), written where the
// kind calls traceAssign, and "<kind>: reclaim handle <h>" when a request is
// retired.
//
// Waits: wait blocks until its request has finished and retires it. waitany
// and waitsome suspend until a listed request has finished (again when the
// suspension ends early) and retire the finished ones in ascending slot
// order; waitall waits on each slot in turn. A retired request is out of the
// table and its slot is 0, whatever its result; its code is what
// collectRequest gave. A non-zero handle that is not outstanding is cleared
// and gives the kind's unknownHandleCode (0 for the slot 0).
//
// Threading: one caller thread; the table locks nothing.
#ifndef VELM_ASYNCIO_REQUESTQUEUE_H
#define VELM_ASYNCIO_REQUESTQUEUE_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "velm/asyncio/AsyncIOOneFile.h"

namespace VELM {

// What the table knows of a request; each kind derives its own record.
struct QueuedRequest {
  virtual ~QueuedRequest() = default;

  bool write = false;
  char* buffer = nullptr;
  std::uint64_t size = 0;  // as requested
  std::int64_t offset = 0;
  bool quiet = false;  // no size line for a short transfer (readAndWait)
};

// The constants that tell one kind's lines and codes from another's.
struct QueueTraits {
  const char* name;        // starts every line of the table: "AsynchronousIO_AIO"
  int unknownHandleCode;   // what wait gives for a handle that is not outstanding
  bool signedReclaimLine;  // the reclaim line shows the handle as a signed 32-bit number
};

class RequestQueue : public AsyncIOOneFile {
 public:
  // startRequest for a write (the kinds only read a write's buffer) or a read.
  int iwrite(const char* buffer, std::uint64_t size, std::int64_t offset,
             std::uint32_t* handle) final {
    return startRequest(true, const_cast<char*>(buffer), size, offset, handle);
  }
  int iread(char* buffer, std::uint64_t size, std::int64_t offset, std::uint32_t* handle) final {
    return startRequest(false, buffer, size, offset, handle);
  }
  // -1 with errno EINVAL for a handle that is not outstanding; otherwise
  // cancelRequest. Neither waits nor clears the slot.
  int cancel(std::uint32_t* handle) override;
  int wait(std::uint32_t* handle) final;
  // 0 when the request retired succeeded, else its code.
  int waitany(std::uint32_t* handles, std::uint32_t count, std::uint32_t* index) final;
  int waitsome(std::uint32_t* handles, std::uint32_t count, std::int32_t* indices,
               std::int32_t* found, std::int32_t* codes = nullptr) final;
  // One pass of pollRequest over the listed requests, retiring the finished.
  int testsome(std::uint32_t* handles, std::uint32_t count, std::int32_t* indices,
               std::int32_t* found, std::int32_t* codes = nullptr) final;

  // Makes `next` the handle of the next request (0 gives 1), so a test can
  // reach the wrap of the numbering.
  void setNextHandle(std::uint32_t next) { lastHandle_ = next == 0 ? 0 : next - 1; }

 protected:
  using Table = std::map<std::uint32_t, std::unique_ptr<QueuedRequest>>;

  // Open the file as AsyncIOOneFile does.
  RequestQueue(const QueueTraits& traits, const std::string& fileName, const IOSettings& settings,
               int verbosity);
  RequestQueue(const QueueTraits& traits, const std::string& fileName, const OpenOptions& options,
               int verbosity);

  // Starts one request: enters it (enter), hands it to the platform and
  // writes the assign line (traceAssign) where the kind's lines want it. 0
  // when started; -1 with errno set when refused (the handle is issued all the
  // same and its wait gives the refusal's code).
  virtual int startRequest(bool write, char* buffer, std::uint64_t size, std::int64_t offset,
                           std::uint32_t* handle) = 0;
  // The platform's answer to a cancel of an outstanding request; 0 where a
  // started request always runs to its end.
  virtual int cancelRequest(QueuedRequest& /*request*/) { return 0; }
  // A read started and waited for at once: its code. Without `shortLine` a
  // short read reports by its code alone.
  int readAndWait(char* buffer, std::uint64_t size, std::int64_t offset, bool shortLine);

  // Describes the request (direction, buffer, size, offset), gives it the
  // next free handle, enters it in the table (it is owned here until it is
  // retired) and stores the handle in *handle.
  template <class Request>
  Request& enter(std::unique_ptr<Request> request, bool write, char* buffer, std::uint64_t size,
                 std::int64_t offset, std::uint32_t* handle) {
    Request& entered = *request;
    entered.write = write;
    entered.buffer = buffer;
    entered.size = size;
    entered.offset = offset;
    enterRequest(std::move(request), handle);
    return entered;
  }
  // The assign line of the request with `handle` (verbosity 2 and above).
  void traceAssign(std::uint32_t handle, const QueuedRequest& request) const;
  // The request of an outstanding handle; nullptr for any other value.
  QueuedRequest* findRequest(std::uint32_t handle) const;
  const Table& requests() const { return requests_; }
  // Collects and retires every request still in the table (destruction).
  void retireAll();
  // Drops every request without collecting it or writing a line (the kind
  // has made sure that the platform is done with them).
  void dropAll() { requests_.clear(); }
  // "warning: <kind>: <count> operations still outstanding at destruction
  // are cancelled or waited for" (or "are waited for" without `cancelled`).
  void warnOutstanding(std::size_t count, bool cancelled) const;

  // "error: VELM: returnBlock: unexpected result size <done> that should
  // have been <size> (or 0)".
  static void reportShortTransfer(std::uint64_t done, std::uint64_t size);
  // EIO for a request that moved only `done` of its bytes, with the line
  // above; no line for a read that found nothing at all (it lies beyond the
  // end of the file), nor for the read of readAndWait without its line.
  static int shortTransferCode(const QueuedRequest& request, std::uint64_t done);
  // A cancelled write has been superseded by its caller: 0; a cancelled read
  // leaves a buffer without data: ECANCELED.
  static int cancelledCode(const QueuedRequest& request);

  // Does not block: true when the request has finished (or can never run).
  // May advance it and write trace lines.
  virtual bool pollRequest(QueuedRequest& request) = 0;
  // Blocks until a request of a non-zero listed slot has finished; it may
  // return early (a signal): the waits then poll and suspend again.
  virtual void suspendForAny(const std::uint32_t* handles, std::uint32_t count) = 0;
  // Blocks until the request has finished, releases what the kind holds for
  // it and returns its code (0, or an errno value after its error line).
  virtual int collectRequest(QueuedRequest& request) = 0;

  const int verbosity_;

 private:
  void enterRequest(std::unique_ptr<QueuedRequest> request, std::uint32_t* handle);
  // collectRequest, the reclaim line and the removal from the table.
  int retire(std::uint32_t handle, QueuedRequest& request);
  // Retires the slot's request if it has finished: true with its code (the
  // unknown-handle code for a handle not outstanding); false while it runs.
  bool retireIfFinished(std::uint32_t handle, int* code);
  static bool allEmpty(const std::uint32_t* handles, std::uint32_t count);

  const QueueTraits traits_;
  std::uint32_t lastHandle_ = 0;
  Table requests_;
};

}  // namespace VELM

#endif  // VELM_ASYNCIO_REQUESTQUEUE_H
