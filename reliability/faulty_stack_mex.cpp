// A MEX file for the fault-injection suite: the stack and the gateway of
// nubrel_store over the block-buffered chain of VELM::create, with a fault injected
// into its asynchronous I/O layer or its block store. The case comes from the
// environment at load (FaultCase.h). Besides the modes of nubrel_store it
// answers two queries given as a char first argument: "calls" (a row of the
// call counters of FaultCase.h) and "fired" (how often the fault struck).
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "gateway/gateway.h"
#include "gateway/startup.h"
#include "mex.h"
#include "reliability/FaultCase.h"
#include "stack/NubrelFile.h"
#include "stack/NubrelMexStack.h"
#include "testing/FaultyAsyncIO.h"
#include "testing/FaultyBlockSinkSource.h"
#include "testing/ForwardingAsyncIO.h"
#include "velm/streams/velm_streams.h"

#define RELIABILITY_EXPORT __attribute__((visibility("default")))

namespace {

using nubrel_testing::FaultCase;

// Counts the calls that the store makes of each operation.
class CountingAsyncIO final : public nubrel_testing::ForwardingAsyncIO {
 public:
  using ForwardingAsyncIO::ForwardingAsyncIO;
  std::uint32_t counts[nubrel_testing::kCallCounterCount] = {};

  int iwrite(const char* b, std::uint64_t s, std::int64_t o, std::uint32_t* h) override {
    ++counts[nubrel_testing::kIwriteCalls];
    return ForwardingAsyncIO::iwrite(b, s, o, h);
  }
  int iread(char* b, std::uint64_t s, std::int64_t o, std::uint32_t* h) override {
    ++counts[nubrel_testing::kIreadCalls];
    return ForwardingAsyncIO::iread(b, s, o, h);
  }
  int read(char* b, std::uint64_t s, std::int64_t o) override {
    ++counts[nubrel_testing::kReadCalls];
    return ForwardingAsyncIO::read(b, s, o);
  }
  int cancel(std::uint32_t* h) override {
    ++counts[nubrel_testing::kCancelCalls];
    return ForwardingAsyncIO::cancel(h);
  }
  int wait(std::uint32_t* h) override {
    ++counts[nubrel_testing::kWaitCalls];
    return ForwardingAsyncIO::wait(h);
  }
  int waitany(std::uint32_t* h, std::uint32_t n, std::uint32_t* i) override {
    ++counts[nubrel_testing::kWaitanyCalls];
    return ForwardingAsyncIO::waitany(h, n, i);
  }
  int waitsome(std::uint32_t* h, std::uint32_t n, std::int32_t* i, std::int32_t* f, std::int32_t* c) override {
    ++counts[nubrel_testing::kWaitsomeCalls];
    return ForwardingAsyncIO::waitsome(h, n, i, f, c);
  }
  int waitall(std::uint32_t* h, std::uint32_t n, std::int32_t* c) override {
    ++counts[nubrel_testing::kWaitallCalls];
    return ForwardingAsyncIO::waitall(h, n, c);
  }
};

// Changes one byte in the middle of block k's file before the Nth readBlock
// (once or from then on) and forwards every call: a block file changed on
// disk behind the store of one file per block.
class DiskChangingStore final : public VELM::BlockSinkSource {
 public:
  DiskChangingStore(VELM::BlockSinkSource* inner, const FaultCase& c, std::string dir)
      : inner_(inner), case_(c), dir_(std::move(dir)) {}
  std::uint32_t fired() const { return fired_; }

  int writeBlock(char* buffer, std::uint64_t block) override { return inner_->writeBlock(buffer, block); }
  char* readBlock(std::uint64_t block) override {
    ++reads_;
    if (case_.fromThenOn ? reads_ >= case_.nth : reads_ == case_.nth) change(block);
    return inner_->readBlock(block);
  }
  int preReadBlock(std::uint64_t block) override { return inner_->preReadBlock(block); }
  char* getFreeBlock(std::uint64_t block) override { return inner_->getFreeBlock(block); }
  char* modifyBlock(std::uint64_t block) override { return inner_->modifyBlock(block); }
  std::uint64_t getBufferSize() override { return inner_->getBufferSize(); }
  std::uint64_t getNumBuffers() override { return inner_->getNumBuffers(); }
  int sync() override { return inner_->sync(); }

