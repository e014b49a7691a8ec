#include "velm/streams/VelmStreamWrapperWinFile.h"

#include "velm/file/file_ops.h"

namespace VELM {

namespace {

OpenOptions winFileOptions() {
  OpenOptions options = OpenOptions::privateFile();
  options.report = true;
  return options;
}

}  // namespace

VelmStreamWrapperWinFile::VelmStreamWrapperWinFile(const std::string& fileName,
                                                   std::uint64_t bufferSize,
                                                   std::uint32_t verbosity)
    : fileName_(fileName),
      verbosity_(verbosity),
      file_(fileName, winFileOptions(), static_cast<int>(verbosity)) {
  if (file_.isOpen()) {
    streamBuffer_ =
        std::make_unique<StreambufWinFile>(file_, bufferSize, static_cast<int>(verbosity));
  }
  // An iostream over no stream buffer starts bad by itself.
  stream_ = std::make_unique<std::iostream>(streamBuffer_.get());
}

VelmStreamWrapperWinFile::~VelmStreamWrapperWinFile() {
  try {
    // A failure has written its line; the owner saw it in the stream's
    // state at its last flush.
    if (streamBuffer_ != nullptr) (void)streamBuffer_->pubsync();
  } catch (...) {
  }
  stream_.reset();
  streamBuffer_.reset();
  // file_ closes with its lines.
}

std::iostream* VelmStreamWrapperWinFile::getStream() { return stream_.get(); }

int VelmStreamWrapperWinFile::removeFile() {
  removeFileLogged(fileName_, verbosity_ >= 1);
  return 0;
}

}  // namespace VELM
