// A stream buffer on a Win32 file handle (the WinFile stream type): one
// buffer of the configured size, used as the get area while reading and as
// the put area while writing, over positioned ReadFile / WriteFile calls;
// seeks to the end ask SetFilePointerEx for the file's size. Transfers
// larger than the buffer go to the file directly. One position serves
// reading and writing, as with the stdio-file stream buffer.
//
// Failures write an "error: WinFile: " line with the system's text
// (FormatMessageW) to VELM::logStream and throw StreambufWinFile::Failure;
// an iostream over this buffer turns that into its bad state. A read at the
// end of the file is not a failure: it comes back short (the stream's
// eof and fail bits).
//
// The file is not owned (the WinFile wrapper opens and closes it); on
// Windows its transfers are positioned ReadFile/WriteFile calls on its handle. Destruction writes nothing out: the owner calls
// pubsync before.
//
// Threading: one thread at a time.
#ifndef VELM_STREAMS_STREAMBUFWINFILE_H
#define VELM_STREAMS_STREAMBUFWINFILE_H

#include <cstdint>
#include <exception>
#include <memory>
#include <streambuf>

#include "velm/file/PosixFile.h"

namespace VELM {

class StreambufWinFile final : public std::streambuf {
 public:
  struct Failure : std::exception {
    const char* what() const noexcept override { return "StreambufWinFile: transfer failed"; }
  };

  // The largest buffer: the get and put areas count in int.
  static constexpr std::uint64_t kMaxBufferSize = 1u << 30;

  // bufferSize 0 counts as 1, a larger one than kMaxBufferSize as that. The buffer is allocated at the first transfer
  // (std::bad_alloc then makes the stream bad). At verbosity 1 and above
  // writes "create StreambufWinFile, buffer size <size>".
  StreambufWinFile(const PosixFile& file, std::uint64_t bufferSize, int verbosity);
  StreambufWinFile(const StreambufWinFile&) = delete;
  StreambufWinFile& operator=(const StreambufWinFile&) = delete;
  ~StreambufWinFile() override;

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir way,
                   std::ios_base::openmode which) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;
  // Writes out the put area; 0, or throws Failure.
  int sync() override;
  int_type underflow() override;
  int_type overflow(int_type c) override;
  std::streamsize xsgetn(char* s, std::streamsize n) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  // The stream position: base_ plus what the get or put area has consumed.
  std::int64_t position() const;
  // Writes out the put area (throws Failure) and leaves the buffer empty
  // with base_ at the stream position.
  void settle();
  void ensureBuffer();
  void writeOut(const char* data, std::uint64_t size, std::int64_t offset);

  const PosixFile& file_;
  std::uint64_t bufferSize_;
  int verbosity_;
  std::unique_ptr<char[]> buffer_;
  std::int64_t base_ = 0;  // file offset of the buffer's first byte
};

}  // namespace VELM

#endif  // VELM_STREAMS_STREAMBUFWINFILE_H
