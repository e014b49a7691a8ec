// The stream buffer under every block-buffered iostream: one long byte
// sequence cut into blocks of the store's buffer size, one block held at a
// time, full blocks handed to the store at once, prefetch requests in the
// configured direction whenever a block is loaded for reading.
#ifndef VELM_BLOCKER_STREAMBUFBLOCKER_H
#define VELM_BLOCKER_STREAMBUFBLOCKER_H

#include <streambuf>

namespace VELM {

class StreambufBlocker : public std::basic_streambuf<char> {
 public:
  ~StreambufBlocker() override = default;

  // Direction > 0 forward (blocks after the loaded one), < 0 reverse, 0 none.
  // Each setter stores its value and returns it; the new values take effect
  // at the next block load.
  virtual int setPrefetchDirection(int direction) = 0;
  virtual int prefetchDirection() = 0;
  virtual int setPrefetchAmount(int amount) = 0;
  virtual int prefetchAmount() = 0;
};

}  // namespace VELM

#endif  // VELM_BLOCKER_STREAMBUFBLOCKER_H
