// The one file of an asynchronous I/O object: opened (created or truncated)
// on construction, closed on destruction, never removed here. Also the place
// where whole ranges are moved with blocking calls.
//
// Opening: O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, plus O_DIRECT
// when VELM_ODIRECT (0..1, read by every object) is set or the owner always
// needs it (kAlwaysDirect), permission bits 0600. A file system that refuses
// O_DIRECT (EINVAL) gets a second line after the open() one: "error: the file
// system of '<name>' refuses O_DIRECT (direct I/O)".
// A symbolic link at the path is never followed: the open fails instead. A
// failed open writes "open() of file '<name>' failed: <text>" and leaves the
// descriptor -1; construction never throws apart from std::bad_alloc.
//
// Threading: one caller thread. The transfers may run on any thread as long as
// the object lives (they only read the descriptor).
#ifndef VELM_ASYNCIO_POSIXFILE_H
#define VELM_ASYNCIO_POSIXFILE_H

#include <cstdint>
#include <string>

namespace VELM {

class PosixFile {
 public:
  // The outcome of a blocking transfer of a whole range: `count` bytes moved;
  // `error` is 0 when the range is done or the read met the end of the file,
  // else the errno value of the call that failed (EIO when a write made no
  // progress without an error).
  struct Transfer {
    std::uint64_t count = 0;
    int error = 0;
  };

  // The largest count Linux moves in one read or write call.
  static constexpr std::uint64_t kMaxTransferPerCall = 0x7ffff000;

  enum Direct { kDirectFromEnvironment, kAlwaysDirect };

  PosixFile(const std::string& fileName, int verbosity, Direct direct = kDirectFromEnvironment);
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;
  // Closes the descriptor if open: "close failed: <text>" on failure, at
  // verbosity 1 and above "close'd file with success" on success.
  ~PosixFile();

  // -1 while no file is open.
  int descriptor() const { return descriptor_; }
  bool isOpen() const { return descriptor_ != -1; }
  // The flags given to open, 0 when it failed.
  int openFlags() const { return openFlags_; }
  // 0600 after a successful open, else 0.
  int mode() const { return mode_; }
  int oDirect() const { return oDirect_; }
  const std::string& fileName() const { return fileName_; }

  // Writes all `size` bytes at `offset` with pwrite, continuing partial writes
  // and retrying calls interrupted by a signal. Writes no diagnostics.
  Transfer writeAt(const char* buffer, std::uint64_t size, std::int64_t offset) const;
  // Reads `size` bytes at `offset` with pread likewise, until the range is done,
  // the end of the file is met (count short, error 0) or a call fails. Bytes
  // not read keep their previous contents.
  Transfer readAt(char* buffer, std::uint64_t size, std::int64_t offset) const;

  // Reserves disk space ahead of a write of `size` bytes at `offset`: when
  // the write ends beyond what is reserved, fallocate (FALLOC_FL_KEEP_SIZE,
  // so the file's size stays what the writes make it) extends the
  // reservation past its end by eight writes of that size, at least 64 MiB.
  // Writing into reserved space spares the file system its allocation work
  // on the writer's path (growing buffered writes ran about a fifth faster).
  // A refusal (no support, no space) ends the reservations of this object
  // silently: the writes then get what the disk has and report their own
  // failures. Writes no diagnostics; one caller thread.
  void reserveAhead(std::int64_t offset, std::uint64_t size);

  // A further descriptor of the same open file (close-on-exec), owned by the
  // caller; -1 when none can be made. Requests on different descriptors are
  // independent for the platform's asynchronous I/O.
  int duplicate() const;

 private:
  std::string fileName_;
  int oDirect_ = 0;
  int openFlags_ = 0;
  int mode_ = 0;
  int descriptor_ = -1;
  int verbosity_ = 0;
  std::int64_t reservedEnd_ = 0;  // -1 once a reservation was refused
};

// The result code of a transfer of `size` bytes: 0 when whole, the failing
// call's errno value, else EIO (a short transfer).
int transferCode(const PosixFile::Transfer& transfer, std::uint64_t size);

}  // namespace VELM

#endif  // VELM_ASYNCIO_POSIXFILE_H
