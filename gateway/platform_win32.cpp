#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include "gateway/platform.h"
#include "velm/file/Win32File.h"

const char* const kPlatformPathSeparator = "\\";
const char* const kPlatformDefaultStreamType = "MB_WIN";

std::string platformHostName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &size)) return std::string();
  return VELM::win32::toUtf8(std::wstring(name, size));
}

long platformProcessId() { return static_cast<long>(GetCurrentProcessId()); }

std::optional<std::string> platformEnvironment(const char* name) {
  std::wstring wideName;
  if (!VELM::win32::toUtf16(name, wideName)) return std::nullopt;
  // The process environment itself, in UTF-16: the C runtime's copies (the
  // narrow one in the ANSI code page, _wgetenv's) need not see what the host
  // set after the runtime started (MATLAB's setenv).
  std::wstring value(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wideName.c_str(), &value[0], static_cast<DWORD>(value.size()));
    if (n == 0) {
      // Unset, or set to the empty text.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return VELM::win32::toUtf8(value);
    }
    value.resize(n);  // n counts the terminating zero when the buffer is short
  }
}

std::string platformAbsolutePath(const std::string& path) {
  std::wstring wide;
  if (path.empty() || !VELM::win32::toUtf16(path.c_str(), wide)) return path;
  const DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (size == 0) return path;
  std::wstring full(size, L'\0');
  const DWORD written = GetFullPathNameW(wide.c_str(), size, &full[0], nullptr);
  if (written == 0 || written >= size) return path;
  full.resize(written);
  return VELM::win32::toUtf8(full);
}

std::uint64_t platformPageSize() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
}
