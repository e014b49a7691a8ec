// The five stream wrappers that VELM::create returns, one per family of
// stream types, and the stdio file handle of the stdio-file wrapper.
//
// Every wrapper owns its iostream and everything under it. getStream never
// returns nullptr; a wrapper whose file or chain could not be built hands out
// a stream whose state is not good, so the stack refuses to start. removeFile
// unlinks the backing files only (open descriptors stay usable until
// destruction) and always returns 0; a failed removal writes
// "error: remove of file '<name>' failed: <strerror>" to VELM::logStream.
// Destructors tear the chain down top-down and let no exception escape.
//
// The file-backed wrappers open their files under the file layer's one
// policy (PosixFile): mode 0600, only the caller's own single-linked regular
// file, locked against a second stack, and removed only while the path still
// names the file they opened (removeOwnedFile).
//
// Threading: a wrapper and its stream are used from one thread.
#ifndef VELM_STREAMS_VELMSTREAMWRAPPERS_H
#define VELM_STREAMS_VELMSTREAMWRAPPERS_H

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "velm/file/IOSettings.h"
#include "velm/file/PosixFile.h"
#include "velm/streams/StreambufCFile.h"
#include "velm/streams/VelmStreamWrapper.h"
#include "velm/streams/velm_streams.h"

namespace VELM {

class AsynchronousIO;
class BlockSinkSource;
class StreambufBlockerImpl;

// An iostream over a stream buffer of any kind (the null stream).
// Destruction: the stream buffer first, then the iostream.
class VelmStreamWrapperSB final : public VelmStreamWrapper {
 public:
  // Takes ownership of `streamBuffer` (not nullptr) and builds the iostream
  // over it.
  explicit VelmStreamWrapperSB(std::unique_ptr<std::streambuf> streamBuffer);
  ~VelmStreamWrapperSB() override;

  std::iostream* getStream() override;
  // Nothing to remove; writes nothing.
  int removeFile() override;

 private:
  std::unique_ptr<std::streambuf> streamBuffer;
  std::unique_ptr<std::iostream> stream;
};

// A string stream whose string buffer works in a caller-sized byte array
// (installed with setbuf) and grows past it as a string stream does. The
// array has at least the size of an empty string's inline storage (15
// bytes with libstdc++): growing out of a smaller one loses its bytes.
// Destruction: the string stream, then the array.
class VelmStreamWrapperSstream final : public VelmStreamWrapper {
 public:
  // Allocates bufferSize bytes; may throw std::bad_alloc.
  explicit VelmStreamWrapperSstream(std::uint64_t bufferSize);
  ~VelmStreamWrapperSstream() override;

  std::iostream* getStream() override;
  // Nothing to remove; writes nothing.
  int removeFile() override;

 private:
  std::unique_ptr<std::stringstream> stream;
  std::unique_ptr<char[]> bufferArray;
};

// A binary file stream opened for input and output on an emptied file, with a
// file buffer of min(bufferSize, 1 MiB) bytes (unbuffered for 0). It is a
// standard file buffer over the descriptor that openPrivateStdioFile gives,
// so it behaves as an fstream opened in|out|trunc|binary. A file that cannot
// be opened gives a stream with its fail bit set (and only a refusal's line).
// Destruction: the stream, then the file buffer (which writes out what it
// holds and closes the file), then the name.
class VelmStreamWrapperFstream final : public VelmStreamWrapper {
 public:
  static constexpr std::uint64_t kMaxBufferSize = 1048576;

  VelmStreamWrapperFstream(const std::string& fileName, std::uint64_t bufferSize);
  ~VelmStreamWrapperFstream() override;

  std::iostream* getStream() override;
  // Removes the named file while it is still the file opened (a refused
  // path never); a failure writes the removal error line, a success
  // writes nothing.
  int removeFile() override;

 private:
  std::string fileName;
  FileIdentity identity;  // before fileBuffer, which the constructor opens
  std::unique_ptr<std::streambuf> fileBuffer;
  std::unique_ptr<std::iostream> stream;
};

// Owner of one stdio FILE. Closing happens in the destructor: a failed
// fclose writes "error: fclose failed: <strerror>", a success
// "fclose'ed file with success" at verbosity 1 and above; either way the FILE
// is forgotten.
class CFileHandle {
 public:
  explicit CFileHandle(std::uint32_t verbosity);
  CFileHandle(const CFileHandle&) = delete;
  CFileHandle& operator=(const CFileHandle&) = delete;
  ~CFileHandle();

  // Opens fileName for reading and writing, emptied, with the stdio mode
  // `mode` (which must create and truncate, as "w+b"), through
  // openPrivateStdioFile. On success records the name and mode and, at
  // verbosity 1 and above, writes "fopen'ed file '<name>': file descriptor
  // <fd>". On failure writes the refusal's line or "error: fopen() of file
  // '<name>', mode <mode> failed: <strerror>" and keeps no FILE. Returns the
  // FILE or nullptr. Call once.
  std::FILE* open(const std::string& fileName, const std::string& mode);

