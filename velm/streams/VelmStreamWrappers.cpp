#include "velm/streams/VelmStreamWrappers.h"

#if defined(__GLIBCXX__)
#include <ext/stdio_filebuf.h>
#endif
#include <fstream>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "velm/diag/diag.h"
#include "velm/file/file_ops.h"

namespace VELM {

// ---- VelmStreamWrapperSB

VelmStreamWrapperSB::VelmStreamWrapperSB(std::unique_ptr<std::streambuf> streamBuffer)
    : streamBuffer(std::move(streamBuffer)),
      stream(std::make_unique<std::iostream>(this->streamBuffer.get())) {}

VelmStreamWrapperSB::~VelmStreamWrapperSB() {
  // The iostream's destructor does not touch its stream buffer, so the
  // buffer may go first.
  streamBuffer.reset();
  stream.reset();
}

std::iostream* VelmStreamWrapperSB::getStream() { return stream.get(); }

int VelmStreamWrapperSB::removeFile() { return 0; }

// ---- VelmStreamWrapperSstream

namespace {

// The standard library's string buffer, growing out of an installed array
// smaller than its string's own inline storage, switches to that storage
// without copying the array: the first bytes written would be lost. So the
// array holds at least as many bytes as that storage.
std::uint64_t sstreamArraySize(std::uint64_t bufferSize) {
  const std::uint64_t inlineSize = std::string().capacity();
  return bufferSize < inlineSize ? inlineSize : bufferSize;
}

}  // namespace

VelmStreamWrapperSstream::VelmStreamWrapperSstream(std::uint64_t bufferSize)
    : stream(std::make_unique<std::stringstream>()),
      bufferArray(new char[sstreamArraySize(bufferSize)]) {
  stream->rdbuf()->pubsetbuf(bufferArray.get(), static_cast<std::streamsize>(sstreamArraySize(bufferSize)));
}

VelmStreamWrapperSstream::~VelmStreamWrapperSstream() {
  stream.reset();
  bufferArray.reset();
}

std::iostream* VelmStreamWrapperSstream::getStream() { return stream.get(); }

int VelmStreamWrapperSstream::removeFile() { return 0; }

// ---- VelmStreamWrapperFstream

namespace {

constexpr std::ios_base::openmode kFstreamMode =
    std::ios_base::in | std::ios_base::out | std::ios_base::trunc | std::ios_base::binary;

// The file buffer's size: 1 is the standard file buffer's unbuffered mode
// (what setbuf(0, 0) before open gives).
std::size_t fileBufferSize(std::uint64_t bufferSize) {
  return static_cast<std::size_t>(
      std::max<std::uint64_t>(1, std::min(bufferSize, VelmStreamWrapperFstream::kMaxBufferSize)));
}

#if defined(__GLIBCXX__)
// A standard file buffer (so every transfer, seek and flush behaves as in an
// fstream) over a FILE that it owns. The file buffer itself does its I/O on
// the FILE's descriptor and never closes a FILE it was handed; this class
// closes it after the file buffer has written out and let go.
class DescriptorFileBuffer final : public __gnu_cxx::stdio_filebuf<char> {
 public:
  DescriptorFileBuffer() = default;
  // `file` becomes owned only when the constructor returns.
  DescriptorFileBuffer(std::FILE* file, std::size_t size)
      : stdio_filebuf(file, kFstreamMode, size), file(file) {}
  ~DescriptorFileBuffer() override {
    (void)close();  // writes out what the buffer holds; no exception
    if (file != nullptr) (void)std::fclose(file);
  }

