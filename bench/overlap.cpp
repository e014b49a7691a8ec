// Overlap of computation and I/O: a forward sweep computes for a set time per
// value and pushes it, a reverse sweep pops each value and computes again.
// The compute time per value is set so that the computation of both sweeps
// takes as long as their I/O alone (measured first, in the same run), the
// case in which hiding the I/O behind the computation matters most.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <vector>

#include "bench/items.h"
#include "bench/stack_calls.h"
#include "bench/stack_runs.h"

namespace bench {
namespace {

const char* const kOverlapTypes[] = {"MB_AIO", "MB_LIBAIO",
#ifdef VELM_WITH_MPI
                                     "MB_MPIO",
#endif
                                     "MB_OSHints", "MB_SyncIO"};

struct OverlapRow {
  OverlapRow(std::string t, bool d) : type(std::move(t)), direct(d) {}
  std::string type;
  bool direct;
  std::vector<double> io, compute, total, bound;
  bool failed = false;
  std::string note;
};

Result runOverlap(const Options& o, const std::string& type, bool direct, double perValue) {
  RunDirectory run(o.dir);
  StackConfig config{type, direct, o.pool, o.numBuffers};
  return runSelfChild(o, run.path(),
                      {"overlap", {"--compute=" + std::to_string(perValue)},
                       stackEnvironment(config, run.path(), o.verbose)});
}

bool failedRun(const Result& r, std::string& note) {
  if (get(r, "status") != 0) {
    note = "exit status " + std::to_string(int(get(r, "status")));
    return true;
  }
  if (get(r, "errors") > 0) {
    note = "values came back wrong";
    return true;
  }
  return false;
}

}  // namespace

bool overlapTable(const Options& o, std::ostream& out) {
  if (o.mexPath.empty()) {
    out << "\n### Overlap\n\nNo MEX file given (--mex): no overlap table.\n";
    return true;
  }
  const std::uint64_t volume = o.volume / kLargeValueBytes * kLargeValueBytes;
  requireFreeSpace(o.dir, volume + volume / 16 + 256 * MiB);
  const std::uint64_t count = volume / kLargeValueBytes;
  std::vector<OverlapRow> rows;
  std::vector<bool> modes = {false};
  if (supportsDirectIO(o.dir)) modes.push_back(true);
  for (bool direct : modes)
    for (const char* type : kOverlapTypes) {
      // Always direct: a row of the direct half only.
      if (std::string(type) != "MB_LIBAIO" || direct) rows.emplace_back(type, direct);
    }

  for (int rep = 0; rep < o.reps; ++rep) {
    for (OverlapRow& row : rows) {
      if (row.failed) continue;
      // The I/O alone, then the sweeps with as much computation as I/O.
      Result io = runOverlap(o, row.type, row.direct, 0);
      if (failedRun(io, row.note)) {
        row.failed = true;
        continue;
      }
      const double ioSeconds = get(io, "total_s");
      Result both = runOverlap(o, row.type, row.direct, ioSeconds / double(2 * count));
      if (failedRun(both, row.note)) {
        row.failed = true;
        continue;
      }
      row.io.push_back(ioSeconds);
      row.compute.push_back(get(both, "compute_s"));
      row.total.push_back(get(both, "total_s"));
      // No schedule can beat, sweep by sweep, the longer of that sweep's
      // computation and that sweep's I/O alone.
      const double perSweep = get(both, "compute_s") / 2;
      row.bound.push_back(std::max(perSweep, get(io, "forward_s")) +
                          std::max(perSweep, get(io, "reverse_s")));
    }
  }

  bool ok = true;
  Table table("Overlap: forward sweep compute + push, reverse sweep pop + compute, " +
                  formatBinarySize(volume) + " as 1 MiB double arrays",
              {"", "I/O alone s", "compute s", "total s", "total / max(compute, I/O)",
               "total / (compute + I/O)", "bound s", "total / bound"});
  for (const OverlapRow& r : rows) {
    std::string name = std::string("nubrel_store ") + r.type + (r.direct ? ", direct" : ", buffered");
    if (r.failed) {
      ok = false;
      table.addRow({name + " (FAILED: " + r.note + ")"});
      continue;
    }
    // Ratios per round (the I/O alone and the sweeps ran back to back), then
    // the median: the device's speed drifts between rounds.
    std::vector<double> toMax, toSum, toBound;
    for (std::size_t i = 0; i < r.total.size(); ++i) {
      toMax.push_back(r.total[i] / std::max(r.compute[i], r.io[i]));
      toSum.push_back(r.total[i] / (r.compute[i] + r.io[i]));
      toBound.push_back(r.total[i] / r.bound[i]);
    }
    table.addRow({name, num(median(r.io), 3), num(median(r.compute), 3), num(median(r.total), 3),
                  num(median(toMax)), num(median(toSum)), num(median(r.bound), 3), num(median(toBound))});
  }
  table.addNote("The compute time per value is the I/O time alone divided by twice the number of values,"
                " so compute and I/O are equal. Nothing is dropped from the page cache between the sweeps."
                " Times: median of " + std::to_string(o.reps) + " round(s); ratios: per round, then the median."
                " Bound: per sweep the longer of its half of the computation and its I/O alone (push"
                " sweep, pop sweep), summed: where writing is slower than reading, max(compute, I/O)"
                " cannot be reached by any overlap.");
  table.print(out);
  return ok;
}

int childOverlap(const Options& o, const std::vector<std::string>& args) {
  const double perValue = std::stod(argValue(args, "--compute", "0"));
  const std::uint64_t count = o.volume / kLargeValueBytes;
  std::uint64_t errors = 0, sink = 0;
  double computeSeconds = 0, total = 0, forward = 0;
  {
    MexSession stack(o.mexPath, callPathOf(args), true);
    requireLoaded(stack, o.mexPath);
    MxPtr value = makeLargeValue();
    double* data = valueData(value.get());
    const double t0 = now();
    for (std::uint64_t i = 0; i < count; ++i) {
      if (perValue > 0) {
        const double c0 = now();
        sink += computeFor(perValue);
        computeSeconds += now() - c0;
      }
      stampValue(data, i);
      stack.pushValue(value.get());
    }
    forward = now() - t0;
    for (std::uint64_t i = count; i-- > 0;) {
      MxPtr back = stack.popValue();
      if (!isLargeValue(back.get()) || !hasStamp(valueData(back.get()), i)) ++errors;
      back.reset();
      if (perValue > 0) {
        const double c0 = now();
        sink += computeFor(perValue);
        computeSeconds += now() - c0;
      }
    }
    total = now() - t0;
  }
  std::cout << formatResult({{"total_s", total}, {"compute_s", computeSeconds},
                             {"forward_s", forward}, {"reverse_s", total - forward},
                             {"errors", double(errors)}, {"sink", double(sink % 7)}});
  return 0;
}

}  // namespace bench
