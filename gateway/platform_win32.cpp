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
