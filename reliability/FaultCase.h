// One case of the fault-injection suite: the block-buffered chain to build
// (stream type, block size, number of buffers, directory)
// and the fault to inject into it (which layer, which operation, the Nth
// call, once or from then on, which way). The test MEX file reads it from
// the environment variable kFaultCaseVariable at load.
#ifndef NUBREL_RELIABILITY_FAULTCASE_H
#define NUBREL_RELIABILITY_FAULTCASE_H

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "velm/streams/VelmStreamTypes.h"

namespace nubrel_testing {

constexpr const char* kFaultCaseVariable = "RELIABILITY_FAULT_CASE";

struct FaultCase {
  enum Target { None = 0, AsyncIOLayer = 1, StoreLayer = 2 };
  // Operations of the asynchronous I/O layer that can fail
  // (FaultyAsyncIO::Op order) and of the store (FaultyBlockSinkSource::Op).
  enum AioOp { Iwrite = 0, Iread = 1, SyncRead = 2, Waitsome = 3 };
  enum StoreOp { WriteBlock = 0, ReadBlock = 1, PreReadBlock = 2, GetFreeBlock = 3, SyncStore = 4 };
  // FaultyAsyncIO::Way order, then FaultyBlockSinkSource::Way order.
  enum AioWay { Errno = 0, Short = 1, Interrupt = 2, CorruptRead = 3 };
  // ChangedOnDisk (readBlock, one file per block only): before the read, a
  // byte of the block's file is changed, as another program or the disk
  // would change it; the store's own checks must catch it.
  enum StoreWay { Refuse = 0, AfterForwarding = 1, Corrupt = 2, ChangedOnDisk = 3 };

  // A block-buffered type; its row of the stream-type table gives the store
  // and the asynchronous I/O kind.
  std::uint32_t type = VELM_MB_SyncIO;
  std::uint64_t blockSize = 64;
  std::uint64_t numBuffers = 2;
  std::string dir = "/tmp";
  int target = None;
  int op = 0;
  std::uint32_t nth = 0;
  bool fromThenOn = false;
  int way = 0;
  int error = EIO;
  // VELM::Compression: 0 (off), 1 (lz4), 2 (zstd); the chain compresses
  // its blocks as VELM_COMPRESS would make it.
  int compression = 0;

  std::string encode() const {
    std::ostringstream out;
    out << type << ' ' << blockSize << ' ' << numBuffers << ' ' << target << ' ' << op
        << ' ' << nth << ' ' << fromThenOn << ' ' << way << ' ' << error << ' ' << compression << ' ' << dir;
    return out.str();
  }
  static bool decode(const std::string& text, FaultCase* c) {
    std::istringstream in(text);
    in >> c->type >> c->blockSize >> c->numBuffers >> c->target >> c->op >> c->nth >>
        c->fromThenOn >> c->way >> c->error >> c->compression;
    if (!in) return false;
    in >> std::ws;
    std::getline(in, c->dir);
    return !c->dir.empty();
  }

  // Whether the store drives an asynchronous I/O object (else one file per
  // block).
  bool hasAsyncIO() const {
    const VELM::StreamTypeInfo* row = VELM::streamTypeInfo(static_cast<VelmStreamType>(type));
    return row != nullptr && row->chain == VELM::StreamChain::OneFile;
  }

  // "MB_AIO: AsyncIO store over AsyncIO_AIO, 64 B blocks, 2 buffers".
  std::string chain() const {
    const VELM::StreamTypeInfo* row = VELM::streamTypeInfo(static_cast<VelmStreamType>(type));
    std::ostringstream out;
    out << velmStreamTypeName(static_cast<VelmStreamType>(type)) << ": ";
    if (hasAsyncIO()) {
      out << "AsyncIO store over " << VELM::asyncIOTypeName(row->asyncKind);
    } else {
      out << "Files store";
    }
    out << ", " << blockSize << " B blocks, " << numBuffers << (numBuffers == 1 ? " buffer" : " buffers");
    if (compression != 0) out << (compression == 1 ? ", lz4" : ", zstd");
    return out.str();
  }
  // "iwrite #3 from then on: short transfer".
  std::string fault() const {
    static const char* aioOps[] = {"iwrite", "iread", "read", "waitsome"};
    static const char* storeOps[] = {"writeBlock", "readBlock", "preReadBlock", "getFreeBlock", "sync"};
    static const char* aioWays[] = {"errno", "short transfer", "interrupted suspension",
                                    "bytes changed silently"};
    static const char* storeWays[] = {"refused", "failed after forwarding", "corrupted silently",
                                      "block file changed on disk"};
    if (target == None) return "no fault";
    std::ostringstream out;
    out << (target == AsyncIOLayer ? aioOps[op] : storeOps[op]) << " #" << nth
        << (fromThenOn ? " from then on: " : " once: ") << (target == AsyncIOLayer ? aioWays[way] : storeWays[way]);
    if (way == 0) out << " (" << std::strerror(error) << ")";
    return out.str();
  }
};

// Counters that the test MEX file reports for the query "calls": the
// asynchronous I/O layer's operations as the store calls them, then the
// store's operations as the stream buffer calls them.
enum CallCounter {
  kIwriteCalls, kIreadCalls, kReadCalls, kWaitsomeCalls, kWaitCalls, kWaitanyCalls, kWaitallCalls,
  kCancelCalls, kWriteBlockCalls, kReadBlockCalls, kPreReadBlockCalls, kGetFreeBlockCalls, kSyncCalls,
  kCallCounterCount
};

}  // namespace nubrel_testing

#endif  // NUBREL_RELIABILITY_FAULTCASE_H
