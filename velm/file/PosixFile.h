// The file layer's one open file: the only place in VELM that opens a file.
// Every file-backed type (the one file of an asynchronous I/O object, the
// block files of one file per block, the file stream and the stdio file)
// opens through PosixFile with the OpenOptions of its kind, so one opening
// policy with per-kind switches decides how a path is opened.
//
// Every open uses O_NOFOLLOW (a symbolic link at the path is never followed:
// the open fails with ELOOP) and O_CLOEXEC (processes the host starts do not
// inherit the file); a file that is created gets permission bits 0600.
//
// On Windows (PosixFile_win32.cpp) the same interface sits on a Win32 handle
// opened with CreateFileW (path in UTF-16) and carried by a C runtime
// descriptor: a reparse point at the path (symbolic link, junction) is opened
// as itself and refused (ELOOP); the file is shared with nobody while it is
// open (others get a sharing violation; only deleting it by name stays
// allowed); a created file is FILE_ATTRIBUTE_TEMPORARY; there are no owners
// or permission bits to check or narrow, and no space is reserved ahead. The
// lines carry the system's text (FormatMessageW).
//
// Threading: one caller thread. The transfers may run on any thread as long
// as the object lives (they only read the descriptor).
#ifndef VELM_FILE_POSIXFILE_H
#define VELM_FILE_POSIXFILE_H

#include <cstdint>
#include <string>

namespace VELM {

// How a path is opened. The presets are the policies of the file-backed
// types; each switch is independent, so a policy is a preset with switches
// changed.
struct OpenOptions {
  enum class Access : std::uint8_t { Read, Write, ReadWrite };

  Access access = Access::ReadWrite;
  // Create the file (mode 0600) when it is missing.
  bool create = true;
  // Empty the file. Without any of the refusals below it is emptied by the
  // open itself (O_TRUNC); with one, only after the checks have passed, so a
  // refused file is left untouched.
  bool truncate = true;
  // Open for direct I/O (O_DIRECT; on Windows FILE_FLAG_NO_BUFFERING).
  bool direct = false;
  // Windows only: open for overlapped I/O (FILE_FLAG_OVERLAPPED), for the
  // overlapped asynchronous I/O; the transfers below still block. Ignored on
  // POSIX.
  bool overlapped = false;
  // Refusals after the open, each with the errno value the open then fails
  // with: a file that is not a regular file (EINVAL), another user's file
  // (EPERM), a file with further hard links (EMLINK).
  bool refuseNonRegular = false;
  bool refuseOthersFile = false;
  bool refuseHardLinks = false;
  // Narrow the permission bits of an existing file to 0600.
  bool narrowMode = false;
  // Lifecycle lines: a failed open writes "open() of file '<name>' failed:
  // <text>" (and, when a file system refuses O_DIRECT with EINVAL, "error:
  // the file system of '<name>' refuses O_DIRECT (direct I/O)"); a successful one, at verbosity 1 and above, "open'ed file
  // '<name>': file descriptor <fd>" and, with direct I/O, "open: O_DIRECT is
  // on"; the destructor's close "close failed: <text>" or, at verbosity 1 and
  // above, "close'd file with success". Without it the file layer writes no
  // line and the caller reports.
  bool report = false;

  // The one file of an asynchronous I/O object: read and write, created or
  // truncated, O_DIRECT on request; lifecycle lines.
  static OpenOptions oneFile(bool direct);
  // A file in a shared directory under a predictable name (file stream,
  // stdio file): read and write, created, refused when it is not the
  // caller's own single-linked regular file, then narrowed to 0600 and
  // emptied. No line.
  static OpenOptions privateFile();
  // A block file to be written over in place: write only, created, not
  // truncated, refused when not a regular file. No line.
  static OpenOptions blockFileWrite();
  // A block file to be read: read only, never created. No line.
  static OpenOptions blockFileRead();
};

class PosixFile {
 public:
  // The outcome of a blocking transfer of a whole range: `count` bytes moved;
  // `error` is 0 when the range is done or the read met the end of the file,
  // else the errno value of the call that failed (EIO when a write made no
  // progress without an error).
  struct Transfer {
    std::uint64_t count = 0;
    int error = 0;
    // Windows: the Win32 error code behind `error` (0 on POSIX).
    unsigned long systemError = 0;
  };

  // The largest count Linux moves in one read or write call.
  static constexpr std::uint64_t kMaxTransferPerCall = 0x7ffff000;