 private:
  void change(std::uint64_t block) {
    const std::string name = dir_ + "/" + std::to_string(block) + "_stack.nbk";
    std::FILE* file = std::fopen(name.c_str(), "r+b");
    if (file == nullptr) return;  // never written: nothing on disk to change
    // The middle of the block, or of the file when it holds the block
    // compressed (shorter than the block).
    long length = -1;
    if (std::fseek(file, 0, SEEK_END) == 0) length = std::ftell(file);
    std::uint64_t size = inner_->getBufferSize();
    if (length >= 0) size = std::min<std::uint64_t>(size, static_cast<std::uint64_t>(length));
    const long middle = static_cast<long>(size / 2);
    int byte = EOF;
    if (std::fseek(file, middle, SEEK_SET) == 0) byte = std::fgetc(file);
    if (byte != EOF && std::fseek(file, middle, SEEK_SET) == 0) {
      (void)std::fputc(byte ^ 0x5A, file);
      ++fired_;
    }
    (void)std::fclose(file);
  }

  VELM::BlockSinkSource* inner_;
  FaultCase case_;
  std::string dir_;
  std::uint32_t reads_ = 0;
  std::uint32_t fired_ = 0;
};

// The stack file over the chain of the case, built by VELM::create with the
// fault and the counter put in through its seam: the asynchronous I/O object
// under a FaultyAsyncIO under a CountingAsyncIO, the block store under a
// FaultyBlockSinkSource. The wrappers are declared before the stream wrapper,
// so they outlive the chain that uses them.
class ChainFile final : public NubrelFile {
 public:
  explicit ChainFile(const FaultCase& c) : case_(c), name_(c.dir + "/stack.nbk") {
    try {
      build();
    } catch (...) {
      std::cout << "error: the fault case's chain could not be built\n";
      chain_.reset();
    }
  }
  ~ChainFile() override {
    if (chain_) (void)chain_->removeFile();
    chain_.reset();
  }

  const std::string& fileName() const override { return name_; }
  std::iostream* stream() override { return chain_ ? chain_->getStream() : nullptr; }
  int sync() override { return chain_ ? chain_->getStream()->sync() : -1; }
  std::int64_t fileSize() override {
    struct stat s;
    return ::stat(name_.c_str(), &s) == 0 ? static_cast<std::int64_t>(s.st_size) : -1;
  }

  void calls(double* out) const {
    for (int i = 0; i < nubrel_testing::kCallCounterCount; ++i) out[i] = 0;
    if (counting_) {
      for (int i = 0; i < nubrel_testing::kWriteBlockCalls; ++i) out[i] = counting_->counts[i];
    }
    if (faultyStore_) {
      for (int i = 0; i < nubrel_testing::FaultyBlockSinkSource::kOpCount; ++i) {
        out[nubrel_testing::kWriteBlockCalls + i] =
            faultyStore_->calls(static_cast<nubrel_testing::FaultyBlockSinkSource::Op>(i));
      }
    }
  }
  std::uint32_t fired() const {
    return (faultyAio_ ? faultyAio_->fired() : 0) + (faultyStore_ ? faultyStore_->fired() : 0) +
           (diskChanging_ ? diskChanging_->fired() : 0);
  }

