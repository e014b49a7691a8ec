#include "velm/asyncio/BackgroundReservation.h"

#include <algorithm>

namespace VELM {

void BackgroundReservation::beforeWrite(std::int64_t offset, std::uint64_t size) {
  if (ticket_ != 0) {
    if (!worker_.finished(ticket_)) return;
    settle();
  }
  const PosixFile::Reservation next =
      file_.planReservation(offset, size, PosixFile::Reserve::KeepSize, true);
  if (!next.due()) return;
  pending_ = next;
  madeTo_ = next.from;
  error_ = 0;
  ticket_ = worker_.submit([this] { makePending(); });
}

void BackgroundReservation::makePending() {
  // In pieces: on tmpfs a fallocate holds the file's inode lock while it
  // zeroes the pages, and the writes of the file wait for that lock.
  PosixFile::Reservation piece = pending_;
  while (piece.from < pending_.to && !stopping_.load(std::memory_order_relaxed)) {
    piece.to = pending_.to - piece.from > kPiece ? piece.from + kPiece : pending_.to;
    error_ = file_.reserve(piece);
    if (error_ != 0) return;
    madeTo_ = piece.to;
    piece.from = piece.to;
  }
}

void BackgroundReservation::finish() {
  if (ticket_ == 0) return;
  worker_.waitFor(ticket_);
  settle();
}

void BackgroundReservation::stop() {
  if (ticket_ == 0) return;
  stopping_.store(true, std::memory_order_relaxed);
  finish();
  stopping_.store(false, std::memory_order_relaxed);
}

void BackgroundReservation::settle() {
  // What was made counts (and is given back at the end) even when a later
  // piece was refused or the rest was left undone.
  PosixFile::Reservation made = pending_;
  made.to = madeTo_;
  file_.settleReservation(made, 0);
  if (error_ != 0) file_.settleReservation(pending_, error_);
  ticket_ = 0;
}

}  // namespace VELM
