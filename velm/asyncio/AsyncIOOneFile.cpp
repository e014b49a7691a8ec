#include "velm/asyncio/AsyncIOOneFile.h"

#include <ostream>
#include <string>

#include "velm/diag/diag.h"
#include "velm/file/file_ops.h"

namespace VELM {

namespace {

OpenOptions oneFileOptions(const IOSettings& settings) {
  OpenOptions options = OpenOptions::oneFile(settings.oDirect != 0);
  // Compressed blocks leave holes in the file; space reserved ahead would
  // fill them.
  options.reserve = settings.compression == Compression::Off;
  return options;
}

}  // namespace

AsyncIOOneFile::AsyncIOOneFile(const std::string& fileName, const IOSettings& settings,
                               int verbosity)
    : file_(fileName, oneFileOptions(settings), verbosity), fileName_(fileName) {}

AsyncIOOneFile::AsyncIOOneFile(const std::string& fileName, const OpenOptions& options,
                               int verbosity)
    : file_(fileName, options, verbosity), fileName_(fileName) {}

int AsyncIOOneFile::removeFile() {
  reservation_.finish();
  file_.releaseReserved();
  removeOwnedFile(fileName_, file_.identity(), false);
  return 0;
}

int AsyncIOOneFile::read(char* buffer, std::uint64_t size, std::int64_t offset) {
  const PosixFile::Transfer done = file_.readAt(buffer, size, offset);
  if (done.error != 0) {
    logSystemError("error: read on fd " + std::to_string(file_.descriptor()) + " failed: ",
                   done.error);
  }
  return transferCode(done, size);
}

int AsyncIOOneFile::waitall(std::uint32_t* handles, std::uint32_t count, std::int32_t* codes) {
  return waitEachSlot(handles, count, codes);
}

bool rangesOverlap(std::int64_t offsetA, std::uint64_t sizeA, std::int64_t offsetB,
                   std::uint64_t sizeB) {
  if (sizeA == 0 || sizeB == 0) return false;
  // The later start lies inside the earlier range. The distance between two
  // 64-bit offsets always fits an unsigned 64-bit number, so no sum is formed.
  if (offsetA <= offsetB) {
    return static_cast<std::uint64_t>(offsetB) - static_cast<std::uint64_t>(offsetA) < sizeA;
  }
  return static_cast<std::uint64_t>(offsetA) - static_cast<std::uint64_t>(offsetB) < sizeB;
}

}  // namespace VELM
