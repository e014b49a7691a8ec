/*
 * Opens, reads, writes and deletes files through Win32 calls, and translates names to UTF-16 and
 * error codes to texts and errno values. openHandle opens first, inspects the object behind the
 * handle and empties it last, so the checks apply to the very file that is returned. writeAt and
 * readAt cut a range into chunks, pass each to transferOnce and stop at the first failure or lack
 * of progress, keeping the count moved so far. No state is kept between calls.
 */
#include "velm/file/Win32File.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cerrno>

namespace VELM {
namespace win32 {

bool toUtf16(const std::string& text, std::wstring& out) {
  out.clear();
  // The system call fails on a length of 0, so an empty text would otherwise look like invalid
  // UTF-8.
  if (text.empty()) return true;
  // The first call only measures, and MB_ERR_INVALID_CHARS makes it fail on malformed input. The
  // length is passed explicitly, so no terminator is counted: the 10 bytes of "stäck-€" give 7
  // UTF-16 units.
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return false;
  out.resize(static_cast<std::size_t>(length));
  (void)MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                            static_cast<int>(text.size()), &out[0], length);
  return true;
}

std::string toUtf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  // With flags 0 an unpaired surrogate is replaced instead of failing the call. CP_UTF8 requires
  // the last two arguments to be null.
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::string();
  std::string out(static_cast<std::size_t>(length), '\0');
  (void)WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0],
                            length, nullptr, nullptr);
  return out;
}

std::string errorText(unsigned long code) {
  wchar_t* message = nullptr;
  // ALLOCATE_BUFFER makes the system store a pointer to its own buffer in `message`, hence the
  // cast and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, since no
  // arguments are passed for them.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  if (length == 0 || message == nullptr) return "Win32 error " + std::to_string(code);
  std::wstring text(message, length);
  LocalFree(message);
  // The system's texts end with ".\r\n"; lines here end without either, like
  // strerror's.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' ||
                           text.back() == L' ' || text.back() == L'.')) {
    text.pop_back();
  }
  return toUtf8(text);
}

// Many codes fold into one errno value, so the exact reason survives only in the Win32 code. A
// code without a case becomes EIO, as ERROR_DIRECTORY and ERROR_WRITE_FAULT from this file do.
int errnoFromWin32(unsigned long code) {
  switch (code) {
    case ERROR_SUCCESS:
      return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
      return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_USER_BUFFER:
      return EINVAL;
    case ERROR_OPERATION_ABORTED:
      return ECANCELED;
    case ERROR_TOO_MANY_LINKS:
      return EMLINK;
    // openHandle reports a reparse point with this code; ELOOP is what open() with O_NOFOLLOW
    // gives for a symbolic link.
    case ERROR_CANT_ACCESS_FILE:
      return ELOOP;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    default:
      return EIO;
  }
}

namespace {

// The code comes in by value, so a caller's GetLastError() is evaluated before CloseHandle can
// overwrite it.
HANDLE refuse(HANDLE handle, DWORD code, unsigned long* error) {
  (void)CloseHandle(handle);  // the refusal's code is what the caller reports
  *error = code;
  return nullptr;
}

}  // namespace

void* openHandle(const std::string& path, const OpenOptions& options, unsigned long* error,
                 unsigned long* flags) {
  *flags = 0;
  std::wstring wide;
  // An empty path converts successfully and needs its own test. It ends as ENOENT through
  // errnoFromWin32, malformed UTF-8 as EIO.
  if (!toUtf16(path, wide) || wide.empty()) {
    *error = path.empty() ? ERROR_PATH_NOT_FOUND : ERROR_NO_UNICODE_TRANSLATION;
    return nullptr;
  }
  DWORD access = 0;
  switch (options.access) {
    case OpenOptions::Access::Read:
      access = GENERIC_READ;
      break;
    case OpenOptions::Access::Write:
      access = GENERIC_WRITE;
      break;
    case OpenOptions::Access::ReadWrite:
      access = GENERIC_READ | GENERIC_WRITE;
      break;
  }
  // FILE_FLAG_OPEN_REPARSE_POINT, as O_NOFOLLOW: a link planted at a
  // predictable temporary path is opened as itself and refused below,
  // instead of making us create or empty a file elsewhere. The file is
  // emptied only after the checks, so nothing is changed in a refused one.
  DWORD attributes = FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_OPEN_REPARSE_POINT;
  if (options.overlapped) attributes |= FILE_FLAG_OVERLAPPED;
  // Unbuffered transfers need buffers, sizes and offsets aligned to the sector size; nothing here
  // checks that for the caller.
  if (options.direct) attributes |= FILE_FLAG_NO_BUFFERING;
  // Shared with nobody while open; deleting by name stays allowed so that
  // the owner can remove the file before it closes it.
  HANDLE handle = CreateFileW(wide.c_str(), access, FILE_SHARE_DELETE, nullptr,
                              options.create ? OPEN_ALWAYS : OPEN_EXISTING, attributes, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return nullptr;
  }
  // The facts are read from the open handle, not from the path, so a name changed in the meantime
  // cannot make the checks look at another file.
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return refuse(handle, GetLastError(), error);
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return refuse(handle, ERROR_CANT_ACCESS_FILE, error);
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return refuse(handle, ERROR_DIRECTORY, error);
  }
  // With a second hard link, emptying this file would also empty it under its other name.
  if (info.nNumberOfLinks != 1) {
    return refuse(handle, ERROR_TOO_MANY_LINKS, error);
  }
  // Setting the end of file needs write access, so a read-only open ignores `truncate`.
  if (options.truncate && options.access != OpenOptions::Access::Read) {
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = 0;
    if (!SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end)) {
      return refuse(handle, GetLastError(), error);
    }
  }
  *error = 0;
  *flags = attributes;
  return handle;
}

