// The part that every AsynchronousIO implementation of one file shares: the
// file name, the removal of the file, and waitall as a wait on each slot.
#ifndef VELM_ASYNCIO_ASYNCIOONEFILE_H
#define VELM_ASYNCIO_ASYNCIOONEFILE_H

#include <string>

#include "velm/asyncio/AsynchronousIO.h"

namespace VELM {

class AsyncIOOneFile : public AsynchronousIO {
 public:
  // A copy of the name given to the constructor, also after removeFile.
  std::string fileName() override { return fileName_; }
  // Removes the file by name (an open descriptor stays valid). Always 0; a
  // failure writes "error: remove of file '<name>' failed: <text>".
  int removeFile() override;
  // wait on every non-zero slot in array order; the first failure code, or 0.
  int waitall(std::uint32_t* handles, std::uint32_t count, std::int32_t* codes = nullptr) override;

 protected:
  explicit AsyncIOOneFile(const std::string& fileName) : fileName_(fileName) {}

 private:
  std::string fileName_;
};

}  // namespace VELM

#endif  // VELM_ASYNCIO_ASYNCIOONEFILE_H
