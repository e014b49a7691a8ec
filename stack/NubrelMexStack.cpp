#include "gateway/NubrelMexStack.h"

#include <iostream>
#include <new>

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
  if (!typeStream_ || !dimCountStream_ || !sizeStream_ || !dataStream_) return true;
  return dataStream_->rdstate() != std::ios_base::goodbit;
}
