#include "velm/asyncio/AsynchronousIO_MPIO.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <ostream>

#include "velm/asyncio/mpi_runtime.h"
#include "velm/diag/diag.h"

namespace VELM {

namespace {

// MPI counts are int: larger transfers go as several requests.
constexpr std::uint64_t kMaxPiece = 1ull << 30;

// Open MPI's driver runs the nonblocking requests of one MPI file through
// the platform's asynchronous I/O, which serves one descriptor one request at
// a time: reads are spread over as many MPI files of the same path (prefetch
// ran at the speed of one read in flight with one).
constexpr std::uint32_t kMaxHandles = 8;

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The transfers run on the platform's own threads whatever we do; polling
// only notices that they are done. Spin for about 200 us (a small transfer
// takes 30 to 50 us here, one poll 0.1 us), then sleep so that waiting for a
// large one does not take a core from the caller's work.
void pauseBetweenPolls(int polls) {
  if (polls < 2000) return;
  const timespec pause{0, 50000};
  (void)::nanosleep(&pause, nullptr);
}

constexpr QueueTraits kTraits{"AsynchronousIO_MPIO", 0, true};

bool validRange(std::int64_t offset, std::uint64_t size) {
  return offset >= 0 &&
         size <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - offset);
}

std::int64_t completedCount(const MPI_Status& status) {
  int count = 0;
  if (MPI_Get_count(&status, MPI_BYTE, &count) != MPI_SUCCESS || count == MPI_UNDEFINED) return 0;
  return count;
}

// One blocking call on a range of at most kMaxPiece bytes: the bytes moved,
// and the MPI code.
std::pair<std::uint64_t, int> blockingPiece(MPI_File file, bool write, char* buffer,
                                            std::uint64_t size, std::int64_t offset) {
  MPI_Status status;
  const int n = static_cast<int>(size);
  const int code = write ? MPI_File_write_at(file, offset, buffer, n, MPI_BYTE, &status)
                         : MPI_File_read_at(file, offset, buffer, n, MPI_BYTE, &status);
  if (code != MPI_SUCCESS) return {0, code};
  return {static_cast<std::uint64_t>(completedCount(status)), MPI_SUCCESS};
}

}  // namespace

bool parseMpioHints(const std::string& text, MpioHints* hints) {
  hints->clear();
  if (trimmed(text).empty()) return true;
  MpioHints parsed;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = std::min(text.find(',', begin), text.size());
    const std::string pair = text.substr(begin, end - begin);
    const std::size_t equals = pair.find('=');
    if (equals == std::string::npos) return false;
    const std::string key = trimmed(pair.substr(0, equals));
    const std::string value = trimmed(pair.substr(equals + 1));
    if (key.empty() || value.empty() || key.size() >= MPI_MAX_INFO_KEY ||
        value.size() >= MPI_MAX_INFO_VAL ||
        value.find('=') != std::string::npos) {
      return false;
    }
    parsed.emplace_back(key, value);
    if (end == text.size()) break;
    begin = end + 1;
  }
  *hints = std::move(parsed);
  return true;
}

AsynchronousIO_MPIO::AsynchronousIO_MPIO(const std::string& fileName, std::uint32_t numBuffers,
                                         int verbosity, const IOSettings& settings)
    : RequestQueue(kTraits, fileName, settings, verbosity),
      caching_(file_.descriptor(), settings.bufferCaching, verbosity) {
  const std::string& hints = settings.mpioHints;
  if (!parseMpioHints(hints, &hints_)) {
    *logStream << "error: NUBREL_MPIO_HINTS: malformed hint list '" << hints
               << "' (key=value pairs separated by commas expected); the hints are ignored\n";
  }
  if (file_.isOpen() && acquireMpi(verbosity)) {
    openWithMpi(hints, std::min(std::max<std::uint32_t>(numBuffers, 1), kMaxHandles));
  }
}

