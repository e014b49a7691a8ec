#include "velm/asyncio/VerifyingAsyncIO.h"

#include <cerrno>
#include <ostream>

#include "velm/checksum/crc32c.h"
#include "velm/diag/diag.h"

namespace VELM {

VerifyingAsyncIO::VerifyingAsyncIO(AsynchronousIO* inner, std::uint64_t unitSize)
    : inner_(inner), sums_(inner->fileName()), blockSize_(unitSize), pieces_(unitSize != 0) {}

VerifyingAsyncIO::~VerifyingAsyncIO() = default;

bool VerifyingAsyncIO::blockOf(std::uint64_t size, std::int64_t offset, std::uint64_t* block) {
  if (!checking_) return false;
  if (blockSize_ == 0) blockSize_ = size;
  const bool fits = pieces_ ? size > 0 && size <= blockSize_ : size == blockSize_;
  if (fits && offset >= 0 && static_cast<std::uint64_t>(offset) % blockSize_ == 0) {
    *block = static_cast<std::uint64_t>(offset) / blockSize_;
    return true;
  }
  *logStream << "warning: VerifyingAsyncIO: transfers of " << size << " bytes at offset " << offset
             << " do not match the block size " << blockSize_ << "; blocks of file '"
             << inner_->fileName() << "' are no longer checked\n";
  checking_ = false;
  return false;
}

std::uint32_t VerifyingAsyncIO::newHandle() {
  do {
    ++lastHandle_;
  } while (lastHandle_ == 0 || ops_.count(lastHandle_) != 0);
  return lastHandle_;
}

void VerifyingAsyncIO::computeInBackground(Operation& op, std::uint64_t split) {
  op.split = split;
  const char* const data = op.buffer + split;
  const std::uint64_t size = op.size - split;
  std::uint32_t* const value = &op.value;
  op.sum = worker_.submit([data, size, value] { *value = crc32c(0, data, size); });
}

void VerifyingAsyncIO::recordWriteOf(std::uint64_t block) {
  const auto newest = newestWrite_.find(block);
  if (newest == newestWrite_.end()) return;
  const Operation& op = ops_.at(newest->second);
  worker_.waitFor(op.sum);
  sums_.recordValue(block, op.value);
  newestWrite_.erase(newest);
}

int VerifyingAsyncIO::iwrite(const char* buffer, std::uint64_t size, std::int64_t offset,
                             std::uint32_t* handle) {
  // Reads that finished meanwhile get their checks started now, not when
  // the caller comes to wait for them.
  (void)retireFinished(0, false);
  Operation op;
  op.write = true;
  // Only read, by the write and by the checksum, until the wait.
  op.buffer = const_cast<char*>(buffer);
  op.size = size;
  op.whole = blockOf(size, offset, &op.block);
  const std::uint32_t h = newHandle();
  Operation& entry = ops_.emplace(h, op).first->second;
  if (entry.whole) {
    computeInBackground(entry);
    newestWrite_[entry.block] = h;
  }
  const int result = inner_->iwrite(buffer, size, offset, &entry.inner);
  if (entry.inner == 0) {
    // Nothing left to wait for: done here.
    entry.code = result;
    (void)complete(h);
    *handle = 0;
    return result;
  }
  *handle = h;
  return result;
}

int VerifyingAsyncIO::iread(char* buffer, std::uint64_t size, std::int64_t offset,
                            std::uint32_t* handle) {
  (void)retireFinished(0, false);
  std::uint32_t innerHandle = 0;
  const int result = inner_->iread(buffer, size, offset, &innerHandle);
  if (innerHandle == 0) {
    *handle = 0;
    return result;
  }
  Operation op;
  op.buffer = buffer;
  op.size = size;
  op.inner = innerHandle;
  op.whole = blockOf(size, offset, &op.block);
  const std::uint32_t h = newHandle();
  ops_.emplace(h, op);
  *handle = h;
  return result;
}

int VerifyingAsyncIO::read(char* buffer, std::uint64_t size, std::int64_t offset) {
  const int code = inner_->read(buffer, size, offset);
  if (code != 0) return code;
  std::uint64_t block = 0;
  if (!blockOf(size, offset, &block)) return 0;
  recordWriteOf(block);
  return sums_.check(block, buffer, size) ? 0 : EBADMSG;
}

int VerifyingAsyncIO::cancel(std::uint32_t* handle) {
  const auto it = ops_.find(*handle);
  if (it == ops_.end() || it->second.inner == 0) return 0;  // finished already
  return inner_->cancel(&it->second.inner);
}

bool VerifyingAsyncIO::retireFinished(std::uint32_t awaited, bool block) {
  innerHandles_.clear();
  outerHandles_.clear();
  for (const auto& [h, op] : ops_) {
    if (op.inner == 0) continue;
    innerHandles_.push_back(op.inner);
    outerHandles_.push_back(h);
  }
  if (innerHandles_.empty()) return false;
  const std::uint32_t count = static_cast<std::uint32_t>(innerHandles_.size());
  indices_.assign(count, 0);
  codes_.assign(count, 0);
  std::int32_t found = 0;
  // The per-slot codes tell which operation failed; the summary adds nothing.
  if (!block) {
    (void)inner_->testsome(innerHandles_.data(), count, indices_.data(), &found, codes_.data());
    if (found <= 0) return false;
  } else {
    (void)inner_->waitsome(innerHandles_.data(), count, indices_.data(), &found, codes_.data());
  }
  if (found <= 0) {
    // Nothing reported although operations are outstanding: waiting again
    // would never end; the first one is waited for instead.
    Operation& op = ops_.at(outerHandles_[0]);
    op.code = inner_->wait(&op.inner);
    op.inner = 0;
    if (!op.write && op.whole && op.code == 0 && outerHandles_[0] != awaited) {
      computeInBackground(op);
    }
    return true;
  }
  // The read the caller waits for first, its second half in the background
  // while the caller sums the first; then the others, checked in the
  // background before the caller asks for them.
  for (const bool first : {true, false}) {
    for (std::int32_t k = 0; k < found && k < static_cast<std::int32_t>(count); ++k) {
      const std::int32_t slot = indices_[static_cast<std::uint32_t>(k)];
      if (slot < 0 || slot >= static_cast<std::int32_t>(count)) continue;
      const std::uint32_t h = outerHandles_[static_cast<std::uint32_t>(slot)];
      if ((h == awaited) != first) continue;
      Operation& op = ops_.at(h);
      op.inner = 0;
      op.code = codes_[static_cast<std::uint32_t>(slot)];
      if (!op.write && op.whole && op.code == 0) computeInBackground(op, first ? op.size / 2 : 0);
    }
  }
  return true;
}

bool VerifyingAsyncIO::ready(const Operation& op) const {
  return op.inner == 0 && worker_.finished(op.sum);
}

int VerifyingAsyncIO::complete(std::uint32_t handle) {
  const auto it = ops_.find(handle);
  Operation& op = it->second;
  int code = op.code;
  if (op.write) {
    worker_.waitFor(op.sum);
    const auto newest = newestWrite_.find(op.block);
    if (op.whole && newest != newestWrite_.end() && newest->second == handle) {
      sums_.recordValue(op.block, op.value);
      newestWrite_.erase(newest);
    }
  } else if (op.whole && code == 0) {
    if (op.sum == 0) {
      op.value = crc32c(0, op.buffer, op.size);
    } else if (op.split != 0) {
      const std::uint32_t head = crc32c(0, op.buffer, op.split);
      worker_.waitFor(op.sum);
      op.value = crc32cCombine(head, op.value, op.size - op.split);
    } else {
      worker_.waitFor(op.sum);
    }
    recordWriteOf(op.block);
    if (!sums_.checkValue(op.block, op.value)) code = EBADMSG;
  }
  ops_.erase(it);
  return code;
}

int VerifyingAsyncIO::wait(std::uint32_t* handle) {
  const std::uint32_t h = *handle;
  const auto it = ops_.find(h);
  if (it == ops_.end()) {
    // Not one of this object's operations: nothing to wait for.
    *handle = 0;
    return h == 0 ? 0 : EINVAL;
  }
  const Operation& op = it->second;
  while (op.inner != 0) (void)retireFinished(h);
  *handle = 0;
  return complete(h);
}

int VerifyingAsyncIO::waitany(std::uint32_t* handles, std::uint32_t count, std::uint32_t* index) {
  for (;;) {
    bool outstanding = false;
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto it = handles[i] == 0 ? ops_.end() : ops_.find(handles[i]);
      if (it == ops_.end()) continue;
      outstanding = true;
      if (it->second.inner != 0) continue;
      const std::uint32_t h = handles[i];
      handles[i] = 0;
      *index = i;
      return complete(h);
    }
    if (!outstanding || !retireFinished()) return 0;
  }
}

