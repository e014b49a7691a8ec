// Large values: push then pop back the volume as 1 MiB double arrays through
// the gateway, for every file-backed stream type, buffered and with direct
// I/O, beside the physical limit (pwrite/pread, fio), STXXL's stack and an
// in-memory stack of the same bytes.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "bench/disk_limit.h"
#include "bench/fio_runner.h"
#include "bench/items.h"
#include "bench/stack_calls.h"
#include "bench/stack_runs.h"

namespace bench {
namespace {

const char* const kStackTypes[] = {"MB_AIO",
#ifdef VELM_WITH_MPI
                                   "MB_MPIO",
#endif
                                   "MB_SyncIO", "MB_OSHints", "SBB_Files", "CFile", "fstream"};

// Ranks: several processes at once, each with its own file, as the ranks of
// an MPI job; their stack row is compared with their fio row only.
enum class Kind { Limit, Fio, Stxxl, Memory, Stack, RanksFio, RanksStack };

#ifdef VELM_WITH_MPI
constexpr unsigned kRanks = 4;

// Runs `one` for ranks 0 to n-1 at the same time and combines their results
// as one run of all: the slowest rank's push and pop times (the volume is the
// sum of theirs), the worst status, the sum of the errors.
Result allRanksAtOnce(unsigned n, const std::function<Result(unsigned)>& one) {
  std::vector<Result> results(n);
  std::vector<std::thread> threads;
  for (unsigned r = 0; r < n; ++r) {
    threads.emplace_back([&, r] {
      try {
        results[r] = one(r);
      } catch (const std::exception&) {
        results[r]["status"] = 1;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  Result all;
  for (const Result& r : results) {
    for (const char* key : {"push_s", "pop_s", "status"}) {
      const double v = get(r, key);
      if (std::isnan(v)) continue;
      all[key] = all.count(key) ? std::max(all[key], v) : v;
    }
    if (!std::isnan(get(r, "errors"))) all["errors"] += get(r, "errors");
  }
  return all;
}
#endif

struct Row {
  Row(std::string n, Kind k, std::function<Result()> m)
      : name(std::move(n)), kind(k), measure(std::move(m)) {}
  std::string name;
  Kind kind;
  std::function<Result()> measure;  // push_s and pop_s (or one of them)
  std::vector<double> push, pop;
  bool failed = false;
  bool measuresReverse = false;  // also times the reverse-order read
  std::string note;
};

std::uint64_t physicalMemory() {
  return std::uint64_t(sysconf(_SC_PHYS_PAGES)) * std::uint64_t(sysconf(_SC_PAGE_SIZE));
}

double gbPerSecond(std::uint64_t bytes, double seconds) {
  return seconds > 0 ? double(bytes) / 1e9 / seconds : std::nan("");
}

// The block size of the stack's pool: the budget shared by the buffers,
// rounded down to 4 KiB so that the limit can use it with O_DIRECT too.
std::uint64_t blockSizeOf(const Options& o) {
  std::uint64_t b = o.pool / o.numBuffers;
  return std::max<std::uint64_t>(b / 4096 * 4096, 4096);
}

std::vector<Row> rowsFor(const Options& o, bool direct, std::vector<std::string>& notes) {
  std::vector<Row> rows;
  const std::uint64_t block = blockSizeOf(o);
  const unsigned inFlight = unsigned(o.numBuffers);
  const std::uint64_t volume = o.volume / kLargeValueBytes * kLargeValueBytes;

  struct LimitVariant {
    unsigned inFlight;
    bool preallocate;
  };
  for (LimitVariant v : {LimitVariant{inFlight, false}, LimitVariant{1, false}, LimitVariant{inFlight, true}}) {
    const unsigned n = v.inFlight;
    rows.emplace_back("pwrite/pread, " + std::to_string(n) + " in flight" +
                          (v.preallocate ? ", preallocated file" : ""),
                      Kind::Limit, [=, &o]() {
                      RunDirectory run(o.dir);
                      TransferPlan plan{run.path() + "/limit.dat", volume, block, n, direct, v.preallocate};
                      Result r;
                      r["push_s"] = timedSequentialWrite(plan);
                      dropFileCache(plan.path);
                      r["pop_s"] = timedSequentialRead(plan, false);
                      if (n == inFlight && !v.preallocate) {
                        dropFileCache(plan.path);
                        r["reverse_s"] = timedSequentialRead(plan, true);
                      }
                      return r;
                    });
    rows.back().measuresReverse = n == inFlight && !v.preallocate;
  }
  rows.emplace_back("pread, reverse block order, " + std::to_string(inFlight) + " in flight",
                  Kind::Limit, nullptr);  // filled from the first limit row

  if (fioAvailable()) {
    rows.emplace_back("fio, iodepth " + std::to_string(inFlight), Kind::Fio, [=, &o]() {
                      RunDirectory run(o.dir);
                      FioJob job{run.path() + "/fio.dat", volume, block, inFlight, direct, true, ""};
                      Result r;
                      FioOutcome w = runFio(job);
                      r["push_s"] = double(volume) / w.bytesPerSecond;
                      dropFileCache(job.path);
                      job.write = false;
                      FioOutcome rd = runFio(job);
                      r["pop_s"] = double(volume) / rd.bytesPerSecond;
                      if (std::isnan(w.bytesPerSecond) || std::isnan(rd.bytesPerSecond)) r["status"] = 1;
                      return r;
                    });
    if (direct) {
      // The peer of MB_LIBAIO: the same engine, block size and depth, on a
      // file that fio lays out first and on a fresh one that grows as the
      // stack's file does; and at 8 MiB blocks.
      struct FioLibaio {
        std::uint64_t block;
        bool layOut;
      };
      for (FioLibaio v : {FioLibaio{block, true}, FioLibaio{block, false}, FioLibaio{8 * MiB, true}}) {
        if (v.block == 8 * MiB && block == 8 * MiB) continue;
        if (o.smoke && !(v.block == block && v.layOut)) continue;  // the smoke run keeps one
        const std::string name = "fio libaio, " + (v.block == block ? std::string() : formatBinarySize(v.block) + " blocks, ") +
                                 "iodepth " + std::to_string(inFlight) + (v.layOut ? "" : ", fresh file");
        rows.emplace_back(name, Kind::Fio, [=, &o]() {
                          RunDirectory run(o.dir);
                          FioJob job{run.path() + "/fio.dat", volume, v.block, inFlight, true, true, "libaio"};
                          job.onlyThisEngine = true;
                          job.layOut = v.layOut;
                          Result r;
                          FioOutcome w = runFio(job);
                          r["push_s"] = double(volume) / w.bytesPerSecond;
                          job.write = false;
                          job.layOut = true;  // reads the file just written
                          FioOutcome rd = runFio(job);
                          r["pop_s"] = double(volume) / rd.bytesPerSecond;
                          if (std::isnan(w.bytesPerSecond) || std::isnan(rd.bytesPerSecond)) r["status"] = 1;
                          return r;
                        });
      }
    }
  } else {
    notes.push_back("fio is not installed: no fio row.");
  }

  if (!o.stxxlProgram.empty()) {
    std::vector<std::pair<std::uint64_t, std::string>> variants;
    const std::uint64_t stxxlBlocks[] = {2 * MiB, 8 * MiB, 32 * MiB, 128 * MiB};
    // STXXL's block size is fixed at compile time: the largest compiled size
    // not above the stack's block, and its usual 8 MiB when the pool allows.
    std::uint64_t same = 0;
    for (std::uint64_t b : stxxlBlocks)
      if (b <= block && o.pool / b >= 3) same = b;
    if (same) variants.push_back({same, "syscall"});
    if (same != 8 * MiB && o.pool / (8 * MiB) >= 3 && same > 8 * MiB) variants.push_back({8 * MiB, "syscall"});
    if (direct && same) variants.push_back({same, "linuxaio"});
    for (const auto& [b, io] : variants) {
      std::string name = "STXXL grow_shrink_stack2, " + formatBinarySize(b) + " blocks, " + io;
      rows.emplace_back(name, Kind::Stxxl, [=, &o]() {
                        RunDirectory run(o.dir);
                        std::vector<std::string> args = {
                            "--dir=" + run.path(), "--volume=" + std::to_string(volume),
                            "--pool=" + std::to_string(o.pool), "--block=" + std::to_string(b),
                            "--io=" + io};
                        if (direct) args.push_back("--direct");
                        ChildOutput out = runChild(o.stxxlProgram, args, {});
                        Result r = parseResults(out.stdoutText);
                        r["status"] = out.status;
                        return r;
                      });
    }
    if (variants.empty()) notes.push_back("The pool is too small for STXXL's compiled block sizes.");
  } else {
    notes.push_back("STXXL is not available: no STXXL row.");
  }

  if (!direct) {
    if (o.volume <= physicalMemory() / 4) {
      rows.emplace_back("in-memory stack (copy in, copy out)", Kind::Memory, [&o]() {
                        RunDirectory run(o.dir);
                        return runSelfChild(o, run.path(), {"memstack", {}, {}});
                      });
    } else {
      notes.push_back("V is above a quarter of the RAM: no in-memory stack row.");
    }
  }

  for (const char* type : kStackTypes) {
    if (!o.types.empty() && std::find(o.types.begin(), o.types.end(), type) == o.types.end()) continue;
    rows.emplace_back(std::string("nubrel_store ") + type, Kind::Stack, [=, &o]() {
                      RunDirectory run(o.dir);
                      StackConfig config{type, direct, o.pool, o.numBuffers};
                      return runSelfChild(o, run.path(),
                                          {"large", {}, stackEnvironment(config, run.path(), o.verbose)});
                    });
  }
  // MB_LIBAIO is always direct: a row of the direct table only, also with
  // 8 MiB blocks (the same pool in more buffers).
  if (direct && (o.types.empty() || std::find(o.types.begin(), o.types.end(), "MB_LIBAIO") != o.types.end())) {
    std::vector<std::uint64_t> counts = {o.numBuffers};
    if (!o.smoke && o.pool / (8 * MiB) >= 2 && o.pool / (8 * MiB) != o.numBuffers) {
      counts.push_back(o.pool / (8 * MiB));
    }
    for (const std::uint64_t buffers : counts) {
      const std::string name = std::string("nubrel_store MB_LIBAIO") +
                               (buffers == o.numBuffers ? "" : ", " + formatBinarySize(o.pool / buffers) + " blocks");
      rows.emplace_back(name, Kind::Stack, [=, &o]() {
                        RunDirectory run(o.dir);
                        StackConfig config{"MB_LIBAIO", false, o.pool, buffers};
                        return runSelfChild(o, run.path(),
                                            {"large", {}, stackEnvironment(config, run.path(), o.verbose)});
                      });
    }
  }
  // The same stack after one untimed push and pop of the pool's size, as in
  // a session that has used it before: its buffers are then resident, as
  // the limit rows' buffers are, and the first touch of the pool's pages
  // (a cost paid once per load) is left out.
  if (o.types.empty() || std::find(o.types.begin(), o.types.end(), "MB_AIO") != o.types.end()) {
    rows.emplace_back("nubrel_store MB_AIO, pool touched first", Kind::Stack, [=, &o]() {
                      RunDirectory run(o.dir);
                      StackConfig config{"MB_AIO", direct, o.pool, o.numBuffers};
                      return runSelfChild(o, run.path(),
                                          {"large", {"--warm-up"}, stackEnvironment(config, run.path(), o.verbose)});
                    });
  }
  // The cost of the block checks: the default type without them.
  if (o.types.empty() || std::find(o.types.begin(), o.types.end(), "MB_AIO") != o.types.end()) {
    rows.emplace_back("nubrel_store MB_AIO, VELM_VERIFY=0", Kind::Stack, [=, &o]() {
                      RunDirectory run(o.dir);
                      StackConfig config{"MB_AIO", direct, o.pool, o.numBuffers, false};
                      return runSelfChild(o, run.path(),
                                          {"large", {}, stackEnvironment(config, run.path(), o.verbose)});
                    });
  }
  for (const auto& [label, path] : o.alsoMex) {
    rows.emplace_back("nubrel_store MB_AIO [" + label + "]", Kind::Stack, [=, &o]() {
                      RunDirectory run(o.dir);
                      StackConfig config{"MB_AIO", direct, o.pool, o.numBuffers};
                      return runSelfChild(o, run.path(),
                                          {"large", {"--mex=" + path},
                                           stackEnvironment(config, run.path(), o.verbose)});
                    });
  }
#ifdef VELM_WITH_MPI
  // The ranks of a job on one machine: each process its own MB_MPIO stack of
  // a share of the volume and of the pool, beside as many fio jobs at once.
  // Not in the smoke run: eight MPI starts would double its time, and the
  // Octave suite runs four ranks of a real job anyway.
  if (!o.smoke &&
      (o.types.empty() || std::find(o.types.begin(), o.types.end(), "MB_MPIO") != o.types.end())) {
    const std::uint64_t share = volume / kRanks / kLargeValueBytes * kLargeValueBytes;
    const std::uint64_t rankBlock = std::max<std::uint64_t>(o.pool / kRanks / o.numBuffers / 4096 * 4096, 4096);
    if (fioAvailable()) {
      rows.emplace_back("fio, " + std::to_string(kRanks) + " jobs at once, iodepth " + std::to_string(inFlight) +
                            " each (total)",
                        Kind::RanksFio, [=, &o]() {
                          RunDirectory run(o.dir);
                          auto job = [&](unsigned r, bool write) {
                            FioJob j{run.path() + "/fio" + std::to_string(r) + ".dat", share, rankBlock,
                                     inFlight, direct, write, ""};
                            if (!write) dropFileCache(j.path);
                            const FioOutcome f = runFio(j);
                            Result one;
                            one[write ? "push_s" : "pop_s"] = double(share) / f.bytesPerSecond;
                            if (std::isnan(f.bytesPerSecond)) one["status"] = 1;
                            return one;
                          };
                          Result w = allRanksAtOnce(kRanks, [&](unsigned r) { return job(r, true); });
                          Result rd = allRanksAtOnce(kRanks, [&](unsigned r) { return job(r, false); });
                          w["pop_s"] = get(rd, "pop_s");
                          w["status"] = std::max(get(w, "status") > 0 ? 1.0 : 0.0, get(rd, "status") > 0 ? 1.0 : 0.0);
                          return w;
                        });
    }
    rows.emplace_back("nubrel_store MB_MPIO, " + std::to_string(kRanks) + " processes at once (total)",
                      Kind::RanksStack, [=, &o]() {
                        return allRanksAtOnce(kRanks, [&](unsigned) {
                          RunDirectory run(o.dir);
                          Options part = o;
                          part.volume = share;
                          part.pool = o.pool / kRanks;
                          StackConfig config{"MB_MPIO", direct, part.pool, o.numBuffers};
                          return runSelfChild(part, run.path(),
                                              {"large", {}, stackEnvironment(config, run.path(), o.verbose)});
                        });
                      });
  }
#endif
  // Measured in this order in the odd rounds and backwards in the even ones:
  // the stack's main type next to the limit, so that the figures of a round
  // lie close together in time.
  auto rank = [](const Row& r) {
    switch (r.kind) {
      case Kind::Limit: return 0;
      case Kind::Stack:
        return r.name.compare(0, 19, "nubrel_store MB_AIO") == 0 || r.name.compare(0, 22, "nubrel_store MB_LIBAIO") == 0
                   ? 1
                   : 4;
      case Kind::Stxxl: return 2;
      case Kind::Fio: return 3;
      case Kind::Memory: return 5;
      case Kind::RanksFio: return 6;
      case Kind::RanksStack: return 7;
    }
    return 8;
  };
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const Row& a, const Row& b) { return rank(a) < rank(b); });
  return rows;
}

// The rate of `row` over the fastest of `refs`, repetition by repetition
// (the device's speed drifts; a stack run is compared with the references
// of the same round), then the median over the repetitions.
double pairedRatio(const Row& row, const std::vector<const Row*>& refs, bool push) {
  const std::vector<double>& times = push ? row.push : row.pop;
  std::vector<double> ratios;
  for (std::size_t i = 0; i < times.size(); ++i) {
    double fastest = std::nan("");
    for (const Row* ref : refs) {
      const std::vector<double>& t = push ? ref->push : ref->pop;
      if (i < t.size() && !std::isnan(t[i]) && (std::isnan(fastest) || t[i] < fastest)) fastest = t[i];
    }
    if (!std::isnan(fastest) && times[i] > 0) ratios.push_back(fastest / times[i]);
  }
  return median(ratios);
}

}  // namespace

bool largeValuesTable(const Options& o, std::ostream& out) {
  const std::uint64_t volume = o.volume / kLargeValueBytes * kLargeValueBytes;
  requireFreeSpace(o.dir, volume + volume / 16 + 2 * o.pool + 256 * MiB);
  std::vector<std::string> notes;
  std::vector<bool> modes = {false};
  if (supportsDirectIO(o.dir)) modes.push_back(true);
  else notes.push_back("The file system of " + o.dir + " refuses O_DIRECT: no direct table.");
  const bool haveMex = !o.mexPath.empty();
  if (!haveMex) notes.push_back("No MEX file given (--mex): the nubrel_store rows are empty.");

  std::vector<std::vector<Row>> tables;
  for (bool direct : modes) tables.push_back(rowsFor(o, direct, notes));

  for (int rep = 0; rep < o.reps; ++rep) {
    for (auto& rows : tables) {
      // Every second round runs the rows backwards: what one row leaves to the
      // next (memory the machine must back again, the file system's work on a
      // removed file) then falls on each side of a pair in turn.
      std::vector<Row*> order;
      for (Row& row : rows) order.push_back(&row);
      if (rep % 2 == 1) std::reverse(order.begin(), order.end());
      for (Row* next : order) {
        Row& row = *next;
        if (!row.measure || ((row.kind == Kind::Stack || row.kind == Kind::RanksStack) && !haveMex)) continue;
        if (o.verbose) std::cerr << "bench: " << row.name << " (repetition " << rep + 1 << ")\n";
        Result r;
        try {
          r = row.measure();
        } catch (const std::exception& e) {
          row.failed = true;
          row.note = e.what();
        }
        if (get(r, "status") != 0 && !std::isnan(get(r, "status"))) {
          row.failed = true;
          row.note = "exit status " + std::to_string(int(get(r, "status")));
        }
        if (get(r, "errors") > 0) {
          row.failed = true;
          row.note = std::to_string(std::uint64_t(get(r, "errors"))) + " values came back wrong";
        }
        row.push.push_back(get(r, "push_s"));
        row.pop.push_back(get(r, "pop_s"));
        if (row.measuresReverse) {
          for (Row& other : rows)
            if (!other.measure && other.kind == Kind::Limit) other.pop.push_back(get(r, "reverse_s"));
        }
      }
    }
  }

  bool ok = true;
  for (std::size_t t = 0; t < tables.size(); ++t) {
    std::vector<Row>& rows = tables[t];
    const bool direct = modes[t];
    // The limit is the fastest of our own pwrite/pread and fio; the
    // reverse-order read is shown but the limit is the plain sequential read.
    std::vector<const Row*> limits, stxxl, ranksLimits;
    for (const Row& r : rows) {
      if (r.failed || !r.measure) continue;
      if (r.kind == Kind::Limit || r.kind == Kind::Fio) limits.push_back(&r);
      if (r.kind == Kind::Stxxl) stxxl.push_back(&r);
      if (r.kind == Kind::RanksFio) ranksLimits.push_back(&r);
    }

    Table table(std::string("Large values, ") + (direct ? "direct I/O (VELM_ODIRECT=1)" : "buffered") +
                    ": push then pop " + formatBinarySize(volume) + " as 1 MiB double arrays",
                {"", "push GB/s", "pop GB/s", "both GB/s", "push / limit", "pop / limit",
                 "push / STXXL", "pop / STXXL"});
    for (const Row& r : rows) {
      const double push = median(r.push), pop = median(r.pop);
      const double pushRate = gbPerSecond(volume, push), popRate = gbPerSecond(volume, pop);
      const double both = gbPerSecond(2 * volume, push + pop);
      if (r.failed) {
        // A peer that cannot run here (no io_uring or libaio for fio, an
        // STXXL that refuses the file system) is reported, not failed: only
        // our own measurements decide the exit status.
        const bool ours = r.kind == Kind::Stack || r.kind == Kind::RanksStack || r.kind == Kind::Limit ||
                          r.kind == Kind::Memory;
        if (ours) ok = false;
        table.addRow({r.name + (ours ? " (FAILED: " : " (not measured: ") + r.note + ")"});
        continue;
      }
#ifdef VELM_WITH_MPI
      if (r.kind == Kind::RanksStack || r.kind == Kind::RanksFio) {
        const std::uint64_t all = volume / kRanks / kLargeValueBytes * kLargeValueBytes * kRanks;
        const double ranksPush = gbPerSecond(all, push), ranksPop = gbPerSecond(all, pop);
        table.addRow({r.name, num(ranksPush), num(ranksPop), num(gbPerSecond(2 * all, push + pop)),
                      num(pairedRatio(r, ranksLimits, true)), num(pairedRatio(r, ranksLimits, false)), "", ""});
        continue;
      }
#endif
      table.addRow({r.name, num(pushRate), num(popRate), num(both), num(pairedRatio(r, limits, true)),
                    num(pairedRatio(r, limits, false)), num(pairedRatio(r, stxxl, true)),
                    num(pairedRatio(r, stxxl, false))});
    }
    table.addNote("GB/s: median of " + std::to_string(o.reps) +
                  " run(s), the rows in turn forwards and backwards. Ratios: per round, the rate over the fastest limit row (pwrite/pread on a fresh or"
                  " preallocated file, fio; the reverse-order read is shown, not counted) or the fastest STXXL"
                  " row of the same round, then the median over the rounds. Pool " +
                  formatBinarySize(o.pool) + " in " + std::to_string(o.numBuffers) + " buffers of " +
                  formatBinarySize(blockSizeOf(o)) + ". Push time ends when a flush has returned; the cached"
                  " pages of the file are written back and dropped between push and pop (not timed).");
#ifdef VELM_WITH_MPI
    table.addNote("The " + std::to_string(kRanks) + " processes at once: each its own MB_MPIO stack (or fio job)"
                  " of a quarter of the volume and of the pool, all started together; their GB/s are the"
                  " total over the slowest process's time, their ratios against the fio jobs at once only.");
#endif
    if (direct)
      table.addNote("SBB_Files, CFile and fstream do not open their files with O_DIRECT; "
                    "VELM_ODIRECT only aligns their buffers. MB_LIBAIO always opens its file with O_DIRECT "
                    "(VELM_ODIRECT unset); fio libaio lays its file out before writing unless on a fresh file.");
    table.print(out);
  }
  for (const std::string& n : notes) out << "- " << n << "\n";
  return ok;
}

// --- children -------------------------------------------------------------

int childLargeStack(const Options& o, const std::vector<std::string>& args) {
  const std::uint64_t count = o.volume / kLargeValueBytes;
  std::uint64_t errors = 0;
  double pushSeconds = 0, popSeconds = 0;
  {
    MexSession stack(o.mexPath, callPathOf(args), true);
    requireLoaded(stack, o.mexPath);
    MxPtr value = makeLargeValue();
    double* data = valueData(value.get());
    if (std::find(args.begin(), args.end(), "--warm-up") != args.end()) {
      for (std::uint64_t i = 0; i < o.pool / kLargeValueBytes + 1; ++i) stack.pushValue(value.get());
      while (stack.count() != 0) (void)stack.popValue();
      stack.flush();
      dropDirectoryCache(o.dir);
    }
    const double t0 = now();
    for (std::uint64_t i = 0; i < count; ++i) {
      stampValue(data, i);
      stack.pushValue(value.get());
    }
    stack.flush();
    pushSeconds = now() - t0;

    dropDirectoryCache(o.dir);

    const double t1 = now();
    for (std::uint64_t i = count; i-- > 0;) {
      MxPtr back = stack.popValue();
      if (!isLargeValue(back.get()) || !hasStamp(valueData(back.get()), i)) ++errors;
    }
    popSeconds = now() - t1;
    if (stack.count() != 0) ++errors;
  }
  std::cout << formatResult({{"push_s", pushSeconds}, {"pop_s", popSeconds}, {"errors", double(errors)},
                             {"peak_rss", double(peakResidentBytes())}});
  return 0;
}

int childMemoryStack(const Options& o, const std::vector<std::string>& args) {
  (void)args;
  const std::uint64_t count = o.volume / kLargeValueBytes;
  std::vector<std::unique_ptr<double[]>> stack;
  stack.reserve(count);
  std::unique_ptr<double[]> source(new double[kLargeValueDoubles]);
  std::memset(source.get(), 0x5A, kLargeValueBytes);
  std::uint64_t errors = 0;
  const double t0 = now();
  for (std::uint64_t i = 0; i < count; ++i) {
    stampValue(source.get(), i);
    std::unique_ptr<double[]> copy(new double[kLargeValueDoubles]);
    std::memcpy(copy.get(), source.get(), kLargeValueBytes);
    stack.push_back(std::move(copy));
  }
  const double pushSeconds = now() - t0;
  const double t1 = now();
  for (std::uint64_t i = count; i-- > 0;) {
    std::unique_ptr<double[]> value(new double[kLargeValueDoubles]);
    std::memcpy(value.get(), stack.back().get(), kLargeValueBytes);
    stack.pop_back();
    if (!hasStamp(value.get(), i)) ++errors;
  }
  const double popSeconds = now() - t1;
  std::cout << formatResult({{"push_s", pushSeconds}, {"pop_s", popSeconds}, {"errors", double(errors)}});
  return 0;
}

}  // namespace bench