void AsynchronousIO_MPIO::openWithMpi(const std::string& hintText, std::uint32_t handles) {
  MPI_Info info = MPI_INFO_NULL;
  if (!hints_.empty()) {
    (void)MPI_Info_create(&info);
    for (const auto& hint : hints_) {
      const int code = MPI_Info_set(info, hint.first.c_str(), hint.second.c_str());
      if (code != MPI_SUCCESS) (void)reportMpiError("MPI_Info_set", -1, code);
    }
  }
  while (mpiFiles_.size() < handles) {
    // The file exists already, made by our own opening; MPI must not create one.
    MPI_File opened = MPI_FILE_NULL;
    const int code = MPI_File_open(MPI_COMM_SELF, fileName().c_str(), MPI_MODE_RDWR, info, &opened);
    if (code != MPI_SUCCESS) {
      // Only the first is needed; fewer handles only mean less parallelism.
      if (mpiFiles_.empty()) (void)reportMpiError("MPI_File_open", -1, code);
      break;
    }
    // Between our open and MPI's the path could have been replaced (by a
    // link, say): only the file we created and truncated may be used.
    struct stat ours {}, theirs {};
    if (::fstat(file_.descriptor(), &ours) != 0 || ::lstat(fileName().c_str(), &theirs) != 0 ||
        ours.st_dev != theirs.st_dev || ours.st_ino != theirs.st_ino) {
      *logStream << "error: AsynchronousIO_MPIO: file '" << fileName()
                 << "' was replaced while it was opened; it is not used\n";
      (void)MPI_File_close(&opened);
      closeMpiFiles();
      break;
    }
    (void)MPI_File_set_errhandler(opened, MPI_ERRORS_RETURN);
    mpiFiles_.push_back(opened);
  }
  if (info != MPI_INFO_NULL) (void)MPI_Info_free(&info);
  // MPI opens the file without close-on-exec: a process the host starts
  // (system('... &')) would hold the file, and after its removal its disk
  // space, for as long as it lives.
  if (!mpiFiles_.empty()) (void)markCloseOnExec(file_.identity());
  busy_.assign(mpiFiles_.size(), 0);
  if (verbosity_ != 0 && !mpiFiles_.empty()) {
    *logStream << "AsynchronousIO_MPIO: MPI_File_open'ed file '" << fileName() << "'";
    if (!hints_.empty()) *logStream << ", hints " << trimmed(hintText);
    *logStream << "\n";
  }
}

bool AsynchronousIO_MPIO::closeMpiFiles() {
  bool closed = true;
  for (MPI_File& handle : mpiFiles_) {
    const int code = MPI_File_close(&handle);
    if (code != MPI_SUCCESS) {
      (void)reportMpiError("MPI_File_close", -1, code);
      closed = false;
    }
  }
  mpiFiles_.clear();
  return closed;
}

AsynchronousIO_MPIO::~AsynchronousIO_MPIO() {
  if (mpiFiles_.empty()) return;
  if (!mpiRunning()) {
    *logStream << "warning: AsynchronousIO_MPIO: MPI was finalized before file '" << fileName()
               << "' was closed\n";
    return;
  }
  if (!requests().empty()) {
    warnOutstanding(requests().size(), false);
    retireAll();
  }
  if (closeMpiFiles() && verbosity_ != 0) {
    *logStream << "AsynchronousIO_MPIO: MPI_File_close'd file with success\n";
  }
}

std::size_t AsynchronousIO_MPIO::chooseFile(bool write) const {
  // Buffered writes of one file take turns on its inode lock in the kernel
  // (MPI's own descriptors never use O_DIRECT): one handle for all of them.
  if (write) return 0;
  return static_cast<std::size_t>(std::min_element(busy_.begin(), busy_.end()) - busy_.begin());
}

int AsynchronousIO_MPIO::reportMpiError(const char* call, std::int64_t offset, int code) {
  *logStream << "error: AsynchronousIO_MPIO: " << call << " of file '" << fileName() << "'";
  if (offset >= 0) *logStream << " at offset " << offset;
  *logStream << " failed: " << mpiErrorText(code) << "\n";
  return mpiErrorToErrno(code);
}

