#include "velm/asyncio/VerifyingAsyncIO.h"

#include <algorithm>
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

bool VerifyingAsyncIO::Operation::retired() const {
  for (const Part& part : parts)
    if (part.inner != 0) return false;
  return true;
}

int VerifyingAsyncIO::Operation::code() const {
  for (const Part& part : parts)
    if (part.code != 0) return part.code;
  return 0;
}

void VerifyingAsyncIO::computeInBackground(const Operation& op, Part& part, std::uint64_t split) {
  part.split = split;
  const char* const data = op.buffer + part.at + split;
  const std::uint64_t size = part.size - split;
  // The parts never move once the operation is entered.
  std::uint32_t* const value = &part.value;
  part.sum = worker_.submit([data, size, value] { *value = crc32c(0, data, size); });
}

void VerifyingAsyncIO::recordWriteOf(std::uint64_t block) {
  const auto newest = newestWrite_.find(block);
  if (newest == newestWrite_.end()) return;
  const Part& whole = ops_.at(newest->second).parts.front();
  worker_.waitFor(whole.sum);
  sums_.recordValue(block, whole.value);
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
  op.parts.resize(1);
  op.parts[0].size = size;
  const std::uint32_t h = newHandle();
  Operation& entry = ops_.emplace(h, std::move(op)).first->second;
  Part& part = entry.parts[0];
  if (entry.whole) {
    computeInBackground(entry, part);
    newestWrite_[entry.block] = h;
  }
  const int result = inner_->iwrite(buffer, size, offset, &part.inner);
  if (part.inner == 0) {
    // Nothing left to wait for: done here.
    part.code = result;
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
  Operation op;
  op.buffer = buffer;
  op.size = size;
  op.whole = blockOf(size, offset, &op.block);
  // The parts: consecutive, each a multiple of the inner object's alignment
  // but the last.
  const std::uint64_t unit = std::max<std::uint64_t>(inner_->alignment(), 1);
  const std::uint64_t partSize =
      op.whole && !pieces_ && size >= kSplitReadsFrom ? (size / kReadParts + unit - 1) / unit * unit : size;
  for (std::uint64_t at = 0; at < size; at += partSize) {
    Part part;
    part.at = at;
    part.size = std::min(partSize, size - at);
    op.parts.push_back(part);
  }
  if (op.parts.empty()) op.parts.resize(1);  // a read of nothing
  int result = 0;
  bool outstanding = false;
  for (Part& part : op.parts) {
    const int code = inner_->iread(buffer + part.at, part.size,
                                   offset + static_cast<std::int64_t>(part.at), &part.inner);
    if (result == 0) result = code;
    if (part.inner != 0) {
      outstanding = true;
    } else {
      // Refused, or the inner object has nothing to wait for: its result is
      // the part's (a part that failed fails the read).
      part.code = code != 0 ? code : EIO;
    }
  }
  if (!outstanding) {
    *handle = 0;
    return result;
  }
  const std::uint32_t h = newHandle();
  ops_.emplace(h, std::move(op));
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
  if (it == ops_.end()) return 0;
  int result = 0;
  for (Part& part : it->second.parts) {
    if (part.inner == 0) continue;  // finished already
    const int code = inner_->cancel(&part.inner);
    if (result == 0) result = code;
  }
  return result;
}

bool VerifyingAsyncIO::retireFinished(std::uint32_t awaited, bool block) {
  innerHandles_.clear();
  outerHandles_.clear();
  partIndices_.clear();
  for (const auto& [h, op] : ops_) {
    for (std::size_t p = 0; p < op.parts.size(); ++p) {
      if (op.parts[p].inner == 0) continue;
      innerHandles_.push_back(op.parts[p].inner);
      outerHandles_.push_back(h);
      partIndices_.push_back(p);
    }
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
    Part& part = op.parts[partIndices_[0]];
    part.code = inner_->wait(&part.inner);
    part.inner = 0;
    if (!op.write && op.whole && part.code == 0 && (outerHandles_[0] != awaited || op.parts.size() > 1)) {
      computeInBackground(op, part);
    }
    return true;
  }
  // The read the caller waits for first: a whole read in one part has its
  // second half summed in the background while the caller sums the first;
  // then the others, checked in the background before the caller asks for
  // them (and every part of a read in parts, as it arrives).
  for (const bool first : {true, false}) {
    for (std::int32_t k = 0; k < found && k < static_cast<std::int32_t>(count); ++k) {
      const std::int32_t slot = indices_[static_cast<std::uint32_t>(k)];
      if (slot < 0 || slot >= static_cast<std::int32_t>(count)) continue;
      const std::uint32_t h = outerHandles_[static_cast<std::uint32_t>(slot)];
      if ((h == awaited) != first) continue;
      Operation& op = ops_.at(h);
      Part& part = op.parts[partIndices_[static_cast<std::uint32_t>(slot)]];
      part.inner = 0;
      part.code = codes_[static_cast<std::uint32_t>(slot)];
      if (op.write || !op.whole || part.code != 0) continue;
      computeInBackground(op, part, first && op.parts.size() == 1 ? part.size / 2 : 0);
    }
  }
  return true;
}

bool VerifyingAsyncIO::ready(const Operation& op) const {
  for (const Part& part : op.parts)
    if (part.inner != 0 || !worker_.finished(part.sum)) return false;
  return true;
}

int VerifyingAsyncIO::complete(std::uint32_t handle) {
  const auto it = ops_.find(handle);
  Operation& op = it->second;
  int code = op.code();
  if (op.write) {
    const Part& whole = op.parts.front();
    worker_.waitFor(whole.sum);
    const auto newest = newestWrite_.find(op.block);
    if (op.whole && newest != newestWrite_.end() && newest->second == handle) {
      sums_.recordValue(op.block, whole.value);
      newestWrite_.erase(newest);
    }
  } else if (op.whole && code == 0) {
    std::uint32_t value = 0;
    for (Part& part : op.parts) {
      const char* const data = op.buffer + part.at;
      if (part.sum == 0) {
        part.value = crc32c(0, data, part.size);
      } else if (part.split != 0) {
        const std::uint32_t head = crc32c(0, data, part.split);
        worker_.waitFor(part.sum);
        part.value = crc32cCombine(head, part.value, part.size - part.split);
      } else {
        worker_.waitFor(part.sum);
      }
      value = part.at == 0 ? part.value : crc32cCombine(value, part.value, part.size);
    }
    recordWriteOf(op.block);
    if (!sums_.checkValue(op.block, value)) code = EBADMSG;
  } else {
    // Not checked, or failed: the background sums of its parts must end
    // before the buffer goes back to the caller.
    for (const Part& part : op.parts) worker_.waitFor(part.sum);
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
  while (!op.retired()) (void)retireFinished(h);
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
      if (!it->second.retired()) continue;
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
      if (!it->second.retired()) continue;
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
    // Tickets run in order: the newest of an operation's is its last.
    BackgroundWorker::Ticket oldest = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto it = handles[i] == 0 ? ops_.end() : ops_.find(handles[i]);
      if (it == ops_.end() || !it->second.retired()) continue;
      BackgroundWorker::Ticket last = 0;
      for (const Part& part : it->second.parts) last = std::max(last, part.sum);
      if (oldest == 0 || last < oldest) oldest = last;
    }
    worker_.waitFor(oldest);
  }
  // Those whose checks are done.
  int result = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto it = handles[i] == 0 ? ops_.end() : ops_.find(handles[i]);
    if (it == ops_.end() || !it->second.retired()) continue;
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
