#include "stack/NubrelMexStack.h"

#include <istream>
#include <new>
#include <string>
#include <utility>

#include "host/lines.h"
#include "host/mex_host.h"
#include "stack/record_format.h"
#include "stack/record_reader.h"
#include "stack/record_writer.h"
#include "stack/StackError.h"

std::iostream* NubrelStackIOStreamsOneStream::getStream(int /*role*/) { return stream_; }

NubrelMexStack::NubrelMexStack(NubrelFile* file, int verbosity)
    : file_(file),
      streams_(new (std::nothrow) NubrelStackIOStreamsOneStream(file ? file->stream() : nullptr)),
      typeStream_(nullptr),
      dimCountStream_(nullptr),
      sizeStream_(nullptr),
      dataStream_(nullptr),
      count_(0),
      verbosity_(verbosity),
      damaged_(false) {
  if (streams_) {
    typeStream_ = streams_->getStream(kTypeRole);
    dimCountStream_ = streams_->getStream(kDimCountRole);
    sizeStream_ = streams_->getStream(kSizeRole);
    dataStream_ = streams_->getStream(kDataRole);
  }
  if (verbosity_ != 0) nubrel::host::out() << "Creating NubrelMexStack\n";
  if (refused()) {
    nubrel::host::out() << "error: stack save stream is not good\n";
    return;
  }
  // The masks make every failing read, write or seek throw, so that a stream
  // failure can never pass for success in the middle of a record.
  const std::ios_base::iostate mask = std::ios_base::badbit | std::ios_base::failbit;
  if (std::iostream* own = file_->stream()) own->exceptions(mask);
  for (std::iostream* s : {typeStream_, dimCountStream_, sizeStream_, dataStream_}) {
    if (s) s->exceptions(mask);
  }
  if (verbosity_ > 2) {
    nubrel::host::out() << "setting exception bits: " << static_cast<int>(dataStream_->exceptions()) << "\n";
  }
}

NubrelMexStack::~NubrelMexStack() {
  if (verbosity_ != 0) nubrel::host::out() << "Destroying NubrelMexStack\n";
  delete streams_;
  streams_ = nullptr;
}

std::iostream* NubrelMexStack::roleStream(int role) const {
  switch (role) {
    case kTypeRole: return typeStream_;
    case kDimCountRole: return dimCountStream_;
    case kSizeRole: return sizeStream_;
    case kDataRole: return dataStream_;
    default: return nullptr;
  }
}

bool NubrelMexStack::refused() const {
  // Every role must exist for push and pop; the data stream's state stands
  // for all of them.
  if (!hasEveryRole() || damaged_) return true;
  return dataStream_->rdstate() != std::ios_base::goodbit;
}

bool NubrelMexStack::hasEveryRole() const {
  return typeStream_ && dimCountStream_ && sizeStream_ && dataStream_;
}

void NubrelMexStack::beginCall() {
  repairUnfinishedCall();
  mark_.top = dataStream_->tellp();
  mark_.count = count_;
  mark_.open = true;
}

void NubrelMexStack::putBack() {
  // A failed stream stays failed: the stack is refused from now on, and
  // nothing is to be gained by moving it.
  if (refused()) return;
  dataStream_->seekp(mark_.top);
  dataStream_->seekg(mark_.top);
  count_ = mark_.count;
}

void NubrelMexStack::repairUnfinishedCall() {
  if (!mark_.open) return;
  // The host ended that call without unwinding it: its arrays are the
  // host's to free, its callback will not return.
  arrays_.forget();
  nubrel::host::forgetCallbacks();
  putBack();
  mark_.open = false;
  nubrel::host::out() << "warning: nubrel_store: the previous call did not finish; the stack was restored "
               "to its state before it\n";
}

std::uint64_t NubrelMexStack::push(const mxArray* value, mxArray* destroyOnFailure) {
  // Between calls both positions are at the top; a refused value puts them
  // and the count back there, so that nothing of it can ever be popped. A
  // failed stream stays failed instead and refuses every later call.
  // The gateway refuses every call to a stack without streams before it
  // gets here; any other caller gets an error instead of a null stream.
  if (!hasEveryRole() || refused()) {
    if (destroyOnFailure) mxDestroyArray(destroyOnFailure);
    nubrel::host::raiseError(nubrel::kErrorId, "nubrel_store: error: output stream is broken");
  }
  const nubrel::record::RoleStreams streams{*typeStream_, *dimCountStream_, *sizeStream_,
                                            *dataStream_};
  beginCall();
  (void)arrays_.keep(destroyOnFailure);
  return atomically([&] {
    // The scalar way makes no host call that could end the call half-way.
    const std::uint64_t result = nubrel::writeRealDoubleScalar(streams, count_, value)
                                     ? count_
                                     : nubrel::writeRecord(streams, count_, value, arrays_);
    // An interrupt that came while the value was written would otherwise
    // arrive after the call, with the value stored: a retry would store it
    // twice.
    nubrel::host::raisePendingInterrupt();
    arrays_.handOver(destroyOnFailure);
    return result;
  });
}

template <typename Body>
auto NubrelMexStack::atomically(Body body) -> decltype(body()) {
  nubrel::StackError failure{nullptr, std::string()};
  try {
    auto result = body();
    arrays_.releaseAll();
    mark_.open = false;
    return result;
  } catch (nubrel::StackError& e) {
    failure = std::move(e);
  } catch (const std::exception&) {
    failInHandler();
    throw;
  } catch (...) {
    failInHandler(/*hostFreesArrays=*/true);
    throw;
  }
  // The host's error call may leave without unwinding: leave the handler
  // first.
  arrays_.releaseAll();
  putBack();
  mark_.open = false;
  if (failure.damaged) damaged_ = true;
  nubrel::host::raiseError(failure.identifier, failure.text);
}

void NubrelMexStack::failInHandler(bool hostFreesArrays) {
  // A std::exception (a stream failure, bad_alloc, Octave's own errors and
  // interrupt) unwinds while the call's arrays are still alive. Anything
  // else is the host's own way of ending the call, which frees them itself.
  if (hostFreesArrays) {
    arrays_.forget();
  } else {
    arrays_.releaseAll();
  }
  putBack();
  mark_.open = false;
}

mxArray* NubrelMexStack::pop() {
  // As for push: only a caller other than the gateway can get here without
  // streams.
  if (!hasEveryRole() || refused()) {
    nubrel::host::raiseError(nubrel::kErrorId,
                             "nubrel_store: stack underrun (input stream is not good)");
  }
  const nubrel::record::RoleStreams streams{*typeStream_, *dimCountStream_, *sizeStream_,
                                            *dataStream_};
  beginCall();
  return atomically([&] {
    mxArray* value = nubrel::readRecord(streams, count_, arrays_);
    // Raised after the call, the interrupt would end the caller's frame
    // with the value that was taken off the stack.
    nubrel::host::raisePendingInterrupt();
    arrays_.handOver(value);
    // After a reset of the count (mode 2) the values kept below are still
    // popped; the count stays at 0 instead of wrapping.
    if (mark_.count == 0) count_ = 0;
    return value;
  });
}