  std::FILE* file() const { return handle; }
  // Both empty until open succeeded.
  const std::string& fileName() const { return name; }
  const std::string& mode() const { return openMode; }
  std::uint32_t verbosity() const { return level; }
  // The file opened; not known until open succeeded.
  const FileIdentity& identity() const { return fileIdentity; }

 private:
  std::string name;
  FileIdentity fileIdentity;
  std::string openMode;
  std::FILE* handle = nullptr;
  std::uint32_t level;
};

// An iostream over a StreambufCFile over a FILE opened "w+b" with stdio's
// buffer set to bufferSize bytes. After a failed open the stream is bad at
// once and no stdio call ever receives the missing FILE.
// Destruction: the iostream, the stream buffer (its destruction line at
// verbosity 1 and above, no flush), then the handle (fclose).
class VelmStreamWrapperCFile final : public VelmStreamWrapper {
 public:
  VelmStreamWrapperCFile(const std::string& fileName, std::uint64_t bufferSize,
                         std::uint32_t verbosity);
  ~VelmStreamWrapperCFile() override = default;

  std::iostream* getStream() override;
  // Removes the file named in the handle while it is still the file opened
  // (a refused path never); a failure writes the removal error line, a
  // success "removed file '<name>'" at verbosity 1 and above.
  int removeFile() override;

 private:
  std::FILE* openFile(const std::string& fileName);

  CFileHandle handle;
  StreambufCFile streamBuffer;
  std::iostream stream;
};

// The block-buffered chain: an asynchronous I/O object (none for one file
// per block), a block store over it, a StreambufBlockerImpl over the store at
// the verbosity reduced by 2 (not below 0), and an iostream over that.
// The row of the stream-type table says which:
//   StreamChain::FilePerBlock: BlockSinkSourceFiles(fileName, bufferSize / numBuffers)
//   StreamChain::OneFile: createAsynchronousIO(row.asyncKind) on fileName,
//     a VerifyingAsyncIO over it unless settings.verify is 0, a
//     CompressingAsyncIO over that when settings.compression is not Off
//     (refused with "error: VELM_COMPRESS=<lz4|zstd> needs the blosc library
//     (libblosc-dev), which this build does not have; blocks are stored
//     uncompressed" where the build lacks it; one file per block compresses
//     in its store), then
//     BlockSinkSourceAsyncIO(aio, bufferSize, numBuffers).
// Every block read back from the disk is thus checked against the CRC32C
// of what was written (one file per block checks in its store).
// `settings` go to every object built (the row's settings list says which of
// them its chain uses); the functions of
// `seams` wrap the asynchronous I/O object and the block store as they are
// built (ChainSeams). A numBuffers of 0 counts as 1. The stream is bad at
// once when the file could not be opened or the stream buffer is not ok() (it
// holds no buffer); a plain row, or a kind that is not built here, gives a
// bad stream over nothing.
// Destruction: iostream, stream buffer, block store (which finishes its
// transfers), asynchronous I/O object (which closes the file).
class BlockSinkSourceWrapper final : public VelmStreamWrapper {
 public:
  // May throw std::bad_alloc; whatever was built is released then.
  BlockSinkSourceWrapper(const StreamTypeInfo& row, const std::string& fileName,
                         std::uint64_t bufferSize, std::uint64_t numBuffers,
                         std::uint32_t verbosity, const ChainSeams& seams = ChainSeams(),
                         const IOSettings& settings = IOSettings());
  ~BlockSinkSourceWrapper() override;

  std::iostream* getStream() override;
  // With an asynchronous I/O object: its removeFile. With one file per block:
  // the store's removeFiles (the block files it wrote and its lock file).
  // Otherwise writes "error: No asynchronousIO, and backend cannot delete
  // its files".
  int removeFile() override;
  // One file per block: the block files the store wrote. Otherwise nullopt
  // (the one file carries the name).
  std::optional<std::vector<std::string>> storageFiles() const override;

 private:
  // Declared bottom-up so that members go top-down also when the constructor
  // throws half-way.
  std::unique_ptr<AsynchronousIO> asyncIO;
  std::unique_ptr<AsynchronousIO> verifier;  // over asyncIO (and the seam's wrapper)
  std::unique_ptr<AsynchronousIO> compressor;  // over the verifier, when compressing
  std::unique_ptr<BlockSinkSource> store;
  std::unique_ptr<StreambufBlockerImpl> streamBuffer;
  std::unique_ptr<std::iostream> stream;
};

}  // namespace VELM

#endif  // VELM_STREAMS_VELMSTREAMWRAPPERS_H
