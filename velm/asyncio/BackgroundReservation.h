// Space reserved ahead of the writes of one file, made on a thread of its
// own: for the kinds that start their requests on the caller's thread
// (MB_AIO, MB_MPIO), where the caller would otherwise wait in the fallocate
// (a buffered push of 4 GiB on ext4: 11 calls, 1.3 s, up to 0.19 s each,
// mostly waiting for the file's lock that the writes hold).
//
// How far and how much as PosixFile::reserveAhead (Reserve::KeepSize), but
// asked for early: once a write ends past the reserved end less half the
// step, the next reservation is queued on the object's BackgroundWorker, so
// that the writes normally land in space already reserved. At most one
// reservation is under way; a write that comes while one is only starts the
// next one after it. The worker makes it in one platform call
// (PosixFile::reserve): on a disk's file system the call waits for the
// file's lock, which a buffered write holds while it copies, and each call
// makes the writes behind it wait once (in pieces of 64 MiB a buffered 4 GiB
// push on ext4 took 3 % longer in fresh-process pairs). Its outcome is
// settled in the PosixFile on the caller's thread, by the next write or by
// finish: what was made counts, and a refusal ends the reservations of the
// file silently, as a refusal in reserveAhead does.
//
// The caller never waits for a reservation, except in finish. The owner
// calls finish before it gives reserved space back, truncates, removes or
// closes the file. The destructor calls it too, so the object must be
// destroyed before the file (declared after it).
//
// Threading: one caller thread; the job reads only the file's descriptor.
#ifndef VELM_ASYNCIO_BACKGROUNDRESERVATION_H
#define VELM_ASYNCIO_BACKGROUNDRESERVATION_H

#include <cstdint>

#include "velm/file/PosixFile.h"
#include "velm/worker/BackgroundWorker.h"

namespace VELM {

class BackgroundReservation {
 public:
  explicit BackgroundReservation(PosixFile& file) : file_(file) {}
  BackgroundReservation(const BackgroundReservation&) = delete;
  BackgroundReservation& operator=(const BackgroundReservation&) = delete;
  ~BackgroundReservation() { finish(); }

  // Before a write of `size` bytes at `offset` is started: settles a
  // reservation that has been made meanwhile and, when none is under way and
  // one is due, queues the next. Never waits.
  void beforeWrite(std::int64_t offset, std::uint64_t size);
  // Waits for the reservation under way, if any, and settles it.
  void finish();

 private:
  void settle();

  PosixFile& file_;
  // Given to the job before it is queued, left alone until it has run.
  PosixFile::Reservation pending_;
  // Written by the job; read once its ticket has finished: 0, or the
  // refusal.
  int error_ = 0;
  BackgroundWorker::Ticket ticket_ = 0;
  // Last: destroyed first, after its jobs have run.
  BackgroundWorker worker_;
};

}  // namespace VELM

#endif  // VELM_ASYNCIO_BACKGROUNDRESERVATION_H