int VerifyingAsyncIO::waitsome(std::uint32_t* handles, std::uint32_t count,
                               std::int32_t* indices, std::int32_t* found, std::int32_t* codes) {
  *found = 0;
  bool anyReady = false;
  for (;;) {
    bool outstanding = false;
    bool retired = false;
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto it = handles[i] == 0 ? ops_.end() : ops_.find(handles[i]);
      if (it == ops_.end()) continue;
      outstanding = true;
      if (it->second.inner != 0) continue;
      retired = true;
      anyReady = anyReady || ready(it->second);
    }
    if (!outstanding) return 0;
    if (retired) break;
    if (!retireFinished()) return 0;
  }
  if (!anyReady) {
    // Every retired one still has its check running or queued: the oldest
    // finishes first.
    BackgroundWorker::Ticket oldest = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto it = handles[i] == 0 ? ops_.end() : ops_.find(handles[i]);
      if (it == ops_.end() || it->second.inner != 0) continue;
      if (oldest == 0 || it->second.sum < oldest) oldest = it->second.sum;
    }
    worker_.waitFor(oldest);
  }
  // Those whose checks are done.
  int result = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto it = handles[i] == 0 ? ops_.end() : ops_.find(handles[i]);
    if (it == ops_.end() || it->second.inner != 0) continue;
    if (!ready(it->second)) continue;
    const std::uint32_t h = handles[i];
    handles[i] = 0;
    indices[(*found)++] = static_cast<std::int32_t>(i);
    const int code = complete(h);
    if (codes != nullptr) codes[i] = code;
    if (result == 0) result = code;
  }
  return result;
}

int VerifyingAsyncIO::waitall(std::uint32_t* handles, std::uint32_t count, std::int32_t* codes) {
  int result = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (handles[i] == 0) continue;
    const int code = wait(&handles[i]);
    if (codes != nullptr) codes[i] = code;
    if (result == 0) result = code;
  }
  return result;
}

}  // namespace VELM
