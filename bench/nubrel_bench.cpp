// nubrel_bench: the stack side by side with the physical limit of the disk,
// STXXL's stack, an in-memory stack and plain byte vectors, as Markdown
// tables with the ratios.
//
//   nubrel_bench [--smoke] [--volume=8G] [--dir=D] [--reps=N] [ITEM...]
//
// ITEMs: large, overlap, small, memory, boundary, checkpoint, walk (default:
// all, in that order).
// --mex, --empty-mex and --stxxl default to the files of this build; "none"
// leaves that peer out. The
// exit status is 0 when every measurement ran and every value came back
// intact; speed is never judged here.
#include <algorithm>
#include <cmath>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "bench/items.h"
#include "bench/stack_runs.h"

namespace {

// Arguments only the child measurements take; they are kept away from the
// common option parser.
bool isChildArgument(const std::string& a) {
  if (a == "--empty" || a == "--push-only" || a == "--warm-up" || a == "--pool-only") return true;
  for (const char* prefix : {"--child=", "--compute=", "--value=", "--calls=", "--workload="})
    if (a.compare(0, std::char_traits<char>::length(prefix), prefix) == 0) return true;
  return false;
}

int runChildKind(const std::string& kind, const bench::Options& o, const std::vector<std::string>& args) {
  if (kind == "large") return bench::childLargeStack(o, args);
  if (kind == "memstack") return bench::childMemoryStack(o, args);
  if (kind == "overlap") return bench::childOverlap(o, args);
  if (kind == "small") return bench::childSmallStack(o, args);
  if (kind == "small-vector") return bench::childSmallVector(o, args);
  if (kind == "memory") return bench::childResidentMemory(o, args);
  if (kind == "boundary") return bench::childBoundary(o, args);
  if (kind == "checkpoint" || kind == "walk") return bench::childLifoStack(o, args, kind);
  if (kind == "memlifo") return bench::childLifoMemory(o, args);
  std::cerr << "nubrel_bench: unknown child kind " << kind << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> common, childArgs;
  for (int i = 1; i < argc; ++i) (isChildArgument(argv[i]) ? childArgs : common).push_back(argv[i]);
  try {
    bench::Options o = bench::parseCommonOptions(common);
    const std::string kind = bench::argValue(childArgs, "--child");
    if (!kind.empty()) return runChildKind(kind, o, childArgs);

    // The paths of this build unless given; "none" leaves a peer out.
    if (o.mexPath.empty()) o.mexPath = NUBREL_BENCH_MEX;
    if (o.emptyMexPath.empty()) o.emptyMexPath = NUBREL_BENCH_EMPTY_MEX;
    if (o.stxxlProgram.empty()) o.stxxlProgram = NUBREL_BENCH_STXXL;
    for (std::string* p : {&o.mexPath, &o.emptyMexPath, &o.stxxlProgram})
      if (*p == "none") p->clear();
    bench::ensureDirectory(o.dir);

    std::vector<std::string> items = o.items;
    const std::vector<std::string> known = {"large", "overlap", "small", "memory", "boundary", "checkpoint", "walk"};
    if (items.empty()) items = known;
    for (const std::string& item : items)
      if (std::find(known.begin(), known.end(), item) == known.end())
        throw std::runtime_error("unknown item " + item +
                                 " (large, overlap, small, memory, boundary, checkpoint, walk)");

    std::string command = "nubrel_bench";
    for (int i = 1; i < argc; ++i) command += std::string(" ") + argv[i];
    std::cout << "## nubrel_bench" << (o.smoke ? " (smoke)" : "") << "\n\n"
              << "- command: `" << command << "`\n"
              << "- machine: " << bench::machineDescription(o.dir) << "\n"
              << "- volume " << bench::formatBinarySize(o.volume) << ", pool "
              << bench::formatBinarySize(o.pool) << " in " << o.numBuffers << " buffers, "
              << o.reps << " repetition(s)\n"
              << "- MEX file: " << (o.mexPath.empty() ? "none" : o.mexPath) << "\n";
    bool ok = true;
    for (const std::string& item : items) {
      const double t0 = bench::now();
      bool itemOk = false;
      try {
        if (item == "large") itemOk = bench::largeValuesTable(o, std::cout);
        if (item == "overlap") itemOk = bench::overlapTable(o, std::cout);
        if (item == "small") itemOk = bench::smallValuesTable(o, std::cout);
        if (item == "memory") itemOk = bench::memoryTable(o, std::cout);
        if (item == "boundary") itemOk = bench::boundaryTable(o, std::cout);
        if (item == "checkpoint") itemOk = bench::checkpointTable(o, std::cout);
        if (item == "walk") itemOk = bench::walkTable(o, std::cout);
      } catch (const std::exception& e) {
        std::cout << "\n" << item << ": " << e.what() << "\n";
      }
      std::cerr << "bench: " << item << " took " << bench::now() - t0 << " s\n";
      ok = ok && itemOk;
    }
    std::cout.flush();
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "nubrel_bench: " << e.what() << "\n";
    return 2;
  }
}