 private:
  std::FILE* file = nullptr;
};

std::unique_ptr<DescriptorFileBuffer> openFileBuffer(const std::string& fileName,
                                                     std::uint64_t bufferSize,
                                                     FileIdentity* identity) {
  const PrivateStdioFile opened = openPrivateStdioFile(fileName, "w+b");
  if (opened.file == nullptr) return std::make_unique<DescriptorFileBuffer>();
  try {
    auto buffer = std::make_unique<DescriptorFileBuffer>(opened.file, fileBufferSize(bufferSize));
    *identity = opened.identity;
    return buffer;
  } catch (...) {
    (void)std::fclose(opened.file);
    throw;
  }
}
#else
// Other standard libraries (libc++, MSVC's) put no file buffer over an open
// file: the file is created as above (owner only, no symbolic link), closed,
// and opened again by name with a buffer of the configured size.
class DescriptorFileBuffer final : public std::filebuf {
 public:
  ~DescriptorFileBuffer() override { (void)close(); }  // before the array goes
  std::unique_ptr<char[]> array;
};

std::unique_ptr<DescriptorFileBuffer> openFileBuffer(const std::string& fileName,
                                                     std::uint64_t bufferSize,
                                                     FileIdentity* identity) {
  auto buffer = std::make_unique<DescriptorFileBuffer>();
  const PrivateStdioFile opened = openPrivateStdioFile(fileName, "w+b");
  if (opened.file == nullptr) return buffer;
  (void)std::fclose(opened.file);
  *identity = opened.identity;
  const std::size_t size = fileBufferSize(bufferSize);
  if (size > 1) buffer->array.reset(new char[size]);
  buffer->pubsetbuf(buffer->array.get(), size > 1 ? static_cast<std::streamsize>(size) : 0);
  (void)buffer->open(fileName, kFstreamMode);  // failure: not open, checked by the caller
  return buffer;
}
#endif

}  // namespace

VelmStreamWrapperFstream::VelmStreamWrapperFstream(const std::string& fileName,
                                                   std::uint64_t bufferSize)
    : fileName(fileName),
      fileBuffer(openFileBuffer(fileName, bufferSize, &identity)),
      stream(std::make_unique<std::iostream>(fileBuffer.get())) {
  if (!static_cast<DescriptorFileBuffer*>(fileBuffer.get())->is_open()) {
    stream->setstate(std::ios_base::failbit);
  }
}

VelmStreamWrapperFstream::~VelmStreamWrapperFstream() {
  stream.reset();
  fileBuffer.reset();  // writes out the buffer and closes; never throws
}

std::iostream* VelmStreamWrapperFstream::getStream() { return stream.get(); }

int VelmStreamWrapperFstream::removeFile() {
  removeOwnedFile(fileName, identity, false);
  return 0;
}

// ---- CFileHandle

CFileHandle::CFileHandle(std::uint32_t verbosity) : level(verbosity) {}

CFileHandle::~CFileHandle() {
  if (handle == nullptr) return;
  const bool failed = std::fclose(handle) != 0;
  const int error = errno;
  handle = nullptr;
  try {
    if (failed) {
      logSystemError("error: fclose failed: ", error);
    } else if (level >= 1) {
      *logStream << "fclose'ed file with success\n";
    }
  } catch (...) {
    // A log stream with an exception mask must not take the destructor down.
  }
}

std::FILE* CFileHandle::open(const std::string& fileName, const std::string& mode) {
  const PrivateStdioFile opened = openPrivateStdioFile(fileName, mode.c_str());
  std::FILE* const file = opened.file;
  if (file == nullptr) {
    // A refusal has said why in its own line.
    if (!opened.refused) {
      logSystemError("error: fopen() of file '" + fileName + "', mode " + mode + " failed: ",
                     opened.error);
    }
    return nullptr;
  }
  handle = file;
  fileIdentity = opened.identity;
  name = fileName;
  openMode = mode;
  if (level >= 1) {
    *logStream << "fopen'ed file '" << fileName << "': file descriptor " << stdioDescriptor(file)
               << "\n";
  }
  return handle;
}

// ---- VelmStreamWrapperCFile

VelmStreamWrapperCFile::VelmStreamWrapperCFile(const std::string& fileName,
                                               std::uint64_t bufferSize,
                                               std::uint32_t verbosity)
    : handle(verbosity),
      streamBuffer(openFile(fileName), bufferSize, static_cast<int>(verbosity)),
      stream(&streamBuffer) {
  if (handle.file() == nullptr) stream.setstate(std::ios_base::badbit);
}

std::FILE* VelmStreamWrapperCFile::openFile(const std::string& fileName) {
  return handle.open(fileName, "w+b");
}

std::iostream* VelmStreamWrapperCFile::getStream() { return &stream; }

int VelmStreamWrapperCFile::removeFile() {
  removeOwnedFile(handle.fileName(), handle.identity(), handle.verbosity() >= 1);
  return 0;
}

}  // namespace VELM
