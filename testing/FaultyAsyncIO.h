// Fault injection for code above AsynchronousIO: fails the Nth call (1-based)
// of one chosen operation of an inner object, once or from then on, and
// forwards everything else.
//
// Ways to fail:
// - Errno (iwrite, iread): the request is not passed on; it gets a handle of
//   its own whose wait reports `error`; no byte moves.
//   Errno (read): returns `error` without reading.
// - Short (iwrite, iread, read): only the first half of the range is passed
//   on; the wait (or read) reports EIO, as for a short transfer.
// - Interrupt (waitsome): returns at once with *found 0 and no slot changed,
//   as a suspension that a signal ended early.
// - Corrupt (iread, read): the read is passed on whole, and when it has come
//   back with success (read returns, or a wait retires the iread) one byte
//   in the middle of the buffer is changed: bytes that the disk changed
//   silently.
#ifndef NUBREL_TESTING_FAULTYASYNCIO_H
#define NUBREL_TESTING_FAULTYASYNCIO_H

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "testing/ForwardingAsyncIO.h"

namespace nubrel_testing {

class FaultyAsyncIO : public ForwardingAsyncIO {
 public:
  enum class Op { Write, Read, SyncRead, Waitsome };  // iwrite, iread, read, waitsome
  enum class Way { Errno, Short, Interrupt, Corrupt };
  struct Fault {
    Op op = Op::Write;
    std::uint32_t nth = 1;
    bool fromThenOn = false;
    Way way = Way::Errno;
    int error = EIO;
  };

  FaultyAsyncIO(VELM::AsynchronousIO* inner, Fault fault)
      : ForwardingAsyncIO(inner), fault_(fault) {}
  FaultyAsyncIO(std::unique_ptr<VELM::AsynchronousIO> inner, Fault fault)
      : ForwardingAsyncIO(std::move(inner)), fault_(fault) {}

  // How often the fault has struck so far.
  std::uint32_t fired() const { return fired_; }

  int iwrite(const char* buffer, std::uint64_t size, std::int64_t offset,
             std::uint32_t* handle) override;
  int iread(char* buffer, std::uint64_t size, std::int64_t offset, std::uint32_t* handle) override;
  int read(char* buffer, std::uint64_t size, std::int64_t offset) override;
  int wait(std::uint32_t* handle) override;
  int waitany(std::uint32_t* handles, std::uint32_t count, std::uint32_t* index) override;
  int waitsome(std::uint32_t* handles, std::uint32_t count, std::int32_t* indices,
               std::int32_t* found, std::int32_t* codes = nullptr) override;
  int waitall(std::uint32_t* handles, std::uint32_t count, std::int32_t* codes = nullptr) override;

 private:
  bool strikes(Op op);  // counts a call of `op`; true when this one fails
  std::uint32_t ownHandle() { return nextOwnHandle_++; }
  // Copies the slots with each halved request's own handle replaced by the
  // inner one; after an inner wait, settle() turns such a slot's code into EIO.
  std::vector<std::uint32_t> inner(const std::uint32_t* handles, std::uint32_t count) const;
  int settle(std::uint32_t* slot, int code);
  void corrupt(char* buffer, std::uint64_t size);

  Fault fault_;
  std::uint32_t calls_ = 0;
  std::uint32_t fired_ = 0;
  std::uint32_t nextOwnHandle_ = 0xF0000000u;      // far from the inner numbering
  std::map<std::uint32_t, int> failed_;            // own handle -> error
  std::map<std::uint32_t, std::uint32_t> halved_;  // own handle -> inner handle
  struct Range {
    char* buffer;
    std::uint64_t size;
  };
  std::map<std::uint32_t, Range> corrupted_;  // reads to change once they succeed
};

}  // namespace nubrel_testing

#endif  // NUBREL_TESTING_FAULTYASYNCIO_H
