// A forwarding BlockSinkSource for tests: records every call as a short line
// ("getFreeBlock 0", "writeBlock 3", "readBlock 7", "modifyBlock 7",
// "preReadBlock 6", "sync"; "prepareBlock 2" only with recordPrepare) and fails chosen ones without forwarding them: writeBlock of a
// block in failWritesOf returns EIO, readBlock of a block in failReadsOf
// returns nullptr, getFreeBlock returns nullptr with noBuffer, sync returns
// EIO with failSync. getBufferSize and getNumBuffers are not recorded.
#ifndef NUBREL_TESTING_RECORDINGBLOCKSINKSOURCE_H
#define NUBREL_TESTING_RECORDINGBLOCKSINKSOURCE_H

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "velm/blockstore/BlockSinkSource.h"

namespace nubrel_testing {

class RecordingBlockSinkSource : public VELM::BlockSinkSource {
 public:
  explicit RecordingBlockSinkSource(VELM::BlockSinkSource* inner) : inner_(inner) {}

  std::vector<std::string> calls;
  std::set<std::uint64_t> failWritesOf;
  std::set<std::uint64_t> failReadsOf;
  bool noBuffer = false;
  bool failSync = false;
  bool recordPrepare = false;

  int writeBlock(char* buffer, std::uint64_t block) override {
    record("writeBlock", block);
    return failWritesOf.count(block) != 0 ? EIO : inner_->writeBlock(buffer, block);
  }
  char* readBlock(std::uint64_t block) override {
    record("readBlock", block);
    return failReadsOf.count(block) != 0 ? nullptr : inner_->readBlock(block);
  }
  char* modifyBlock(std::uint64_t block) override {
    record("modifyBlock", block);
    return inner_->modifyBlock(block);
  }
  int preReadBlock(std::uint64_t block) override {
    record("preReadBlock", block);
    return inner_->preReadBlock(block);
  }
  char* getFreeBlock(std::uint64_t block) override {
    record("getFreeBlock", block);
    return noBuffer ? nullptr : inner_->getFreeBlock(block);
  }
  void prepareBlock(std::uint64_t block) override {
    if (recordPrepare) record("prepareBlock", block);
    inner_->prepareBlock(block);
  }
  std::uint64_t getBufferSize() override { return inner_->getBufferSize(); }
  std::uint64_t getNumBuffers() override { return inner_->getNumBuffers(); }
  int sync() override {
    calls.push_back("sync");
    const int result = inner_->sync();
    return failSync ? EIO : result;
  }

  // The calls recorded so far, then forgotten.
  std::vector<std::string> take() {
    std::vector<std::string> taken;
    taken.swap(calls);
    return taken;
  }

 private:
  void record(const char* what, std::uint64_t block) {
    calls.push_back(std::string(what) + " " + std::to_string(block));
  }

  VELM::BlockSinkSource* inner_;
};

}  // namespace nubrel_testing

#endif  // NUBREL_TESTING_RECORDINGBLOCKSINKSOURCE_H
