#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cwchar>
#include <cstdlib>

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
  // The narrow environment holds the text in the ANSI code page; the wide
  // one holds all of it.
  const wchar_t* value = _wgetenv(wideName.c_str());
  if (value == nullptr) return std::nullopt;
  return VELM::win32::toUtf8(value);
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
