/*
 * A stream buffer that moves no data: a read or write of n characters reports n as done and only
 * advances a position. Reads, writes and seeks share that one position, so writing 3 and then
 * reading 3 from the start leaves it at 6. A read does not touch the target memory, so its content
 * must not be relied on afterwards.
 */
#include "velm/streams/StreambufNull.h"

#include <ostream>

#include "velm/diag/diag.h"

namespace VELM {

StreambufNull::StreambufNull(int verbosity) : position(off_type(0)), verbosity(verbosity) {
  if (verbosity != 0) *logStream << "create  StreambufNull\n";
}

StreambufNull::~StreambufNull() {
  if (verbosity == 0) return;
  try {
    *logStream << "destroy  StreambufNull\n";
  } catch (...) {
    // A log stream with an exception mask must not take the destructor down.
  }
}

StreambufNull::pos_type StreambufNull::seekoff(off_type off, std::ios_base::seekdir way,
                                               std::ios_base::openmode which) {
  if (verbosity > 1) *logStream << "seekoff " << off << ", " << static_cast<int>(way) << "\n";
  if (which != std::ios_base::in && which != std::ios_base::out) {
    *logStream << "seekoff: invalid stream type " << static_cast<int>(which) << "\n";
    // A mode other than exactly in or exactly out, such as in|out, leaves the position as it is.
    return position;
  }
  switch (way) {
    case std::ios_base::cur:
      position += off;
      break;
    case std::ios_base::end:
      // No length is kept, so the offset is ignored: after 10 characters written from 0, a seek to
      // the end returns 10.
      break;
    case std::ios_base::beg:
      position = pos_type(off);
      break;
    default:
      *logStream << "seekoff: invalid seek way " << static_cast<int>(way) << "\n";
      break;
  }
  return position;
}

StreambufNull::pos_type StreambufNull::seekpos(pos_type pos, std::ios_base::openmode) {
  if (verbosity > 1) *logStream << "seekpos " << off_type(pos) << "\n";
  position = pos;
  return position;
}

// Nothing is held back, so there is nothing to flush.
int StreambufNull::sync() { return 0; }

std::streamsize StreambufNull::xsgetn(char*, std::streamsize n) {
  position += n;
  return n;
}

std::streamsize StreambufNull::xsputn(const char*, std::streamsize n) {
  position += n;
  return n;
}

StreambufNull::int_type StreambufNull::underflow() {
  if (verbosity > 1) *logStream << "error: underflow should not be called\n";
  return 0;
}

StreambufNull::int_type StreambufNull::uflow() {
  // The standard uflow would read *gptr() after underflow's 0, from a get
  // area that does not exist.
  (void)underflow();
  return traits_type::eof();
}

StreambufNull::int_type StreambufNull::overflow(int_type) {
  if (verbosity > 1) *logStream << "error: overflow should not be called\n";
  return 0;
}

}  // namespace VELM
