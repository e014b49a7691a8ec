/*
 * Builds the stack file's stream through VELM::create, tunes its prefetching for popping, measures
 * its storage on request and has it removed at the end. The constructor either reaches a usable
 * ioStream_ or prints one error line and leaves it null, which sync() turns into -1. ioStream_
 * points into what streamWrapper_ owns, so the destructor drops both together.
 */
#include "stack/NubrelBlockedStreamWrapper.h"

#include <cerrno>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "host/lines.h"
#include "stack/stack_file_size.h"
#include "velm/blocker/StreambufBlocker.h"
#include "velm/diag/diag.h"

NubrelBlockedStreamWrapper::NubrelBlockedStreamWrapper(VelmStreamType type, const std::string& name,
                                                       std::uint64_t bufferSize,
                                                       std::uint64_t numBuffers, int verbosity,
                                                       const StackStreamSettings& settings)
    : name_(name), ioStream_(nullptr), verbosity_(verbosity),
      compressed_(settings.io.compression != VELM::Compression::Off) {
  // This runs during the host's load of the MEX file: an exception leaving
  // it would end the host process.
  try {
    // A negative verbosity becomes 0 here, since the cast alone would turn -1 into 4294967295.
    streamWrapper_ = VELM::create(name_, type, bufferSize, numBuffers,
                                  static_cast<std::uint32_t>(verbosity < 0 ? 0 : verbosity),
                                  VELM::ChainSeams(), settings.io);
  } catch (const std::exception& e) {
    nubrel::host::out() << "error: failed to create the iostream: " << e.what() << "\n";
    return;
  } catch (...) {
    nubrel::host::out() << "error: failed to create the iostream: unknown exception\n";
    return;
  }
  if (streamWrapper_ == nullptr) {
    nubrel::host::out() << "error: failed to create the iostream\n";
    return;
  }
  ioStream_ = streamWrapper_->getStream();
  if (ioStream_ == nullptr) {
    nubrel::host::out() << "error: failed to create the iostream\n";
    return;
  }
  // Must follow the null check above, because setPrefetch dereferences ioStream_. The default uses
  // integer division: 8 buffers give 5, 11 give 6, and 1 gives 1, so it is never 0. The clamp fits
  // a 64-bit buffer count into the int parameter.
  setPrefetch(settings.prefetchAmount.value_or(clampToInt32(static_cast<double>(numBuffers / 2 + 1))));
}

void NubrelBlockedStreamWrapper::setPrefetch(int amount) {
  auto* blocker = dynamic_cast<VELM::StreambufBlocker*>(ioStream_->rdbuf());
  if (blocker == nullptr) return;  // no block buffer, nothing to prefetch
  blocker->setPrefetchAmount(amount);
  blocker->setPrefetchDirection(-1);
  if (verbosity_ != 0) {
    // Read back from the blocker, so that the line reports the values it holds rather than those
    // requested.
    const int direction = blocker->prefetchDirection();
    const char* directionName = direction == 1 ? "forward" : direction == -1 ? "reverse" : "none";
    nubrel::host::out() << "Setting prefetch amount to " << blocker->prefetchAmount() << ", in "
              << directionName << " direction\n";
  }
}

NubrelBlockedStreamWrapper::~NubrelBlockedStreamWrapper() {
  if (streamWrapper_ == nullptr) return;
  try {
    (void)streamWrapper_->removeFile();  // always 0; a failure has its own line
  } catch (...) {
  }
  // Comes after removeFile(), which needs the wrapper alive.
  streamWrapper_.reset();
  ioStream_ = nullptr;
}

int NubrelBlockedStreamWrapper::sync() { return ioStream_ ? ioStream_->sync() : -1; }

std::int64_t NubrelBlockedStreamWrapper::fileSize() {
  // One file per block keeps no file of the name itself: its size is what
  // its block files take.
  std::optional<std::vector<std::string>> files;
  if (streamWrapper_ != nullptr) files = streamWrapper_->storageFiles();
  // No list, unlike an empty one, means the storage is the named file itself.
  if (!files) files = std::vector<std::string>{name_};
  std::int64_t total = 0;
  for (const std::string& file : *files) {
    int error = 0;
    const std::int64_t size = nubrel::stackFileSize(file, &error, compressed_);
    if (size < 0) {
      nubrel::host::writeSystemError("error: failed to stat() file '" + file + "': ", error);
      // One unreadable file discards the partial sum, so a caller never takes an incomplete total
      // for the size.
      return -1;
    }
    total += size;
  }
  return total;
}
