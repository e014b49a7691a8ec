// The parts of the file layer that every platform shares: the opening
// presets, the closing and handing over of the descriptor, and the result
// code of a transfer.
#include <cerrno>
#include <ostream>

#include "velm/diag/diag.h"
#include "velm/file/PosixFile.h"

namespace VELM {

OpenOptions OpenOptions::oneFile(bool direct) {
  OpenOptions options;
  options.direct = direct;
  options.lock = true;
  options.report = true;
  return options;
}

OpenOptions OpenOptions::privateFile() {
  OpenOptions options;
  options.lock = true;
  return options;
}

OpenOptions OpenOptions::blockFileWrite() {
  OpenOptions options;
  options.access = Access::Write;
  options.truncate = false;
  return options;
}

OpenOptions OpenOptions::blockFileRead() {
  OpenOptions options;
  options.access = Access::Read;
  options.create = false;
  options.truncate = false;
  return options;
}

PosixFile::~PosixFile() {
  if (descriptor_ == -1) return;
  releaseReserved();
  const int error = close();
  if (!options_.report) return;
  if (error != 0) {
    logSystemError("close failed: ", error);
  } else if (verbosity_ != 0) {
    *logStream << "close'd file with success\n";
  }
}

int PosixFile::release() {
  const int fd = descriptor_;
  descriptor_ = -1;
  return fd;
}

int transferCode(const PosixFile::Transfer& transfer, std::uint64_t size) {
  if (transfer.count == size) return 0;
  return transfer.error != 0 ? transfer.error : EIO;
}

}  // namespace VELM
