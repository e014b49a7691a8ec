/*
 * Opens a file as a Win32 handle and wraps it in a C runtime descriptor, so the shared code holds
 * a plain int while transfers, size and truncation go to the handle behind it. The constructor
 * settles the descriptor or leaves an error code, and nativeHandle() finds the handle again at
 * each use. Win32 errors leave as errno values, with a transfer also keeping the raw code.
 * Reservations are empty steps here, so a caller can run the same plan, reserve, settle and
 * release sequence as elsewhere.
 */
#include "velm/file/PosixFile.h"

#include <fcntl.h>
#include <io.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cerrno>
#include <ostream>

#include "velm/diag/diag.h"
#include "velm/file/Win32File.h"

namespace VELM {

PosixFile::PosixFile(const std::string& fileName, const OpenOptions& options, int verbosity)
    : fileName_(fileName), options_(options), verbosity_(verbosity) {
  unsigned long error = 0, flags = 0;
  void* handle = win32::openHandle(fileName_, options_, &error, &flags);
  int fd = -1;
  if (handle != nullptr) {
    // The C runtime's descriptor takes the handle over: closing it closes both.
    const int mode = options_.access == OpenOptions::Access::Read ? _O_RDONLY : _O_RDWR;
    // Without _O_BINARY the runtime could translate line ends in whatever passes through the
    // descriptor.
    fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), mode | _O_BINARY);
    if (fd == -1) {
      // The handle did open, so openHandle() left no error to report; this code stands in for the
      // runtime's failure and feeds the common branch below.
      error = ERROR_TOO_MANY_OPEN_FILES;
      (void)CloseHandle(handle);
    }
  }
  if (fd == -1) {
    openError_ = win32::errnoFromWin32(error);
    if (options_.report) {
      *logStream << "open() of file '" << fileName_ << "' failed: " << win32::errorText(error)
                 << "\n";
    }
    // Set last, because writing the log line may change errno.
    errno = openError_;
    return;
  }
  descriptor_ = fd;
  openFlags_ = static_cast<int>(flags);
  mode_ = 0600;
  // Nobody else can open the file while it is open here (no sharing), so
  // the path names this file until it is removed.
  identity_.known = true;
  if (options_.report && verbosity_ != 0) {
    *logStream << "open'ed file '" << fileName_ << "': file descriptor " << descriptor_ << "\n";
    if (options_.direct) *logStream << "open: FILE_FLAG_NO_BUFFERING is on\n";
  }
}

// The descriptor still owns the result, so a caller must not close it. The runtime's -1 becomes
// null, leaving one value to test for.
void* PosixFile::nativeHandle() const {
  if (descriptor_ == -1) return nullptr;
  const intptr_t handle = _get_osfhandle(descriptor_);
  return handle == -1 ? nullptr : reinterpret_cast<void*>(handle);
}

int PosixFile::close() {
  if (descriptor_ == -1) return 0;
  const int error = _close(descriptor_) != 0 ? errno : 0;
  // Forgotten even when _close fails, so the destructor does not close the number again after it
  // may have been reused.
  descriptor_ = -1;
  return error;
}

std::int64_t PosixFile::size() const {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(static_cast<HANDLE>(nativeHandle()), &size)) {
    errno = win32::errnoFromWin32(GetLastError());
    return -1;
  }
  return size.QuadPart;
}

// Sets the end without moving the file pointer; a length beyond the current size grows the file.
// The error is returned, not put in errno.
int PosixFile::truncate(std::uint64_t length) const {
  FILE_END_OF_FILE_INFO end;
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  if (SetFileInformationByHandle(static_cast<HANDLE>(nativeHandle()), FileEndOfFileInfo, &end,
                                 sizeof end)) {
    return 0;
  }
  return win32::errnoFromWin32(GetLastError());
}

void PosixFile::closeDuplicate(int descriptor) { (void)_close(descriptor); }

