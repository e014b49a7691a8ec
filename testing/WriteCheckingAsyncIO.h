// A forwarding AsynchronousIO that checks the one rule its callers must keep:
// a buffer handed to iwrite is not changed until the wait that retires the
// write. It checksums the buffer at iwrite and again when wait, waitany,
// waitsome or waitall clears the handle; every write whose checksum differs
// is counted in `violations` (the platform may copy such a buffer at any
// moment, so a change there can reach the file half done). A cancelled write
// is checked at its wait like any other.
#ifndef NUBREL_TESTING_WRITECHECKINGASYNCIO_H
#define NUBREL_TESTING_WRITECHECKINGASYNCIO_H

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "testing/ForwardingAsyncIO.h"

namespace nubrel_testing {

class WriteCheckingAsyncIO final : public ForwardingAsyncIO {
 public:
  using ForwardingAsyncIO::ForwardingAsyncIO;

  int violations = 0;

  int iwrite(const char* buffer, std::uint64_t size, std::int64_t offset,
             std::uint32_t* handle) override {
    const int result = ForwardingAsyncIO::iwrite(buffer, size, offset, handle);
    if (*handle != 0) writes_[*handle] = Write{buffer, size, checksum(buffer, size)};
    return result;
  }
  int wait(std::uint32_t* handle) override {
    const std::uint32_t h = *handle;
    const int code = ForwardingAsyncIO::wait(handle);
    retire(h);
    return code;
  }
  int waitany(std::uint32_t* handles, std::uint32_t count, std::uint32_t* index) override {
    const std::vector<std::uint32_t> before(handles, handles + count);
    const int code = ForwardingAsyncIO::waitany(handles, count, index);
    retireCleared(before, handles);
    return code;
  }
  int waitsome(std::uint32_t* handles, std::uint32_t count, std::int32_t* indices,
               std::int32_t* found, std::int32_t* codes = nullptr) override {
    const std::vector<std::uint32_t> before(handles, handles + count);
    const int code = ForwardingAsyncIO::waitsome(handles, count, indices, found, codes);
    retireCleared(before, handles);
    return code;
  }
  int waitall(std::uint32_t* handles, std::uint32_t count, std::int32_t* codes = nullptr) override {
    const std::vector<std::uint32_t> before(handles, handles + count);
    const int code = ForwardingAsyncIO::waitall(handles, count, codes);
    retireCleared(before, handles);
    return code;
  }

  // Writes started and not yet retired by a wait.
  std::size_t outstandingWrites() const { return writes_.size(); }

 private:
  struct Write {
    const char* buffer;
    std::uint64_t size;
    std::uint64_t sum;
  };
  // FNV-1a over the bytes.
  static std::uint64_t checksum(const char* data, std::uint64_t size) {
    std::uint64_t h = 14695981039346656037ull;
    for (std::uint64_t i = 0; i < size; ++i) {
      h = (h ^ static_cast<unsigned char>(data[i])) * 1099511628211ull;
    }
    return h;
  }
  void retire(std::uint32_t handle) {
    const auto it = writes_.find(handle);
    if (it == writes_.end()) return;
    if (checksum(it->second.buffer, it->second.size) != it->second.sum) ++violations;
    writes_.erase(it);
  }
  void retireCleared(const std::vector<std::uint32_t>& before, const std::uint32_t* after) {
    for (std::size_t i = 0; i < before.size(); ++i) {
      if (before[i] != 0 && after[i] == 0) retire(before[i]);
    }
  }

  std::map<std::uint32_t, Write> writes_;
};

}  // namespace nubrel_testing

#endif  // NUBREL_TESTING_WRITECHECKINGASYNCIO_H
