// The file layer's one open file: the only place in VELM that opens a file.
// Every file-backed type (the one file of an asynchronous I/O object, the
// block files and the lock file of one file per block, the file stream and
// the stdio file) opens through PosixFile, so one opening policy decides how
// a path is opened; OpenOptions only say what the caller does with the file.
//
// The policy, for every open (a stack file often sits in a shared directory
// under a name others can predict):
// - Only a regular file is used. Whatever else sits at the path (a symbolic
//   link, a directory, a FIFO, a device, a socket) is refused before it is
//   opened (lstat), and again after (fstat, O_NOFOLLOW, O_NONBLOCK so that a
//   FIFO swapped in meanwhile cannot block the open).
// - A file that is not the caller's own (another user's) or that has further
//   hard links is refused. A refused file is left exactly as it was.
// - With `lock`, an exclusive open-file-description lock (F_OFD_SETLK, flock
//   where that is missing) is taken next and held until the descriptor is
//   closed: a file that another stack holds, in this process or another, is
//   refused untouched. The kernel drops the lock with the process, so a
//   stale lock cannot exist.
// - Only then is the file changed: a file created gets mode 0600, the
//   caller's existing file is narrowed to 0600 and, with `truncate`, emptied.
// Every descriptor is close-on-exec (processes the host starts do not
// inherit the file).
//
// A refusal by the policy writes one line to VELM::logStream, whatever the
// verbosity and the caller:
//   "error: file '<name>' is refused: it is a <kind>, not a regular file"
//     (<kind>: symbolic link, directory, FIFO, character device, block
//     device, socket, special file)
//   "error: file '<name>' is refused: it belongs to another user (uid <n>)"
//   "error: file '<name>' is refused: it has <n> hard links"
//   "error: file '<name>' is in use by another stack"
// and fails the open with ELOOP (symbolic link), EISDIR (directory), EINVAL
// (other non-regular kinds), EPERM, EMLINK or EBUSY respectively.
//
// On Windows (PosixFile_win32.cpp) the same interface sits on a Win32 handle
// opened with CreateFileW (path in UTF-16) and carried by a C runtime
// descriptor: a reparse point at the path (symbolic link, junction) is opened
// as itself and refused (ELOOP), and so are a directory and a file with
// further hard links; the file is shared with nobody while it is open (a
// second stack gets a sharing violation; only deleting it by name stays
// allowed), which stands for the lock; a created file is
// FILE_ATTRIBUTE_TEMPORARY; there are no owners or permission bits to check
// or narrow, and no space is reserved ahead. The lines carry the system's
// text (FormatMessageW).
//
// Threading: one caller thread. The transfers and reserve may run on any
// thread as long as the object lives (they only read the descriptor).
#ifndef VELM_FILE_POSIXFILE_H
#define VELM_FILE_POSIXFILE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace VELM {

// Which file an open gave: its device and inode numbers. Removal compares
// them with what the path names then, so only the file that was opened is
// ever removed.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool known = false;
};

// What the caller does with the file; the policy above holds for all.
struct OpenOptions {
  enum class Access : std::uint8_t { Read, Write, ReadWrite };

  Access access = Access::ReadWrite;
  // Create the file (mode 0600) when it is missing.
  bool create = true;
  // Empty the file, after the checks and the lock.
  bool truncate = true;
  // Open for direct I/O (O_DIRECT; on Windows FILE_FLAG_NO_BUFFERING).
  bool direct = false;
  // Windows only: open for overlapped I/O (FILE_FLAG_OVERLAPPED), for the
  // overlapped asynchronous I/O; the transfers below still block. Ignored on
  // POSIX.
  bool overlapped = false;
  // Hold an exclusive lock on the file while it is open (needs write
  // access); a file locked by another open is refused.
  bool lock = false;
  // reserveAhead may reserve disk space; false keeps the holes of a sparse
  // file (compressed blocks written only as far as their bytes go):
  // Reserve::KeepSize then does nothing and Reserve::GrowSize only grows the
  // size (ftruncate), allocating nothing.
  bool reserve = true;
  // Lifecycle lines: a failed open (other than a refusal, which has its own
  // line) writes "open() of file '<name>' failed: <text>" (and, when a file
  // system refuses O_DIRECT with EINVAL, "error: the file system of '<name>'
  // refuses O_DIRECT (direct I/O)"); a successful one,
  // at verbosity 1 and above, "open'ed file '<name>': file descriptor <fd>"
  // and, with direct I/O, "open: O_DIRECT is on"; the destructor's close
  // "close failed: <text>" or, at verbosity 1 and above, "close'd file with
  // success". Without it only refusals write a line and the caller reports.
  bool report = false;
  // Tests only: a FIFO at the path is used instead of refused, so that a
  // transfer stays in progress until the test reads (every other check
  // still applies). Nothing in the system sets it.
  bool acceptFifo = false;

