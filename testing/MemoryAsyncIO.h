// An AsynchronousIO over a byte vector, for tests. Single-threaded: iread
// transfers when its handle is waited for; iwrite transfers at once, or with
// deferWrites when waited for (as a background write may take the buffer's
// bytes any time until then, so a caller that changes the buffer early, or
// lets an older write be waited for after a newer one, gets what it
// deserves; waitsome then also finishes only the first listed operation, the
// least it may do). Every write whose buffer changed between iwrite and its
// wait is counted in ownershipViolations. Handles count up from 1 and are
// never 0. isOpen() reports `open`.
// read, and a waited iread, of a range beyond the end are short: EIO, the
// bytes not read keep their contents.
#ifndef NUBREL_TESTING_MEMORYASYNCIO_H
#define NUBREL_TESTING_MEMORYASYNCIO_H

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "velm/asyncio/AsynchronousIO.h"

namespace nubrel_testing {

class MemoryAsyncIO : public VELM::AsynchronousIO {
 public:
  explicit MemoryAsyncIO(bool deferWrites = false) : deferWrites_(deferWrites) {}

  std::vector<char> file;
  int ownershipViolations = 0;
  bool open = true;

  int iwrite(const char* buffer, std::uint64_t size, std::int64_t offset,
             std::uint32_t* handle) override {
    *handle = next_++;
    ops_[*handle] = Op{true, const_cast<char*>(buffer), size, offset,
                       std::string(buffer, buffer + size)};
    if (!deferWrites_) store(buffer, size, offset);
    return 0;
  }
  int iread(char* buffer, std::uint64_t size, std::int64_t offset,
            std::uint32_t* handle) override {
    *handle = next_++;
    ops_[*handle] = Op{false, buffer, size, offset, {}};
    return 0;
  }
  int read(char* buffer, std::uint64_t size, std::int64_t offset) override {
    const std::uint64_t begin = std::min<std::uint64_t>(offset, file.size());
    const std::uint64_t got = std::min<std::uint64_t>(size, file.size() - begin);
    std::memcpy(buffer, file.data() + begin, got);
    return got == size ? 0 : EIO;
  }
  int cancel(std::uint32_t*) override { return 0; }
  int wait(std::uint32_t* handle) override {
    const auto it = ops_.find(*handle);
    *handle = 0;
    if (it == ops_.end()) return 0;
    const Op op = it->second;
    ops_.erase(it);
    if (!op.write) return read(op.buffer, op.size, op.offset);
    if (std::memcmp(op.buffer, op.copy.data(), op.size) != 0) ++ownershipViolations;
    if (deferWrites_) store(op.buffer, op.size, op.offset);
    return 0;
  }
  int waitany(std::uint32_t* handles, std::uint32_t count, std::uint32_t* index) override {
    for (std::uint32_t i = 0; i < count; ++i) {
      if (handles[i] != 0) {
        *index = i;
        return wait(&handles[i]);
      }
    }
    return 0;
  }
  int waitsome(std::uint32_t* handles, std::uint32_t count, std::int32_t* indices,
               std::int32_t* found, std::int32_t* codes = nullptr) override {
    int result = 0;
    *found = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (handles[i] == 0) continue;
      const int code = wait(&handles[i]);
      if (codes != nullptr) codes[i] = code;
      if (code != 0) result = code;
      indices[(*found)++] = static_cast<std::int32_t>(i);
      if (deferWrites_ && !all_) break;
    }
    return result;
  }
  int waitall(std::uint32_t* handles, std::uint32_t count, std::int32_t* codes = nullptr) override {
    std::int32_t found = 0;
    std::vector<std::int32_t> indices(count);
    all_ = true;
    const int result = waitsome(handles, count, indices.data(), &found, codes);
    all_ = false;
    return result;
  }
  std::string fileName() override { return "memory"; }
  bool isOpen() const override { return open; }
  int removeFile() override { return 0; }

  // Outstanding operations (started, not yet waited for).
  std::size_t outstanding() const { return ops_.size(); }

 private:
  struct Op {
    bool write;
    char* buffer;
    std::uint64_t size;
    std::int64_t offset;
    std::string copy;
  };
  void store(const char* buffer, std::uint64_t size, std::int64_t offset) {
    if (file.size() < offset + size) file.resize(offset + size);
    std::memcpy(file.data() + offset, buffer, size);
  }

  bool deferWrites_;
  bool all_ = false;
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, Op> ops_;
};

}  // namespace nubrel_testing

#endif  // NUBREL_TESTING_MEMORYASYNCIO_H
