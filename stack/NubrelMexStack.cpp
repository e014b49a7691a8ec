#include "stack/NubrelMexStack.h"

#include <iostream>
#include <new>
#include <string>
#include <utility>

#include "host/mex_host.h"
#include "stack/record_format.h"
#include "stack/record_reader.h"
#include "stack/record_writer.h"
#include "stack/stack_error.h"

std::iostream* NubrelStackIOStreamsOneStream::getStream(int /*role*/) { return stream_; }

NubrelMexStack::NubrelMexStack(NubrelFile* file, int verbosity)
    : file_(file),
      streams_(new (std::nothrow) NubrelStackIOStreamsOneStream(file ? file->stream() : nullptr)),
      typeStream_(nullptr),
      dimCountStream_(nullptr),
      sizeStream_(nullptr),
      dataStream_(nullptr),
      count_(0),
      verbosity_(verbosity) {
  if (streams_) {
    typeStream_ = streams_->getStream(kTypeRole);
    dimCountStream_ = streams_->getStream(kDimCountRole);
    sizeStream_ = streams_->getStream(kSizeRole);
    dataStream_ = streams_->getStream(kDataRole);
  }
  if (verbosity_ != 0) std::cout << "Creating NubrelMexStack\n";
  if (refused()) {
    std::cout << "error: stack save stream is not good\n";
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
    std::cout << "setting exception bits: " << static_cast<int>(dataStream_->exceptions()) << "\n";
  }
}

NubrelMexStack::~NubrelMexStack() {
  if (verbosity_ != 0) std::cout << "Destroying NubrelMexStack\n";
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
  if (!hasEveryRole()) return true;
  return dataStream_->rdstate() != std::ios_base::goodbit;
}

bool NubrelMexStack::hasEveryRole() const {
  return typeStream_ && dimCountStream_ && sizeStream_ && dataStream_;
}

std::uint64_t NubrelMexStack::push(const mxArray* value) {
  // Between calls both positions are at the top; a refused value puts them
  // and the count back there, so that nothing of it can ever be popped. A
  // failed stream stays failed instead and refuses every later call.
  const bool good = !refused();
  // The gateway refuses every call to a stack without streams before it
  // gets here; any other caller gets an error instead of a null stream.
  if (!hasEveryRole()) {
    nubrel::host::raiseError(nubrel::kErrorId, "nubrel_store: error: output stream is broken");
  }
  const nubrel::record::RoleStreams streams{*typeStream_, *dimCountStream_, *sizeStream_,
                                            *dataStream_};
  // Nothing of the stack changes before this write, and a failing write
  // leaves the stream failed: there is nothing to put back.
  if (good && nubrel::writeRealDoubleScalar(streams, count_, value)) return count_;
  const std::streampos top = good ? dataStream_->tellp() : std::streampos(-1);
  const std::uint64_t countBefore = count_;
  const auto restore = [&] {
    if (!good || refused()) return;
    dataStream_->seekp(top);
    dataStream_->seekg(top);
    count_ = countBefore;
  };
  const char* identifier = nullptr;
  std::string text;
  try {
    return nubrel::writeRecord(streams, count_, value);
  } catch (nubrel::StackError& e) {
    identifier = e.identifier;
    text = std::move(e.text);
  } catch (...) {
    restore();
    throw;
  }
  // The host's error call may unwind without C++ exceptions: leave the
  // handler first.
  restore();
  nubrel::host::raiseError(identifier, text);
}

mxArray* NubrelMexStack::pop() {
  // As for push: only a caller other than the gateway can get here without
  // streams.
  if (!hasEveryRole()) {
    nubrel::host::raiseError(nubrel::kErrorId,
                             "nubrel_store: stack underrun (input stream is not good)");
  }
  const nubrel::record::RoleStreams streams{*typeStream_, *dimCountStream_, *sizeStream_,
                                            *dataStream_};
  const char* identifier = nullptr;
  std::string text;
  try {
    return nubrel::readRecord(streams, count_);
  } catch (nubrel::StackError& e) {
    identifier = e.identifier;
    text = std::move(e.text);
  }
  nubrel::host::raiseError(identifier, text);
}
