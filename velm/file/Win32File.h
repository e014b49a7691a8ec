// The Win32 side of the file layer (PosixFile_win32.cpp): opening a path by
// the opening policy (OpenOptions) with CreateFileW, positioned blocking
// transfers on a handle, removal by name, and the texts of Win32 errors.
// Paths are UTF-8 here and UTF-16 in every Win32 call. Handles are passed as
// void* so that callers need not include <windows.h>.
//
// Threading: the functions keep no state; one handle is used by one thread.
#ifndef VELM_FILE_WIN32FILE_H
#define VELM_FILE_WIN32FILE_H

#include <cstdint>
#include <string>

#include "velm/file/PosixFile.h"

namespace VELM {
namespace win32 {

// UTF-8 to UTF-16 and back. Invalid UTF-8 gives false (ERROR_NO_UNICODE_TRANSLATION
// set as the last error) and leaves `out` empty.
bool toUtf16(const std::string& text, std::wstring& out);
std::string toUtf8(const std::wstring& text);

// The system's text for a Win32 error code (FormatMessageW, in UTF-8,
// without the trailing line end and period), or "Win32 error <code>" when the
// system has none.
std::string errorText(unsigned long code);

// The errno value closest to a Win32 error code (EIO when none is).
int errnoFromWin32(unsigned long code);

// Opens `path` as `options` say (see PosixFile.h for the Windows policy).
// The handle is owned by the caller (CloseHandle, or a C runtime descriptor
// made from it); nullptr when refused or failed, with the Win32 error code in
// *error. *flags receives the CreateFileW flags and attributes used. Never
// throws apart from std::bad_alloc.
void* openHandle(const std::string& path, const OpenOptions& options, unsigned long* error,
                 unsigned long* flags);

// The outcome of a blocking transfer of a whole range (an overlapped handle
// is waited for): `count` bytes moved; `error` 0 when the range is done or a
// read met the end of the file, else the Win32 error code of the call that
// failed (ERROR_WRITE_FAULT when a write made no progress).
struct Transfer {
  std::uint64_t count = 0;
  unsigned long error = 0;
};
// One call moves at most this many bytes (a multiple of every sector size).
constexpr std::uint64_t kMaxTransferPerCall = 1u << 30;

Transfer writeAt(void* handle, const char* buffer, std::uint64_t size, std::int64_t offset);
Transfer readAt(void* handle, char* buffer, std::uint64_t size, std::int64_t offset);

// Deletes the file by name (DeleteFileW); false with the code in *error.
bool removeFile(const std::string& path, unsigned long* error);

// The sector size of the volume that holds `path` (at least 512), the
// alignment FILE_FLAG_NO_BUFFERING requires of buffers, sizes and offsets.
std::uint64_t sectorSize(const std::string& path);

}  // namespace win32
}  // namespace VELM

#endif  // VELM_FILE_WIN32FILE_H
