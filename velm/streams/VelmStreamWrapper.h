// The owner of one iostream and everything under it, as VELM::create returns
// it. The owner uses getStream, calls removeFile once, then deletes the
// wrapper through its virtual destructor, which tears the chain down top-down
// and lets no exception escape.
#ifndef VELM_STREAMS_VELMSTREAMWRAPPER_H
#define VELM_STREAMS_VELMSTREAMWRAPPER_H

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace VELM {

class VelmStreamWrapper {
 public:
  VelmStreamWrapper() = default;
  VelmStreamWrapper(const VelmStreamWrapper&) = delete;
  VelmStreamWrapper& operator=(const VelmStreamWrapper&) = delete;
  virtual ~VelmStreamWrapper() = default;

  // The iostream; the wrapper keeps ownership. Never nullptr.
  virtual std::iostream* getStream() = 0;
  // Removes the backing file or files; closes and flushes nothing (an open
  // file stays usable through its descriptor until destruction). Always 0; a
  // failure writes the removal error line.
  virtual int removeFile() = 0;
  // The files the stream lives in when they are others than the one named
  // at creation (one file per block: the block files written so far); nullopt
  // when the stream lives in that one file or in none, whose size the owner
  // asks the file system for by the name.
  virtual std::optional<std::vector<std::string>> storageFiles() const { return std::nullopt; }
};

}  // namespace VELM

#endif  // VELM_STREAMS_VELMSTREAMWRAPPER_H
