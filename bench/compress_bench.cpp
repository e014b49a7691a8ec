// The block-buffered stream with block compression off, lz4 and zstd, on
// the kinds of data a stack holds: push a volume through the pool, pop it
// back in reverse, as the stack does; logical GB/s, the ratio of logical to
// disk bytes, the bytes the disk moved (/proc/self/io), peak resident
// memory, and the same sweeps with computation between the writes.
//
//   compress_bench [--smoke] [--gib N] [--pool-mib M] [--dir D] [--types MB_AIO,MB_LIBAIO]
//                  [--kinds random,...] [--comps 0,lz4,zstd] [--compute-ms T]
//   compress_bench --codec     the codec alone, one thread
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "velm/compress/BlockCodec.h"
#include "velm/file/IOSettings.h"
#include "velm/streams/velm_streams.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The process's disk bytes so far (read_bytes, write_bytes).
void diskBytes(std::uint64_t* readBytes, std::uint64_t* writeBytes) {
  // Each line of /proc/self/io is a name with its colon and a number, so the two extractions stay
  // in step. The counters are cumulative, so callers subtract two readings. If the file can't be
  // opened, the outputs keep the values the caller gave them.
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "read_bytes:") *readBytes = value;
    if (key == "write_bytes:") *writeBytes = value;
  }
}

long peakRssMiB() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  // Linux reports ru_maxrss in KiB. It is the peak over the whole life of the process, so a later
  // row is never below an earlier one.
  return usage.ru_maxrss / 1024;
}

// One item of 8 MiB of the data kind, different per index.
void fill(const std::string& kind, std::vector<double>& item, std::uint64_t index) {
  // Seeding with the index makes every call repeatable: the same kind, size and index give the
  // same doubles.
  std::mt19937_64 rng(index);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const std::size_t n = item.size();
  for (std::size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(index * n + i);
    if (kind == "random") {
      item[i] = u(rng);
    } else if (kind == "smooth") {
      item[i] = std::sin(1e-6 * x) * std::cos(3e-7 * x);
    } else if (kind == "integers") {
      // Runs of 64 equal values that step up by one. In item 0 doubles 0 to 63 are 0 and 64 to 127
      // are 1; item 1 starts at 7.
      item[i] = static_cast<double>((index * 7 + i / 64) % 100000);
    } else if (kind == "zeros") {
      // About one double in ten is non-zero. Its value is a second draw, so it spans the whole
      // range and not just the part below 0.1.
      item[i] = u(rng) < 0.1 ? u(rng) : 0.0;
    } else {  // mixed tape: loop values, indices, flags, a smooth field, constants
      // The pattern changes every 65536 doubles (512 KiB). An item of 1048576 doubles has 16 such
      // stretches: the five patterns three times, then one more random stretch.
      switch ((i / 65536) % 5) {
        case 0: item[i] = u(rng); break;
        case 1: item[i] = static_cast<double>(i % 4096); break;
        case 2: item[i] = (i % 3) == 0 ? 1.0 : 0.0; break;
        case 3: item[i] = std::sin(1e-5 * x); break;
        default: item[i] = 0.5; break;
      }
    }
  }
}

// Spins instead of sleeping, so the calling thread keeps its core busy as real work would. The
// volatile sum keeps the additions from being optimised away.
void compute(double ms) {
  const auto end = Clock::now() + std::chrono::microseconds(static_cast<long>(ms * 1000));
  volatile double s = 0;
  while (Clock::now() < end) s = s + 1.0;
}

struct Row {
  double push = 0, pop = 0, both = 0, ratio = 0;
  double wrote = 0, read = 0;
  long rss = 0;
};

