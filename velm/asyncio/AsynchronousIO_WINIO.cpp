/*
 * Carries out the queue's requests as overlapped Windows transfers, split into pieces where one
 * call cannot move the whole range. startRequest enters a record, checks it and hands the first
 * piece to Windows; runToEnd collects each piece and starts the next, and collectRequest turns
 * what the record then holds into an errno value. A start that fails for any reason but
 * misalignment still returns 0 and leaves its Win32 code in the record for the wait to report.
 * Polling, cancelling and waiting all go by the record's running flag, which is set when a piece
 * starts and cleared once its result is fetched.
 */
#include "velm/asyncio/AsynchronousIO_WINIO.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <vector>

#include "velm/diag/diag.h"
#include "velm/file/Win32File.h"

namespace VELM {

// Windows keeps the address of overlapped while a piece runs, so a record must not be moved or
// freed before that piece is over.
struct AsynchronousIO_WINIO::Request : QueuedRequest {
  OVERLAPPED overlapped = {};
  // Shared by all pieces of the request; it stays null when the request is refused, empty or made
  // on a file that is not open.
  HANDLE event = nullptr;
  std::uint64_t done = 0;  // bytes moved by finished pieces
  bool running = false;    // a piece is with Windows
  bool cancelled = false;  // CancelIoEx took it
  bool aborted = false;    // Windows ended a piece as cancelled
  DWORD error = 0;         // Win32 code of a refused or failed piece
  int refusal = 0;         // errno of a request refused before Windows saw it

