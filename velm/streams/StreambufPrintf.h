// An output-only stream buffer that prints what it is given to standard
// output through stdio (not through VELM::logStream). It cannot be read or
// positioned. A block write prints its bytes up to the first zero byte and
// still reports the whole count; results of the stdio calls are ignored.
// Nothing in the stack builds one; it is a debugging aid.
//
// Threading: as stdio's standard output.
#ifndef VELM_STREAMS_STREAMBUFPRINTF_H
#define VELM_STREAMS_STREAMBUFPRINTF_H

#include <streambuf>

class StreambufPrintf : public std::streambuf {
 public:
  // Prints "create  StreambufPrintf" with puts when verbosity is not 0.
  explicit StreambufPrintf(int verbosity);
  StreambufPrintf(const StreambufPrintf&) = delete;
  StreambufPrintf& operator=(const StreambufPrintf&) = delete;
  // Prints "destroy  StreambufPrintf" with puts when verbosity is not 0.
  ~StreambufPrintf() override;

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  // Prints the character; end of file prints nothing. Returns 0.
  int_type overflow(int_type c) override;

 private:
  int verbosity;
};

#endif  // VELM_STREAMS_STREAMBUFPRINTF_H
