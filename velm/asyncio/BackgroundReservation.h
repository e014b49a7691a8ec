// Space reserved ahead of the writes of one file, made on a thread of its
// own: for the kinds that start their requests on the caller's thread
// (MB_AIO, MB_MPIO), where the fallocate would otherwise be the caller's
// largest single cost (on tmpfs it allocates and zeroes the pages: 8 % of a
// push's caller time).
//
// How far and how much as PosixFile::reserveAhead (Reserve::KeepSize), but
// asked for early: once a write ends past the reserved end less half the
// step, the next reservation is queued on the object's BackgroundWorker, so
// that the writes normally land in space already reserved. At most one
// reservation is under way; a write that comes while one is only starts the
// next one after it. Its outcome is settled in the PosixFile on the caller's
// thread (the worker only makes the platform call), by the next write or by
// finish. A refused reservation ends the reservations of the file silently,
// as reserveAhead's does.
//
// The caller never waits for a reservation, except in finish, which the
// owner calls before it gives reserved space back, truncates, removes or
// closes the file; the destructor calls it too, so the object must be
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
  // True while a reservation is queued or being made (not yet settled).
  bool underWay() const { return ticket_ != 0; }

 private:
  void settle();

  PosixFile& file_;
  // Given to the job before it is queued, left alone until it has run.
  PosixFile::Reservation pending_;
  // Written by the job; read once its ticket has finished.
  int error_ = 0;
  BackgroundWorker::Ticket ticket_ = 0;
  // Last: destroyed first, after its jobs have run.
  BackgroundWorker worker_;
};

}  // namespace VELM

#endif  // VELM_ASYNCIO_BACKGROUNDRESERVATION_H
