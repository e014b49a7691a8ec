/*
 * Turns a chosen call into a failure that the caller meets where a real one would show, mostly at
 * the wait and not at the start. A struck start leaves a note in failed_, halved_ or corrupted_,
 * keyed by the handle the caller holds. The waits look in failed_ first and answer those without
 * the inner object; other handles go through inner(), are waited for below and end in settle(),
 * which drops the note and zeroes the slot.
 */
#include "testing/FaultyAsyncIO.h"

namespace nubrel_testing {

// Counting before comparing makes nth 1-based: with nth 2, call 1 passes, call 2 fails, and call 3
// fails only with fromThenOn. Each call here counts, so an operation must ask just once.
bool FaultyAsyncIO::strikes(Op op) {
  if (op != fault_.op) return false;
  ++calls_;
  const bool hit = fault_.fromThenOn ? calls_ >= fault_.nth : calls_ == fault_.nth;
  if (hit) ++fired_;
  return hit;
}

std::vector<std::uint32_t> FaultyAsyncIO::inner(const std::uint32_t* handles,
                                                std::uint32_t count) const {
  std::vector<std::uint32_t> copy(handles, handles + count);
  for (std::uint32_t& h : copy) {
    // Handles without an entry stay as they are: zero, ordinary requests and reads to be
    // corrupted, which keep their inner handle.
    const auto it = halved_.find(h);
    if (it != halved_.end()) h = it->second;
  }
  return copy;
}

int FaultyAsyncIO::settle(std::uint32_t* slot, int code) {
  // An error from the inner wait is kept; EIO replaces success only. The lookups need the old
  // handle, so the slot is zeroed last.
  if (halved_.erase(*slot) != 0 && code == 0) code = EIO;
  const auto changed = corrupted_.find(*slot);
  if (changed != corrupted_.end()) {
    if (code == 0) corrupt(changed->second.buffer, changed->second.size);
    corrupted_.erase(changed);
  }
  *slot = 0;
  return code;
}

void FaultyAsyncIO::corrupt(char* buffer, std::uint64_t size) {
  if (size == 0) return;
  // XOR with a nonzero value always changes the byte; for size 8 it is the one at index 4.
  buffer[size / 2] = static_cast<char>(buffer[size / 2] ^ 0x5A);
}

int FaultyAsyncIO::iwrite(const char* buffer, std::uint64_t size, std::int64_t offset,
                          std::uint32_t* handle) {
  if (!strikes(Op::Write)) return ForwardingAsyncIO::iwrite(buffer, size, offset, handle);
  // The start itself reports success, and the error waits in failed_ under a handle the inner
  // object never sees.
  if (fault_.way != Way::Short) {
    failed_[*handle = ownHandle()] = fault_.error;
    return 0;
  }
  std::uint32_t innerHandle = 0;
  const int result = ForwardingAsyncIO::iwrite(buffer, size / 2, offset, &innerHandle);
  halved_[*handle = ownHandle()] = innerHandle;
  return result;
}

int FaultyAsyncIO::iread(char* buffer, std::uint64_t size, std::int64_t offset,
                         std::uint32_t* handle) {
  if (!strikes(Op::Read)) return ForwardingAsyncIO::iread(buffer, size, offset, handle);
  if (fault_.way == Way::Corrupt) {
    const int result = ForwardingAsyncIO::iread(buffer, size, offset, handle);
    // The bytes have not arrived yet, so the range is only remembered here and changed in
    // settle().
    if (*handle != 0) corrupted_[*handle] = Range{buffer, size};
    return result;
  }
  if (fault_.way != Way::Short) {
    failed_[*handle = ownHandle()] = fault_.error;
    return 0;
  }
  std::uint32_t innerHandle = 0;
  const int result = ForwardingAsyncIO::iread(buffer, size / 2, offset, &innerHandle);
  halved_[*handle = ownHandle()] = innerHandle;
  return result;
}

int FaultyAsyncIO::read(char* buffer, std::uint64_t size, std::int64_t offset) {
  if (!strikes(Op::SyncRead)) return ForwardingAsyncIO::read(buffer, size, offset);
  if (fault_.way == Way::Corrupt) {
    const int code = ForwardingAsyncIO::read(buffer, size, offset);
    if (code == 0) corrupt(buffer, size);
    return code;
  }
  if (fault_.way != Way::Short) return fault_.error;
  const int code = ForwardingAsyncIO::read(buffer, size / 2, offset);
  // The first half is in the buffer by now; an inner error takes precedence over EIO.
  return code != 0 ? code : EIO;
}

int FaultyAsyncIO::wait(std::uint32_t* handle) {
  const auto own = failed_.find(*handle);
  if (own != failed_.end()) {
    const int code = own->second;
    failed_.erase(own);
    *handle = 0;
    return code;
  }
  // The inner wait works on a copy, so the caller's slot still holds the key that settle() looks
  // up.
  std::uint32_t innerHandle = inner(handle, 1)[0];
  return settle(handle, ForwardingAsyncIO::wait(&innerHandle));
}

int FaultyAsyncIO::waitany(std::uint32_t* handles, std::uint32_t count, std::uint32_t* index) {
  for (std::uint32_t i = 0; i < count; ++i) {
    if (failed_.count(handles[i]) == 0) continue;
    *index = i;
    return wait(&handles[i]);
  }
  std::vector<std::uint32_t> slots = inner(handles, count);
  const int code = ForwardingAsyncIO::waitany(slots.data(), count, index);
  for (std::uint32_t i = 0; i < count; ++i) {
    // The finished request is the one whose copy was zeroed while the caller's slot is still set;
    // slots that were empty from the start are passed over.
    if (handles[i] != 0 && slots[i] == 0) return settle(&handles[i], code);
  }
  return code;
}

int FaultyAsyncIO::waitsome(std::uint32_t* handles, std::uint32_t count, std::int32_t* indices,
                            std::int32_t* found, std::int32_t* codes) {
  *found = 0;
  // strikes() stands first so that the call is counted whatever the way.
  if (strikes(Op::Waitsome) && fault_.way == Way::Interrupt) return 0;
  std::vector<std::int32_t> results(count, 0);
  for (std::uint32_t i = 0; i < count; ++i) {  // failed starts are finished at once
    if (failed_.count(handles[i]) == 0) continue;
    results[i] = wait(&handles[i]);
    indices[(*found)++] = static_cast<std::int32_t>(i);
  }
  // With a failed start already reported, waiting below could block for no need, so the inner
  // object is asked only when there is none.
  if (*found == 0) {
    std::vector<std::uint32_t> slots = inner(handles, count);
    (void)ForwardingAsyncIO::waitsome(slots.data(), count, indices, found, results.data());
    for (std::int32_t k = 0; k < *found; ++k) {
      // Codes are indexed by slot, not by position in indices: if slot 3 alone finished,
      // indices[0] is 3 and its code is results[3].
      results[indices[k]] = settle(&handles[indices[k]], results[indices[k]]);
    }
  }
  int result = 0;
  for (std::int32_t k = 0; k < *found; ++k) {
    if (codes != nullptr) codes[indices[k]] = results[indices[k]];
    // The first nonzero code in the order of indices becomes the result.
    if (result == 0) result = results[indices[k]];
  }
  return result;
}

int FaultyAsyncIO::waitall(std::uint32_t* handles, std::uint32_t count, std::int32_t* codes) {
  // The inner object's own waitall is not used, as it would not know the handles made by
  // ownHandle().
  return waitEachSlot(handles, count, codes);
}

}  // namespace nubrel_testing