void AsynchronousIO_MPIO::waitForOverlapping(std::uint64_t size, std::int64_t offset) {
  for (const auto& entry : requests()) {
    Transfer& other = static_cast<Transfer&>(*entry.second);
    if (rangesOverlap(offset, size, other.offset, other.size)) (void)progress(other, true);
  }
}

int AsynchronousIO_MPIO::startRequest(bool write, char* buffer, std::uint64_t size,
                                      std::int64_t offset, std::uint32_t* handle) {
  if (write && isOpen()) reservation_.beforeWrite(offset, size);
  if (isOpen()) waitForOverlapping(size, offset);
  Transfer& transfer = enter(std::make_unique<Transfer>(), write, buffer, size, offset, handle);

  int result = 0;
  const char* call = write ? "MPI_File_iwrite_at" : "MPI_File_iread_at";
  if (!isOpen()) {
    transfer.refusal = EBADF;
    *logStream << "error: AsynchronousIO_MPIO: " << call << " of file '" << fileName()
               << "' failed: the file is not open\n";
    result = -1;
  } else if (!validRange(offset, size)) {
    // Open MPI would take such a request and fail it without a word.
    transfer.refusal = EINVAL;
    *logStream << "error: AsynchronousIO_MPIO: " << call << " of file '" << fileName()
               << "' at offset " << offset << " failed: " << size
               << " bytes there lie outside the range of file offsets\n";
    result = -1;
  } else {
    // Open MPI 4.1's own driver never completes a nonblocking read that meets
    // the end of the file (its wait spins for ever), and ROMIO reports the
    // bytes asked for: only what the file holds is read in the background,
    // and the wait continues the rest with blocking reads, which stop at the
    // end of the file correctly.
    std::uint64_t startable = size;
    struct stat now {};
    if (!write && offset >= 0 && ::fstat(file_.descriptor(), &now) == 0) {
      const std::int64_t held = static_cast<std::int64_t>(now.st_size) - offset;
      startable = held <= 0 ? 0 : std::min(size, static_cast<std::uint64_t>(held));
    }
    for (std::uint64_t done = 0; done < startable;) {
      Piece piece;
      piece.size = std::min(startable - done, kMaxPiece);
      piece.file = chooseFile(write);
      const std::int64_t at = offset + static_cast<std::int64_t>(done);
      const int n = static_cast<int>(piece.size);
      MPI_File handle = mpiFiles_[piece.file];
      const int code =
          write ? MPI_File_iwrite_at(handle, at, buffer + done, n, MPI_BYTE, &piece.request)
                : MPI_File_iread_at(handle, at, buffer + done, n, MPI_BYTE, &piece.request);
      if (code != MPI_SUCCESS) {
        // The pieces started already finish and are collected at the wait.
        transfer.refusal = reportMpiError(call, at, code);
        result = -1;
        break;
      }
      transfer.pieces.push_back(piece);
      ++busy_[piece.file];
      done += piece.size;
    }
  }
  traceAssign(*handle, transfer);
  return result;
}

int AsynchronousIO_MPIO::read(char* buffer, std::uint64_t size, std::int64_t offset) {
  if (!isOpen()) {
    *logStream << "error: AsynchronousIO_MPIO: MPI_File_read_at of file '" << fileName()
               << "' failed: the file is not open\n";
    return EBADF;
  }
  waitForOverlapping(size, offset);
  std::uint64_t done = 0;
  while (done < size) {
    const std::int64_t at = offset + static_cast<std::int64_t>(done);
    const auto moved =
        blockingPiece(mpiFiles_[0], false, buffer + done, std::min(size - done, kMaxPiece), at);
    if (moved.second != MPI_SUCCESS) return reportMpiError("MPI_File_read_at", at, moved.second);
    if (moved.first == 0) return EIO;  // the end of the file
    done += moved.first;
  }
  return 0;
}

