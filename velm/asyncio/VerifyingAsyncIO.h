// An AsynchronousIO that checks what the disk gives back: it forwards every
// call to an inner object and keeps the CRC32C of every block written
// (BlockChecksums), taken at iwrite, when the caller hands the buffer over.
// Every read that comes back whole (a read, or an iread when a wait retires
// it) is checked before the caller may use the buffer; a block whose bytes
// differ from those last written fails with EBADMSG after the line of
// BlockChecksums::check ("error: block <k> of file '<name>' is corrupt:
// ..."), so the block store fails the read instead of handing out a wrong
// block. Blocks never written, and reads that failed anyway, are not
// checked.
//
// Transfers are taken as whole blocks: the size of the first write is the
// block size, and a transfer of block k is `size` bytes at k * size (what
// BlockSinkSourceAsyncIO does). A transfer of another size or at another
// offset cannot be checked: the first one writes "warning:
// VerifyingAsyncIO: transfers of <size> bytes at offset <offset> do not
// match the block size <n>; blocks of file '<name>' are no longer checked"
// and checking ends.
//
// Built with a unit size u (for a layer above that stores blocks in pieces
// of at most u bytes, each at a multiple of u: the compressor), a transfer
// at k * u of at most u bytes is piece k, checked over the bytes it moves.
//
// Cost: one pass over each block written and each block read from the disk
// (the processor's crc32 instruction where it has it); memory: 4 bytes and a
// bit per block written.
//
// Threading: one caller thread, as the inner object.
#ifndef VELM_ASYNCIO_VERIFYINGASYNCIO_H
#define VELM_ASYNCIO_VERIFYINGASYNCIO_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "velm/asyncio/AsynchronousIO.h"
#include "velm/checksum/BlockChecksums.h"

namespace VELM {

class VerifyingAsyncIO final : public AsynchronousIO {
 public:
  // `inner` is borrowed and must outlive this object. `unitSize` 0: the
  // size of the first write is the block size; otherwise the unit (above).
  explicit VerifyingAsyncIO(AsynchronousIO* inner, std::uint64_t unitSize = 0);

  int iwrite(const char* buffer, std::uint64_t size, std::int64_t offset,
             std::uint32_t* handle) override;
  int iread(char* buffer, std::uint64_t size, std::int64_t offset, std::uint32_t* handle) override;
  // The inner read, then the check: EBADMSG for a corrupt block.
  int read(char* buffer, std::uint64_t size, std::int64_t offset) override;
  int cancel(std::uint32_t* handle) override;
  // The waits report EBADMSG for every retired read whose block is corrupt
  // (in the slot's code and, when no other failure comes first, the result).
  int wait(std::uint32_t* handle) override;
  int waitany(std::uint32_t* handles, std::uint32_t count, std::uint32_t* index) override;
  int waitsome(std::uint32_t* handles, std::uint32_t count, std::int32_t* indices,
               std::int32_t* found, std::int32_t* codes = nullptr) override;
  int waitall(std::uint32_t* handles, std::uint32_t count, std::int32_t* codes = nullptr) override;
  std::string fileName() override { return inner_->fileName(); }
  bool isOpen() const override { return inner_->isOpen(); }
  std::uint64_t alignment() const override { return inner_->alignment(); }
  int removeFile() override { return inner_->removeFile(); }

 private:
  struct PendingRead {
    char* buffer;
    std::uint64_t size;
    std::int64_t offset;
  };

  // The block of a transfer, or false when checking has ended or the
  // transfer is not a whole block.
  bool blockOf(std::uint64_t size, std::int64_t offset, std::uint64_t* block);
  // EBADMSG when the bytes read do not match; 0 otherwise.
  int check(const char* buffer, std::uint64_t size, std::int64_t offset);
  // The code of a retired operation that had handle `handle`, `code` so far.
  int retired(std::uint32_t handle, int code);
  std::vector<std::uint32_t>& copyOf(const std::uint32_t* handles, std::uint32_t count);

  AsynchronousIO* inner_;
  BlockChecksums sums_;
  std::uint64_t blockSize_ = 0;
  bool pieces_ = false;  // transfers of up to blockSize_ bytes are checked
  bool checking_ = true;
  std::map<std::uint32_t, PendingRead> reads_;
  std::vector<std::uint32_t> before_;
  std::vector<std::int32_t> codes_;
};

}  // namespace VELM

#endif  // VELM_ASYNCIO_VERIFYINGASYNCIO_H
