// A forwarding AsynchronousIO for tests: records every call as a short line
// with block numbers ("iwrite 3", "iread 2", "read 5", "cancel", "wait",
// "waitsome", "waitall") and fails chosen transfers. A write of a block in
// failWritesOf is forwarded and then reported failed (EIO) at its wait; a
// read of a block in failReadsOf (read at once, or iread at its wait)
// scribbles 0xEE over the buffer and reports EIO.
#ifndef NUBREL_TESTING_RECORDINGASYNCIO_H
#define NUBREL_TESTING_RECORDINGASYNCIO_H

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "velm/asyncio/AsynchronousIO.h"

namespace nubrel_testing {

class RecordingAsyncIO : public VELM::AsynchronousIO {
 public:
  RecordingAsyncIO(VELM::AsynchronousIO* inner, std::uint64_t blockSize)
      : inner_(inner), blockSize_(blockSize) {}

  std::vector<std::string> calls;
  std::set<std::uint64_t> failWritesOf;
  std::set<std::uint64_t> failReadsOf;

  int iwrite(const char* buffer, std::uint64_t size, std::int64_t offset,
             std::uint32_t* handle) override {
    calls.push_back("iwrite " + std::to_string(block(offset)));
    const int result = inner_->iwrite(buffer, size, offset, handle);
    if (failWritesOf.count(block(offset)) != 0) failing_[*handle] = {nullptr, 0};
    return result;
  }
  int iread(char* buffer, std::uint64_t size, std::int64_t offset,
            std::uint32_t* handle) override {
    calls.push_back("iread " + std::to_string(block(offset)));
    const int result = inner_->iread(buffer, size, offset, handle);
    if (failReadsOf.count(block(offset)) != 0) failing_[*handle] = {buffer, size};
    return result;
  }
  int read(char* buffer, std::uint64_t size, std::int64_t offset) override {
    calls.push_back("read " + std::to_string(block(offset)));
    if (failReadsOf.count(block(offset)) == 0) return inner_->read(buffer, size, offset);
    std::memset(buffer, 0xEE, size);
    return EIO;
  }
  int cancel(std::uint32_t* handle) override {
    calls.push_back("cancel");
    return inner_->cancel(handle);
  }
  int wait(std::uint32_t* handle) override {
    calls.push_back("wait");
    const std::uint32_t h = *handle;
    return verdict(h, inner_->wait(handle));
  }
  int waitany(std::uint32_t* handles, std::uint32_t count, std::uint32_t* index) override {
    calls.push_back("waitany");
    const std::vector<std::uint32_t> before(handles, handles + count);
    std::uint32_t i = count;
    const int code = inner_->waitany(handles, count, &i);
    if (i >= count) return code;
    *index = i;
    return verdict(before[i], code);
  }
  int waitsome(std::uint32_t* handles, std::uint32_t count, std::int32_t* indices,
               std::int32_t* found, std::int32_t* codes = nullptr) override {
    calls.push_back("waitsome");
    return finish(handles, count, codes, [&](std::int32_t* c) {
      return inner_->waitsome(handles, count, indices, found, c);
    });
  }
  int waitall(std::uint32_t* handles, std::uint32_t count, std::int32_t* codes = nullptr) override {
    calls.push_back("waitall");
    return finish(handles, count, codes,
                  [&](std::int32_t* c) { return inner_->waitall(handles, count, c); });
  }
  std::string fileName() override { return inner_->fileName(); }
  bool isOpen() const override { return inner_->isOpen(); }
  int removeFile() override { return inner_->removeFile(); }

 private:
  std::uint64_t block(std::int64_t offset) const {
    return static_cast<std::uint64_t>(offset) / blockSize_;
  }
  // The code of the operation with handle `handle`, turned into EIO when it
  // was chosen to fail. Failing operations are known by their handle (the
  // inner object never issues one twice); the caller may wait for it from a
  // copy of its slot.
  int verdict(std::uint32_t handle, int code) {
    const auto it = failing_.find(handle);
    if (it == failing_.end()) return code;
    if (it->second.buffer != nullptr) std::memset(it->second.buffer, 0xEE, it->second.size);
    failing_.erase(it);
    return EIO;
  }
  template <class Inner>
  int finish(std::uint32_t* handles, std::uint32_t count, std::int32_t* codes, Inner inner) {
    const std::vector<std::uint32_t> before(handles, handles + count);
    std::vector<std::int32_t> own(count, 0);
    int result = inner(own.data());
    for (std::uint32_t i = 0; i < count; ++i) {
      if (before[i] == 0 || handles[i] != 0) continue;  // not finished by this call
      own[i] = verdict(before[i], own[i]);
      if (own[i] != 0) result = own[i];
      if (codes != nullptr) codes[i] = own[i];
    }
    return result;
  }
  struct Failing {
    char* buffer;
    std::uint64_t size;
  };

  VELM::AsynchronousIO* inner_;
  std::uint64_t blockSize_;
  std::map<std::uint32_t, Failing> failing_;
};

}  // namespace nubrel_testing

#endif  // NUBREL_TESTING_RECORDINGASYNCIO_H
