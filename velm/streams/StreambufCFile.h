// A stream buffer that hands every transfer straight to a stdio FILE: one
// fread per block read, one fwrite per block write, fseek/ftell for seeks and
// fflush for sync. It keeps no get or put area; stdio's own buffer, set to the
// configured size at construction, is the only buffering.
//
// Failures of the stdio calls write an "error: " line to VELM::logStream and
// throw one of the nested exception classes; an iostream over this buffer
// turns them into its bad state. A transfer is all or nothing: a read that
// finds fewer bytes than asked for before the end of the file is a failure.
//
// Character-wise access is not served: underflow and overflow complain (from
// verbosity 2) and touch nothing, uflow reports end of file and overflow of a
// real character reports failure, so a get() or put() fails instead of
// reading through an absent get area or dropping the character silently.
//
// The FILE is not owned (the stdio-file wrapper opens and closes it). A null
// FILE gives a buffer on which every operation fails without any stdio call
// (transfers 0, seeks -1, sync -1) and without a further line.
//
// Threading: one thread at a time, like the FILE underneath.
#ifndef VELM_STREAMS_STREAMBUFCFILE_H
#define VELM_STREAMS_STREAMBUFCFILE_H

#include <cstdint>
#include <cstdio>
#include <exception>
#include <streambuf>

namespace VELM {

class StreambufCFile : public std::streambuf {
 public:
  // Thrown by value after the error line that describes the failure. The
  // iostream turns them into its bad state and, when its exception mask asks
  // for it, rethrows them as they are: they derive from std::exception so that
  // the stack's handler for stream failures reports them like any other
  // instead of letting an unknown exception reach the host.
  struct Failure : std::exception {};
  struct Fail_fflush : Failure {
    const char* what() const noexcept override { return "StreambufCFile: fflush failed"; }
  };
  struct Fail_fread : Failure {
    const char* what() const noexcept override { return "StreambufCFile: fread failed"; }
  };
  struct Fail_fwrite : Failure {
    const char* what() const noexcept override { return "StreambufCFile: fwrite failed"; }
  };
  struct Fail_fseek : Failure {
    const char* what() const noexcept override { return "StreambufCFile: fseek failed"; }
  };
  struct Fail_ftell : Failure {
    const char* what() const noexcept override { return "StreambufCFile: ftell failed"; }
  };

  // Sets full buffering with a stdio-allocated buffer of bufferSize bytes.
  // A failed setvbuf writes its error line and leaves the FILE's previous
  // buffering in place; the buffer stays usable.
  StreambufCFile(std::FILE* file, std::uint64_t bufferSize, int verbosity);
  StreambufCFile(const StreambufCFile&) = delete;
  StreambufCFile& operator=(const StreambufCFile&) = delete;
  // Writes its destruction line at verbosity 1 and above; flushes nothing.
  ~StreambufCFile() override;

 protected:
  // `which` must be exactly in or exactly out; otherwise (e.g. in|out) one
  // line without prefix and the current position is reported. Throws
  // Fail_fseek or Fail_ftell. Positions are 64-bit on every platform, and a
  // refused seek (a target below the start) leaves the position where it was.
  pos_type seekoff(off_type off, std::ios_base::seekdir way,
                   std::ios_base::openmode which) override;
  // Absolute seek; `which` is not looked at. Throws Fail_fseek or Fail_ftell.
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;
  // fflush; 0, or throws Fail_fflush.
  int sync() override;
  // n bytes, or 0 for n <= 0; throws Fail_fread when fewer than n came.
  std::streamsize xsgetn(char* s, std::streamsize n) override;
  int_type underflow() override;
  int_type uflow() override;
  // n bytes, or 0 for n <= 0; throws Fail_fwrite when not all went out.
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int_type overflow(int_type c) override;

 private:
  enum class Direction { None, Reading, Writing };

  pos_type reportPosition(const char* operation);
  // Called before each transfer and flush. C asks for a positioning call
  // between a read and a following write on one FILE, and the other way
  // round, and leaves fflush after a read undefined; glibc manages without
  // either, Microsoft's C runtime (Windows) does not, so there a switch of
  // direction, and a flush after a transfer, first go through
  // fseek(file, 0, SEEK_CUR).
  void turnTo(Direction next);

  std::FILE* file;
  int verbosity;
  Direction direction = Direction::None;
};

}  // namespace VELM

#endif  // VELM_STREAMS_STREAMBUFCFILE_H
