// The stack file over a stream of the I/O library, for every stream type:
// the stream that the factory builds for the configured type, with the
// reverse prefetching that popping wants when the stream is block-buffered.
// The class keeps its old name, NubrelBlockedStreamWrapper, although it
// serves the unbuffered types (stdio file, file stream, string and null
// stream) just the same.
#ifndef NUBREL_STACK_NUBRELBLOCKEDSTREAMWRAPPER_H
#define NUBREL_STACK_NUBRELBLOCKEDSTREAMWRAPPER_H

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "stack/NubrelFile.h"
#include "velm/file/IOSettings.h"
#include "velm/streams/velm_streams.h"

// What the stack file's stream is built with besides its type and sizes, as
// start-up reads it.
struct StackStreamSettings {
  // The prefetch amount of a block-buffered stream; none: numBuffers / 2 + 1.
  std::optional<int> prefetchAmount;
  // The settings of the I/O library's chain.
  VELM::IOSettings io;
};

class NubrelBlockedStreamWrapper final : public NubrelFile {
 public:
  // Asks VELM::create for a stream of `type` over `name` with `bufferSize`
  // bytes of buffer memory in `numBuffers` buffers and settings.io. Without
  // a wrapper or a stream, or when building them throws (an allocation
  // failure among them), writes an "error: failed to create the iostream"
  // line to standard output and has no stream; never throws. On a
  // block-buffered stream sets the prefetch amount (settings.prefetchAmount)
  // and the reverse direction, and at verbosity != 0 writes the "Setting
  // prefetch amount" line.
  NubrelBlockedStreamWrapper(VelmStreamType type, const std::string& name, std::uint64_t bufferSize,
                             std::uint64_t numBuffers, int verbosity,
                             const StackStreamSettings& settings = StackStreamSettings());
  // Has the wrapper remove the backing file or files, then deletes it (which
  // finishes the stream and everything under it). Never throws.
  ~NubrelBlockedStreamWrapper() override;

  const std::string& fileName() const override { return name_; }
  std::iostream* stream() override { return ioStream_; }
  // The stream's input-side sync: 0, or -1 with the bad flag set. -1 when
  // there is no stream.
  int sync() override;
  // The file system's size of the file name (stack_file_size.h; for a
  // compressed stack the bytes allocated where that is less: its holes);
  // with the one-file-per-block type, whose name itself never exists, the
  // sum of that over its block files. -1 after an error line on standard
  // output naming the file whose size could not be read.
  std::int64_t fileSize() override;

 private:
  void setPrefetch(int amount);

  std::string name_;
  std::unique_ptr<VELM::VelmStreamWrapper> streamWrapper_;
  std::iostream* ioStream_;
  int verbosity_;
  bool compressed_;
};

#endif  // NUBREL_STACK_NUBRELBLOCKEDSTREAMWRAPPER_H
