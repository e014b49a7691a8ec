// The part that every AsynchronousIO implementation of one file shares: the
// file name and the removal of the file.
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

 protected:
  explicit AsyncIOOneFile(const std::string& fileName) : fileName_(fileName) {}

 private:
  std::string fileName_;
};

}  // namespace VELM

#endif  // VELM_ASYNCIO_ASYNCIOONEFILE_H
