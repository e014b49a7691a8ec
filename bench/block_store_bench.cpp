// block_store_bench: the cost of one block hand-over of the block store over
// asynchronous I/O against the number of buffers in its pool, as a Markdown
// table. Small blocks over synchronous block I/O on a file in a memory file
// system (/dev/shm when present), so that the store's own work shows.
//
//   block_store_bench [--smoke] [--dir=D] [--buffers=16,256,4096,65536] [--handovers=N]
//
// Per pool size, after the pool has been filled by a forward sweep (untimed):
//   push         getFreeBlock + writeBlock of the next block, N times
//   pop          readBlock of the block below, with preReadBlock of the 4
//                below that, N times (every block's bytes are checked)
//   oscillating  the top crossing one block boundary back and forth: readBlock
//                + modifyBlock + writeBlock of the block below, then
//                getFreeBlock + writeBlock of the block above, N/2 times each
// The exit status is 0 when every block came back intact; speed is never
// judged here.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "velm/asyncio/SynchronousIO.h"
#include "velm/blockstore/BlockSinkSourceAsyncIO.h"

namespace {

constexpr std::uint64_t kBlockSize = 64;
constexpr std::uint64_t kPrefetch = 4;

struct Row {
  std::uint64_t buffers;
  double pushNs, popNs, oscillatingNs;
  bool intact;
};

char fillOf(std::uint64_t block) { return static_cast<char>('a' + block % 26); }

bool push(VELM::BlockSinkSourceAsyncIO& store, std::uint64_t block) {
  char* buffer = store.getFreeBlock(block);
  if (buffer == nullptr) return false;
  std::memset(buffer, fillOf(block), kBlockSize);
  return store.writeBlock(buffer, block) == 0;
}

Row measure(const std::string& file, std::uint64_t buffers, std::uint64_t handovers) {
  VELM::SynchronousIO io(file, 0);
  VELM::BlockSinkSourceAsyncIO store(&io, kBlockSize * buffers, buffers, 0);
  Row row{buffers, 0, 0, 0, true};
  std::uint64_t top = 0;
  for (; top < buffers; ++top) row.intact = push(store, top) && row.intact;

  double t0 = bench::now();
  for (std::uint64_t k = 0; k < handovers; ++k, ++top) row.intact = push(store, top) && row.intact;
  row.pushNs = (bench::now() - t0) * 1e9 / static_cast<double>(handovers);
  row.intact = store.sync() == 0 && row.intact;

  t0 = bench::now();
  std::uint64_t block = top;
  for (std::uint64_t k = 0; k < handovers && block > 0; ++k) {
    --block;
    const char* data = store.readBlock(block);
    row.intact = data != nullptr && data[0] == fillOf(block) &&
                 data[kBlockSize - 1] == fillOf(block) && row.intact;
    for (std::uint64_t p = 1; p <= kPrefetch && p <= block; ++p) (void)store.preReadBlock(block - p);
  }
  row.popNs = (bench::now() - t0) * 1e9 / static_cast<double>(handovers);

  // The top at the boundary between blocks `block` and `block + 1`.
  t0 = bench::now();
  for (std::uint64_t k = 0; k < handovers / 2; ++k) {
    char* below = store.readBlock(block);
    row.intact = below != nullptr && below[0] == fillOf(block) && row.intact;
    if (below != nullptr && store.modifyBlock(block) == below) {
      row.intact = store.writeBlock(below, block) == 0 && row.intact;
    }
    row.intact = push(store, block + 1) && row.intact;
  }
  row.oscillatingNs = (bench::now() - t0) * 1e9 / static_cast<double>(handovers / 2 * 2);
  row.intact = store.sync() == 0 && row.intact;
  return row;
}

std::vector<std::uint64_t> parseList(const std::string& text) {
  std::vector<std::uint64_t> values;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    const std::uint64_t value = std::stoull(item);
    if (value == 0) throw std::runtime_error("a pool needs at least one buffer");
    values.push_back(value);
  }
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::vector<std::uint64_t> pools = {16, 256, 4096, 65536};
    std::uint64_t handovers = 20000;
    struct stat shm {};
    std::string dir = stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) ? "/dev/shm" : "/tmp";
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      if (a == "--smoke") {
        pools = {16, 256};
        handovers = 2000;
      } else if (a.rfind("--dir=", 0) == 0) {
        dir = a.substr(6);
      } else if (a.rfind("--buffers=", 0) == 0) {
        pools = parseList(a.substr(10));
      } else if (a.rfind("--handovers=", 0) == 0) {
        handovers = std::max<std::uint64_t>(2, std::stoull(a.substr(12)));
      } else {
        throw std::runtime_error("unknown argument " + a);
      }
    }
    const std::string file = dir + "/block_store_bench." + std::to_string(getpid()) + ".bin";
    const std::string first = std::to_string(pools.front());
    bench::Table table("Block hand-over: ns per hand-over, " + std::to_string(kBlockSize) +
                           " B blocks, MB_SyncIO's store on " + dir + ", " +
                           std::to_string(handovers) + " hand-overs each",
                       {"buffers", "push ns", "pop ns", "oscillating ns", "push / " + first,
                        "pop / " + first, "oscillating / " + first});
    bool intact = true;
    std::vector<Row> rows;
    for (std::uint64_t buffers : pools) {
      rows.push_back(measure(file, buffers, handovers));
      bench::removeIfPresent(file);
      intact = intact && rows.back().intact;
    }
    for (const Row& r : rows) {
      table.addRow({std::to_string(r.buffers), bench::num(r.pushNs, 0), bench::num(r.popNs, 0),
                    bench::num(r.oscillatingNs, 0), bench::ratio(r.pushNs, rows.front().pushNs),
                    bench::ratio(r.popNs, rows.front().popNs),
                    bench::ratio(r.oscillatingNs, rows.front().oscillatingNs)});
    }
    table.addNote(std::string("blocks intact: ") + (intact ? "yes" : "NO"));
    table.print(std::cout);
    return intact ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "block_store_bench: " << e.what() << "\n";
    return 2;
  }
}
