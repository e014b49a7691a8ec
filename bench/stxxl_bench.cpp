// The external-memory stack of STXXL as a peer: grow_shrink_stack2 over a
// read-write pool of the same memory budget as the stack's buffer pool,
// storing the same bytes as 1 MiB items. Pushes `--volume` bytes, waits for the
// outstanding writes, drops the file's cached pages, pops everything back and
// prints one RESULT line (push_s, pop_s, errors, peak_rss). nubrel_bench runs
// it as a child process; it can also be run alone. With --workload=checkpoint
// it runs instead the checkpointing schedule of workloads.h (variable-sized
// values as runs of 64-byte items under a header item) and prints time_s,
// errors, read and written (the bytes moved through read and write calls).
//
//   stxxl_bench --dir=D --volume=SIZE --pool=SIZE --block=SIZE
//               [--direct] [--io=syscall|linuxaio] [--workload=checkpoint]
#include <stxxl/bits/containers/stack.h>
#include <stxxl/bits/mng/config.h>
#include <stxxl/bits/mng/read_write_pool.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "bench/workloads.h"

namespace {

using bench::MiB;

constexpr std::size_t kItemBytes = 1 * MiB;

struct Item {
  char bytes[kItemBytes];
};
// STXXL's trace macros print the values they handle.
std::ostream& operator<<(std::ostream& out, const Item&) { return out << "<1 MiB item>"; }

struct Settings {
  std::string dir;
  std::uint64_t volume = 0;
  std::uint64_t pool = 0;
  std::uint64_t block = 0;
  bool direct = false;
  std::string io = "syscall";
  std::string workload;
};

// The stack keeps one block of its own; the rest of the budget is the pool,
// split between write-behind and prefetch blocks.
struct PoolSplit {
  std::uint64_t prefetchBlocks;
  std::uint64_t writeBlocks;
};
PoolSplit poolSplit(std::uint64_t poolBytes, std::uint64_t blockBytes) {
  const std::uint64_t poolBlocks = std::max<std::uint64_t>(poolBytes / blockBytes, 3) - 1;
  return {poolBlocks - poolBlocks / 2, poolBlocks / 2};
}

// A value of n bytes on a stack of 64-byte items: ceil(n / 64) data items,
// then a header item with n and the tag, so that the top is the header.
struct Piece {
  std::uint64_t words[8];
};
std::ostream& operator<<(std::ostream& out, const Piece&) { return out << "<64 B item>"; }

template <class Stack>
class PieceStack {
 public:
  explicit PieceStack(Stack& stack) : stack_(stack) {}
  void push(std::uint64_t bytes, std::uint64_t tag) {
    source_.resize(bytes);
    std::memcpy(source_.data(), &tag, 8);
    std::memcpy(source_.data() + bytes - 8, &tag, 8);
    Piece piece;
    for (std::uint64_t at = 0; at < bytes; at += sizeof(Piece)) {
      std::memcpy(&piece, source_.data() + at, std::min<std::uint64_t>(sizeof(Piece), bytes - at));
      stack_.push(piece);
    }
    piece.words[0] = bytes;
    piece.words[1] = tag;
    stack_.push(piece);
  }
  bool pop(std::uint64_t bytes, std::uint64_t tag) {
    const Piece header = stack_.top();
    stack_.pop();
    if (header.words[0] != bytes || header.words[1] != tag) return false;
    // A popped value is a new array in the caller's hands.
    std::unique_ptr<char[]> value(new char[bytes]);
    const std::uint64_t pieces = (bytes + sizeof(Piece) - 1) / sizeof(Piece);
    for (std::uint64_t k = pieces; k-- > 0;) {
      const std::uint64_t at = k * sizeof(Piece);
      std::memcpy(value.get() + at, &stack_.top(), std::min<std::uint64_t>(sizeof(Piece), bytes - at));
      stack_.pop();
    }
    std::uint64_t a, b;
    std::memcpy(&a, value.get(), 8);
    std::memcpy(&b, value.get() + bytes - 8, 8);
    return a == tag && b == tag;
  }