  // The one file of an asynchronous I/O object: read and write, created or
  // emptied, locked, O_DIRECT on request; lifecycle lines.
  static OpenOptions oneFile(bool direct);
  // The file of the file stream and the stdio file, and the lock file of one
  // file per block: read and write, created or emptied, locked. No line.
  static OpenOptions privateFile();
  // A block file to be written over in place: write only, created, not
  // emptied. No line.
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

  // Opens `fileName` under the policy as `options` say. A failed open (or
  // refusal) leaves the descriptor -1 and its errno value in openError();
  // construction never throws apart from std::bad_alloc.
  PosixFile(const std::string& fileName, const OpenOptions& options, int verbosity);
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;
  // Gives reserved space back and closes the descriptor if still open
  // (lines as OpenOptions::report says).
  ~PosixFile();

  // -1 while no file is open.
  int descriptor() const { return descriptor_; }
  bool isOpen() const { return descriptor_ != -1; }
  // The errno value of a failed open or refusal; 0 after success.
  int openError() const { return openError_; }
  // True when the policy refused the path (its line has been written).
  bool refused() const { return refused_; }
  // The file that was opened; not known after a failed open.
  const FileIdentity& identity() const { return identity_; }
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
  // Gives the descriptor away (-1 when none): the caller owns and closes it,
  // and with it the lock.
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
  // reservation past its end by eight writes of that size, at least 64 MiB
  // and at most kMaxReserveAhead (either kind). Writing into
  // reserved space spares the file system its allocation work on the writer's
  // path (growing buffered writes ran about a fifth faster). A refusal (no
  // support, no space) ends the reservations of this object silently: the
  // writes then get what the disk has and report their own failures. On a
  // file system in memory (tmpfs, ramfs) nothing is reserved ahead and
  // GrowSize only grows the size (platform::inMemoryFileSystem). Writes
  // no diagnostics; one caller thread. MB_SyncIO and MB_OSHints call it on
  // the writer's thread and MB_LIBAIO (GrowSize) on its submission thread;
  // MB_AIO and MB_MPIO have it made on a background thread in the steps
  // below, since the fallocate waits for the file's lock, which their
  // buffered writes hold while they copy.
  // Reserve::GrowSize reserves with fallocate mode 0 instead, which makes
  // the reserve part of the file's size: direct writes inside the size are
  // carried out in the background, while ext4 does those beyond the end of
  // the file synchronously (measured: 2 GiB of 128 MiB writes spent 1.9-2.7 s
  // inside io_submit; 0.08 s with the file grown ahead, 0.8 s with
  // FALLOC_FL_KEEP_SIZE). The owner keeps the logical end and cuts the file
  // back to it (truncate).
  enum class Reserve { KeepSize, GrowSize };
  void reserveAhead(std::int64_t offset, std::uint64_t size, Reserve how = Reserve::KeepSize);