  ~Request() override {
    if (event != nullptr) (void)CloseHandle(event);
  }
};

namespace {

constexpr QueueTraits kTraits{"AsynchronousIO_WINIO", EINVAL, false};

// Called while the base is being initialised, before direct_ exists, hence the flag as an
// argument.
OpenOptions overlappedFile(bool direct) {
  OpenOptions options = OpenOptions::oneFile(direct);
  options.overlapped = true;
  return options;
}

}  // namespace

AsynchronousIO_WINIO::AsynchronousIO_WINIO(const std::string& fileName, int verbosity,
                                           const IOSettings& settings)
    : RequestQueue(kTraits, fileName, overlappedFile(settings.oDirect != 0), verbosity),
      handle_(file_.nativeHandle()),
      direct_(settings.oDirect != 0) {
  if (direct_) alignment_ = win32::sectorSize(fileName);
}

// All cancels go out before the first wait, so the requests wind down together. The waiting is
// done here because virtual calls no longer reach this class's overrides once its destructor has
// ended.
AsynchronousIO_WINIO::~AsynchronousIO_WINIO() {
  if (requests().empty()) return;
  warnOutstanding(requests().size(), true);
  for (const auto& entry : requests()) {
    Request& request = static_cast<Request&>(*entry.second);
    // A request may still finish between this test and the call; CancelIoEx then fails, which does
    // not matter, as the request is collected below either way.
    if (request.running && !HasOverlappedIoCompleted(&request.overlapped)) {
      (void)CancelIoEx(static_cast<HANDLE>(handle_), &request.overlapped);
    }
  }
  // Windows may write into an OVERLAPPED record until its request is done;
  // the file closes after this, with the base.
  retireAll();
}

bool AsynchronousIO_WINIO::aligned(const char* buffer, std::uint64_t size,
                                   std::int64_t offset) const {
  if (!direct_) return true;
  return reinterpret_cast<std::uintptr_t>(buffer) % alignment_ == 0 && size % alignment_ == 0 &&
         static_cast<std::uint64_t>(offset) % alignment_ == 0;
}

bool AsynchronousIO_WINIO::startPiece(Request& request) {
  const DWORD piece =
      static_cast<DWORD>(std::min(request.size - request.done, win32::kMaxTransferPerCall));
  const std::uint64_t at = static_cast<std::uint64_t>(request.offset) + request.done;
  // Each piece starts from a cleared record, since Windows left the previous piece's status in it;
  // the event has to be put back afterwards.
  request.overlapped = OVERLAPPED{};
  // The 64-bit position is split in two halves: 0x100000200 gives Offset 0x200 and OffsetHigh 1.
  request.overlapped.Offset = static_cast<DWORD>(at & 0xffffffffu);
  request.overlapped.OffsetHigh = static_cast<DWORD>(at >> 32);
  request.overlapped.hEvent = request.event;
  HANDLE file = static_cast<HANDLE>(handle_);
  const BOOL started =
      request.write
          ? WriteFile(file, request.buffer + request.done, piece, nullptr, &request.overlapped)
          : ReadFile(file, request.buffer + request.done, piece, nullptr, &request.overlapped);
  // Done at once (TRUE) or under way: either way GetOverlappedResult collects it.
  if (started || GetLastError() == ERROR_IO_PENDING) {
    request.running = true;
    return true;
  }
  // With running false, runToEnd has nothing to wait for, and collectRequest finds the code here.
  // A read that starts at the end of the file can land here with ERROR_HANDLE_EOF.
  request.error = GetLastError();
  request.running = false;
  return false;
}

int AsynchronousIO_WINIO::startRequest(bool write, char* buffer, std::uint64_t size,
                                       std::int64_t offset, std::uint32_t* handle) {
  // The request is entered before any check, so the caller holds a handle to wait for even when
  // the result is -1.
  Request& request = enter(std::make_unique<Request>(), write, buffer, size, offset, handle);
  traceAssign(*handle, request);

  if (!aligned(buffer, size, offset)) {
    *logStream << "error: AsynchronousIO_WINIO: direct transfer of " << size << " bytes at offset "
               << offset << " is not aligned to the sector size " << alignment_ << "\n";
    request.refusal = EINVAL;
    errno = EINVAL;
    return -1;
  }
  if (handle_ == nullptr) {
    request.error = ERROR_INVALID_HANDLE;
    return 0;
  }
  // Nothing is started and done already equals size, so the wait gives 0.
  if (size == 0) return 0;
  // Manual reset, so that a wait in suspendForAny does not use up the signal. The event starts
  // unsignalled.
  request.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (request.event == nullptr) {
    request.error = GetLastError();
    return 0;
  }
  // A refusal is reported by the wait that retires the handle.
  (void)startPiece(request);
  return 0;
}

int AsynchronousIO_WINIO::read(char* buffer, std::uint64_t size, std::int64_t offset) {
  return readAndWait(buffer, size, offset, false);
}

int AsynchronousIO_WINIO::cancelRequest(QueuedRequest& queued) {
  Request& request = static_cast<Request&>(queued);
  if (!request.running) return 1;
  if (CancelIoEx(static_cast<HANDLE>(handle_), &request.overlapped)) {
    // Only a request to stop: the transfer may still complete, so collectRequest also looks at the
    // bytes moved before it calls the request cancelled.
    request.cancelled = true;
    return 0;
  }
  const DWORD code = GetLastError();
  if (code == ERROR_NOT_FOUND) return 1;  // finished before the cancel came
  errno = win32::errnoFromWin32(code);
  return -1;
}

// Tells whether the current piece is over, not whether the range is whole; runToEnd moves whatever
// is left when the request is collected.
bool AsynchronousIO_WINIO::isDone(const Request& request) const {
  return !request.running || HasOverlappedIoCompleted(&request.overlapped);
}

bool AsynchronousIO_WINIO::pollRequest(QueuedRequest& request) {
  return isDone(static_cast<const Request&>(request));
}

// For 4096 bytes of which the first piece moves 1024, done becomes 1024 and the next piece asks
// for 3072 bytes, 1024 further on. If Windows refuses that piece, running stays false and the loop
// ends with the code in the record.
void AsynchronousIO_WINIO::runToEnd(Request& request) {
  while (request.running) {
    DWORD moved = 0;
    const BOOL ok = GetOverlappedResult(static_cast<HANDLE>(handle_), &request.overlapped, &moved,
                                        TRUE);
    request.running = false;
    if (!ok) {
      const DWORD code = GetLastError();
      if (code == ERROR_OPERATION_ABORTED) {
        // Kept apart from error so that a cancelled transfer is not logged as a failed one.
        request.aborted = true;
      } else {
        request.error = code;
      }
      break;
    }
    request.done += moved;
    // A short piece is continued until the range is whole or no progress
    // is made; a cancelled request is not continued.
    if (request.done >= request.size || moved == 0 || request.cancelled) break;
    (void)startPiece(request);
  }
}

// The order of the cases matters. Cancellation comes before errors, yet a cancelled request that
// moved its whole range still gives 0. ERROR_HANDLE_EOF is left out of the failures, so a read
// that meets the end of the file is judged by its byte count as a short transfer.
int AsynchronousIO_WINIO::collectRequest(QueuedRequest& queued) {
  Request& request = static_cast<Request&>(queued);
  runToEnd(request);
  int code = 0;
  if (request.refusal != 0) {
    code = request.refusal;
  } else if (request.aborted || (request.cancelled && request.done < request.size)) {
    code = cancelledCode(request);
  } else if (request.error != 0 && request.error != ERROR_HANDLE_EOF) {
    *logStream << "error: AsynchronousIO_WINIO: " << (request.write ? "WriteFile" : "ReadFile")
               << " of " << request.size << " bytes at offset " << request.offset
               << " failed: " << win32::errorText(request.error) << "\n";
    code = win32::errnoFromWin32(request.error);
  } else if (request.done < request.size) {
    code = shortTransferCode(request, request.done);
  }
  return code;
}

void AsynchronousIO_WINIO::suspendForAny(const std::uint32_t* handles, std::uint32_t count) {
  std::vector<HANDLE> events;
  Request* first = nullptr;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (handles[i] == 0) continue;
    Request* const request = static_cast<Request*>(findRequest(handles[i]));
    // A finished or unknown handle needs no waiting, so the caller can deal with it at once.
    // Requests that pass this test have a piece running and therefore an event.
    if (request == nullptr || isDone(*request)) return;
    if (first == nullptr) first = request;
    events.push_back(request->event);
  }
  if (events.empty()) return;
  // WaitForMultipleObjects takes at most MAXIMUM_WAIT_OBJECTS (64) events:
  // a longer list is waited for in groups, a short while each, in turn.
  const std::size_t groups = (events.size() + MAXIMUM_WAIT_OBJECTS - 1) / MAXIMUM_WAIT_OBJECTS;
  // A single group can block without limit. With 150 events there are three groups, of 64, 64 and
  // 22, and each gets 10 ms so that a signal in another group is soon noticed.
  const DWORD timeout = groups == 1 ? INFINITE : 10;
  for (std::size_t g = 0;; g = (g + 1) % groups) {
    // This index hides the request pointer of the same name inside the loop; the fallback after
    // the loop uses the pointer.
    const std::size_t first = g * MAXIMUM_WAIT_OBJECTS;
    const DWORD n = static_cast<DWORD>(
        std::min<std::size_t>(MAXIMUM_WAIT_OBJECTS, events.size() - first));
    const DWORD result = WaitForMultipleObjects(n, events.data() + first, FALSE, timeout);
    // WAIT_OBJECT_0 is 0, so a result below n names a signalled event. A timeout matches neither
    // test and moves on to the next group.
    if (result < WAIT_OBJECT_0 + n) return;
    if (result == WAIT_FAILED) break;
  }
  // The wait itself failed: block on the first request instead, which is
  // then done.
  runToEnd(*first);
}

}  // namespace VELM
