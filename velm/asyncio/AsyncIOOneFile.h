// The part that every AsynchronousIO implementation of one file shares: the
// file name, the open file (PosixFile with OpenOptions::oneFile, direct I/O
// as IOSettings::oDirect says), the space reserved ahead in the background
// for the kinds that ask for it (BackgroundReservation), the blocking read,
// the removal of the file and waitall as a wait on each slot. The kinds with
// a queue of requests build on RequestQueue.
#ifndef VELM_ASYNCIO_ASYNCIOONEFILE_H
#define VELM_ASYNCIO_ASYNCIOONEFILE_H

#include <cstdint>
#include <string>

#include "velm/asyncio/AsynchronousIO.h"
#include "velm/asyncio/BackgroundReservation.h"
#include "velm/file/IOSettings.h"
#include "velm/file/PosixFile.h"

namespace VELM {

class AsyncIOOneFile : public AsynchronousIO {
 public:
  // A copy of the name given to the constructor, also after removeFile.
  std::string fileName() override { return fileName_; }
  // Waits for a reservation under way in the background, gives the space
  // reserved beyond the file's size back and removes the file by name when
  // it is still the file this object opened (an open descriptor stays
  // valid, and so does the lock); a path that was refused is never removed.
  // Always 0; the lines of removeOwnedFile.
  int removeFile() override;
  // Blocking read of the whole range beside any queue: 0 when the whole
  // range was read; EIO when the end of the file came first; the errno value
  // of a failed call (after "error: read on fd <fd> failed: <text>").
  int read(char* buffer, std::uint64_t size, std::int64_t offset) override;
  // wait on every non-zero slot in array order; the first failure code, or 0.
  int waitall(std::uint32_t* handles, std::uint32_t count, std::int32_t* codes = nullptr) override;
  bool isOpen() const override { return file_.isOpen(); }
  // Returns when the reservation being made in the background (if any) is
  // made and settled; tests call it to look at the space reserved.
  void finishReservation() { reservation_.finish(); }

 protected:
  // Opens (creates or empties) and locks the file under the file layer's
  // policy; the lines of OpenOptions::report and of a refusal.
  AsyncIOOneFile(const std::string& fileName, const IOSettings& settings, int verbosity);
  // The same with the given options (the overlapped kind of Windows; in
  // tests OpenOptions::acceptFifo).
  AsyncIOOneFile(const std::string& fileName, const OpenOptions& options, int verbosity);

  PosixFile file_;
  // The kinds that start requests on the caller's thread reserve through
  // it (beforeWrite). Declared after file_: destroyed first, so every
  // reservation is made and settled before the file gives the space back
  // and closes.
  BackgroundReservation reservation_{file_};

 private:
  std::string fileName_;
};

// Whether the byte ranges [offsetA, offsetA + sizeA) and [offsetB, offsetB +
// sizeB) share a byte (empty ranges share none); no overflow for any values.
bool rangesOverlap(std::int64_t offsetA, std::uint64_t sizeA, std::int64_t offsetB,
                   std::uint64_t sizeB);

}  // namespace VELM

#endif  // VELM_ASYNCIO_ASYNCIOONEFILE_H
