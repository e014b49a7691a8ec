// An AsynchronousIO that forwards every call to an inner one, which it owns
// or borrows. Derive from it and override the one call a test wants to change.
#ifndef NUBREL_TESTING_FORWARDINGASYNCIO_H
#define NUBREL_TESTING_FORWARDINGASYNCIO_H

#include <cstdint>
#include <memory>
#include <string>

#include "velm/asyncio/AsynchronousIO.h"

namespace nubrel_testing {

class ForwardingAsyncIO : public VELM::AsynchronousIO {
 public:
  // Borrows `inner`, which must outlive this object.
  explicit ForwardingAsyncIO(VELM::AsynchronousIO* inner) : inner_(inner) {}
  // Owns `inner`; destroys it with this object.
  explicit ForwardingAsyncIO(std::unique_ptr<VELM::AsynchronousIO> inner)
      : owned_(std::move(inner)), inner_(owned_.get()) {}

  VELM::AsynchronousIO* inner() const { return inner_; }

  int iwrite(const char* buffer, std::uint64_t size, std::int64_t offset,
             std::uint32_t* handle) override {
    return inner_->iwrite(buffer, size, offset, handle);
  }
  int iread(char* buffer, std::uint64_t size, std::int64_t offset, std::uint32_t* handle) override {
    return inner_->iread(buffer, size, offset, handle);
  }
  int read(char* buffer, std::uint64_t size, std::int64_t offset) override {
    return inner_->read(buffer, size, offset);
  }
  int cancel(std::uint32_t* handle) override { return inner_->cancel(handle); }
  int wait(std::uint32_t* handle) override { return inner_->wait(handle); }
  int waitany(std::uint32_t* handles, std::uint32_t count, std::uint32_t* index) override {
    return inner_->waitany(handles, count, index);
  }
  int waitsome(std::uint32_t* handles, std::uint32_t count, std::int32_t* indices,
               std::int32_t* found, std::int32_t* codes = nullptr) override {
    return inner_->waitsome(handles, count, indices, found, codes);
  }
  int waitall(std::uint32_t* handles, std::uint32_t count, std::int32_t* codes = nullptr) override {
    return inner_->waitall(handles, count, codes);
  }
  std::string fileName() override { return inner_->fileName(); }
  bool isOpen() const override { return inner_->isOpen(); }
  std::uint64_t alignment() const override { return inner_->alignment(); }
  int removeFile() override { return inner_->removeFile(); }

 private:
  std::unique_ptr<VELM::AsynchronousIO> owned_;
  VELM::AsynchronousIO* inner_;
};

}  // namespace nubrel_testing

#endif  // NUBREL_TESTING_FORWARDINGASYNCIO_H
