// Stacks in use push and pop in waves around the top. Three tables:
// - boundary: push/pop pairs of one value across the first block boundary
//   against the same pairs inside a block, for every block-buffered type and
//   two block sizes; beside it the pops of values still in the pool against
//   the string stream type;
// - checkpoint: the checkpointing schedule of workloads.h within the pool
//   and 4 x the pool, beside an in-memory stack, STXXL's stack and the
//   string stream type, and the time the bytes moved to and from the file
//   need at the disk's rate measured in the same run;
// - walk: a random walk of the top (values of 8 bytes to 4 MiB, slow drift)
//   down to 4 x the pool and back.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <vector>

#include "bench/disk_limit.h"
#include "bench/items.h"
#include "bench/stack_calls.h"
#include "bench/stack_runs.h"
#include "bench/workloads.h"

namespace bench {
namespace {

// Tables list their rows in this order. boundaryTable and addStackRows build row names from these
// strings, and boundaryTable also compares against "SBB_Files" literally, so a renamed entry must
// be changed there too.
const char* const kBlockTypes[] = {"MB_AIO", "MB_SyncIO", "MB_OSHints", "SBB_Files"};

std::uint64_t physicalMemory() {
  // Both factors are widened before the multiplication, so the product is formed in 64 bits:
  // 4194304 pages of 4096 bytes give 16 GiB.
  return std::uint64_t(sysconf(_SC_PHYS_PAGES)) * std::uint64_t(sysconf(_SC_PAGE_SIZE));
}

// The stack through the gateway: a value of n bytes is a double array of
// n / 8 elements whose first and last element carry the tag's bits.
class MexStack {
 public:
  // The session is held by reference and must outlive the stack. The child functions declare the
  // session first, so the stack and its cached arrays are destroyed before it.
  explicit MexStack(MexSession& session) : s_(session) {}
  // bytes must be a multiple of 8 and at least 8, since both tag positions are computed in whole
  // doubles. At exactly 8 bytes the two positions are the same element. memcpy moves the tag's
  // bits without converting the integer to a double.
  void push(std::uint64_t bytes, std::uint64_t tag) {
    mxArray* v = valueOf(bytes);
    std::memcpy(mxGetPr(v), &tag, 8);
    std::memcpy(mxGetPr(v) + bytes / 8 - 1, &tag, 8);
    (void)s_.pushValue(v);  // the count is of no interest here
  }
  // False means the value did not survive the round trip: nothing came back, the type or length is
  // wrong, or a tag at either end differs. The elements between the tags are not compared, which
  // keeps the check cheap for large values.
  bool pop(std::uint64_t bytes, std::uint64_t tag) {
    MxPtr back = s_.popValue();
    // The length is checked before the tags are read, because the second read below relies on the
    // array having bytes / 8 elements.
    if (!back || !mxIsDouble(back.get()) || mxGetNumberOfElements(back.get()) != bytes / 8) return false;
    std::uint64_t a, b;
    std::memcpy(&a, mxGetPr(back.get()), 8);
    std::memcpy(&b, mxGetPr(back.get()) + bytes / 8 - 1, 8);
    return a == tag && b == tag;
  }

 private:
  // Keeps one source array per size, so allocation and filling happen on the first push of that
  // size and later pushes rewrite just the two tags. The map keeps ownership; callers must not
  // free the returned pointer.
  mxArray* valueOf(std::uint64_t bytes) {
    MxPtr& v = values_[bytes];
    if (!v) {
      v.reset(mxCreateDoubleMatrix(bytes / 8, 1, mxREAL));
      if (!v) throw std::bad_alloc();
      std::memset(mxGetPr(v.get()), 0x3C, bytes);
    }
    return v.get();
  }
  MexSession& s_;
  std::map<std::uint64_t, MxPtr> values_;
};

// A cell-array-like stack in memory: each push copies the value into a new
// array, each pop copies it out into a new one.
class MemoryStack {
 public:
  // bytes must be at least 8, otherwise the offset bytes - 8 wraps around. The tags go into the
  // reusable source first and the whole source is then copied, so the cost of a push is one
  // allocation and one full copy.
  void push(std::uint64_t bytes, std::uint64_t tag) {
    std::vector<char>& source = sourceOf(bytes);
    std::memcpy(source.data(), &tag, 8);
    std::memcpy(source.data() + bytes - 8, &tag, 8);
    std::unique_ptr<char[]> copy(new char[bytes]);
    std::memcpy(copy.get(), source.data(), bytes);
    stack_.push_back({std::move(copy), bytes});
  }
  // An empty stack or a top value of another size returns false and leaves the stack as it was.
  // Otherwise the value is removed even when its tags turn out wrong, so one bad value does not
  // shift the pops that follow.
  bool pop(std::uint64_t bytes, std::uint64_t tag) {
    if (stack_.empty() || stack_.back().second != bytes) return false;
    std::unique_ptr<char[]> value(new char[bytes]);
    std::memcpy(value.get(), stack_.back().first.get(), bytes);
    stack_.pop_back();
    std::uint64_t a, b;
    std::memcpy(&a, value.get(), 8);
    std::memcpy(&b, value.get() + bytes - 8, 8);
    return a == tag && b == tag;
  }

