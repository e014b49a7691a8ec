// The parts of the file layer that every platform shares: the opening
// presets and the result code of a transfer.
#include <cerrno>

#include "velm/file/PosixFile.h"

namespace VELM {

OpenOptions OpenOptions::oneFile(bool direct) {
  OpenOptions options;
  options.direct = direct;
  options.report = true;
  return options;
}

OpenOptions OpenOptions::privateFile() {
  OpenOptions options;
  options.refuseNonRegular = true;
  options.refuseOthersFile = true;
  options.refuseHardLinks = true;
  options.narrowMode = true;
  return options;
}

OpenOptions OpenOptions::blockFileWrite() {
  OpenOptions options;
  options.access = Access::Write;
  options.truncate = false;
  options.refuseNonRegular = true;
  return options;
}

OpenOptions OpenOptions::blockFileRead() {
  OpenOptions options;
  options.access = Access::Read;
  options.create = false;
  options.truncate = false;
  return options;
}

int transferCode(const PosixFile::Transfer& transfer, std::uint64_t size) {
  if (transfer.count == size) return 0;
  return transfer.error != 0 ? transfer.error : EIO;
}

}  // namespace VELM
