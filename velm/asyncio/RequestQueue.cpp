/*
 * Numbers requests, holds them in a table until they are collected, and builds the waits on hooks
 * supplied by a derived kind. A request enters through enterRequest and is finished by retire,
 * which asks the kind for its code, traces it and erases the record. waitany and waitsome
 * alternate suspendForAny with polling, so a suspension that ends early costs one more round.
 */
#include "velm/asyncio/RequestQueue.h"

#include <cerrno>
#include <ostream>
#include <utility>

#include "velm/diag/diag.h"

namespace VELM {

RequestQueue::RequestQueue(const QueueTraits& traits, const std::string& fileName,
                           const IOSettings& settings, int verbosity)
    : AsyncIOOneFile(fileName, settings, verbosity), verbosity_(verbosity), traits_(traits) {}

RequestQueue::RequestQueue(const QueueTraits& traits, const std::string& fileName,
                           const OpenOptions& options, int verbosity)
    : AsyncIOOneFile(fileName, options, verbosity), verbosity_(verbosity), traits_(traits) {}

void RequestQueue::enterRequest(std::unique_ptr<QueuedRequest> request, std::uint32_t* handle) {
  // After 0xFFFFFFFF the increment gives 0, which is skipped; 1 is tried next, then 2 if 1 is
  // still in the table.
  do {
    ++lastHandle_;
  } while (lastHandle_ == 0 || requests_.count(lastHandle_) != 0);
  // Entered before the kind starts it: once under way, the record must stay
  // owned here.
  requests_.emplace(lastHandle_, std::move(request));
  *handle = lastHandle_;
}

void RequestQueue::traceAssign(std::uint32_t handle, const QueuedRequest& request) const {
  if (verbosity_ < 2) return;
  *logStream << traits_.name << ": assign handle " << static_cast<std::uint64_t>(handle) << " to "
             << (request.write ? "write" : "read") << " op at offset "
             << static_cast<std::uint64_t>(request.offset) << "\n";
}

QueuedRequest* RequestQueue::findRequest(std::uint32_t handle) const {
  const auto it = requests_.find(handle);
  return it == requests_.end() ? nullptr : it->second.get();
}

int RequestQueue::retire(std::uint32_t handle, QueuedRequest& request) {
  const int code = collectRequest(request);
  if (verbosity_ >= 2) {
    *logStream << traits_.name << ": reclaim handle ";
    // For handle 0xFFFFFFFF the signed form prints -1, the unsigned one 4294967295.
    if (traits_.signedReclaimLine) {
      *logStream << static_cast<std::int32_t>(handle);
    } else {
      *logStream << static_cast<std::uint64_t>(handle);
    }
    *logStream << "\n";
  }
  // Destroys the record that `request` refers to, so nothing may use the reference from here on.
  requests_.erase(handle);
  return code;
}

// Fetches begin() anew each round, since retire erases the entry it was given. This reaches the
// pure virtual collectRequest, so a kind must call it no later than its own destructor, while its
// override is still in place.
void RequestQueue::retireAll() {
  while (!requests_.empty()) {
    const auto first = requests_.begin();
    (void)retire(first->first, *first->second);  // failures are reported by their lines
  }
}

void RequestQueue::warnOutstanding(std::size_t count, bool cancelled) const {
  *logStream << "warning: " << traits_.name << ": " << count
             << " operations still outstanding at destruction are "
             << (cancelled ? "cancelled or waited for" : "waited for") << "\n";
}

void RequestQueue::reportShortTransfer(std::uint64_t done, std::uint64_t size) {
  *logStream << "error: VELM: returnBlock: unexpected result size "
             << static_cast<std::int64_t>(done) << " that should have been " << size
             << " (or 0)\n";
}

// For a size of 16 without quiet, a write with done 0 gets the line, a read with done 0 does not,
// and a read with done 8 does; all three give EIO.
int RequestQueue::shortTransferCode(const QueuedRequest& request, std::uint64_t done) {
  if (!request.quiet && (request.write || done != 0)) reportShortTransfer(done, request.size);
  return EIO;
}

int RequestQueue::cancelledCode(const QueuedRequest& request) {
  return request.write ? 0 : ECANCELED;
}

bool RequestQueue::allEmpty(const std::uint32_t* handles, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    if (handles[i] != 0) return false;
  }
  return true;
}

bool RequestQueue::retireIfFinished(std::uint32_t handle, int* code) {
  QueuedRequest* request = findRequest(handle);
  if (request == nullptr) {
    *code = traits_.unknownHandleCode;
    // A stale handle counts as finished so that the caller clears its slot; answering false would
    // keep waitany and waitsome looping on it.
    return true;
  }
  if (!pollRequest(*request)) return false;
  *code = retire(handle, *request);
  return true;
}

int RequestQueue::cancel(std::uint32_t* handle) {
  QueuedRequest* request = findRequest(*handle);
  if (request == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return cancelRequest(*request);
}

int RequestQueue::readAndWait(char* buffer, std::uint64_t size, std::int64_t offset,
                              bool shortLine) {
  std::uint32_t handle = 0;
  (void)startRequest(false, buffer, size, offset, &handle);  // a refusal is reported by the wait
  // The lookup has no null test: it relies on startRequest entering the request even when refusing
  // it. The flag must be set before the wait collects the result.
  findRequest(handle)->quiet = !shortLine;
  return wait(&handle);
}

int RequestQueue::wait(std::uint32_t* handle) {
  const std::uint32_t h = *handle;
  if (h == 0) return 0;
  *handle = 0;
  QueuedRequest* request = findRequest(h);
  if (request == nullptr) return traits_.unknownHandleCode;
  return retire(h, *request);
}

// Retires one request per call. With slots {0, 5, 7} and only 7 finished, *index becomes 2 and the
// slots {0, 5, 0}. If all slots are 0, *index keeps its value.
int RequestQueue::waitany(std::uint32_t* handles, std::uint32_t count, std::uint32_t* index) {
  if (allEmpty(handles, count)) return 0;
  for (;;) {
    suspendForAny(handles, count);
    for (std::uint32_t i = 0; i < count; ++i) {
      int code = 0;
      if (handles[i] == 0 || !retireIfFinished(handles[i], &code)) continue;
      *index = i;
      handles[i] = 0;
      return code;
    }
  }
}

int RequestQueue::waitsome(std::uint32_t* handles, std::uint32_t count, std::int32_t* indices,
                           std::int32_t* found, std::int32_t* codes) {
  *found = 0;
  int result = 0;
  while (*found == 0 && !allEmpty(handles, count)) {
    suspendForAny(handles, count);
    result = testsome(handles, count, indices, found, codes);
  }
  return result;
}

// indices is packed, while codes follows the slots: with {0, 5, 7} and only 7 finished, indices[0]
// is 2 and the code goes to codes[2]. The result is the first failure in slot order.
int RequestQueue::testsome(std::uint32_t* handles, std::uint32_t count, std::int32_t* indices,
                           std::int32_t* found, std::int32_t* codes) {
  *found = 0;
  int result = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    int code = 0;
    if (handles[i] == 0 || !retireIfFinished(handles[i], &code)) continue;
    indices[(*found)++] = static_cast<std::int32_t>(i);
    handles[i] = 0;
    if (codes != nullptr) codes[i] = code;
    if (result == 0) result = code;
  }
  return result;
}

}  // namespace VELM