Row run(VelmStreamType type, VELM::Compression comp, const std::string& kind,
        std::uint64_t volume, std::uint64_t pool, const std::string& dir, double computeMs) {
  const std::size_t itemDoubles = 1 << 20;  // 8 MiB
  const std::uint64_t itemBytes = itemDoubles * 8;
  // Only whole items are moved: 0.25 GiB gives 268435456 / 8388608 = 32. A remainder is dropped,
  // and the rates below use items * itemBytes, not the volume asked for.
  const std::uint64_t items = volume / itemBytes;
  std::vector<std::vector<double>> samples(4, std::vector<double>(itemDoubles));
  for (std::uint64_t s = 0; s < 4; ++s) fill(kind, samples[s], s);
  std::vector<double> back(itemDoubles);
  VELM::IOSettings settings;
  settings.compression = comp;
  std::unique_ptr<VELM::VelmStreamWrapper> w(
      VELM::create(dir + "/bench-stack", type, pool, 8, 0, VELM::ChainSeams(), settings));
  std::iostream& s = *w->getStream();
  std::uint64_t r0 = 0, w0 = 0, r1 = 0, w1 = 0, r2 = 0, w2 = 0;
  diskBytes(&r0, &w0);
  const auto t0 = Clock::now();
  for (std::uint64_t k = 0; k < items; ++k) {
    // Four distinct items in turn: the data kind, not a generator, is timed.
    samples[k % 4][0] = static_cast<double>(k);
    s.write(reinterpret_cast<const char*>(samples[k % 4].data()), static_cast<std::streamsize>(itemBytes));
    if (computeMs > 0) compute(computeMs);
  }
  // The flush lies inside the timed push, so its cost counts towards the push rate.
  s.flush();
  const auto t1 = Clock::now();
  diskBytes(&r1, &w1);
  bool ok = s.good();
  // The test comes before the decrement, so the body sees items - 1 down to 0 and the unsigned
  // counter never wraps inside it; with no items the loop is skipped.
  for (std::uint64_t k = items; k-- > 0;) {
    // A read leaves the position behind the item, so going backwards needs a seek before each one.
    s.seekg(static_cast<std::streamoff>(k * itemBytes));
    s.read(reinterpret_cast<char*>(back.data()), static_cast<std::streamsize>(itemBytes));
    // The first double is the number stamped at push time, which tells apart items sharing a
    // sample, such as 1 and 5. The last double is never stamped, so it still equals the sample's
    // and shows that the tail arrived.
    if (back[0] != static_cast<double>(k) || back[itemDoubles - 1] != samples[k % 4][itemDoubles - 1]) ok = false;
    if (computeMs > 0) compute(computeMs);
  }
  const auto t2 = Clock::now();
  diskBytes(&r2, &w2);
  if (!ok || !s.good()) std::fprintf(stderr, "error: values did not come back\n");
  // The counters are read before this point, so removal and teardown don't enter the row. The
  // reference s belongs to the wrapper and must not be used after the reset.
  w->removeFile();
  w.reset();
  Row row;
  const double gb = static_cast<double>(items * itemBytes) / 1e9;
  // Time spent in compute is inside both intervals, so a non-zero computeMs lowers these rates.
  row.push = gb / seconds(t0, t1);
  row.pop = gb / seconds(t1, t2);
  // Twice the volume over the whole time, not the mean of the two rates: 1 GB pushed in 0.5 s and
  // popped in 1 s gives about 1.33, not 1.5.
  row.both = 2 * gb / seconds(t0, t2);
  row.wrote = static_cast<double>(w2 - w0) / 1e9;
  row.read = static_cast<double>(r2 - r0) / 1e9;
  // Zero here means that no disk writes were counted, not a measured ratio.
  row.ratio = row.wrote > 0 ? gb / row.wrote : 0;
  row.rss = peakRssMiB();
  return row;
}

