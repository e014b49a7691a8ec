// AsynchronousIO over MPI-IO: each process opens its own file over
// MPI_COMM_SELF; iwrite and iread start MPI_File_iwrite_at / MPI_File_iread_at
// and return at once; the waits poll the requests with MPI_Request_get_status
// (a spin of about 200 us, then pauses of 50 us) and free them with MPI_Request_free.
// Open MPI 4.1 crashes in MPI_Wait, MPI_Test and MPI_Waitsome on a file
// request that failed; such a request shows here as a short count, and the
// blocking continuation of the rest reports the failure. On a parallel file
// system (Lustre, GPFS, BeeGFS) MPI's own driver moves the bytes, tuned by the
// hints given.
//
// Opening: the file is first created or truncated by the one-file opening of
// AsyncIOOneFile (mode 0600, a symbolic link at the path is refused, O_DIRECT
// as the settings say), whose descriptor also gets the caching advice and
// reserves space ahead of writes (on a thread of its own, asked for early:
// BackgroundReservation, as for AsynchronousIO_AIO); MPI then
// opens the same path without MPI_MODE_CREATE, and the object checks that
// both name the same file. So MPI never creates the file with its own
// permissions. The descriptors MPI opened on the file are then marked
// close-on-exec, as the object's own is. Hints: "key=value" pairs, passed to
// MPI_File_open as an MPI_Info. MPI itself comes from acquireMpi (mpi_runtime.h); when it cannot
// be had, or MPI_File_open fails, the object exists but is not open and every
// transfer fails.
//
// Handles and the waits as RequestQueue gives them. A transfer larger than
// 1 GiB is split into
// requests of at most 1 GiB under one handle. A transfer that overlaps an
// outstanding one first waits for that one, so the file always ends with
// what was started last.
//
// Lines (log stream):
// - verbosity 1: "AsynchronousIO_MPIO: MPI_File_open'ed file '<name>'" with
//   ", hints <list>" when hints were given; "AsynchronousIO_MPIO:
//   MPI_File_close'd file with success".
// - verbosity 2: "AsynchronousIO_MPIO: assign handle <h> to write op at offset
//   <offset>" (or "read op"), "AsynchronousIO_MPIO: reclaim handle <h>".
// - every level: "error: AsynchronousIO_MPIO: <MPI call> of file '<name>'
//   [at offset <offset>] failed: <MPI error string>" for each failure an MPI
//   call reports, and "error: VELM: returnBlock: unexpected result size
//   <count> that should have been <size> (or 0)" for a short transfer, as for
//   AsynchronousIO_AIO.
//
// Results (codes of wait, waitany, waitsome, waitall, read): 0 when the whole
// range was moved (a request that came back short is continued with blocking
// calls first); EIO for a short transfer (a read entirely beyond the end of
// the file gets EIO without the line); for a failed MPI call the errno value
// that matches its error class (mpiErrorToErrno), EIO when none does; EBADF
// when the file is not open.
//
// Open MPI's blocking calls, too, may fail without an error code (they print
// "mca_fbtl_posix_pwritev: error in (p)write(v):<text>" themselves and move
// nothing): that is a short transfer here, reported with EIO.
//
// cancel does nothing (returns 0): a started request always finishes, and the
// caller waits for it before it writes the buffer again.
//
// Reads are spread over up to min(numBuffers, 8) MPI files of the same path
// (each checked to be the file created), since Open MPI's driver serves one
// request of a file at a time; writes all go to the first.
//
// Destruction waits for the requests still outstanding, then closes the MPI
// files (unless MPI was finalized meanwhile) and then the descriptor.
//
// Threading: one caller thread at a time (MPI at MPI_THREAD_SERIALIZED).
#ifndef VELM_ASYNCIO_ASYNCHRONOUSIO_MPIO_H
#define VELM_ASYNCIO_ASYNCHRONOUSIO_MPIO_H

#include <mpi.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "velm/asyncio/RequestQueue.h"
#include "velm/file/BufferCachingHint.h"
#include "velm/file/IOSettings.h"