bool AsynchronousIO_MPIO::completePiece(Piece& piece) {
  if (piece.count >= 0) return true;
  // MPI_Request_get_status, not MPI_Test or MPI_Wait: in Open MPI 4.1 those
  // crash the process (in ompi_errhandler_request_invoke) for a file request
  // that failed, and a failed request shows as a short count here.
  int flag = 0;
  MPI_Status status;
  const int code = MPI_Request_get_status(piece.request, &flag, &status);
  if (code != MPI_SUCCESS) {
    piece.error = code;
  } else if (flag == 0) {
    return false;
  }
  piece.count = code == MPI_SUCCESS ? completedCount(status) : 0;
  (void)MPI_Request_free(&piece.request);  // complete: nothing is lost with it
  piece.request = MPI_REQUEST_NULL;
  --busy_[piece.file];
  return true;
}

bool AsynchronousIO_MPIO::progress(Transfer& transfer, bool block) {
  for (int polls = 0;; ++polls) {
    bool all = true;
    for (Piece& piece : transfer.pieces) all = completePiece(piece) && all;
    if (all) return true;
    if (!block) return false;
    pauseBetweenPolls(polls);
  }
}

bool AsynchronousIO_MPIO::pollRequest(QueuedRequest& request) {
  return progress(static_cast<Transfer&>(request), false);
}

void AsynchronousIO_MPIO::suspendForAny(const std::uint32_t* handles, std::uint32_t count) {
  for (int polls = 0;; ++polls) {
    bool anyRunning = false;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (handles[i] == 0) continue;
      QueuedRequest* const request = findRequest(handles[i]);
      if (request == nullptr) return;  // the caller clears it at once
      bool all = true;
      for (Piece& piece : static_cast<Transfer&>(*request).pieces) {
        const bool wasRunning = piece.count < 0;
        const bool done = completePiece(piece);
        if (wasRunning && done) return;
        all = all && done;
      }
      if (all) return;
      anyRunning = true;
    }
    if (!anyRunning) return;
    pauseBetweenPolls(polls);
  }
}

int AsynchronousIO_MPIO::finishShortTransfer(const Transfer& transfer, std::uint64_t done) {
  const char* call = transfer.write ? "MPI_File_write_at" : "MPI_File_read_at";
  while (done < transfer.size) {
    const std::int64_t at = transfer.offset + static_cast<std::int64_t>(done);
    const auto moved = blockingPiece(mpiFiles_[0], transfer.write, transfer.buffer + done,
                                     std::min(transfer.size - done, kMaxPiece), at);
    if (moved.second != MPI_SUCCESS) {
      const int code = reportMpiError(call, at, moved.second);
      reportShortTransfer(done, transfer.size);
      return code;
    }
    if (moved.first == 0) break;
    done += moved.first;
  }
  if (done == transfer.size) return 0;
  return shortTransferCode(transfer, done);
}

int AsynchronousIO_MPIO::collectRequest(QueuedRequest& request) {
  Transfer& transfer = static_cast<Transfer&>(request);
  (void)progress(transfer, true);
  int code = 0;
  std::uint64_t done = 0;
  bool contiguous = true;
  for (const Piece& piece : transfer.pieces) {
    if (piece.error != MPI_SUCCESS) {
      const std::int64_t at = transfer.offset + static_cast<std::int64_t>(done);
      const int failure = reportMpiError(
          transfer.write ? "MPI_File_iwrite_at" : "MPI_File_iread_at", at, piece.error);
      if (code == 0) code = failure;
      contiguous = false;
    }
    if (contiguous) done += static_cast<std::uint64_t>(std::max<std::int64_t>(piece.count, 0));
    if (piece.count < 0 || static_cast<std::uint64_t>(piece.count) != piece.size) {
      contiguous = false;
    }
  }
  if (transfer.refusal != 0) {
    code = transfer.refusal;
  } else if (code == 0) {
    code = finishShortTransfer(transfer, done);
  }
  return code;
}

}  // namespace VELM