 private:
  // An empty vector marks a size not seen before; it is filled once and reused. References into a
  // std::map stay valid when other sizes are added.
  std::vector<char>& sourceOf(std::uint64_t bytes) {
    std::vector<char>& v = sources_[bytes];
    if (v.empty()) v.assign(bytes, 0x3C);
    return v;
  }
  std::vector<std::pair<std::unique_ptr<char[]>, std::uint64_t>> stack_;
  std::map<std::uint64_t, std::vector<char>> sources_;
};

// Decimal gigabytes, unlike the binary sizes in the titles: 1 GiB comes out as about 1.074.
double gb(double bytes) { return bytes / 1e9; }

// The exit status is tested before the error count, so a child that ended badly is reported by its
// status. A NaN status is passed over explicitly and a NaN error count compares false, so neither
// counts as a failure. The note is written just when the result is true.
bool failed(const Result& r, std::string* note) {
  if (get(r, "status") != 0 && !std::isnan(get(r, "status"))) {
    *note = "exit status " + std::to_string(int(get(r, "status")));
    return true;
  }
  if (get(r, "errors") > 0) {
    *note = std::to_string(std::uint64_t(get(r, "errors"))) + " values came back wrong";
    return true;
  }
  return false;
}

// One child of `kind` over a fresh load of `type` with this pool.
Result runStack(Options o, const std::string& kind, const std::string& type, std::uint64_t pool,
                std::vector<std::string> args) {
  RunDirectory run(o.dir);
  // Options arrive by value, so this changes the child's copy alone. The child derives its block
  // size from o.pool / o.numBuffers, which must match the pool given in the stack's configuration
  // below.
  o.pool = pool;
  StackConfig config{type, false, pool, o.numBuffers};
  return runSelfChild(o, run.path(), {kind, std::move(args), stackEnvironment(config, run.path(), o.verbose)});
}

// The disk's rate in the same run: the buffered pwrite/pread limit of the
// large-value table, 8 requests in flight.
void diskRate(const Options& o, std::uint64_t volume, double* writeRate, double* readRate) {
  RunDirectory run(o.dir);
  // The stack's own block size, rounded down to a multiple of 4096 and never below it: a pool of
  // 100000 bytes in 8 buffers gives 12500, then 12288.
  const std::uint64_t block = std::max<std::uint64_t>(o.pool / o.numBuffers / 4096 * 4096, 4096);
  // The volume is cut to whole blocks, with at least one. The rates divide by plan.volume, the
  // rounded figure, and not by the volume asked for.
  TransferPlan plan{run.path() + "/rate.dat", std::max(volume / block, std::uint64_t(1)) * block, block,
                    unsigned(o.numBuffers), false, false};
  *writeRate = double(plan.volume) / timedSequentialWrite(plan);
  // Must stand between the two timings, or the read could be served from pages the write left in
  // memory instead of from the disk.
  dropFileCache(plan.path);
  *readRate = double(plan.volume) / timedSequentialRead(plan, false);
}

// A quarter block, capped at 1 MiB from blocks of 4 MiB upward: a 1 MiB block gives 256 KiB, an 8
// MiB block gives 1 MiB. Rounding down to a multiple of 8 is needed because MexStack stores
// doubles.
std::uint64_t pairValueBytes(std::uint64_t block) { return std::min<std::uint64_t>(1 * MiB, block / 4) / 8 * 8; }

}  // namespace

// --- boundary --------------------------------------------------------------

bool boundaryTable(const Options& o, std::ostream& out) {
  if (o.mexPath.empty()) {
    out << "\n### Block boundary\n\nNo MEX file given (--mex): no table.\n";
    return true;
  }
  bool ok = true;
  // The buffer count stays the same, so the smaller pool means smaller blocks: 1 GiB in 8 buffers
  // gives blocks of 128 MiB, and a sixteenth of that pool gives 8 MiB.
  const std::uint64_t pools[] = {o.pool, std::max<std::uint64_t>(o.pool / 16, 8 * o.numBuffers)};
  Table pairs("Block boundary: push then pop of one value, top just below the first block boundary"
              " against inside a block",
              {"", "block", "value", "across ms/pair", "inside ms/pair", "across / inside"});
  Table pops("Pops of values in the pool: push half the pool as 1 MiB arrays, pop them back (no disk needed)",
             {"", "push GB/s", "pop GB/s", "pop / stringstream pop"});
  std::vector<std::pair<std::string, Result>> popRows;
  for (std::uint64_t pool : pools) {
    const std::uint64_t block = pool / o.numBuffers;
    for (const char* type : kBlockTypes) {
      Result r = runStack(o, "boundary", type, pool, {});
      std::string note, name = std::string("nubrel_store ") + type;
      // A failed type gets a one-cell row and the loop goes on, so one failure costs neither the
      // other types nor the second block size.
      if (failed(r, &note)) {
        ok = false;
        pairs.addRow({name + " (FAILED: " + note + ")"});
        continue;
      }
      pairs.addRow({name, formatBinarySize(block), formatBinarySize(pairValueBytes(block)),
                    num(get(r, "across_s") * 1e3, 3), num(get(r, "inside_s") * 1e3, 3),
                    ratio(get(r, "across_s"), get(r, "inside_s"))});
      // The pool figures are taken from the full pool alone, and SBB_Files is left out of that
      // table.
      if (pool == o.pool && std::string(type) != "SBB_Files") popRows.emplace_back(name, r);
    }
  }
  // This type has no row in the boundary table, so the child is told to skip that part and run
  // just the pool phase.
  Result sstream = runStack(o, "boundary", "stringstream", o.pool, {"--pool-only"});
  std::string note;
  if (failed(sstream, &note)) {
    ok = false;
    pops.addRow({"nubrel_store stringstream (FAILED: " + note + ")"});
  } else {
    popRows.emplace_back("nubrel_store stringstream", sstream);
  }
  // These rows are added after all runs because each ratio needs the string stream time, which is
  // measured last. With 2 s for the string stream and 0.5 s for the row, the ratio is 4, so larger
  // is better for the row.
  for (const auto& [name, r] : popRows) {
    const double bytes = get(r, "pool_bytes");
    pops.addRow({name, num(gb(bytes) / get(r, "pool_push_s")), num(gb(bytes) / get(r, "pool_pop_s")),
                 ratio(get(sstream, "pool_pop_s"), get(r, "pool_pop_s"))});
  }
  pairs.addNote("Each row a fresh load with " + std::to_string(o.numBuffers) +
                " buffers; the value is a double array (1 MiB, or a quarter block for small blocks) pushed and"
                " popped back, after 3 untimed pairs; per pair, the median of 9 batches of up to 100 pairs (about 0.2 s"
                " each, at least 3 pairs; up to 10 in a smoke run). Across: the top lies less than one value below the first"
                " block boundary, so every push crosses it and every pop steps back. Inside: the same after"
                " popping two values.");
  pops.addNote("Pool " + formatBinarySize(o.pool) + ". Ratio: the string stream type's pop time over the row's.");
  pairs.print(out);
  pops.print(out);
  return ok;
}

int childBoundary(const Options& o, const std::vector<std::string>& args) {
  // With this flag the block boundary part is skipped and the result carries no across_s or
  // inside_s.
  const bool poolOnly = std::find(args.begin(), args.end(), "--pool-only") != args.end();
  const std::uint64_t block = o.pool / o.numBuffers;
  const std::uint64_t valueBytes = pairValueBytes(block);
  const int pairs = o.pool < 64 * MiB ? 10 : 100;  // a smoke run's tiny pool
  Result r;
  std::uint64_t errors = 0;
  {
    // The enclosing braces end the lifetime of the stack and the session before the result is
    // printed.
    MexSession session(o.mexPath, callPathOf(args), true);
    requireLoaded(session, o.mexPath);
    MexStack stack(session);
    // Three tag ranges keep the phases apart, so a value from the wrong phase is noticed: timed
    // pairs count up from 1, filling values start at 1000000 and pool values at 2000000. The two
    // medians use at most 2 x (3 + 9 x 100) = 1806 pair tags.
    std::uint64_t tag = 0;
    // Each pair leaves the stack at the height it started from, so repeated batches keep meeting
    // the same position relative to the block boundary. Tag checks are part of the measured time.
    auto timedPairs = [&](int n) {
      const double t0 = now();
      for (int i = 0; i < n; ++i) {
        stack.push(valueBytes, ++tag);
        if (!stack.pop(valueBytes, tag)) ++errors;
      }
      return now() - t0;
    };
    if (!poolOnly) {
      // Fill the first block up to less than one value below its end.
      std::uint64_t held = 0;
      while (true) {
        const double top = session.scalar(4);  // the byte position of the top
        // Stops when at most one value plus 64 bytes still fits. With a 4 MiB block and 1 MiB
        // values, ignoring any overhead per value, the top goes through 0, 1 and 2 MiB and stops
        // at 3 MiB with three values held.
        if (top + double(valueBytes) + 64 >= double(block)) break;
        stack.push(valueBytes, 1000000 + held++);
      }
      // The median of batches: single pairs last a tenth of a millisecond,
      // less than the hiccups of a shared machine.
      // Batches of about 0.2 s (at most `pairs`, at least 3 pairs), as a time
      // per pair.
      auto medianBatch = [&]() {
        // These three pairs warm up the path and size the batch; their time does not enter the
        // median.
        const double estimate = timedPairs(3) / 3;
        // At 20 ms per pair the batch is 10 pairs; at 0.1 ms it would be 2000 and is cut to
        // `pairs`; at 1 s it is raised to 3. The floor of 1e-9 avoids a division by zero.
        // std::clamp needs its lower bound not above the upper, so `pairs` must stay at 3 or more.
        const int batch = int(std::clamp(0.2 / std::max(estimate, 1e-9), 3.0, double(pairs)));
        std::vector<double> perPair;
        for (int b = 0; b < 9; ++b) perPair.push_back(timedPairs(batch) / batch);
        return median(perPair);
      };
      r["across_s"] = medianBatch();
      // Moves the top two values away from the block's end, so the next pushes fit inside the
      // block. If fewer than two values are held, it pops what there is.
      for (int k = 0; k < 2 && held > 0; ++k)
        if (!stack.pop(valueBytes, 1000000 + --held)) ++errors;
      r["inside_s"] = medianBatch();
      // The pool phase must start from an empty stack, or the held values would take part of the
      // pool.
      while (held > 0)
        if (!stack.pop(valueBytes, 1000000 + --held)) ++errors;
    }
    // Half the pool, so the values fit in memory: 512 values for a 1 GiB pool and 1 MiB values. A
    // pool too small for one such value still pushes one.
    const std::uint64_t count = std::max<std::uint64_t>(o.pool / 2 / kLargeValueBytes, 1);
    const double t0 = now();
    for (std::uint64_t i = 0; i < count; ++i) stack.push(kLargeValueBytes, 2000000 + i);
    r["pool_push_s"] = now() - t0;
    const double t1 = now();
    // Counts down from count - 1 to 0, the reverse of the push order. The test comes before the
    // decrement, which lets an unsigned index end at 0 correctly.
    for (std::uint64_t i = count; i-- > 0;)
      if (!stack.pop(kLargeValueBytes, 2000000 + i)) ++errors;
    r["pool_pop_s"] = now() - t1;
    // Bytes of one direction; boundaryTable divides it by the push time and the pop time
    // separately.
    r["pool_bytes"] = double(count * kLargeValueBytes);
  }
  // Wrong values do not change the exit status. The parent sees them through this count in
  // failed().
  r["errors"] = double(errors);
  std::cout << formatResult(r);
  return 0;
}

// --- checkpoint and walk ------------------------------------------------------

namespace {

struct WorkloadRow {
  // The constructor lets emplace_back build a row from a name and a callable; the remaining fields
  // keep their defaults until measureRows fills them.
  WorkloadRow(std::string n, std::function<Result()> m) : name(std::move(n)), measure(std::move(m)) {}
  std::string name;
  // Deferred, so that a table can collect its rows first and run them one after another in
  // measureRows.
  std::function<Result()> measure;
  Result r;
  std::string note;
  bool failed = false;
  // False for a competitor's row: its failure is printed as "not measured" and does not make the
  // table fail.
  bool ours = true;
};

// Runs the rows; returns false when one of ours failed.
bool measureRows(std::vector<WorkloadRow>& rows) {
  bool ok = true;
  for (WorkloadRow& row : rows) {
    // An exception becomes the row's note, and the remaining rows still run.
    try {
      row.r = row.measure();
    } catch (const std::exception& e) {
      row.failed = true;
      row.note = e.what();
    }
    // Skipped after an exception, because the result is then empty and the note already holds the
    // reason.
    if (!row.failed && failed(row.r, &row.note)) row.failed = true;
    if (row.failed && row.ours) ok = false;
  }
  return ok;
}

void addStackRows(const Options& o, std::vector<WorkloadRow>& rows, const std::string& kind,
                  std::uint64_t volume, bool withStringStream) {
  std::vector<std::string> types(std::begin(kBlockTypes), std::end(kBlockTypes));
  if (withStringStream) types.push_back("stringstream");
  for (const std::string& type : types) {
    // kind, type and volume are copied into the callable, since it runs after this function has
    // returned. The options are captured by reference and must outlive the rows, which holds
    // because both callers run the rows before they return.
    rows.emplace_back("nubrel_store " + type, [=, &o]() {
                      Options child = o;
                      // The volume reaches the child through its options; the pool stays the same,
                      // so volume against pool decides how much has to go to the file.
                      child.volume = volume;
                      return runStack(child, kind, type, o.pool, {});
                    });
  }
}

WorkloadRow memoryRow(const Options& o, const std::string& workload, std::uint64_t volume) {
  // The name must keep starting with "in-memory": both tables find their reference time by that
  // prefix. A separate process gives this stack its own memory and its own I/O counters, like the
  // other rows.
  return WorkloadRow("in-memory stack (copy in, copy out)", [=, &o]() {
            RunDirectory run(o.dir);
            Options child = o;
            child.volume = volume;
            return runSelfChild(child, run.path(), {"memlifo", {"--workload=" + workload}, {}});
          });
}

}  // namespace

bool checkpointTable(const Options& o, std::ostream& out) {
  if (o.mexPath.empty()) {
    out << "\n### Checkpointing\n\nNo MEX file given (--mex): no table.\n";
    return true;
  }
  bool ok = true;
  // One volume inside the pool and one beyond it: for a 1 GiB pool 512 MiB and 4 GiB, or 2 GiB in
  // a smoke run.
  for (std::uint64_t volume : {o.pool / 2, (o.smoke ? 2 : 4) * o.pool}) {
    // The child computes its plan from the same volume with the same function, so the title and
    // the pushed bytes describe the schedule the child runs.
    const CheckpointPlan plan = checkpointPlan(volume);
    // Stacks that keep everything in memory run just when the volume is at most a quarter of
    // physical memory; larger volumes leave their rows out.
    const bool inMemory = volume <= physicalMemory() / 4;
    std::vector<WorkloadRow> rows;
    if (inMemory) rows.push_back(memoryRow(o, "checkpoint", volume));
    if (!o.stxxlProgram.empty()) {
      const std::uint64_t block = o.pool / o.numBuffers;
      std::uint64_t stxxlBlock = 0;
      // Sizes ascend and the last match wins, giving the largest block that is no larger than the
      // stack's own and fits the pool at least three times. A 256 MiB pool in 2 buffers rejects
      // 128 MiB, which fits twice, and takes 32 MiB. With blocks under 2 MiB nothing matches and
      // the row is omitted.
      for (std::uint64_t b : {2 * MiB, 8 * MiB, 32 * MiB, 128 * MiB})
        if (b <= block && o.pool / b >= 3) stxxlBlock = b;
      if (stxxlBlock) {
        WorkloadRow row("STXXL grow_shrink_stack2, " + formatBinarySize(stxxlBlock) + " blocks", [=, &o]() {
                          RunDirectory run(o.dir);
                          ChildOutput c = runChild(o.stxxlProgram,
                                                   {"--dir=" + run.path(), "--volume=" + std::to_string(volume),
                                                    "--pool=" + std::to_string(o.pool),
                                                    "--block=" + std::to_string(stxxlBlock),
                                                    "--workload=checkpoint"},
                                                   {});
                          Result r = parseResults(c.stdoutText);
                          // The exit status is added to the parsed values, so failed() treats this
                          // program like the other children.
                          r["status"] = c.status;
                          return r;
                        });
        row.ours = false;
        rows.push_back(row);
      }
    }
    addStackRows(o, rows, "checkpoint", volume, inMemory);
    // measureRows stands first because && would otherwise skip the measurement once an earlier
    // volume had failed.
    ok = measureRows(rows) && ok;
    double writeRate = 0, readRate = 0;
    // The probe moves at least 64 MiB, so that the timing is not too short, and at most 2 GiB, so
    // that it stays bounded for large pools.
    diskRate(o, std::min<std::uint64_t>(std::max<std::uint64_t>(volume, 64 * MiB), 2 * GiB), &writeRate,
             &readRate);

    // Reference times are collected before any row is printed. They stay NaN when the row was
    // omitted or failed.
    double memoryTime = std::nan(""), stxxlTime = std::nan("");
    for (const WorkloadRow& row : rows) {
      if (row.failed) continue;
      if (row.name.rfind("in-memory", 0) == 0) memoryTime = get(row.r, "time_s");
      if (row.name.rfind("STXXL", 0) == 0) stxxlTime = get(row.r, "time_s");
    }
    Table table("Checkpointing: " + std::to_string(plan.segments) + " segments of " +
                    std::to_string(plan.stepsPerSegment) + " steps, " + formatBinarySize(plan.snapshotBytes) +
                    " snapshots, " + formatBinarySize(plan.tapeBytes) + " tapes, forward sweep " +
                    formatBinarySize(plan.segments * plan.snapshotBytes) + " (" +
                    (volume <= o.pool ? "within" : std::to_string(volume / o.pool) + " x") + " the pool)",
                {"", "time s", "pushed GB", "file written GB", "file read GB", "disk-rate time s",
                 "time / in-memory", "time / disk-rate time", "time / STXXL"});
    for (const WorkloadRow& row : rows) {
      if (row.failed) {
        table.addRow({row.name + (row.ours ? " (FAILED: " : " (not measured: ") + row.note + ")"});
        continue;
      }
      const double t = get(row.r, "time_s");
      const double w = get(row.r, "written"), rd = get(row.r, "read");
      // Writing and reading are added as if done one after the other: 4 GB written at 2 GB/s and 4
      // GB read at 4 GB/s make 3 s.
      const double diskTime = w / writeRate + rd / readRate;
      // The pushed bytes come from the plan and are equal in every row. When the disk-rate time is
      // 10 ms or less, a ratio to it would say little, so a dash is shown.
      table.addRow({row.name, num(t, 3), num(gb(double(checkpointTraffic(plan)))), num(gb(w)), num(gb(rd)),
                    num(diskTime, 3), ratio(t, memoryTime), diskTime > 0.01 ? ratio(t, diskTime) : Cell("-"),
                    ratio(t, stxxlTime)});
    }
    table.addNote("Pool " + formatBinarySize(o.pool) + " in " + std::to_string(o.numBuffers) +
                  " buffers (STXXL: the same memory as its read-write pool). File written/read: the bytes the"
                  " process moved through write and read calls (/proc/self/io). Disk-rate time: those bytes at"
                  " the buffered pwrite/pread rate measured in the same run (" +
                  num(gb(writeRate)).text + " GB/s write, " + num(gb(readRate)).text + " GB/s read).");
    table.print(out);
  }
  return ok;
}

bool walkTable(const Options& o, std::ostream& out) {
  if (o.mexPath.empty()) {
    out << "\n### Random walk\n\nNo MEX file given (--mex): no table.\n";
    return true;
  }
  // A smoke run only shows that the walk works: once the pool.
  const std::uint64_t depth = (o.smoke ? 1 : 4) * o.pool;
  // The depth is the height the stack reaches, so it decides whether the memory-held types can
  // take part.
  const bool inMemory = depth <= physicalMemory() / 4;
  std::vector<WorkloadRow> rows;
  if (inMemory) rows.push_back(memoryRow(o, "walk", depth));
  addStackRows(o, rows, "walk", depth, inMemory);
  bool ok = measureRows(rows);
  double memoryTime = std::nan(""), sstreamTime = std::nan("");
  for (const WorkloadRow& row : rows) {
    if (row.failed) continue;
    if (row.name.rfind("in-memory", 0) == 0) memoryTime = get(row.r, "time_s");
    // Must equal the name addStackRows builds for this type, or the ratio column loses its
    // reference.
    if (row.name == "nubrel_store stringstream") sstreamTime = get(row.r, "time_s");
  }
  // The largest value size repeats the formula in runWorkloadChild; change both together. A 64 MiB
  // pool gives 2 MiB, and from 128 MiB upward the 4 MiB cap applies.
  Table table("Random walk of the top: values of 8 B to " +
                  formatBinarySize(std::min<std::uint64_t>(4 * MiB, std::max<std::uint64_t>(o.pool / 32, 64))) +
                  " (log-uniform), push with probability 0.55 down to " +
                  formatBinarySize(depth) + " (" + std::to_string(depth / o.pool) + " x the pool), then 0.45 back to empty",
              {"", "time s", "pushed + popped GB", "GB/s", "file written GB", "file read GB", "time / in-memory",
               "time / stringstream"});
  for (const WorkloadRow& row : rows) {
    if (row.failed) {
      table.addRow({row.name + " (FAILED: " + row.note + ")"});
      continue;
    }
    const double t = get(row.r, "time_s"), moved = get(row.r, "moved");
    table.addRow({row.name, num(t, 3), num(gb(moved)), num(gb(moved) / t), num(gb(get(row.r, "written"))),
                  num(gb(get(row.r, "read"))), ratio(t, memoryTime), ratio(t, sstreamTime)});
  }
  table.addNote("Pool " + formatBinarySize(o.pool) + " in " + std::to_string(o.numBuffers) +
                " buffers; the same seed for every row. File written/read as in the checkpointing table.");
  table.print(out);
  return ok;
}

namespace {

// Runs `workload` on `stack` and prints time_s, errors, moved and the file
// bytes of this process.
template <class Stack>
int runWorkloadChild(Stack& stack, const Options& o, const std::string& workload) {
  double r0, w0, r1, w1;
  // The counters are read right before and after the workload and subtracted, so I/O from starting
  // the process and loading the library is not counted.
  processIoBytes(&r0, &w0);
  std::uint64_t errors = 0, moved = 0;
  const double t0 = now();
  // Any name other than "checkpoint" runs the walk.
  if (workload == "checkpoint") {
    const CheckpointPlan plan = checkpointPlan(o.volume);
    errors = runCheckpoint(stack, plan);
    // Doubled because everything pushed is also popped; the checkpointing table shows the pushed
    // half alone.
    moved = 2 * checkpointTraffic(plan);
  } else {
    WalkPlan plan;
    plan.depth = o.volume;
    // Small pools get smaller values, so that one value stays a small part of the pool; the lower
    // limit is 64 bytes.
    plan.maxBytes = std::min<std::uint64_t>(plan.maxBytes, std::max<std::uint64_t>(o.pool / 32, 64));
    errors = runWalk(stack, plan, &moved);
  }
  // The clock stops before the counters are read again. The session is still open here, so closing
  // it is in neither the time nor the byte counts.
  const double seconds = now() - t0;
  processIoBytes(&r1, &w1);
  std::cout << formatResult({{"time_s", seconds}, {"errors", double(errors)}, {"moved", double(moved)},
                             {"read", r1 - r0}, {"written", w1 - w0}});
  return 0;
}

}  // namespace

int childLifoStack(const Options& o, const std::vector<std::string>& args, const std::string& workload) {
  MexSession session(o.mexPath, callPathOf(args), true);
  requireLoaded(session, o.mexPath);
  MexStack stack(session);
  return runWorkloadChild(stack, o, workload);
}

// Shares runWorkloadChild with the file-backed stacks, so both follow the same schedule and
// checks; no MEX file is loaded.
int childLifoMemory(const Options& o, const std::vector<std::string>& args) {
  MemoryStack stack;
  return runWorkloadChild(stack, o, argValue(args, "--workload", "checkpoint"));
}

}  // namespace bench
