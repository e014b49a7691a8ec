// The WinFile stream type: an iostream over a StreambufWinFile on a file
// opened by the private opening policy of velm/file/Win32File.h (emptied,
// shared with nobody, never through a reparse point).
//
// Lines: at verbosity 1 and above "CreateFileW'ed file '<name>'"; a failed
// open "error: CreateFileW of file '<name>' failed: <text>", after which the
// stream is bad at once. Destruction writes out what the buffer holds (a
// failure is reported by its line), then closes the file: "error:
// CloseHandle failed: <text>", or "CloseHandle'd file with success" at
// verbosity 1 and above. removeFile deletes the file by name: "error: remove
// of file '<name>' failed: <text>", or "removed file '<name>'" at verbosity 1
// and above.
//
// Threading: one thread.
#ifndef VELM_STREAMS_VELMSTREAMWRAPPERWINFILE_H
#define VELM_STREAMS_VELMSTREAMWRAPPERWINFILE_H

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

#include "velm/streams/StreambufWinFile.h"
#include "velm/streams/VelmStreamWrapper.h"

namespace VELM {

class VelmStreamWrapperWinFile final : public VelmStreamWrapper {
 public:
  VelmStreamWrapperWinFile(const std::string& fileName, std::uint64_t bufferSize,
                           std::uint32_t verbosity);
  ~VelmStreamWrapperWinFile() override;

  std::iostream* getStream() override;
  int removeFile() override;

 private:
  std::string fileName_;
  std::uint32_t verbosity_;
  void* file_ = nullptr;
  std::unique_ptr<StreambufWinFile> streamBuffer_;
  std::unique_ptr<std::iostream> stream_;
};

}  // namespace VELM

#endif  // VELM_STREAMS_VELMSTREAMWRAPPERWINFILE_H
