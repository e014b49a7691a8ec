// A MEX file for the fault-injection suite: the stack and the gateway of
// nubrel_store over a block-buffered chain built here, with a fault injected
// into its asynchronous I/O layer or its block store. The case comes from the
// environment at load (fault_case.h). Besides the modes of nubrel_store it
// answers two queries given as a char first argument: "calls" (a row of the
// call counters of fault_case.h) and "fired" (how often the fault struck).
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "gateway/NubrelFile.h"
#include "gateway/NubrelMexStack.h"
#include "gateway/gateway.h"
#include "mex.h"
#include "reliability/fault_case.h"
#include "testing/FaultyAsyncIO.h"
#include "testing/FaultyBlockSinkSource.h"
#include "testing/ForwardingAsyncIO.h"
#include "velm/asyncio/AsyncIOFactory.h"
#include "velm/blocker/StreambufBlockerImpl.h"
#include "velm/blockstore/BlockSinkSourceAsyncIO.h"
#include "velm/blockstore/BlockSinkSourceFiles.h"

#define RELIABILITY_EXPORT __attribute__((visibility("default")))

namespace {

using nubrel_reliability::FaultCase;

// Counts the calls that the store makes of each operation.
class CountingAsyncIO final : public nubrel_testing::ForwardingAsyncIO {
 public:
  using ForwardingAsyncIO::ForwardingAsyncIO;
  std::uint32_t counts[nubrel_reliability::kCallCounterCount] = {};

  int iwrite(const char* b, std::uint64_t s, std::int64_t o, std::uint32_t* h) override {
    ++counts[nubrel_reliability::kIwriteCalls];
    return ForwardingAsyncIO::iwrite(b, s, o, h);
  }
  int iread(char* b, std::uint64_t s, std::int64_t o, std::uint32_t* h) override {
    ++counts[nubrel_reliability::kIreadCalls];
    return ForwardingAsyncIO::iread(b, s, o, h);
  }
  int read(char* b, std::uint64_t s, std::int64_t o) override {
    ++counts[nubrel_reliability::kReadCalls];
    return ForwardingAsyncIO::read(b, s, o);
  }
  int cancel(std::uint32_t* h) override {
    ++counts[nubrel_reliability::kCancelCalls];
    return ForwardingAsyncIO::cancel(h);
  }
  int wait(std::uint32_t* h) override {
    ++counts[nubrel_reliability::kWaitCalls];
    return ForwardingAsyncIO::wait(h);
  }
  int waitany(std::uint32_t* h, std::uint32_t n, std::uint32_t* i) override {
    ++counts[nubrel_reliability::kWaitanyCalls];
    return ForwardingAsyncIO::waitany(h, n, i);
  }
  int waitsome(std::uint32_t* h, std::uint32_t n, std::int32_t* i, std::int32_t* f, std::int32_t* c) override {
    ++counts[nubrel_reliability::kWaitsomeCalls];
    return ForwardingAsyncIO::waitsome(h, n, i, f, c);
  }
  int waitall(std::uint32_t* h, std::uint32_t n, std::int32_t* c) override {
    ++counts[nubrel_reliability::kWaitallCalls];
    return ForwardingAsyncIO::waitall(h, n, c);
  }
};

// The stack file over the chain of the case. Members are declared bottom-up,
// so they are destroyed top-down: the stream, the stream buffer, the store
// (which finishes its transfers through the wrappers), the wrappers, the
// asynchronous I/O object (which closes the file).
class ChainFile final : public NubrelFile {
 public:
  explicit ChainFile(const FaultCase& c) : case_(c), name_(c.dir + "/stack.nbk") {
    try {
      build();
    } catch (...) {
      std::cout << "error: the fault case's chain could not be built\n";
      stream_.reset();
    }
  }
  ~ChainFile() override {
    stream_.reset();
    blocker_.reset();
    faultyStore_.reset();
    if (auto* files = dynamic_cast<VELM::BlockSinkSourceFiles*>(store_.get())) {
      for (std::uint64_t k = 0; k <= files->maxBlock(); ++k) (void)std::remove(files->blockFileName(k).c_str());
    }
    store_.reset();
    if (aio_) (void)aio_->removeFile();
  }

