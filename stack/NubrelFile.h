// The stack file: the file (or files) that hold the stack's records and the
// one iostream over it through which the stack reads and writes them.
//
// Ownership: the stack file owns its stream and everything under it; the
// stack borrows the stream for as long as the stack file lives. Threading:
// none; used from the host's calling thread, one call at a time.
#ifndef NUBREL_STACK_NUBRELFILE_H
#define NUBREL_STACK_NUBRELFILE_H

#include <cstdint>
#include <iosfwd>
#include <string>

class NubrelFile {
 public:
  NubrelFile() = default;
  NubrelFile(const NubrelFile&) = delete;
  NubrelFile& operator=(const NubrelFile&) = delete;
  // Releases the stream and removes the backing file or files; never throws.
  virtual ~NubrelFile() = default;

  // The stack file's name as given at construction.
  virtual const std::string& fileName() const = 0;

  // The iostream over the stack file, owned by this object; nullptr when it
  // could not be built. A stream whose state is not good at construction
  // means the file could not be opened.
  virtual std::iostream* stream() = 0;

  // Synchronises the stream with the file: 0, or -1 on failure (the stream
  // then has its bad flag set, which raises its failure exception when the
  // stream's exception mask asks for it).
  virtual int sync() = 0;

  // The size of the stack file in bytes as the file system reports it; -1
  // (after an error line on standard output) when it cannot be determined.
  virtual std::int64_t fileSize() = 0;
};

#endif  // NUBREL_STACK_NUBRELFILE_H
