// The part that every AsynchronousIO implementation of one file shares: the
// file name, the open file (PosixFile with OpenOptions::oneFile, direct I/O
// as IOSettings::oDirect says), the blocking read, the removal of the file,
// and waitall as a wait on each slot.
#ifndef VELM_ASYNCIO_ASYNCIOONEFILE_H
#define VELM_ASYNCIO_ASYNCIOONEFILE_H

#include <string>

#include "velm/asyncio/AsynchronousIO.h"
#include "velm/file/IOSettings.h"
#include "velm/file/PosixFile.h"

namespace VELM {

class AsyncIOOneFile : public AsynchronousIO {
 public:
  // A copy of the name given to the constructor, also after removeFile.
  std::string fileName() override { return fileName_; }
  // Removes the file by name (an open descriptor stays valid). Always 0; a
  // failure writes "error: remove of file '<name>' failed: <text>".
  int removeFile() override;
  // Blocking read of the whole range beside any queue: 0 when the whole
  // range was read; EIO when the end of the file came first; the errno value
  // of a failed call (after "error: read on fd <fd> failed: <text>").
  int read(char* buffer, std::uint64_t size, std::int64_t offset) override;
  // wait on every non-zero slot in array order; the first failure code, or 0.
  int waitall(std::uint32_t* handles, std::uint32_t count, std::int32_t* codes = nullptr) override;
  bool isOpen() const override { return file_.isOpen(); }

 protected:
  // Opens (creates or truncates) the file; the lines of OpenOptions::report.
  AsyncIOOneFile(const std::string& fileName, const IOSettings& settings, int verbosity);
  // The same with the given options (the overlapped kind of Windows).
  AsyncIOOneFile(const std::string& fileName, const OpenOptions& options, int verbosity);

  PosixFile file_;

 private:
  std::string fileName_;
};

}  // namespace VELM

#endif  // VELM_ASYNCIO_ASYNCIOONEFILE_H