 private:
  Stack& stack_;
  std::vector<char> source_;
};

template <unsigned BlockBytes>
int runCheckpointWorkload(const Settings& s) {
  using Stack = typename stxxl::STACK_GENERATOR<Piece, stxxl::external, stxxl::grow_shrink2, 1,
                                                BlockBytes>::result;
  using Block = typename Stack::block_type;
  const PoolSplit split = poolSplit(s.pool, BlockBytes);
  stxxl::read_write_pool<Block> pool(split.prefetchBlocks, split.writeBlocks);
  std::uint64_t errors = 0;
  double seconds = 0, r0, w0, r1, w1;
  {
    Stack stack(pool, split.prefetchBlocks);
    PieceStack<Stack> pieces(stack);
    bench::processIoBytes(&r0, &w0);
    const double t0 = bench::now();
    errors = bench::runCheckpoint(pieces, bench::checkpointPlan(s.volume));
    seconds = bench::now() - t0;
    bench::processIoBytes(&r1, &w1);
  }
  std::cout << bench::formatResult({{"time_s", seconds}, {"errors", double(errors)},
                                    {"read", r1 - r0}, {"written", w1 - w0}})
            << std::flush;
  return errors == 0 ? 0 : 1;
}

// Stamps item i into its first and last 8 bytes.
void stamp(Item& item, std::uint64_t i) {
  std::memcpy(item.bytes, &i, 8);
  std::memcpy(item.bytes + kItemBytes - 8, &i, 8);
}

bool stamped(const char* bytes, std::uint64_t i) {
  std::uint64_t a, b;
  std::memcpy(&a, bytes, 8);
  std::memcpy(&b, bytes + kItemBytes - 8, 8);
  return a == i && b == i;
}

template <unsigned BlockBytes>
int run(const Settings& s, const std::string& diskPath) {
  using Stack = typename stxxl::STACK_GENERATOR<Item, stxxl::external, stxxl::grow_shrink2, 1,
                                                BlockBytes>::result;
  using Block = typename Stack::block_type;
  const PoolSplit split = poolSplit(s.pool, BlockBytes);
  const std::uint64_t poolBlocks = split.prefetchBlocks + split.writeBlocks;
  const std::uint64_t prefetchBlocks = split.prefetchBlocks;
  stxxl::read_write_pool<Block> pool(split.prefetchBlocks, split.writeBlocks);
  const std::uint64_t count = s.volume / kItemBytes;
  std::uint64_t errors = 0;
  double pushSeconds = 0, popSeconds = 0;
  {
    Stack stack(pool, prefetchBlocks);
    std::unique_ptr<Item> source(new Item);
    std::memset(source->bytes, 0xA5, kItemBytes);

    const double t0 = bench::now();
    for (std::uint64_t i = 0; i < count; ++i) {
      stamp(*source, i);
      stack.push(*source);
    }
    // Every block handed to the pool is on its way; taking all write blocks
    // out of the pool waits for their writes, as a flush of the stack does.
    std::vector<Block*> taken;
    const std::uint64_t writeSize = pool.size_write();
    for (std::uint64_t k = 0; k < writeSize; ++k) taken.push_back(pool.steal());
    for (Block*& b : taken) pool.add(b);
    pushSeconds = bench::now() - t0;

    if (!s.direct) bench::dropFileCache(diskPath);

    const double t1 = bench::now();
    for (std::uint64_t i = count; i-- > 0;) {
      // A popped value is a new array in the caller's hands.
      std::unique_ptr<char[]> value(new char[kItemBytes]);
      std::memcpy(value.get(), stack.top().bytes, kItemBytes);
      if (!stamped(value.get(), i)) ++errors;
      stack.pop();
    }
    popSeconds = bench::now() - t1;
  }
  bench::Result r{{"push_s", pushSeconds},
                  {"pop_s", popSeconds},
                  {"errors", double(errors)},
                  {"peak_rss", double(bench::peakResidentBytes())},
                  {"block", double(BlockBytes)},
                  {"pool_blocks", double(poolBlocks)}};
  std::cout << bench::formatResult(r) << std::flush;
  return errors == 0 ? 0 : 1;
}

Settings parse(int argc, char** argv) {
  Settings s;
  s.dir = bench::defaultDirectory();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string::size_type eq = arg.find('=');
    std::string key = arg.substr(0, eq), value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    auto size = [&]() {
      std::optional<std::uint64_t> v = bench::parseByteSize(value);
      if (!v || *v == 0) throw std::runtime_error("bad size in argument " + arg);
      return *v;
    };
    if (key == "--dir") s.dir = value;
    else if (key == "--volume") s.volume = size();
    else if (key == "--pool") s.pool = size();
    else if (key == "--block") s.block = size();
    else if (arg == "--direct") s.direct = true;
    else if (key == "--io") s.io = value;
    else if (key == "--workload") s.workload = value;
    else throw std::runtime_error("unknown argument " + arg);
  }
  if (!s.volume || !s.pool || !s.block) throw std::runtime_error("--volume, --pool and --block are required");
  if (s.io != "syscall" && s.io != "linuxaio") throw std::runtime_error("--io must be syscall or linuxaio");
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Settings s = parse(argc, argv);
    // STXXL's own log files would land in the working directory.
    setenv("STXXLLOGFILE", "/dev/null", 0);
    setenv("STXXLERRLOGFILE", "/dev/null", 0);
    const std::string diskPath = s.dir + "/stxxl-bench-" + std::to_string(getpid()) + ".dat";
    std::string fileio = s.io + (s.direct ? " direct=on" : " direct=off");
    stxxl::disk_config disk(diskPath, s.volume + 4 * s.block, fileio);
    disk.autogrow = true;
    disk.delete_on_exit = true;
    stxxl::config::get_instance()->add_disk(disk);
    int rc = 0;
    if (!s.workload.empty()) {
      switch (s.block) {
        case 2 * MiB: return runCheckpointWorkload<2 * MiB>(s);
        case 8 * MiB: return runCheckpointWorkload<8 * MiB>(s);
        case 32 * MiB: return runCheckpointWorkload<32 * MiB>(s);
        case 128 * MiB: return runCheckpointWorkload<128 * MiB>(s);
        default: throw std::runtime_error("--block must be 2M, 8M, 32M or 128M");
      }
    }
    switch (s.block) {
      case 2 * MiB: rc = run<2 * MiB>(s, diskPath); break;
      case 8 * MiB: rc = run<8 * MiB>(s, diskPath); break;
      case 32 * MiB: rc = run<32 * MiB>(s, diskPath); break;
      case 128 * MiB: rc = run<128 * MiB>(s, diskPath); break;
      default: throw std::runtime_error("--block must be 2M, 8M, 32M or 128M");
    }
    return rc;
  } catch (const std::exception& e) {
    std::cerr << "stxxl_bench: " << e.what() << "\n";
    return 2;
  }
}
