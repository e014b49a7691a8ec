// Small values: pushes then pops of scalars, 3x3 matrices, small structs and
// cells through mexFunction, in nanoseconds per call, against appending the
// same record items to a std::vector<char> and against a MEX file that does
// nothing (the host's own cost of a call).
#include <cmath>
#include <cstring>
#include <iostream>
#include <vector>

#include "bench/items.h"
#include "bench/stack_calls.h"
#include "bench/stack_runs.h"

namespace bench {
namespace {

// The name travels to the child as --value and is part of the keys of the figures; the label is
// only shown in the table.
struct ValueKind {
  const char* name;
  const char* label;
  // The sizes of the record's items in the order they are written.
  std::vector<std::size_t> items;
};

// Each name needs a branch in makeValue, or the stack child throws. No item may exceed the
// 128-byte buffers of childSmallVector; the largest here is 72.
const ValueKind kKinds[] = {
    {"scalar", "scalar 3", {8, 4}},
    {"3x3", "3x3 double", {72, 8, 8, 4, 4}},
    {"struct", "struct a=1, b='x'", {8, 4, 2, 4, 1, 4, 1, 4, 4, 4}},
    {"cell", "cell {1, 'ab'}", {8, 4, 4, 8, 8, 4, 4, 8, 8, 4, 4}},
};

const ValueKind& kindNamed(const std::string& name) {
  for (const ValueKind& k : kKinds)
    if (name == k.name) return k;
  throw std::runtime_error("unknown value kind " + name);
}

MxPtr makeValue(const std::string& kind) {
  if (kind == "scalar") return MxPtr(mexhost::makeScalar(3));
  if (kind == "3x3") return MxPtr(mexhost::makeDouble({1, 2, 3, 4, 5, 6, 7, 8, 9}, {3, 3}));
  if (kind == "struct")
    return MxPtr(mexhost::makeStruct({{"a", mexhost::makeScalar(1)}, {"b", mexhost::makeChar("x")}}));
  if (kind == "cell")
    return MxPtr(mexhost::makeCell({1, 2}, {mexhost::makeScalar(1), mexhost::makeChar("ab")}));
  throw std::runtime_error("unknown value kind " + kind);
}

// The "record B" column: 8 + 4 = 12 for the scalar, 96 for the 3x3 matrix, 36 for the struct and
// 64 for the cell.
std::size_t recordBytes(const ValueKind& k) {
  std::size_t n = 0;
  for (std::size_t s : k.items) n += s;
  return n;
}

// One entry per repetition in both vectors. Once set, failed stays set, so a later good repetition
// does not hide a bad one.
struct Figures {
  std::vector<double> push, pop;
  bool failed = false;
};

// Serves both as part of the key and as the value of --calls. "loader" must stay the word
// callPathOf looks for, or the child would quietly call directly.
const char* pathName(CallPath p) { return p == CallPath::Direct ? "direct" : "loader"; }

}  // namespace

bool smallValuesTable(const Options& o, std::ostream& out) {
  // nullstream keeps nothing: its pushes are the gateway, the record writer
  // and the matrix API without storage; it has nothing to pop.
  // "MB_AIO/noverify": MB_AIO with VELM_VERIFY=0, the cost of the block checks.
  const std::vector<std::string> streams = {"MB_AIO", "MB_AIO/noverify", "stringstream", "nullstream"};
  const std::vector<CallPath> paths = {CallPath::Direct, CallPath::Loader};
  const bool haveMex = !o.mexPath.empty(), haveEmpty = !o.emptyMexPath.empty();
  // figures[path][kind][column]: columns are the streams, then "vector", then "empty".
  std::map<std::string, Figures> figures;
  // Gives keys such as "direct/3x3/vector". They are only looked up whole and never split, so the
  // slash inside "MB_AIO/noverify" does no harm.
  auto key = [](CallPath p, const std::string& kind, const std::string& column) {
    return std::string(pathName(p)) + "/" + kind + "/" + column;
  };
  // Repetitions are the outermost loop, so the runs behind one median are spread over the whole
  // measurement and a short disturbance does not hit them all.
  for (int rep = 0; rep < o.reps; ++rep) {
    for (const ValueKind& k : kKinds) {
      {
        RunDirectory run(o.dir);
        Result r = runSelfChild(o, run.path(), {"small-vector", {std::string("--value=") + k.name}, {}});
        // The vector has no call path, so a single run is entered under both and the two tables
        // show the same figures.
        for (CallPath p : paths) {
          Figures& f = figures[key(p, k.name, "vector")];
          f.failed |= get(r, "status") != 0;
          f.push.push_back(get(r, "push_ns"));
          f.pop.push_back(get(r, "pop_ns"));
        }
      }
      for (CallPath p : paths) {
        std::vector<std::string> args = {std::string("--value=") + k.name,
                                         std::string("--calls=") + pathName(p)};
        if (haveMex) {
          for (const std::string& s : streams) {
            RunDirectory run(o.dir);
            const bool noVerify = s == "MB_AIO/noverify";
            // "MB_AIO/noverify" is only a column name: the stack gets the type MB_AIO, with the
            // last field switching verification off.
            StackConfig config{noVerify ? "MB_AIO" : s, false, o.pool, o.numBuffers, !noVerify};
            std::vector<std::string> streamArgs = args;
            if (s == "nullstream") streamArgs.push_back("--push-only");
            Result r = runSelfChild(o, run.path(),
                                    {"small", streamArgs, stackEnvironment(config, run.path(), o.verbose)});
            Figures& f = figures[key(p, k.name, s)];
            // A child can exit with 0 and still have counted wrong values, so both are tested.
            f.failed |= get(r, "status") != 0 || get(r, "errors") > 0;
            f.push.push_back(get(r, "push_ns"));
            f.pop.push_back(get(r, "pop_ns"));
          }
        }
        if (haveEmpty) {
          RunDirectory run(o.dir);
          std::vector<std::string> emptyArgs = args;
          emptyArgs.push_back("--empty");
          Result r = runSelfChild(o, run.path(), {"small", emptyArgs, {}});
          Figures& f = figures[key(p, k.name, "empty")];
          // No test of errors here: with --empty the child checks no values.
          f.failed |= get(r, "status") != 0;
          f.push.push_back(get(r, "push_ns"));
          f.pop.push_back(get(r, "pop_ns"));
        }
      }
    }
  }

  bool ok = true;
  for (CallPath p : paths) {
    Table table(std::string("Small values, ") +
                    (p == CallPath::Direct ? "direct calls of mexFunction" : "calls through MexFile::call") +
                    ": nanoseconds per call, " + std::to_string(o.smallCount) + " pushes then pops",
                {"value", "record B", "MB_AIO push", "MB_AIO pop", "MB_AIO VELM_VERIFY=0 push",
                 "MB_AIO VELM_VERIFY=0 pop", "stringstream push",
                 "stringstream pop", "nullstream push", "vector<char> push", "vector<char> pop",
                 "empty MEX push-call", "empty MEX pop-call", "MB_AIO push - empty", "MB_AIO pop - empty"});
    for (const ValueKind& k : kKinds) {
      // A column that was never run shows "-" and leaves the result alone; a failed one shows
      // "FAILED" and, through the captured ok, makes the whole function return false.
      auto cell = [&](const std::string& column, bool push) -> Cell {
        auto it = figures.find(key(p, k.name, column));
        if (it == figures.end()) return Cell("-");
        if (it->second.failed) {
          ok = false;
          return Cell("FAILED");
        }
        return num(median(push ? it->second.push : it->second.pop), 0);
      };
      // The stack's own share as a difference of two medians: 250 ns with the stack and 40 ns
      // empty give 210. If either side is missing or failed it shows "-" without touching ok,
      // since cell() already reports the failure.
      auto own = [&](bool push) -> Cell {
        auto s = figures.find(key(p, k.name, "MB_AIO")), e = figures.find(key(p, k.name, "empty"));
        if (s == figures.end() || e == figures.end() || s->second.failed || e->second.failed)
          return Cell("-");
        return num(median(push ? s->second.push : s->second.pop) -
                       median(push ? e->second.push : e->second.pop), 0);
      };
      // The cells must follow the order of the 15 headings above; nullstream has a push column
      // only.
      table.addRow({k.label, num(double(recordBytes(k)), 0), cell("MB_AIO", true), cell("MB_AIO", false),
                    cell("MB_AIO/noverify", true), cell("MB_AIO/noverify", false), cell("stringstream", true), cell("stringstream", false), cell("nullstream", true),
                    cell("vector", true),
                    cell("vector", false), cell("empty", true), cell("empty", false), own(true),
                    own(false)});
    }
    if (p == CallPath::Direct)
      table.addNote("Direct calls: the loader loads the file, the benchmark then calls its mexFunction itself;"
                    " the time is the MEX file's own work plus the stand-in matrix API it calls. The empty"
                    " MEX file's call is the same call into a file that does nothing.");
    else
      table.addNote("Through MexFile::call, which also checks every call and captures its output: the host's"
                    " cost is in every figure; the difference to the empty MEX file is the stack's own.");
    table.addNote("vector<char>: the same record items appended to one std::vector<char>, then copied"
                  " back out from the end item by item. Median of " + std::to_string(o.reps) + " run(s).");
    if (!haveMex) table.addNote("No MEX file given (--mex): no stack columns.");
    table.print(out);
  }
  return ok;
}

// Times all pushes, then all pops, of one value and prints the means in nanoseconds. Through the
// loader the count is a twentieth of smallCount but at least 1000: 100000 becomes 5000, while
// 10000 would give 500 and is raised to 1000. The means divide by this count, so both paths stay
// comparable.
int childSmallStack(const Options& o, const std::vector<std::string>& args) {
  const std::string kind = argValue(args, "--value");
  const CallPath path = callPathOf(args);
  const bool empty = std::find(args.begin(), args.end(), "--empty") != args.end();
  const bool pushOnly = std::find(args.begin(), args.end(), "--push-only") != args.end();
  // The loader's per-call checks and output capture make its calls costly;
  // fewer of them still give stable nanoseconds.
  const std::uint64_t count = path == CallPath::Loader ? std::max<std::uint64_t>(o.smallCount / 20, 1000)
                                                        : o.smallCount;
  MxPtr value = makeValue(kind);
  std::uint64_t errors = 0;
  double pushSeconds = 0, popSeconds = 0;
  {
    const std::string& file = empty ? o.emptyMexPath : o.mexPath;
    MexSession stack(file, path, true);
    requireLoaded(stack, file);
    // Made before the clocks start, so that the empty calls, like those of the session, do not pay
    // for creating their mode argument.
    MxPtr pushMode(mexhost::makeScalar(1)), popMode(mexhost::makeScalar(0));
    if (empty) {
      const double t0 = now();
      // Passes a mode and the value as a push does, but requests no output: a file that does
      // nothing returns none, and call() would throw for that.
      for (std::uint64_t i = 0; i < count; ++i) stack.callWithoutOutput({pushMode.get(), value.get()});
      pushSeconds = now() - t0;
      const double t1 = now();
      for (std::uint64_t i = 0; i < count; ++i) stack.callWithoutOutput({popMode.get()});
      popSeconds = now() - t1;
    } else {
      const double t0 = now();
      for (std::uint64_t i = 0; i < count; ++i) stack.pushValue(value.get());
      pushSeconds = now() - t0;
      // Outside the timed part; catches pushes that were dropped without an error.
      if (stack.count() != double(count)) ++errors;
      if (pushOnly) {
        (void)stack.reset();
        // NaN marks the pop time as not measured, where 0 would read as a real figure. The reset
        // before it brings the count to 0, as the check at the end expects.
        popSeconds = std::nan("");
      }
      const double t1 = now();
      for (std::uint64_t i = 0; i < count && !pushOnly; ++i) {
        MxPtr back = stack.popValue();
        // Only the last pop, which returns the first value pushed, is compared. Comparing every
        // value would add the cost of isEqual to each pop.
        if (i + 1 == count && !mexhost::isEqual(back.get(), value.get())) ++errors;
      }
      // Skipped for push-only runs, or the time of the empty loop would replace the NaN.
      if (!pushOnly) popSeconds = now() - t1;
      if (stack.count() != 0) ++errors;
    }
  }
  // Printed once the session is gone, so the MEX file has been cleared by then. Seconds over count
  // times 1e9: 0.02 s for 100000 calls is 200 ns.
  std::cout << formatResult({{"push_ns", pushSeconds / double(count) * 1e9},
                             {"pop_ns", popSeconds / double(count) * 1e9},
                             {"errors", double(errors)},
                             {"count", double(count)}});
  return 0;
}

// The baseline without any MEX call: the same item sizes, appended and taken off again in plain
// memory.
int childSmallVector(const Options& o, const std::vector<std::string>& args) {
  const ValueKind& k = kindNamed(argValue(args, "--value"));
  const std::uint64_t count = o.smallCount;
  // The item bytes come from a fixed source, as the stack's come from the
  // value; the pop copies each item out into a destination.
  char source[128];
  std::memset(source, 0x3C, sizeof source);
  char destination[128];
  // Nothing is reserved, so the push time includes the vector's reallocations as it grows.
  std::vector<char> stack;
  std::uint64_t sink = 0;
  const double t0 = now();
  for (std::uint64_t i = 0; i < count; ++i)
    for (std::size_t s : k.items) stack.insert(stack.end(), source, source + s);
  const double pushSeconds = now() - t0;
  const double t1 = now();
  for (std::uint64_t i = 0; i < count; ++i) {
    // Backwards, because the last item written lies at the end. For the scalar, 12 bytes in all,
    // the 4-byte item at offset 8 comes off first, then the 8-byte one at offset 0.
    for (auto it = k.items.rbegin(); it != k.items.rend(); ++it) {
      // Has to come before the resize, which gives up these bytes. The subtraction cannot wrap,
      // since the pops mirror the pushes item by item.
      std::memcpy(destination, stack.data() + stack.size() - *it, *it);
      // Shrinking keeps the vector's capacity, so no pop pays for a reallocation.
      stack.resize(stack.size() - *it);
      // Uses a byte of each copy, and the sum reaches the output below; otherwise the compiler
      // could drop the copies as unused.
      sink += std::uint8_t(destination[0]);
    }
  }
  const double popSeconds = now() - t1;
  std::cout << formatResult({{"push_ns", pushSeconds / double(count) * 1e9},
                             {"pop_ns", popSeconds / double(count) * 1e9},
                             {"sink", double(sink % 2)}});
  // Bytes left over mean that pushes and pops did not match; the exit status 1 then makes the
  // parent show the vector columns as failed.
  return stack.empty() ? 0 : 1;
}

}  // namespace bench
