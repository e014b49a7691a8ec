/*
 * Asks Windows for the file's attributes by its UTF-16 name, without opening the file; when either
 * step fails, the last Win32 error becomes an errno value.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include "stack/stack_file_size.h"
#include "velm/file/Win32File.h"

namespace nubrel {

std::int64_t stackFileSize(const std::string& name, int* error, bool /*allocated*/) {
  std::wstring wide;
  if (!VELM::win32::toUtf16(name, wide)) {
    *error = VELM::win32::errnoFromWin32(GetLastError());
    return -1;
  }
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
    *error = VELM::win32::errnoFromWin32(GetLastError());
    return -1;
  }
  // The size comes in two 32-bit halves: high 1 and low 7 give 4294967303.
  ULARGE_INTEGER size;
  size.LowPart = data.nFileSizeLow;
  size.HighPart = data.nFileSizeHigh;
  return static_cast<std::int64_t>(size.QuadPart);
}

}  // namespace nubrel
