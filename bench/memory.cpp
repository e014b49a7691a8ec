// Memory: the peak resident memory of a process that pushes a large volume
// of 1 MiB arrays, with the default pool and with a small one, read from
// VmHWM at every quarter of the volume: it must stay flat in the volume.
#include <cmath>
#include <iostream>
#include <vector>

#include "bench/items.h"
#include "bench/stack_calls.h"
#include "bench/stack_runs.h"

namespace bench {

// Runs one child process per pool and repetition, because the resident peak of a process never
// goes down again: a second pool measured in the same process would inherit the peak of the first.
// Each figure shown is the median over the repetitions.
bool memoryTable(const Options& o, std::ostream& out) {
  if (o.mexPath.empty()) {
    out << "\n### Memory\n\nNo MEX file given (--mex): no memory table.\n";
    return true;
  }
  // Rounded down to whole values of kLargeValueBytes, the same division the child uses for its
  // count, so the title states the volume really pushed.
  const std::uint64_t volume = o.memVolume / kLargeValueBytes * kLargeValueBytes;
  // Asks for a sixteenth and 256 MiB on top of the volume: for 8 GiB that is 8192 + 512 + 256 =
  // 8960 MiB.
  requireFreeSpace(o.dir, volume + volume / 16 + 256 * MiB);
  // The small pool keeps blocks of at least 1 MiB in smoke mode, so that a
  // value never spans more than one block.
  const std::uint64_t pools[] = {o.pool, o.smoke ? o.pool / 2 : 64 * MiB};
  const char* quarters[] = {"hwm_q1", "hwm_q2", "hwm_q3", "hwm_q4"};
  struct Row {
    std::uint64_t pool;
    std::map<std::string, std::vector<double>> figures;
    bool failed = false;
  };
  std::vector<Row> rows;
  for (std::uint64_t p : pools) rows.push_back(Row{p, {}, false});
  for (int rep = 0; rep < o.reps; ++rep) {
    for (Row& row : rows) {
      RunDirectory run(o.dir);
      StackConfig config{"MB_AIO", false, row.pool, o.numBuffers};
      Result r = runSelfChild(o, run.path(),
                              {"memory", {}, stackEnvironment(config, run.path(), o.verbose)});
      // One failed repetition marks the whole row, which then shows no figures and makes the
      // function return false.
      if (get(r, "status") != 0) row.failed = true;
      for (const auto& [k, v] : r) row.figures[k].push_back(v);
    }
  }
  bool ok = true;
  Table table("Memory: peak resident memory while pushing " + formatBinarySize(volume) +
                  " as 1 MiB double arrays (MB_AIO)",
              {"pool", "RSS before load MiB", "peak after load MiB", "peak at 1/4 MiB", "at 1/2",
               "at 3/4", "at end", "growth 1/4 to end MiB", "peak / (pool + 64 MiB)"});
  for (const Row& row : rows) {
    auto m = [&](const char* k) {
      auto it = row.figures.find(k);
      // A figure that no child reported becomes NaN instead of ending the table.
      return it == row.figures.end() ? std::nan("") : median(it->second);
    };
    auto mib = [](double b) { return num(b / double(MiB), 1); };
    if (row.failed) {
      ok = false;
      table.addRow({formatBinarySize(row.pool) + " (FAILED)"});
      continue;
    }
    table.addRow({formatBinarySize(row.pool), mib(m("rss_before_load")), mib(m("hwm_loaded")),
                  mib(m(quarters[0])), mib(m(quarters[1])), mib(m(quarters[2])), mib(m(quarters[3])),
                  mib(m(quarters[3]) - m(quarters[0])),
                  ratio(m(quarters[3]), double(row.pool + 64 * MiB))});
  }
  table.addNote("Each pool in its own process, " + std::to_string(o.numBuffers) +
                " buffers, buffered I/O. Peaks are VmHWM of the whole process (the benchmark, the"
                " stand-in host and the 1 MiB source array included).");
  table.print(out);
  return ok;
}

int childResidentMemory(const Options& o, const std::vector<std::string>& args) {
  const std::uint64_t count = o.memVolume / kLargeValueBytes;
  Result r;
  MxPtr value = makeLargeValue();
  // Read after the source array has been filled, so its 1 MiB is already part of this baseline.
  r["rss_before_load"] = double(residentBytes());
  {
    MexSession stack(o.mexPath, callPathOf(args), true);
    requireLoaded(stack, o.mexPath);
    r["hwm_loaded"] = double(peakResidentBytes());
    double* data = valueData(value.get());
    int quarter = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      stampValue(data, i);
      stack.pushValue(value.get());
      // Records a quarter as soon as that share of the values has been pushed: with count 8, q1 is
      // read after value 2 (2 * 4 >= 8 * 1). It is a loop because one value can complete several
      // quarters: with count 2, the first push records q1 and q2, the second q3 and q4.
      while (quarter < 4 && (i + 1) * 4 >= count * std::uint64_t(quarter + 1)) {
        ++quarter;
        r["hwm_q" + std::to_string(quarter)] = double(peakResidentBytes());
      }
    }
    stack.flush();
    r["hwm_flushed"] = double(peakResidentBytes());
  }
  std::cout << formatResult(r);
  return 0;
}

}  // namespace bench
