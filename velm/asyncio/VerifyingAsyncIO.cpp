#include "velm/asyncio/VerifyingAsyncIO.h"

#include <cerrno>
#include <ostream>

#include "velm/diag/diag.h"

namespace VELM {

VerifyingAsyncIO::VerifyingAsyncIO(AsynchronousIO* inner, std::uint64_t unitSize)
    : inner_(inner), sums_(inner->fileName()), blockSize_(unitSize), pieces_(unitSize != 0) {}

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

int VerifyingAsyncIO::check(const char* buffer, std::uint64_t size, std::int64_t offset) {
  std::uint64_t block = 0;
  if (!blockOf(size, offset, &block)) return 0;
  return sums_.check(block, buffer, size) ? 0 : EBADMSG;
}

int VerifyingAsyncIO::iwrite(const char* buffer, std::uint64_t size, std::int64_t offset,
                             std::uint32_t* handle) {
  std::uint64_t block = 0;
  // Taken before the write starts: from here on the buffer is the write's
  // and the caller does not change it.
  if (blockOf(size, offset, &block)) sums_.record(block, buffer, size);
  return inner_->iwrite(buffer, size, offset, handle);
}

int VerifyingAsyncIO::iread(char* buffer, std::uint64_t size, std::int64_t offset,
                            std::uint32_t* handle) {
  const int result = inner_->iread(buffer, size, offset, handle);
  if (*handle != 0) reads_[*handle] = PendingRead{buffer, size, offset};
  return result;
}

int VerifyingAsyncIO::read(char* buffer, std::uint64_t size, std::int64_t offset) {
  const int code = inner_->read(buffer, size, offset);
  return code != 0 ? code : check(buffer, size, offset);
}

int VerifyingAsyncIO::cancel(std::uint32_t* handle) { return inner_->cancel(handle); }

int VerifyingAsyncIO::retired(std::uint32_t handle, int code) {
  const auto it = reads_.find(handle);
  if (it == reads_.end()) return code;
  const PendingRead read = it->second;
  reads_.erase(it);
  return code != 0 ? code : check(read.buffer, read.size, read.offset);
}

std::vector<std::uint32_t>& VerifyingAsyncIO::copyOf(const std::uint32_t* handles,
                                                     std::uint32_t count) {
  before_.assign(handles, handles + count);
  return before_;
}

int VerifyingAsyncIO::wait(std::uint32_t* handle) {
  const std::uint32_t h = *handle;
  return retired(h, inner_->wait(handle));
}

int VerifyingAsyncIO::waitany(std::uint32_t* handles, std::uint32_t count, std::uint32_t* index) {
  const std::vector<std::uint32_t>& before = copyOf(handles, count);
  const std::uint32_t unset = count;
  std::uint32_t at = unset;
  const int code = inner_->waitany(handles, count, &at);
  if (at == unset) return code;  // nothing was outstanding
  *index = at;
  return retired(before[at], code);
}

int VerifyingAsyncIO::waitsome(std::uint32_t* handles, std::uint32_t count,
                               std::int32_t* indices, std::int32_t* found, std::int32_t* codes) {
  const std::vector<std::uint32_t>& before = copyOf(handles, count);
  codes_.assign(count, 0);
  int result = inner_->waitsome(handles, count, indices, found, codes_.data());
  for (std::int32_t k = 0; k < *found; ++k) {
    const std::uint32_t i = static_cast<std::uint32_t>(indices[k]);
    const int code = retired(before[i], codes_[i]);
    if (codes != nullptr) codes[i] = code;
    if (result == 0) result = code;
  }
  return result;
}

int VerifyingAsyncIO::waitall(std::uint32_t* handles, std::uint32_t count, std::int32_t* codes) {
  const std::vector<std::uint32_t>& before = copyOf(handles, count);
  codes_.assign(count, 0);
  int result = inner_->waitall(handles, count, codes_.data());
  for (std::uint32_t i = 0; i < count; ++i) {
    if (before[i] == 0) continue;
    const int code = retired(before[i], codes_[i]);
    if (codes != nullptr) codes[i] = code;
    if (result == 0) result = code;
  }
  return result;
}

}  // namespace VELM
