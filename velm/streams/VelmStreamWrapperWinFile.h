// The WinFile stream type: an iostream over a StreambufWinFile on a file
// opened by the file layer's private policy (OpenOptions::privateFile:
// emptied, shared with nobody, never through a reparse point), with the file
// layer's lines: "open() of file '<name>' failed: <text>" (the stream is then
// bad at once), at verbosity 1 and above "open'ed file '<name>': file
// descriptor <fd>" and "close'd file with success" (or "close failed:
// <text>" at any verbosity).
//
// Destruction writes out what the buffer holds (a failure is reported by its
// line), then closes the file. removeFile deletes the file by name: "error:
// remove of file '<name>' failed: <text>", or "removed file '<name>'" at
// verbosity 1 and above.
//
// Threading: one thread.
#ifndef VELM_STREAMS_VELMSTREAMWRAPPERWINFILE_H
#define VELM_STREAMS_VELMSTREAMWRAPPERWINFILE_H

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

#include "velm/file/PosixFile.h"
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
  PosixFile file_;
  std::unique_ptr<StreambufWinFile> streamBuffer_;
  std::unique_ptr<std::iostream> stream_;
};

}  // namespace VELM

#endif  // VELM_STREAMS_VELMSTREAMWRAPPERWINFILE_H
