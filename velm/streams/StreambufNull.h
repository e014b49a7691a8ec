// A stream buffer that discards what is written, pretends to deliver what is
// read (leaving the caller's bytes as they were) and only keeps count of one
// position shared by reading and writing. Transfers always report their full
// count; it has no failure case.
//
// Seeks: from the beginning sets the position, from the current position adds
// to it, from the end leaves it (there is no end). `which` must be exactly in
// or exactly out for seekoff; otherwise (e.g. in|out) one line without prefix
// and the position is returned unchanged. seekpos stores the given position
// (offset and state) as it is.
//
// Character-wise access is not served: underflow and overflow complain (from
// verbosity 2) and return 0; uflow reports end of file instead of reading
// through an absent get area.
//
// Lines go to VELM::logStream. Threading: one thread at a time.
#ifndef VELM_STREAMS_STREAMBUFNULL_H
#define VELM_STREAMS_STREAMBUFNULL_H

#include <streambuf>

namespace VELM {

class StreambufNull : public std::streambuf {
 public:
  // Writes its creation line when verbosity is not 0.
  explicit StreambufNull(int verbosity);
  StreambufNull(const StreambufNull&) = delete;
  StreambufNull& operator=(const StreambufNull&) = delete;
  ~StreambufNull() override;

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir way,
                   std::ios_base::openmode which) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;
  int sync() override;
  std::streamsize xsgetn(char* s, std::streamsize n) override;
  int_type underflow() override;
  int_type uflow() override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int_type overflow(int_type c) override;

 private:
  pos_type position;
  int verbosity;
};

}  // namespace VELM

#endif  // VELM_STREAMS_STREAMBUFNULL_H