 private:
  void build() {
    using nubrel_testing::FaultyAsyncIO;
    using nubrel_testing::FaultyBlockSinkSource;
    const auto type = static_cast<VelmStreamType>(case_.type);
    VELM::ChainSeams seams;
    seams.asyncIO = [this](VELM::AsynchronousIO* built) -> VELM::AsynchronousIO* {
      FaultyAsyncIO::Fault fault;
      fault.nth = 0;  // never, unless this layer is the target
      if (case_.target == FaultCase::AsyncIOLayer) {
        fault.op = static_cast<FaultyAsyncIO::Op>(case_.op);
        fault.nth = case_.nth;
        fault.fromThenOn = case_.fromThenOn;
        fault.way = static_cast<FaultyAsyncIO::Way>(case_.way);
        fault.error = case_.error;
      }
      faultyAio_.reset(new FaultyAsyncIO(built, fault));
      counting_.reset(new CountingAsyncIO(faultyAio_.get()));
      return counting_.get();
    };
    seams.blockStore = [this](VELM::BlockSinkSource* built) -> VELM::BlockSinkSource* {
      FaultyBlockSinkSource::Fault fault;
      if (case_.target == FaultCase::StoreLayer) {
        fault.op = static_cast<FaultyBlockSinkSource::Op>(case_.op);
        fault.nth = case_.nth;
        fault.fromThenOn = case_.fromThenOn;
        fault.way = static_cast<FaultyBlockSinkSource::Way>(case_.way);
        fault.error = case_.error;
      }
      if (case_.target == FaultCase::StoreLayer && case_.way == FaultCase::ChangedOnDisk) {
        fault.nth = 0;  // the store is only counted; the disk is changed under it
        faultyStore_.reset(new FaultyBlockSinkSource(built, fault));
        diskChanging_.reset(new DiskChangingStore(faultyStore_.get(), case_, case_.dir));
        return diskChanging_.get();
      }
      faultyStore_.reset(new FaultyBlockSinkSource(built, fault));
      return faultyStore_.get();
    };
    // The library's settings as the stack's own start-up reads them.
    VELM::IOSettings settings = nubrelStartupIOSettings(type, case_.numBuffers);
    if (case_.compression != 0) {
      settings.compression = static_cast<VELM::Compression>(case_.compression);
      settings.compressThreads = 2;  // cases run side by side, one per core
    }
    chain_ = VELM::create(name_, type, case_.blockSize * case_.numBuffers, case_.numBuffers, 0, seams, settings);
  }

  FaultCase case_;
  std::string name_;
  std::unique_ptr<nubrel_testing::FaultyAsyncIO> faultyAio_;
  std::unique_ptr<CountingAsyncIO> counting_;
  std::unique_ptr<nubrel_testing::FaultyBlockSinkSource> faultyStore_;
  std::unique_ptr<DiskChangingStore> diskChanging_;
  std::unique_ptr<VELM::VelmStreamWrapper> chain_;
};

FaultCase configuredCase() {
  FaultCase c;
  const char* text = std::getenv(nubrel_testing::kFaultCaseVariable);
  if (text == nullptr || !FaultCase::decode(text, &c)) {
    std::cout << "error: " << nubrel_testing::kFaultCaseVariable << " is not set to a fault case\n";
    c.dir = "/nonexistent-directory-of-the-fault-suite";
  }
  return c;
}

const FaultCase faultCase = configuredCase();
ChainFile chainFile(faultCase);
NubrelMexStack stack(&chainFile, 0);

}  // namespace

extern "C" RELIABILITY_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs == 1 && mxIsChar(prhs[0])) {
    char query[16] = {};
    (void)mxGetString(prhs[0], query, sizeof query);
    if (std::strcmp(query, "calls") == 0) {
      plhs[0] = mxCreateDoubleMatrix(1, nubrel_testing::kCallCounterCount, mxREAL);
      chainFile.calls(mxGetPr(plhs[0]));
    } else {
      plhs[0] = mxCreateDoubleScalar(chainFile.fired());
    }
    return;
  }
  nubrelGateway(&stack, nlhs, plhs, nrhs, prhs);
}

extern "C" RELIABILITY_EXPORT void mexfilerequiredapiversion(unsigned int* builtInRelease,
                                                             unsigned int* targetApiVersion) {
  *builtInRelease = 0x2016b;
  *targetApiVersion = 0x07300000;
}
