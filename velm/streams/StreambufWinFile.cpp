/*
 * Buffers reads and writes of one file in a single array, which is the get area or the put area
 * but not both at once. base_ is the file offset of the array's first byte, and the stream
 * position is derived from it. A change between reading and writing goes through settle, which
 * writes pending bytes and empties the array; underflow or overflow then sets up the new area.
 * Large block transfers also settle first and then bypass the array.
 */
#include "velm/streams/StreambufWinFile.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <ostream>

#include "velm/diag/diag.h"
#include "velm/file/Win32File.h"

namespace VELM {

// Only a reference to the file is kept, so the file must outlive this buffer. The lower bound of 1
// gives overflow room for its character; the upper one keeps pbump and gbump counts within int.
StreambufWinFile::StreambufWinFile(const PosixFile& file, std::uint64_t bufferSize, int verbosity)
    : file_(file),
      bufferSize_(std::min<std::uint64_t>(std::max<std::uint64_t>(bufferSize, 1), kMaxBufferSize)),
      verbosity_(verbosity) {
  if (verbosity_ != 0) {
    *logStream << "create StreambufWinFile, buffer size " << formatByteSize(bufferSize_) << "\n";
  }
}

StreambufWinFile::~StreambufWinFile() {
  if (verbosity_ == 0) return;
  try {
    *logStream << "destroy StreambufWinFile\n";
  } catch (...) {
    // A log stream with an exception mask must not take the destructor down.
  }
}

void StreambufWinFile::ensureBuffer() {
  if (buffer_ == nullptr) buffer_.reset(new char[bufferSize_]);
}

// With base_ 100 and 4 of 10 buffered bytes read, the position is 104.
std::int64_t StreambufWinFile::position() const {
  if (pptr() != nullptr) return base_ + (pptr() - pbase());
  if (gptr() != nullptr) return base_ + (gptr() - eback());
  return base_;
}

// A short write counts as a failure even without a system error. base_ is left to the callers.
void StreambufWinFile::writeOut(const char* data, std::uint64_t size, std::int64_t offset) {
  if (size == 0) return;
  const PosixFile::Transfer done = file_.writeAt(data, size, offset);
  if (done.count == size) return;
  *logStream << "error: WinFile: WriteFile of " << size << " bytes at offset " << offset
             << " failed after " << done.count << " bytes: "
             << win32::errorText(done.systemError != 0 ? done.systemError : ERROR_WRITE_FAULT)
             << "\n";
  throw Failure();
}

void StreambufWinFile::settle() {
  // Taken before the areas are dropped, since it is computed from them. With base_ 100, 8 pending
  // bytes go to offset 100 and base_ becomes 108; if the write throws, base_ stays 100.
  const std::int64_t at = position();
  if (pptr() != nullptr) {
    const std::uint64_t pending = static_cast<std::uint64_t>(pptr() - pbase());
    setp(nullptr, nullptr);
    // The put area is gone whether or not the write succeeds: a failed
    // stream stays failed.
    writeOut(buffer_.get(), pending, base_);
  }
  setg(nullptr, nullptr, nullptr);
  base_ = at;
}

int StreambufWinFile::sync() {
  // A get area is left alone, so a flush does not discard bytes read ahead.
  if (pptr() != nullptr && pptr() != pbase()) settle();
  return 0;
}

StreambufWinFile::int_type StreambufWinFile::underflow() {
  if (gptr() != nullptr && gptr() < egptr()) return traits_type::to_int_type(*gptr());
  settle();
  ensureBuffer();
  const PosixFile::Transfer done = file_.readAt(buffer_.get(), bufferSize_, base_);
  if (done.error != 0) {
    *logStream << "error: WinFile: ReadFile of " << bufferSize_ << " bytes at offset " << base_
               << " failed: " << win32::errorText(done.systemError) << "\n";
    throw Failure();
  }
  // No area is set and base_ stays, so a later call tries the same offset again.
  if (done.count == 0) return traits_type::eof();
  setg(buffer_.get(), buffer_.get(), buffer_.get() + done.count);
  return traits_type::to_int_type(*gptr());
}

StreambufWinFile::int_type StreambufWinFile::overflow(int_type c) {
  if (pptr() == nullptr || pptr() == epptr()) {
    settle();
    ensureBuffer();
    setp(buffer_.get(), buffer_.get() + bufferSize_);
  }
  // End of file only asks for room; not_eof turns it into a value that means success.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

std::streamsize StreambufWinFile::xsputn(const char* s, std::streamsize n) {
  if (n <= 0) return 0;
  const std::uint64_t count = static_cast<std::uint64_t>(n);
  const std::uint64_t room = pptr() != nullptr ? static_cast<std::uint64_t>(epptr() - pptr()) : 0;
  if (count <= room) {
    std::memcpy(pptr(), s, count);
    pbump(static_cast<int>(count));  // below the room, which fits the buffer
    return n;
  }
  // The base class fills the put area and calls overflow when it is full. With a buffer of 8 and
  // room for 3, a write of 5 completes one block and leaves 2 bytes buffered.
  if (count < bufferSize_) return std::streambuf::xsputn(s, n);
  // Larger than the buffer: what is buffered goes out first, then the data
  // itself in one transfer.
  settle();
  // base_ moves only after the write succeeded.
  writeOut(s, count, base_);
  base_ += n;
  return n;
}

std::streamsize StreambufWinFile::xsgetn(char* s, std::streamsize n) {
  if (n <= 0) return 0;
  std::uint64_t count = static_cast<std::uint64_t>(n);
  std::uint64_t got = 0;
  if (gptr() != nullptr) {
    got = std::min<std::uint64_t>(count, static_cast<std::uint64_t>(egptr() - gptr()));
    std::memcpy(s, gptr(), got);
    gbump(static_cast<int>(got));
  }
  if (got == count) return n;
  // A small rest refills the buffer through underflow. With a buffer of 8, 3 bytes left in it and
  // 20 wanted, 3 are copied and the other 17 are read directly.
  if (count - got < bufferSize_) {
    return static_cast<std::streamsize>(got) +
           std::streambuf::xsgetn(s + got, static_cast<std::streamsize>(count - got));
  }
  settle();
  const PosixFile::Transfer done = file_.readAt(s + got, count - got, base_);
  if (done.error != 0) {
    *logStream << "error: WinFile: ReadFile of " << count - got << " bytes at offset " << base_
               << " failed: " << win32::errorText(done.systemError) << "\n";
    throw Failure();
  }
  // At the end of the file the count may be short, and base_ advances by what arrived.
  base_ += static_cast<std::int64_t>(done.count);
  return static_cast<std::streamsize>(got + done.count);
}

StreambufWinFile::pos_type StreambufWinFile::seekoff(off_type off, std::ios_base::seekdir way,
                                                     std::ios_base::openmode /*which*/) {
  if (verbosity_ > 1) *logStream << "seekoff " << off << ", " << static_cast<int>(way) << "\n";
  // Any direction other than beg and end counts from here.
  const std::int64_t current = position();
  std::int64_t origin = current;
  if (way == std::ios_base::beg) {
    origin = 0;
  } else if (way == std::ios_base::end) {
    settle();  // what is buffered belongs to the file's size
    LARGE_INTEGER end;
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    if (!SetFilePointerEx(static_cast<HANDLE>(file_.nativeHandle()), zero, &end, FILE_END)) {
      *logStream << "error: WinFile: SetFilePointerEx failed: "
                 << win32::errorText(GetLastError()) << "\n";
      throw Failure();
    }
    origin = end.QuadPart;
  }
  const std::int64_t target = origin + off;
  if (target < 0) return pos_type(off_type(-1));
  // Asking for the position, a seek by 0 from the current one, ends here and leaves pending writes
  // buffered.
  if (target == current) return pos_type(off_type(target));
  // Within what the get area holds (a reader stepping back and forth): move
  // in the buffer, no transfer.
  if (gptr() != nullptr && target >= base_ && target <= base_ + (egptr() - eback())) {
    // With base_ 100 and 10 bytes held, target 107 puts the next read at index 7; 110 leaves the
    // area used up, so the next read refills.
    setg(eback(), eback() + (target - base_), egptr());
    return pos_type(off_type(target));
  }
  // Pending bytes must go to their old offset before base_ changes.
  settle();
  base_ = target;
  return pos_type(off_type(target));
}

StreambufWinFile::pos_type StreambufWinFile::seekpos(pos_type pos, std::ios_base::openmode which) {
  return seekoff(off_type(pos), std::ios_base::beg, which);
}

}  // namespace VELM
