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

struct AsynchronousIO_WINIO::Request {
  OVERLAPPED overlapped = {};
  HANDLE event = nullptr;
  bool write = false;
  char* buffer = nullptr;
  std::uint64_t size = 0;
  std::int64_t offset = 0;
  std::uint64_t done = 0;  // bytes moved by finished pieces
  bool running = false;    // a piece is with Windows
  bool cancelled = false;  // CancelIoEx took it
  DWORD error = 0;         // Win32 code of a refused or failed piece
  int refusal = 0;         // errno of a request refused before Windows saw it

  ~Request() {
    if (event != nullptr) (void)CloseHandle(event);
  }
};

namespace {

OpenOptions overlappedFile(bool direct) {
  OpenOptions options = OpenOptions::oneFile(direct);
  options.overlapped = true;
  return options;
}

}  // namespace

AsynchronousIO_WINIO::AsynchronousIO_WINIO(const std::string& fileName, int verbosity,
                                           const IOSettings& settings)
    : AsyncIOOneFile(fileName, overlappedFile(settings.oDirect != 0), verbosity),
      handle_(file_.nativeHandle()),
      verbosity_(verbosity),
      direct_(settings.oDirect != 0) {
  if (direct_) alignment_ = win32::sectorSize(fileName);
}

AsynchronousIO_WINIO::~AsynchronousIO_WINIO() {
  if (requests_.empty()) return;
  *logStream << "warning: AsynchronousIO_WINIO: " << requests_.size()
             << " operations still outstanding at destruction are cancelled or waited for\n";
  for (const auto& entry : requests_) {
    if (entry.second->running && !HasOverlappedIoCompleted(&entry.second->overlapped)) {
      (void)CancelIoEx(static_cast<HANDLE>(handle_), &entry.second->overlapped);
    }
  }
  // Windows may write into an OVERLAPPED record until its request is done;
  // the file closes after this, with the base.
  while (!requests_.empty()) (void)finish(requests_.begin()->first);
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
  request.overlapped = OVERLAPPED{};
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
  request.error = GetLastError();
  request.running = false;
  return false;
}

int AsynchronousIO_WINIO::start(bool write, char* buffer, std::uint64_t size, std::int64_t offset,
                                std::uint32_t* handle) {
  auto owned = std::make_unique<Request>();
  Request& request = *owned;
  request.write = write;
  request.buffer = buffer;
  request.size = size;
  request.offset = offset;

  do {
    ++lastHandle_;
  } while (lastHandle_ == 0 || requests_.count(lastHandle_) != 0);
  const std::uint32_t h = lastHandle_;
  // Entered before the start: once under way, the record must stay owned here.
  requests_.emplace(h, std::move(owned));
  *handle = h;
  if (verbosity_ >= 2) {
    *logStream << "AsynchronousIO_WINIO: assign handle " << static_cast<std::uint64_t>(h) << " to "
               << (write ? "write" : "read") << " op at offset "
               << static_cast<std::uint64_t>(offset) << "\n";
  }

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
  if (size == 0) return 0;
  request.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (request.event == nullptr) {
    request.error = GetLastError();
    return 0;
  }
  // A refusal is reported by the wait that retires the handle.
  (void)startPiece(request);
  return 0;
}

int AsynchronousIO_WINIO::iwrite(const char* buffer, std::uint64_t size, std::int64_t offset,
                                 std::uint32_t* handle) {
  // Windows only reads a write's buffer.
  return start(true, const_cast<char*>(buffer), size, offset, handle);
}

int AsynchronousIO_WINIO::iread(char* buffer, std::uint64_t size, std::int64_t offset,
                                std::uint32_t* handle) {
  return start(false, buffer, size, offset, handle);
}

int AsynchronousIO_WINIO::read(char* buffer, std::uint64_t size, std::int64_t offset) {
  std::uint32_t handle = 0;
  (void)start(false, buffer, size, offset, &handle);
  return finish(handle, false);
}

int AsynchronousIO_WINIO::cancel(std::uint32_t* handle) {
  const auto it = requests_.find(*handle);
  if (it == requests_.end()) {
    errno = EINVAL;
    return -1;
  }
  Request& request = *it->second;
  if (!request.running) return 1;
  if (CancelIoEx(static_cast<HANDLE>(handle_), &request.overlapped)) {
    request.cancelled = true;
    return 0;
  }
  const DWORD code = GetLastError();
  if (code == ERROR_NOT_FOUND) return 1;  // finished before the cancel came
  errno = win32::errnoFromWin32(code);
  return -1;
}

bool AsynchronousIO_WINIO::isDone(const Request& request) const {
  return !request.running || HasOverlappedIoCompleted(&request.overlapped);
}