namespace VELM {

using MpioHints = std::vector<std::pair<std::string, std::string>>;

// Parses "key=value,key=value": keys and values trimmed of blanks, neither
// empty, keys shorter than MPI_MAX_INFO_KEY, values shorter than
// MPI_MAX_INFO_VAL. The empty text (or blanks) gives no hints. False for a
// malformed list, with *hints left empty.
[[nodiscard]] bool parseMpioHints(const std::string& text, MpioHints* hints);

class AsynchronousIO_MPIO final : public RequestQueue {
 public:
  // Opens (creates or truncates) the file as described above, with the hints
  // of settings.mpioHints; a malformed list writes "error:
  // NUBREL_MPIO_HINTS: malformed hint list '<text>' (key=value pairs
  // separated by commas expected); the hints are ignored" and the file is
  // opened without hints.
  // numBuffers (the caller's pool) bounds the MPI files opened for reads.
  AsynchronousIO_MPIO(const std::string& fileName, std::uint32_t numBuffers, int verbosity,
                      const IOSettings& settings = IOSettings());
  ~AsynchronousIO_MPIO() override;

  // iwrite, iread: 0 when started; -1 when MPI refused to start it (the
  // handle is issued all the same and its wait returns the failure's code).
  // Blocking MPI_File_read_at, beside the requests; codes as above.
  int read(char* buffer, std::uint64_t size, std::int64_t offset) override;
  // Does nothing: 0 for every handle.
  int cancel(std::uint32_t* /*handle*/) override { return 0; }
  // wait: a handle that is not outstanding is cleared and gives 0.
  bool isOpen() const override { return file_.isOpen() && !mpiFiles_.empty(); }
  // removeFile: the one-file removal (only while the path still names the
  // file that was opened; the open handles stay usable).

  // The hints given to MPI_File_open (none after a malformed list).
  const MpioHints& hints() const { return hints_; }
 private:
  // One MPI request of a transfer; count is -1 until it has completed.
  struct Piece {
    MPI_Request request = MPI_REQUEST_NULL;
    std::size_t file = 0;  // index in mpiFiles_
    std::uint64_t size = 0;
    std::int64_t count = -1;
    int error = MPI_SUCCESS;
  };
  struct Transfer : QueuedRequest {
    int refusal = 0;  // errno value of a transfer that could not be started
    std::vector<Piece> pieces;
  };

  // Opens `handles` MPI files of the path (at least the first, or none).
  void openWithMpi(const std::string& hintText, std::uint32_t handles);
  // Closes every MPI file; false when a close failed (its line written).
  bool closeMpiFiles();
  // The MPI file for a new request: the first for writes, else the least busy.
  std::size_t chooseFile(bool write) const;
  int startRequest(bool write, char* buffer, std::uint64_t size, std::int64_t offset,
                   std::uint32_t* handle) override;
  // Waits for the outstanding transfers that overlap the range.
  void waitForOverlapping(std::uint64_t size, std::int64_t offset);
  // Collects the piece if its request has completed; true when it has.
  bool completePiece(Piece& piece);
  // Completes what has finished of the transfer (blocking: all of it); true
  // when every piece has completed.
  bool progress(Transfer& transfer, bool block);
  bool pollRequest(QueuedRequest& request) override;
  // Blocks until at least one piece of the listed transfers completes.
  void suspendForAny(const std::uint32_t* handles, std::uint32_t count) override;
  // Completes the transfer: its result code, with the lines above.
  int collectRequest(QueuedRequest& request) override;
  // Moves what a short transfer left with blocking calls; the result code.
  int finishShortTransfer(const Transfer& transfer, std::uint64_t done);
  // Writes the error line of a failed MPI call; the matching errno value.
  int reportMpiError(const char* call, std::int64_t offset, int code);

  BufferCachingHint caching_;
  MpioHints hints_;
  // The MPI files of the path; writes and blocking calls use the first.
  std::vector<MPI_File> mpiFiles_;
  std::vector<std::uint32_t> busy_;  // outstanding requests per MPI file
};

}  // namespace VELM

#endif  // VELM_ASYNCIO_ASYNCHRONOUSIO_MPIO_H
