// An AsynchronousIO that checks what the disk gives back: it forwards every
// call to an inner object and keeps the CRC32C of every block written
// (BlockChecksums). Every read that comes back whole (a read, or an iread
// when a wait retires it) is checked before the caller may use the buffer; a
// block whose bytes differ from those last written fails with EBADMSG after
// the line of BlockChecksums::check ("error: block <k> of file '<name>' is
// corrupt: ..."), so the block store fails the read instead of handing out a
// wrong block. Blocks never written, and reads that failed anyway, are not
// checked.
//
// Off the caller's path: the checksum of a written block is computed by a
// background thread while the write is on its way (both only read the
// buffer, which is the operation's until its wait), and recorded when a wait
// retires the write, or earlier when a read of the block needs it. Whenever
// the caller waits or starts a transfer, every operation the inner object
// has finished (as far as it can tell without waiting: testsome) is retired
// there and the checksum of each finished read is computed in the
// background at once; the operation stays outstanding for the caller (its
// handle, this object's own, stays valid) until a wait reports it, checked.
// So a read that has finished before the caller asks for it is handed over
// without a pass over its bytes on the caller's thread. A read of a whole
// block of kSplitReadsFrom bytes or more goes to the inner object as
// kReadParts consecutive reads under the one handle, each checked as soon as
// it is retired, so that only the last part's check follows the read; a
// failed part fails the read (its code), and the checksums of the parts
// combine into the block's. A smaller read a wait is for, when it was still
// outstanding inside, is checked on the caller's thread and the background
// thread together, before the others.
//
// Transfers are taken as whole blocks: the size of the first transfer is the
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
// (the processor's crc32 instruction where it has it), on the background
// thread; memory: 4 bytes and a bit per block written, and a record per
// outstanding operation.
//
// Threading: one caller thread, as the inner object, which is only called
// from it. The background thread (BackgroundWorker: one, started by the
// first block written, ended with this object) reads buffers of outstanding
// operations only.
#ifndef VELM_ASYNCIO_VERIFYINGASYNCIO_H
#define VELM_ASYNCIO_VERIFYINGASYNCIO_H

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "velm/asyncio/AsynchronousIO.h"
#include "velm/checksum/BlockChecksums.h"
#include "velm/worker/BackgroundWorker.h"

namespace VELM {

class VerifyingAsyncIO final : public AsynchronousIO {
 public:
  // `inner` is borrowed and must outlive this object. `unitSize` 0: the
  // size of the first write is the block size; otherwise the unit (above).
  explicit VerifyingAsyncIO(AsynchronousIO* inner, std::uint64_t unitSize = 0);
  // Waits for the background checksums; does not wait for the outstanding
  // operations (the owner waits before, as for every AsynchronousIO).
  ~VerifyingAsyncIO() override;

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

  // Reads of whole blocks of at least kSplitReadsFrom bytes go to the inner
  // object as kReadParts reads, so that the check of the parts that arrive
  // first overlaps the rest of the read (a pass over 128 MiB costs about
  // 13 ms, paid after the read otherwise).
  static constexpr std::uint64_t kSplitReadsFrom = std::uint64_t{8} << 20;
  static constexpr std::uint64_t kReadParts = 4;

 private:
  // A part of an operation: the whole of it, or for a read of a large whole
  // block one of kReadParts consecutive pieces, each its own inner read
  // whose checksum is computed as soon as it is retired.
  struct Part {
    std::uint64_t at = 0;  // its first byte, from the operation's buffer
    std::uint64_t size = 0;
    // The inner handle while the inner object has it outstanding; then 0,
    // with the inner result in `code`.
    std::uint32_t inner = 0;
    int code = 0;
    // The background checksum of its bytes (0: none) and its value; with
    // `split` non-zero, of the bytes after the first `split` only, which the
    // caller sums meanwhile.
    BackgroundWorker::Ticket sum = 0;
    std::uint32_t value = 0;
    std::uint64_t split = 0;
  };
  struct Operation {
    bool write = false;
    // A whole block, checked (its block number in `block`).
    bool whole = false;
    std::uint64_t block = 0;
    char* buffer = nullptr;
    std::uint64_t size = 0;
    std::vector<Part> parts;
    bool retired() const;
    // The first failure among the parts, else 0.
    int code() const;
  };
  // The block of a transfer, or false when checking has ended or the
  // transfer is not a whole block.
  bool blockOf(std::uint64_t size, std::int64_t offset, std::uint64_t* block);
  std::uint32_t newHandle();
  void computeInBackground(const Operation& op, Part& part, std::uint64_t split = 0);
  // Records the checksum of the newest write of `block` still unrecorded.
  void recordWriteOf(std::uint64_t block);
  // Retires every inner operation that has finished (with `block`, waits for
  // one when none has) and starts the checks of the reads among them but
  // `awaited`'s; false when nothing is outstanding inside, or, without
  // `block`, when the inner object reports none finished.
  bool retireFinished(std::uint32_t awaited = 0, bool block = true);
  // Retired inside, and its background checksum done.
  bool ready(const Operation& op) const;
  // The caller's result of retired operation `handle`, which is then gone.
  int complete(std::uint32_t handle);

  AsynchronousIO* inner_;
  BlockChecksums sums_;
  std::uint64_t blockSize_ = 0;
  bool pieces_ = false;  // transfers of up to blockSize_ bytes are checked
  bool checking_ = true;
  std::uint32_t lastHandle_ = 0;
  // Outstanding for the caller, by this object's handle.
  std::unordered_map<std::uint32_t, Operation> ops_;
  // The newest write of each block whose checksum is not recorded yet.
  std::unordered_map<std::uint64_t, std::uint32_t> newestWrite_;
  std::vector<std::uint32_t> innerHandles_;
  std::vector<std::uint32_t> outerHandles_;
  std::vector<std::size_t> partIndices_;
  std::vector<std::int32_t> indices_;
  std::vector<std::int32_t> codes_;
  // Declared last: destroyed first, so no checksum runs on a freed record.
  BackgroundWorker worker_;
};

}  // namespace VELM

#endif  // VELM_ASYNCIO_VERIFYINGASYNCIO_H
