/*
 * Plans and settles reservations on the caller's thread and runs only the reserve call on the
 * worker; ticket_ keeps the two apart.
 */
#include "velm/asyncio/BackgroundReservation.h"

namespace VELM {

void BackgroundReservation::beforeWrite(std::int64_t offset, std::uint64_t size) {
  if (ticket_ != 0) {
    if (!worker_.finished(ticket_)) return;
    // Settled before planning, so that the next plan takes this outcome into account.
    settle();
  }
  const PosixFile::Reservation next =
      file_.planReservation(offset, size, PosixFile::Reserve::KeepSize, true);
  if (!next.due()) return;
  pending_ = next;
  error_ = 0;
  ticket_ = worker_.submit([this] { error_ = file_.reserve(pending_); });
}

void BackgroundReservation::finish() {
  if (ticket_ == 0) return;
  worker_.waitFor(ticket_);
  settle();
}

void BackgroundReservation::settle() {
  file_.settleReservation(pending_, error_);
  ticket_ = 0;
}

}  // namespace VELM