  // reserveAhead in three steps, for an owner that has the space reserved on
  // a thread of its own (MB_AIO and MB_MPIO, through BackgroundReservation):
  // planReservation (owner's thread) says whether a reservation is due for
  // the write and what it covers; reserve (any thread, while the object
  // lives) makes only the platform call; settleReservation (owner's thread)
  // records its outcome, a refusal ending the reservations as above.
  // reserveAhead is the three in a row. Between a plan that is due and its
  // settling the owner plans no other, and before releaseReserved, truncate,
  // close or destruction it waits for reserve and settles.
  struct Reservation {
    Reserve how = Reserve::KeepSize;
    std::int64_t from = 0;  // the reserved end when planned
    std::int64_t to = 0;    // the end to reserve up to
    bool due() const { return to > from; }
  };
  // Without `early` a reservation is due when the write ends beyond the
  // reserved end (as reserveAhead); with it as soon as the write ends past
  // the reserved end less half the step it would reserve, so that one made
  // in the background is normally there before the writes reach it. Either
  // way it extends the reservation to the same distance past the write's
  // end as reserveAhead (so kMaxReserveAhead bounds it too).
  Reservation planReservation(std::int64_t offset, std::uint64_t size, Reserve how, bool early) const;
  // Makes the reservation: 0, or the errno value of the refusal (0 for one
  // that is not due). Reads only the descriptor.
  int reserve(const Reservation& reservation) const;
  void settleReservation(const Reservation& reservation, int error);

  // Gives the space reserved beyond the file's size back to the disk
  // (punching it out, or cutting the file to its size where punching is
  // not supported). Called at removal and before closing; no line.
  void releaseReserved();
  // The most that reserveAhead reserves beyond the end of the last write:
  // what a killed process can leave allocated beyond the data (beyond the
  // file's size for KeepSize, inside it for GrowSize).
  static constexpr std::uint64_t kMaxReserveAhead = 256ull << 20;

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
  FileIdentity identity_;
  int openError_ = 0;
  bool refused_ = false;
  int openFlags_ = 0;
  int mode_ = 0;
  int descriptor_ = -1;
  int verbosity_ = 0;
  std::int64_t reservedEnd_ = 0;  // -1 once a reservation was refused
  bool reservedBeyond_ = false;   // space may be reserved beyond the size
  bool inMemory_ = false;         // tmpfs or ramfs: no reservations ahead
};

// The result code of a transfer of `size` bytes: 0 when whole, the failing
// call's errno value, else EIO (a short transfer).
int transferCode(const PosixFile::Transfer& transfer, std::uint64_t size);

// Whether `path` still names the file `identity`: 1 when it does, 0 when it
// names another file now, -1 with errno set when it cannot be looked at
// (lstat failed: the path gone, say). On Windows always 1: nobody else can
// open the file while it is held, so its path cannot name another one.
// Writes no line.
int pathNamesFile(const std::string& path, const FileIdentity& identity);

// A stdio FILE over `descriptor` with the stdio mode `mode` (fdopen), owned
// by the caller and owning the descriptor; on failure nullptr with errno
// set, and the descriptor is closed.
std::FILE* stdioOverDescriptor(int descriptor, const char* mode);

// The descriptor number under a stdio FILE (fileno).
int descriptorOfStdio(std::FILE* file);

// Removes the file at `path` by name (an open descriptor stays usable; on
// Windows the file goes when its last handle is closed): 0, or the errno
// value of the failure, whose system text goes to *systemText when given
// (strerror's; on Windows FormatMessageW's). Writes no line.
int removePath(const std::string& path, std::string* systemText);

// The names in the directory `dir` ("." and ".." left out), in no set order;
// empty when it cannot be read. Writes no line.
std::vector<std::string> directoryEntries(const std::string& dir);

// Which file `path` names when it is one the policy would use for the
// caller without a lock: a regular file (not followed through a symbolic
// link) of the caller's own with one link (on Windows: no directory, no
// reparse point). Not known otherwise. Opens nothing, writes no line.
FileIdentity ownRegularFile(const std::string& path);

#ifndef _WIN32
// Marks close-on-exec every descriptor of this process that is open on the
// file `identity` (found by their device and inode through /proc/self/fd),
// for descriptors that a library opened on the file itself without the flag
// (MPI-IO): processes the host starts then do not inherit them. Returns how
// many were not marked yet and are now, or -1 with errno set when the
// descriptors cannot be listed. Writes no line.
int markCloseOnExec(const FileIdentity& identity);
#endif

}  // namespace VELM

#endif  // VELM_FILE_POSIXFILE_H