int AsynchronousIO_WINIO::finish(std::uint32_t handle, bool reportShort) {
  const auto it = requests_.find(handle);
  if (it == requests_.end()) return EINVAL;
  Request& request = *it->second;
  bool aborted = false;
  while (request.running) {
    DWORD moved = 0;
    const BOOL ok = GetOverlappedResult(static_cast<HANDLE>(handle_), &request.overlapped, &moved,
                                        TRUE);
    request.running = false;
    if (!ok) {
      const DWORD code = GetLastError();
      if (code == ERROR_OPERATION_ABORTED) {
        aborted = true;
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

  int code = 0;
  if (request.refusal != 0) {
    code = request.refusal;
  } else if (aborted || (request.cancelled && request.done < request.size)) {
    // A cancelled write has been superseded by its caller; a cancelled read
    // leaves a buffer without data.
    code = request.write ? 0 : ECANCELED;
  } else if (request.error != 0 && request.error != ERROR_HANDLE_EOF) {
    *logStream << "error: AsynchronousIO_WINIO: " << (request.write ? "WriteFile" : "ReadFile")
               << " of " << request.size << " bytes at offset " << request.offset
               << " failed: " << win32::errorText(request.error) << "\n";
    code = win32::errnoFromWin32(request.error);
  } else if (request.done < request.size) {
    // A read that finds nothing at all lies beyond the end of the file: no line.
    if (reportShort && (request.write || request.done != 0)) {
      *logStream << "error: VELM: returnBlock: unexpected result size "
                 << static_cast<std::int64_t>(request.done) << " that should have been "
                 << request.size << " (or 0)\n";
    }
    code = EIO;
  }
  if (verbosity_ >= 2) {
    *logStream << "AsynchronousIO_WINIO: reclaim handle " << static_cast<std::uint64_t>(handle)
               << "\n";
  }
  requests_.erase(it);
  return code;
}

void AsynchronousIO_WINIO::waitUntilAnyDone(const std::uint32_t* handles,
                                            std::uint32_t count) const {
  std::vector<HANDLE> events;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (handles[i] == 0) continue;
    const auto it = requests_.find(handles[i]);
    if (it == requests_.end() || isDone(*it->second)) return;
    events.push_back(it->second->event);
  }
  if (events.empty()) return;
  // WaitForMultipleObjects takes at most MAXIMUM_WAIT_OBJECTS (64) events:
  // a longer list is waited for in groups, a short while each, in turn.
  const std::size_t groups = (events.size() + MAXIMUM_WAIT_OBJECTS - 1) / MAXIMUM_WAIT_OBJECTS;
  const DWORD timeout = groups == 1 ? INFINITE : 10;
  for (std::size_t g = 0;; g = (g + 1) % groups) {
    const std::size_t first = g * MAXIMUM_WAIT_OBJECTS;
    const DWORD n = static_cast<DWORD>(
        std::min<std::size_t>(MAXIMUM_WAIT_OBJECTS, events.size() - first));
    const DWORD result = WaitForMultipleObjects(n, events.data() + first, FALSE, timeout);
    if (result < WAIT_OBJECT_0 + n) return;
    if (result == WAIT_FAILED) return;  // the callers then block in GetOverlappedResult
  }
}

int AsynchronousIO_WINIO::wait(std::uint32_t* handle) {
  const std::uint32_t h = *handle;
  if (h == 0) return 0;
  const int code = finish(h);
  *handle = 0;
  return code;
}

int AsynchronousIO_WINIO::waitany(std::uint32_t* handles, std::uint32_t count,
                                  std::uint32_t* index) {
  if (std::all_of(handles, handles + count, [](std::uint32_t h) { return h == 0; })) return 0;
  waitUntilAnyDone(handles, count);
  std::uint32_t chosen = count;
  for (std::uint32_t i = 0; i < count && chosen == count; ++i) {
    if (handles[i] == 0) continue;
    const auto it = requests_.find(handles[i]);
    if (it == requests_.end() || isDone(*it->second)) chosen = i;
  }
  if (chosen == count) {  // the wait failed: take the first and block on it
    chosen = static_cast<std::uint32_t>(
        std::find_if(handles, handles + count, [](std::uint32_t h) { return h != 0; }) - handles);
  }
  *index = chosen;
  return wait(&handles[chosen]);
}

int AsynchronousIO_WINIO::waitsome(std::uint32_t* handles, std::uint32_t count,
                                   std::int32_t* indices, std::int32_t* found,
                                   std::int32_t* codes) {
  *found = 0;
  if (std::all_of(handles, handles + count, [](std::uint32_t h) { return h == 0; })) return 0;
  waitUntilAnyDone(handles, count);
  int result = 0;
  const auto report = [&](std::uint32_t i) {
    const int code = wait(&handles[i]);
    indices[(*found)++] = static_cast<std::int32_t>(i);
    if (codes != nullptr) codes[i] = code;
    if (result == 0) result = code;
  };
  for (std::uint32_t i = 0; i < count; ++i) {
    if (handles[i] == 0) continue;
    const auto it = requests_.find(handles[i]);
    if (it == requests_.end() || isDone(*it->second)) report(i);
  }
  if (*found == 0) {  // the wait failed: block on the first
    report(static_cast<std::uint32_t>(
        std::find_if(handles, handles + count, [](std::uint32_t h) { return h != 0; }) - handles));
  }
  return result;
}

}  // namespace VELM
