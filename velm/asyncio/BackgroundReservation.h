// Space reserved ahead of the writes of one file, made on a thread of its
// own: for the kinds that start their requests on the caller's thread
// (MB_AIO, MB_MPIO), where the fallocate would otherwise be the caller's
// largest single cost (on tmpfs it allocates and zeroes the pages: more than
// half of the caller's samples in a push of 1 GiB in blocks of 32 MiB).
//
// How far and how much as PosixFile::reserveAhead (Reserve::KeepSize), but
// asked for early: once a write ends past the reserved end less half the
// step, the next reservation is queued on the object's BackgroundWorker, so
// that the writes normally land in space already reserved. At most one
// reservation is under way; a write that comes while one is only starts the
// next one after it. The worker makes it in pieces of 64 MiB (only the
// platform call: PosixFile::reserve), so that the file's writes, which on
// tmpfs wait for its inode lock while a fallocate zeroes pages, wait for
// one piece at most, and so that stop can leave the rest out (smaller
// pieces pushed faster on tmpfs but slower on ext4, where each call waits
// for the writes: 16 MiB cost a push there a fifth). Its outcome is settled in the PosixFile on the caller's
// thread, by the next write, finish or stop: what was made counts, and a
// refused piece ends the reservations of the file silently, as a refusal in
// reserveAhead does.
//
// The caller never waits for a reservation, except in finish and stop. The
// owner calls stop before it gives reserved space back, truncates, removes
// or closes the file: the pieces not yet made are left out (the space would
// be given back at once), the one being made is waited for. The destructor
// calls stop too, so the object must be destroyed before the file (declared
// after it).
//
// Threading: one caller thread; the job reads only the file's descriptor.
#ifndef VELM_ASYNCIO_BACKGROUNDRESERVATION_H
#define VELM_ASYNCIO_BACKGROUNDRESERVATION_H

#include <atomic>
#include <cstdint>

#include "velm/file/PosixFile.h"
#include "velm/worker/BackgroundWorker.h"

namespace VELM {

class BackgroundReservation {
 public:
  explicit BackgroundReservation(PosixFile& file) : file_(file) {}
  BackgroundReservation(const BackgroundReservation&) = delete;
  BackgroundReservation& operator=(const BackgroundReservation&) = delete;
  ~BackgroundReservation() { stop(); }

  // Before a write of `size` bytes at `offset` is started: settles a
  // reservation that has been made meanwhile and, when none is under way and
  // one is due, queues the next. Never waits.
  void beforeWrite(std::int64_t offset, std::uint64_t size);
  // Waits for the reservation under way, if any, and settles it.
  void finish();
  // The same, but the pieces of it not begun yet are left out.
  void stop();

 private:
  static constexpr std::int64_t kPiece = 64 << 20;

  // The job: pending_ piece by piece, until done, refused or stopped.
  void makePending();
  void settle();

  PosixFile& file_;
  // Given to the job before it is queued, left alone until it has run.
  PosixFile::Reservation pending_;
  // Written by the job; read once its ticket has finished: how far it got,
  // and the refusal that stopped it.
  std::int64_t madeTo_ = 0;
  int error_ = 0;
  // Set by stop while the job may run.
  std::atomic<bool> stopping_{false};
  BackgroundWorker::Ticket ticket_ = 0;
  // Last: destroyed first, after its jobs have run.
  BackgroundWorker worker_;
};

}  // namespace VELM

#endif  // VELM_ASYNCIO_BACKGROUNDRESERVATION_H
