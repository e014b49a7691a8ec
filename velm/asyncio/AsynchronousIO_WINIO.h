// AsynchronousIO over Windows overlapped I/O: the file is opened with
// FILE_FLAG_OVERLAPPED (and FILE_FLAG_NO_BUFFERING when VELM_ODIRECT is 1);
// iwrite and iread start a ReadFile/WriteFile with one OVERLAPPED and one
// event of their own and return; the waits collect the results with
// GetOverlappedResult, the waits over several handles through
// WaitForMultipleObjects on their events (at most 64 at a time, so longer
// lists are polled and waited for in groups of 64).
//
// Handles, the waits and their lines as RequestQueue gives them, under the
// name "AsynchronousIO_WINIO" ("AsynchronousIO_WINIO: assign handle <h> to
// write op at offset <offset>", "AsynchronousIO_WINIO: reclaim handle <h>").
//
// Results (codes of wait, waitany, waitsome, waitall; errno values):
// - 0: the whole range was moved. A transfer that came back short is
//   continued (another overlapped transfer of the rest) until it is whole or
//   makes no progress.
// - EIO for a short transfer ("error: VELM: returnBlock: unexpected result
//   size <count> that should have been <size> (or 0)"; a read entirely
//   beyond the end of the file gets EIO without the line).
// - for a failed transfer, the errno value nearest to its Win32 error, after
//   "error: AsynchronousIO_WINIO: <WriteFile|ReadFile> of <size> bytes at
//   offset <offset> failed: <FormatMessage text>". A transfer that Windows
//   refused to start is reported the same way by the wait that retires it.
// - a cancelled write gives 0 (the caller replaces it); a cancelled read
//   gives ECANCELED.
// Every finished request is retired: its event closed, its slot cleared.
//
// Direct I/O: FILE_FLAG_NO_BUFFERING wants buffers, sizes and offsets that
// are multiples of the volume's sector size. Wine ignores the flag, so the
// object checks the alignment itself: a misaligned request is refused before
// Windows sees it ("error: AsynchronousIO_WINIO: direct transfer of <size>
// bytes at offset <offset> is not aligned to the sector size <n>"); iwrite
// or iread returns -1 (errno EINVAL) and the wait of its handle EINVAL.
//
// cancel: CancelIoEx for the handle's request; 0 when asked, 1 when the
// request had finished already (Windows answers ERROR_NOT_FOUND), -1 with
// errno EINVAL for a handle that is not outstanding. The caller waits for
// the handle afterwards in every case.
//
// Destruction cancels what is outstanding and waits for every request before
// it releases their OVERLAPPED records and closes the file.
//
// Threading: one caller thread. Windows touches only the buffers and
// OVERLAPPED records of outstanding requests.
#ifndef VELM_ASYNCIO_ASYNCHRONOUSIO_WINIO_H
#define VELM_ASYNCIO_ASYNCHRONOUSIO_WINIO_H

#include <cstdint>
#include <memory>
#include <string>

#include "velm/asyncio/RequestQueue.h"
#include "velm/file/IOSettings.h"

namespace VELM {

class AsynchronousIO_WINIO final : public RequestQueue {
 public:
  // Opens (creates or empties) the file by the opening policy of the file
  // layer (OpenOptions::oneFile, overlapped), with its lines; direct I/O as
  // settings.oDirect says. A file that cannot be opened gives an object
  // whose requests fail.
  AsynchronousIO_WINIO(const std::string& fileName, int verbosity, const IOSettings& settings);
  ~AsynchronousIO_WINIO() override;

  // An overlapped read waited for at once: 0 when whole, EIO when the end of
  // the file came first (no line), else the failure's errno value (after its
  // line).
  int read(char* buffer, std::uint64_t size, std::int64_t offset) override;
  // wait: a handle that is not outstanding is cleared and gives EINVAL.

  bool direct() const { return direct_; }
  // The alignment direct requests must keep (1 without direct I/O).
  std::uint64_t alignment() const override { return alignment_; }

 private:
  struct Request;

  int startRequest(bool write, char* buffer, std::uint64_t size, std::int64_t offset,
                   std::uint32_t* handle) override;
  int cancelRequest(QueuedRequest& request) override;
  // Starts the next piece of the request's range; false when Windows
  // refused (the code is kept in the request).
  bool startPiece(Request& request);
  bool isDone(const Request& request) const;
  // Blocks until the request's pieces are over (continuing short ones).
  void runToEnd(Request& request);
  bool pollRequest(QueuedRequest& request) override;
  // Blocks until one of the listed outstanding requests is done.
  void suspendForAny(const std::uint32_t* handles, std::uint32_t count) override;
  // The code of the finished request; the size line of a short transfer
  // unless the request is the blocking read's (which reports by its code
  // alone).
  int collectRequest(QueuedRequest& request) override;
  bool aligned(const char* buffer, std::uint64_t size, std::int64_t offset) const;

  void* handle_;  // the file's Win32 handle (nullptr when it is not open)
  bool direct_ = false;
  std::uint64_t alignment_ = 1;
};

}  // namespace VELM

#endif  // VELM_ASYNCIO_ASYNCHRONOUSIO_WINIO_H
