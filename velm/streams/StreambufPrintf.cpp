#include "velm/streams/StreambufPrintf.h"

#include <climits>
#include <cstdio>
#include <cstring>

StreambufPrintf::StreambufPrintf(int verbosity) : verbosity(verbosity) {
  if (verbosity != 0) (void)std::puts("create  StreambufPrintf");
}

StreambufPrintf::~StreambufPrintf() {
  if (verbosity != 0) (void)std::puts("destroy  StreambufPrintf");
}

std::streamsize StreambufPrintf::xsputn(const char* s, std::streamsize n) {
  if (n <= 0) return n;
  if (n <= INT_MAX) {
    (void)std::printf("%.*s", static_cast<int>(n), s);
    return n;
  }
  // A precision above INT_MAX would turn negative and let printf read past
  // the data looking for a zero byte, so print in pieces that each fit and
  // stop where a zero byte stops the output.
  const char* end = static_cast<const char*>(std::memchr(s, '\0', static_cast<std::size_t>(n)));
  std::streamsize left = end != nullptr ? end - s : n;
  for (const char* p = s; left > 0;) {
    const int piece = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    (void)std::printf("%.*s", piece, p);
    p += piece;
    left -= piece;
  }
  return n;
}

StreambufPrintf::int_type StreambufPrintf::overflow(int_type c) {
  // overflow(eof) asks only to make room; putchar(EOF) would print 0xFF.
  if (!traits_type::eq_int_type(c, traits_type::eof())) (void)std::putchar(c);
  return 0;
}