  // Opens `fileName` as `options` say. A failed open (or refusal) leaves
  // the descriptor -1 and its errno value in openError(); construction never
  // throws apart from std::bad_alloc.
  PosixFile(const std::string& fileName, const OpenOptions& options, int verbosity);
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;
  // Closes the descriptor if still open (lines as OpenOptions::report says).
  ~PosixFile();

  // -1 while no file is open.
  int descriptor() const { return descriptor_; }
  bool isOpen() const { return descriptor_ != -1; }
  // The errno value of a failed open or refusal; 0 after success.
  int openError() const { return openError_; }
  // The flags given to open, 0 when it failed.
  int openFlags() const { return openFlags_; }
  // 0600 after a successful open, else 0.
  int mode() const { return mode_; }
  int oDirect() const { return options_.direct ? 1 : 0; }
  const std::string& fileName() const { return fileName_; }
#ifdef _WIN32
  // The Win32 handle under the descriptor (nullptr while none is open); it
  // stays owned here.
  void* nativeHandle() const;
#endif

  // Closes now and writes no line: 0, or the errno value of a failed close
  // (the descriptor is released all the same).
  [[nodiscard]] int close();
  // Gives the descriptor away (-1 when none): the caller owns and closes it.
  int release();

  // Writes all `size` bytes at `offset` with pwrite, continuing partial writes
  // and retrying calls interrupted by a signal. Writes no diagnostics.
  Transfer writeAt(const char* buffer, std::uint64_t size, std::int64_t offset) const;
  // Reads `size` bytes at `offset` with pread likewise, until the range is done,
  // the end of the file is met (count short, error 0) or a call fails. Bytes
  // not read keep their previous contents.
  Transfer readAt(char* buffer, std::uint64_t size, std::int64_t offset) const;
  // The file's size in bytes, or -1 with errno set.
  std::int64_t size() const;
  // Sets the file's size: 0, or the errno value of the failure.
  [[nodiscard]] int truncate(std::uint64_t length) const;

  // Reserves disk space ahead of a write of `size` bytes at `offset`: when
  // the write ends beyond what is reserved, fallocate (FALLOC_FL_KEEP_SIZE,
  // so the file's size stays what the writes make it) extends the
  // reservation past its end by eight writes of that size, at least 64 MiB.
  // Writing into reserved space spares the file system its allocation work
  // on the writer's path (growing buffered writes ran about a fifth faster).
  // A refusal (no support, no space) ends the reservations of this object
  // silently: the writes then get what the disk has and report their own
  // failures. Writes no diagnostics; one caller thread.
  // Reserve::GrowSize reserves with fallocate mode 0 instead, which makes
  // the reserve part of the file's size: direct writes inside the size are
  // carried out in the background, while ext4 does those beyond the end of
  // the file synchronously (measured: 2 GiB of 128 MiB writes spent 1.9-2.7 s
  // inside io_submit; 0.08 s with the file grown ahead, 0.8 s with
  // FALLOC_FL_KEEP_SIZE). The owner keeps the logical end and cuts the file
  // back to it (truncate).
  enum class Reserve { KeepSize, GrowSize };
  void reserveAhead(std::int64_t offset, std::uint64_t size, Reserve how = Reserve::KeepSize);

  // A further descriptor of the same open file (close-on-exec), owned by the
  // caller; -1 when none can be made. Requests on different descriptors are
  // independent for the platform's asynchronous I/O.
  int duplicate() const;
  // Closes a descriptor that duplicate() gave; the result is not looked at
  // (on Linux the descriptor is released even when close fails).
  static void closeDuplicate(int descriptor);

 private:
  std::string fileName_;
  OpenOptions options_;
  int openError_ = 0;
  int openFlags_ = 0;
  int mode_ = 0;
  int descriptor_ = -1;
  int verbosity_ = 0;
  std::int64_t reservedEnd_ = 0;  // -1 once a reservation was refused
};

// The result code of a transfer of `size` bytes: 0 when whole, the failing
// call's errno value, else EIO (a short transfer).
int transferCode(const PosixFile::Transfer& transfer, std::uint64_t size);

// Removes the file at `path` by name (an open descriptor stays usable; on
// Windows the file goes when its last handle is closed): 0, or the errno
// value of the failure, whose system text goes to *systemText when given
// (strerror's; on Windows FormatMessageW's). Writes no line.
int removePath(const std::string& path, std::string* systemText);

}  // namespace VELM

#endif  // VELM_FILE_POSIXFILE_H