// One thread, 4 MiB pieces of 64 MiB of each kind: ratio, compression and
// decompression GB/s.
void codecTable() {
  std::printf("| data | codec | ratio | compress GB/s (1 thread) | decompress GB/s (1 thread) |\n|---|---|---|---|---|\n");
  const std::size_t piece = 4 << 20;
  std::vector<double> item(1 << 20);
  std::vector<char> out(piece + 64), back(piece);
  for (const char* kind : {"random", "smooth", "integers", "zeros", "mixed"}) {
    // All items are generated before any timing, and both codecs get the same bytes.
    std::vector<std::vector<double>> items;
    for (std::uint64_t k = 0; k < 8; ++k) {
      fill(kind, item, k);
      items.push_back(item);
    }
    for (const VELM::Compression c : {VELM::Compression::Lz4, VELM::Compression::Zstd}) {
      const VELM::BlockCodec codec(c);
      double in = 0, stored = 0, tc = 0, td = 0;
      for (const auto& it : items) {
        // Offsets are in bytes, two pieces per 8 MiB item. The piece size must divide the item
        // size, or the last piece would run past its end.
        for (std::size_t at = 0; at < it.size() * 8; at += piece) {
          const char* src = reinterpret_cast<const char*>(it.data()) + at;
          const auto t0 = Clock::now();
          const std::uint64_t n = codec.compress(src, piece, out.data(), out.size());
          const auto t1 = Clock::now();
          // A compressed size of 0 counts as failure and skips the decompression.
          if (n == 0 || !codec.decompress(out.data(), n, back.data(), piece)) std::fprintf(stderr, "error\n");
          const auto t2 = Clock::now();
          in += piece;
          stored += static_cast<double>(n);
          tc += seconds(t0, t1);
          td += seconds(t1, t2);
        }
      }
      // Both speeds divide the uncompressed bytes by the time, so the two columns compare
      // directly.
      std::printf("| %s | %s | %.2f | %.2f | %.2f |\n", kind, VELM::BlockCodec::name(c), in / stored,
                  in / tc / 1e9, in / td / 1e9);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Recognised only as the first argument; whatever follows it is ignored.
  if (argc > 1 && std::string(argv[1]) == "--codec") {
    codecTable();
    return 0;
  }
  double gib = 4;
  std::uint64_t poolMiB = 1024;
  std::string dir = "/tmp";
  std::string kinds = "random,smooth,integers,zeros,mixed";
  std::string types = "MB_AIO,MB_LIBAIO";
  std::string comps = "0,lz4,zstd";
  double computeMs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Captures i by reference, so taking a value also moves the loop past it. At the end of the
    // arguments it yields an empty string.
    auto next = [&] { return std::string(i + 1 < argc ? argv[++i] : ""); };
    // Takes effect where it stands: options after it override these settings, while earlier ones
    // for the same settings are overwritten.
    if (a == "--smoke") { gib = 0.25; poolMiB = 64; kinds = "integers"; types = "MB_AIO"; }
    else if (a == "--gib") gib = std::stod(next());
    else if (a == "--pool-mib") poolMiB = std::stoull(next());
    else if (a == "--dir") dir = next();
    else if (a == "--kinds") kinds = next();
    else if (a == "--types") types = next();
    else if (a == "--comps") comps = next();
    else if (a == "--compute-ms") computeMs = std::stod(next());
  }
  auto split = [](const std::string& t) {
    std::vector<std::string> v;
    std::stringstream in(t);
    std::string x;
    while (std::getline(in, x, ',')) v.push_back(x);
    return v;
  };
  std::printf("| type | data | compression | push GB/s | pop GB/s | both GB/s | ratio | disk GB written | disk GB read | peak RSS MiB |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  for (const std::string& t : split(types)) {
    const VelmStreamType type = t == "MB_LIBAIO" ? VELM_MB_LIBAIO : t == "MB_SyncIO" ? VELM_MB_SyncIO : VELM_MB_AIO;
    for (const std::string& k : split(kinds)) {
      for (const std::string& c : split(comps)) {
        // Text other than lz4 and zstd selects Off, which is how the default entry 0 works.
        const VELM::Compression comp = c == "lz4" ? VELM::Compression::Lz4
                                       : c == "zstd" ? VELM::Compression::Zstd
                                                     : VELM::Compression::Off;
        // The product is formed in double before the cast, so fractions work: 0.25 becomes
        // 268435456 bytes.
        const Row r = run(type, comp, k, static_cast<std::uint64_t>(gib * (1ULL << 30)),
                          poolMiB << 20, dir, computeMs);
        std::printf("| %s | %s | %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %ld |\n", t.c_str(), k.c_str(),
                    c.c_str(), r.push, r.pop, r.both, r.ratio, r.wrote, r.read, r.rss);
        // Output to a pipe or file is block-buffered, so without this finished rows would stay
        // unseen during a long run.
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