  const std::string& fileName() const override { return name_; }
  std::iostream* stream() override { return stream_.get(); }
  int sync() override { return stream_ ? stream_->sync() : -1; }
  std::int64_t fileSize() override {
    struct stat s;
    return ::stat(name_.c_str(), &s) == 0 ? static_cast<std::int64_t>(s.st_size) : -1;
  }

  void calls(double* out) const {
    for (int i = 0; i < nubrel_reliability::kCallCounterCount; ++i) out[i] = 0;
    if (counting_) {
      for (int i = 0; i < nubrel_reliability::kWriteBlockCalls; ++i) out[i] = counting_->counts[i];
    }
    if (faultyStore_) {
      for (int i = 0; i < nubrel_testing::FaultyBlockSinkSource::kOpCount; ++i) {
        out[nubrel_reliability::kWriteBlockCalls + i] =
            faultyStore_->calls(static_cast<nubrel_testing::FaultyBlockSinkSource::Op>(i));
      }
    }
  }
  std::uint32_t fired() const {
    return (faultyAio_ ? faultyAio_->fired() : 0) + (faultyStore_ ? faultyStore_->fired() : 0);
  }

 private:
  void build() {
    using nubrel_testing::FaultyAsyncIO;
    using nubrel_testing::FaultyBlockSinkSource;
    if (case_.store == FaultCase::Files) {
      store_.reset(new VELM::BlockSinkSourceFiles(name_, case_.blockSize, 0));
    } else {
      static const VELM::AsyncIOType kinds[] = {VELM::AsyncIO_NONE, VELM::AsyncIO_OSHINTS, VELM::AsyncIO_AIO,
                                                VELM::AsyncIO_LIBAIO};
      aio_.reset(VELM::createAsynchronousIO(kinds[case_.kind], name_,
                                            static_cast<std::uint32_t>(case_.numBuffers), 0));
      FaultyAsyncIO::Fault fault;
      fault.nth = 0;  // never, unless this layer is the target
      if (case_.target == FaultCase::AsyncIOLayer) {
        fault.op = static_cast<FaultyAsyncIO::Op>(case_.op);
        fault.nth = case_.nth;
        fault.fromThenOn = case_.fromThenOn;
        fault.way = static_cast<FaultyAsyncIO::Way>(case_.way);
        fault.error = case_.error;
      }
      faultyAio_.reset(new FaultyAsyncIO(aio_.get(), fault));
      counting_.reset(new CountingAsyncIO(faultyAio_.get()));
      store_.reset(new VELM::BlockSinkSourceAsyncIO(counting_.get(), case_.blockSize * case_.numBuffers,
                                                    case_.numBuffers, 0));
    }
    FaultyBlockSinkSource::Fault fault;
    if (case_.target == FaultCase::StoreLayer) {
      fault.op = static_cast<FaultyBlockSinkSource::Op>(case_.op);
      fault.nth = case_.nth;
      fault.fromThenOn = case_.fromThenOn;
      fault.way = static_cast<FaultyBlockSinkSource::Way>(case_.way);
      fault.error = case_.error;
    }
    faultyStore_.reset(new FaultyBlockSinkSource(store_.get(), fault));
    blocker_.reset(new VELM::StreambufBlockerImpl(faultyStore_.get(), 0));
    stream_.reset(new std::iostream(blocker_.get()));
    if (!blocker_->ok() || (aio_ && !aio_->isOpen())) stream_->setstate(std::ios_base::badbit);
  }

  FaultCase case_;
  std::string name_;
  std::unique_ptr<VELM::AsynchronousIO> aio_;
  std::unique_ptr<nubrel_testing::FaultyAsyncIO> faultyAio_;
  std::unique_ptr<CountingAsyncIO> counting_;
  std::unique_ptr<VELM::BlockSinkSource> store_;
  std::unique_ptr<nubrel_testing::FaultyBlockSinkSource> faultyStore_;
  std::unique_ptr<VELM::StreambufBlockerImpl> blocker_;
  std::unique_ptr<std::iostream> stream_;
};

FaultCase configuredCase() {
  FaultCase c;
  const char* text = std::getenv(nubrel_reliability::kFaultCaseVariable);
  if (text == nullptr || !FaultCase::decode(text, &c)) {
    std::cout << "error: " << nubrel_reliability::kFaultCaseVariable << " is not set to a fault case\n";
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
      plhs[0] = mxCreateDoubleMatrix(1, nubrel_reliability::kCallCounterCount, mxREAL);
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