namespace {

// One positioned transfer of up to `chunk` bytes; an overlapped handle's
// transfer is waited for. False with the code in *error.
bool transferOnce(HANDLE handle, bool write, char* buffer, DWORD chunk, std::int64_t offset,
                  DWORD* moved, DWORD* error) {
  // The offset is honoured for overlapped and ordinary handles alike. With no event set, the wait
  // below is on the handle itself, which is reliable only while one transfer is outstanding on it.
  OVERLAPPED position = {};
  // The 64-bit offset goes in as two halves: 5 GiB, 0x140000000, becomes Offset 0x40000000 and
  // OffsetHigh 1.
  position.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xffffffffu);
  position.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  *moved = 0;
  const BOOL done = write ? WriteFile(handle, buffer, chunk, moved, &position)
                          : ReadFile(handle, buffer, chunk, moved, &position);
  if (done) return true;
  DWORD code = GetLastError();
  // The transfer is still running and uses `position` on this stack frame, so the function must
  // not return before it has ended.
  if (code == ERROR_IO_PENDING) {
    if (GetOverlappedResult(handle, &position, moved, TRUE)) return true;
    code = GetLastError();
  }
  *error = code;
  return false;
}

}  // namespace

Transfer writeAt(void* handle, const char* buffer, std::uint64_t size, std::int64_t offset) {
  Transfer done;
  while (done.count < size) {
    // The Win32 calls take a 32-bit count. When each call moves its whole chunk, 2.5 GiB goes as
    // 1, 1 and 0.5 GiB.
    const DWORD chunk = static_cast<DWORD>(std::min(size - done.count, kMaxTransferPerCall));
    DWORD n = 0, error = 0;
    // WriteFile only reads the buffer.
    if (!transferOnce(static_cast<HANDLE>(handle), true, const_cast<char*>(buffer) + done.count,
                      chunk, offset + static_cast<std::int64_t>(done.count), &n, &error)) {
      done.error = error;
      break;
    }
    if (n == 0) {  // no progress and no reason: retrying would spin
      done.error = ERROR_WRITE_FAULT;
      break;
    }
    // A short write is not an error: the next round goes on from the first byte not yet moved.
    done.count += n;
  }
  return done;
}

Transfer readAt(void* handle, char* buffer, std::uint64_t size, std::int64_t offset) {
  Transfer done;
  while (done.count < size) {
    const DWORD chunk = static_cast<DWORD>(std::min(size - done.count, kMaxTransferPerCall));
    DWORD n = 0, error = 0;
    if (!transferOnce(static_cast<HANDLE>(handle), false, buffer + done.count, chunk,
                      offset + static_cast<std::int64_t>(done.count), &n, &error)) {
      // A read that starts at or past the end may fail with ERROR_HANDLE_EOF; that is reported as
      // a short count with error 0.
      if (error != ERROR_HANDLE_EOF) done.error = error;
      break;
    }
    if (n == 0) break;  // end of file
    done.count += n;
  }
  return done;
}

bool removeFile(const std::string& path, unsigned long* error) {
  std::wstring wide;
  if (!toUtf16(path, wide)) {
    *error = ERROR_NO_UNICODE_TRANSLATION;
    return false;
  }
  if (DeleteFileW(wide.c_str())) return true;
  *error = GetLastError();
  return false;
}

std::uint64_t sectorSize(const std::string& path) {
  constexpr std::uint64_t kDefault = 512;
  std::wstring wide;
  if (!toUtf16(path, wide) || wide.empty()) return kDefault;
  // GetVolumePathNameW ends its text with a zero, and c_str() below is read only up to there.
  std::wstring volume(MAX_PATH + 1, L'\0');
  if (!GetVolumePathNameW(wide.c_str(), &volume[0], static_cast<DWORD>(volume.size()))) {
    return kDefault;
  }
  DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
  if (!GetDiskFreeSpaceW(volume.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters,
                         &clusters)) {
    return kDefault;
  }
  // 4096 stays 4096; anything below 512 is raised to 512, the value given when a query fails.
  return std::max<std::uint64_t>(bytesPerSector, kDefault);
}

}  // namespace win32
}  // namespace VELM
