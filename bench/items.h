// The tables of nubrel_bench, one function per table, and the child
// measurements they start. A table function runs every configuration of its
// table (each stack configuration in a child process, repeated --reps times,
// the repetitions interleaved), prints the table and returns false when any
// measurement failed (a child that crashed or popped wrong data); a figure
// the machine cannot produce (no O_DIRECT, no fio, no STXXL, no MEX file) is
// shown as "-" with a note instead.
#ifndef BENCH_ITEMS_H
#define BENCH_ITEMS_H

#include <iosfwd>
#include <string>
#include <vector>

#include "bench/harness.h"

namespace bench {

bool largeValuesTable(const Options& o, std::ostream& out);
bool overlapTable(const Options& o, std::ostream& out);
bool smallValuesTable(const Options& o, std::ostream& out);
bool memoryTable(const Options& o, std::ostream& out);
bool boundaryTable(const Options& o, std::ostream& out);
bool checkpointTable(const Options& o, std::ostream& out);
bool walkTable(const Options& o, std::ostream& out);

// Child measurements: each prints RESULT lines on standard output and
// returns the exit status. `args` are the child-specific arguments.
int childLargeStack(const Options& o, const std::vector<std::string>& args);
int childMemoryStack(const Options& o, const std::vector<std::string>& args);
int childOverlap(const Options& o, const std::vector<std::string>& args);
int childSmallStack(const Options& o, const std::vector<std::string>& args);
int childSmallVector(const Options& o, const std::vector<std::string>& args);
int childResidentMemory(const Options& o, const std::vector<std::string>& args);
int childBoundary(const Options& o, const std::vector<std::string>& args);
// `workload`: "checkpoint" or "walk" (the depth is o.volume).
int childLifoStack(const Options& o, const std::vector<std::string>& args, const std::string& workload);
int childLifoMemory(const Options& o, const std::vector<std::string>& args);

}  // namespace bench

#endif  // BENCH_ITEMS_H