namespace {

// The count is kept beside an error, so a partial transfer stays visible. With 10 of 4096 bytes
// and no error, transferCode() gives EIO.
PosixFile::Transfer fromWin32(const win32::Transfer& done) {
  PosixFile::Transfer result;
  result.count = done.count;
  result.systemError = done.error;
  result.error = done.error != 0 ? win32::errnoFromWin32(done.error) : 0;
  return result;
}

}  // namespace

PosixFile::Transfer PosixFile::writeAt(const char* buffer, std::uint64_t size,
                                       std::int64_t offset) const {
  if (descriptor_ == -1) {
    PosixFile::Transfer refused;
    refused.error = EBADF;
    refused.systemError = ERROR_INVALID_HANDLE;
    return refused;
  }
  return fromWin32(win32::writeAt(nativeHandle(), buffer, size, offset));
}

PosixFile::Transfer PosixFile::readAt(char* buffer, std::uint64_t size, std::int64_t offset) const {
  if (descriptor_ == -1) {
    PosixFile::Transfer refused;
    refused.error = EBADF;
    refused.systemError = ERROR_INVALID_HANDLE;
    return refused;
  }
  return fromWin32(win32::readAt(nativeHandle(), buffer, size, offset));
}

// Windows allocates a growing file's clusters as it is written; nothing is
// reserved ahead.
void PosixFile::reserveAhead(std::int64_t /*offset*/, std::uint64_t /*size*/, Reserve /*how*/) {}

PosixFile::Reservation PosixFile::planReservation(std::int64_t /*offset*/, std::uint64_t /*size*/,
                                                  Reserve how, bool /*early*/) const {
  Reservation none;
  none.how = how;
  return none;
}

int PosixFile::reserve(const Reservation& /*reservation*/) const { return 0; }

void PosixFile::settleReservation(const Reservation& /*reservation*/, int /*error*/) {}

void PosixFile::releaseReserved() {}

// Only the platform AIO of POSIX spreads requests over descriptors.
int PosixFile::duplicate() const { return -1; }

std::vector<std::string> directoryEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::wstring pattern;
  // Avoids a doubled separator: both "logs" and "logs\" search "logs\*".
  const bool separated = !dir.empty() && (dir.back() == '/' || dir.back() == '\\');
  if (!win32::toUtf16(dir + (separated ? "*" : "\\*"), pattern)) return names;
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  // FindFirstFileW has already filled in the first entry, so the test comes after the body.
  do {
    const std::string name = win32::toUtf8(found.cFileName);
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileW(search, &found));
  (void)FindClose(search);
  return names;
}

// The attributes are those of a link itself, not its target, so a link is left unknown, as are a
// directory and a missing path.
FileIdentity ownRegularFile(const std::string& path) {
  FileIdentity identity;
  std::wstring wide;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!win32::toUtf16(path, wide) || !GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return identity;
  }
  // No owners here; removal by name cannot follow a link.
  identity.known = true;
  return identity;
}

int removePath(const std::string& path, std::string* systemText) {
  unsigned long error = 0;
  if (win32::removeFile(path, &error)) return 0;
  if (systemText != nullptr) *systemText = win32::errorText(error);
  return win32::errnoFromWin32(error);
}

// An identity holds only `known` here, with nothing to compare a path against.
int pathNamesFile(const std::string& /*path*/, const FileIdentity& /*identity*/) { return 1; }

// Takes the descriptor over in either case: the stream owns it on success, and a failure closes it
// here, with errno saved across the close.
std::FILE* stdioOverDescriptor(int descriptor, const char* mode) {
  std::FILE* file = _fdopen(descriptor, mode);
  if (file == nullptr) {
    const int error = errno;
    (void)_close(descriptor);
    errno = error;
  }
  return file;
}

int descriptorOfStdio(std::FILE* file) { return _fileno(file); }

}  // namespace VELM
