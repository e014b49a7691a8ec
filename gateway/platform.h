// What the start-up configuration asks of the operating system: the host
// name and process id for the stack file's name, the environment as UTF-8
// text, the path separator, and the stream type used when none is
// configured. One implementation per platform (platform_posix.cpp,
// platform_win32.cpp).
#ifndef GATEWAY_PLATFORM_H
#define GATEWAY_PLATFORM_H

#include <optional>
#include <string>

// The host name (gethostname; on Windows the NetBIOS computer name), empty
// when the system does not tell.
std::string platformHostName();
// The id of this process.
long platformProcessId();
// The value of an environment variable in UTF-8 (on Windows read as UTF-16
// and converted); nullopt when unset.
std::optional<std::string> platformEnvironment(const char* name);
// The separator put between a directory and a file name.
extern const char* const kPlatformPathSeparator;
// "MB_AIO" on POSIX, "MB_WIN" on Windows.
extern const char* const kPlatformDefaultStreamType;

#endif  // GATEWAY_PLATFORM_H
