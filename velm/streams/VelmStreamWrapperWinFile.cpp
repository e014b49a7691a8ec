#include "velm/streams/VelmStreamWrapperWinFile.h"

#include <ostream>

#include "velm/diag/diag.h"
#include "velm/file/Win32File.h"

namespace VELM {

VelmStreamWrapperWinFile::VelmStreamWrapperWinFile(const std::string& fileName,
                                                   std::uint64_t bufferSize,
                                                   std::uint32_t verbosity)
    : fileName_(fileName), verbosity_(verbosity) {
  unsigned long error = 0;
  file_ = win32::openPrivateFile(fileName, 0, &error);
  if (file_ == nullptr) {
    *logStream << "error: CreateFileW of file '" << fileName << "' failed: "
               << win32::errorText(error) << "\n";
  } else if (verbosity_ >= 1) {
    *logStream << "CreateFileW'ed file '" << fileName << "'\n";
  }
  if (file_ != nullptr) {
    streamBuffer_ =
        std::make_unique<StreambufWinFile>(file_, bufferSize, static_cast<int>(verbosity));
  }
  // An iostream over no stream buffer starts bad by itself.
  stream_ = std::make_unique<std::iostream>(streamBuffer_.get());
}

VelmStreamWrapperWinFile::~VelmStreamWrapperWinFile() {
  try {
    // A failure has written its line; the data that is lost with it was
    // reported to the owner by the stream's state at its last flush.
    if (streamBuffer_ != nullptr) (void)streamBuffer_->pubsync();
  } catch (...) {
  }
  stream_.reset();
  streamBuffer_.reset();
  if (file_ == nullptr) return;
  unsigned long error = 0;
  const bool closed = win32::closeHandle(file_, &error);
  file_ = nullptr;
  try {
    if (!closed) {
      *logStream << "error: CloseHandle failed: " << win32::errorText(error) << "\n";
    } else if (verbosity_ >= 1) {
      *logStream << "CloseHandle'd file with success\n";
    }
  } catch (...) {
    // A log stream with an exception mask must not take the destructor down.
  }
}

std::iostream* VelmStreamWrapperWinFile::getStream() { return stream_.get(); }

int VelmStreamWrapperWinFile::removeFile() {
  unsigned long error = 0;
  try {
    if (!win32::removeFile(fileName_, &error)) {
      *logStream << "error: remove of file '" << fileName_ << "' failed: "
                 << win32::errorText(error) << "\n";
    } else if (verbosity_ >= 1) {
      *logStream << "removed file '" << fileName_ << "'\n";
    }
  } catch (...) {
  }
  return 0;
}

}  // namespace VELM
