// Fault injection for code above BlockSinkSource: counts every call of each
// operation of an inner store and fails the Nth call (1-based) of one chosen
// operation, once or from then on; everything else is forwarded.
//
// Ways to fail:
// - Refuse: the call is not forwarded. writeBlock and sync return `error`,
//   readBlock and getFreeBlock nullptr, preReadBlock -1.
// - AfterForwarding: the call is forwarded, then reported failed the same
//   way (the store did the work, its caller is told it did not).
// - Corrupt (readBlock only; other operations are forwarded unchanged): the
//   block comes back with its first byte flipped and success reported, the
//   silent corruption a test's oracle must notice.
#ifndef NUBREL_TESTING_FAULTYBLOCKSINKSOURCE_H
#define NUBREL_TESTING_FAULTYBLOCKSINKSOURCE_H

#include <cerrno>
#include <cstdint>

#include "velm/blockstore/BlockSinkSource.h"

namespace nubrel_testing {

class FaultyBlockSinkSource : public VELM::BlockSinkSource {
 public:
  enum class Op { WriteBlock, ReadBlock, PreReadBlock, GetFreeBlock, Sync };
  static constexpr int kOpCount = 5;
  enum class Way { Refuse, AfterForwarding, Corrupt };
  struct Fault {
    Op op = Op::WriteBlock;
    std::uint32_t nth = 0;  // 0: never
    bool fromThenOn = false;
    Way way = Way::Refuse;
    int error = EIO;
  };

  // `inner` is borrowed and must outlive this object.
  FaultyBlockSinkSource(VELM::BlockSinkSource* inner, Fault fault) : inner_(inner), fault_(fault) {}

  // Calls of `op` so far, and how often the fault has struck.
  std::uint32_t calls(Op op) const { return calls_[static_cast<int>(op)]; }
  std::uint32_t fired() const { return fired_; }

  int writeBlock(char* buffer, std::uint64_t block) override {
    const bool fail = strikes(Op::WriteBlock);
    if (fail && fault_.way == Way::Refuse) return fault_.error;
    const int result = inner_->writeBlock(buffer, block);
    return fail && fault_.way != Way::Corrupt ? fault_.error : result;
  }
  char* readBlock(std::uint64_t block) override {
    const bool fail = strikes(Op::ReadBlock);
    if (fail && fault_.way == Way::Refuse) return nullptr;
    char* buffer = inner_->readBlock(block);
    if (fail && fault_.way == Way::Corrupt) {
      // The buffer may still be under a write of the store: ask first.
      if (buffer != nullptr) buffer = inner_->modifyBlock(block);
      if (buffer != nullptr) buffer[0] = static_cast<char>(~buffer[0]);
      return buffer;
    }
    return fail ? nullptr : buffer;
  }
  // Forwarded, never failed (not one of the operations counted).
  char* modifyBlock(std::uint64_t block) override { return inner_->modifyBlock(block); }
  int preReadBlock(std::uint64_t block) override {
    const bool fail = strikes(Op::PreReadBlock);
    if (fail && fault_.way == Way::Refuse) return -1;
    const int result = inner_->preReadBlock(block);
    return fail && fault_.way != Way::Corrupt ? -1 : result;
  }
  char* getFreeBlock(std::uint64_t block) override {
    const bool fail = strikes(Op::GetFreeBlock);
    if (fail && fault_.way == Way::Refuse) return nullptr;
    char* buffer = inner_->getFreeBlock(block);
    return fail && fault_.way != Way::Corrupt ? nullptr : buffer;
  }
  std::uint64_t getBufferSize() override { return inner_->getBufferSize(); }
  std::uint64_t getNumBuffers() override { return inner_->getNumBuffers(); }
  int sync() override {
    const bool fail = strikes(Op::Sync);
    if (fail && fault_.way == Way::Refuse) return fault_.error;
    const int result = inner_->sync();
    return fail && fault_.way != Way::Corrupt ? fault_.error : result;
  }

 private:
  bool strikes(Op op) {
    const std::uint32_t n = ++calls_[static_cast<int>(op)];
    if (op != fault_.op || fault_.nth == 0) return false;
    const bool hit = fault_.fromThenOn ? n >= fault_.nth : n == fault_.nth;
    if (hit) ++fired_;
    return hit;
  }

  VELM::BlockSinkSource* inner_;
  Fault fault_;
  std::uint32_t calls_[kOpCount] = {};
  std::uint32_t fired_ = 0;
};

}  // namespace nubrel_testing

#endif  // NUBREL_TESTING_FAULTYBLOCKSINKSOURCE_H
