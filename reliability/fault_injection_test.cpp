// Injected I/O faults through the whole stack: a test MEX file
// (faulty_stack_mex.cpp) runs the gateway and the stack over asynchronous
// I/O -> block store -> block-buffered stream buffer -> iostream, with a
// fault in the asynchronous I/O layer or in the store. For every chain, a
// clean run counts the calls of each operation; then every call of every
// operation is failed in turn, once and from then on, in each way, each case
// in a child process of its own (so a crash or a hang is seen as one). A
// second row per chain changes the bytes of completed reads under the block
// checks (or a block file on disk): caught, never a wrong value.
//
// Every case must end in one of two ways:
// - exact: every call works and every popped value is the one pushed;
// - recovered: the call that met the failure ends with the stream failure,
//   every later call is refused, and after a clear a new load works.
// Never a wrong value or another error (lost), a sync that reports success
// while the file does not hold the stack (unreported), a crash, a hang, or
// arrays, allocations or memory left behind (leaked). The suite prints a
// table of the cases by chain.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csetjmp>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "testing/gateway_test_support.h"
#include "mexhost.h"
#include "testing/child_process.h"
#include "reliability/FaultCase.h"
#include "testing/files.h"
#include "testing/MexSession.h"
#include "testing/output_capture.h"
#include "reliability/random_values.h"
#include "testing/direct_io.h"
#include "testing/ScopedEnv.h"
#include "testing/sanitizers.h"
#include "velm/asyncio/AsyncIOFactory.h"
#include "velm/compress/BlockCodec.h"
#include "velm/compress/BlockFilePacker.h"
#include "velm/compress/CompressingAsyncIO.h"
#include "velm/file/PosixFile.h"

namespace {

using mexhost::CallResult;
using nubrel_testing::FaultCase;
using nubrel_testing::MexSession;

constexpr double kCaseTimeout = 60;

using nubrel_testing::kSanitized;

// The values of every scenario: one of every class, in a fixed order.
std::vector<nubrel_testing::ValuePair>& scenarioValues() {
  static std::vector<nubrel_testing::ValuePair> values = nubrel_testing::RandomValues::oneOfEach();
  return values;
}

// For a compressing chain the same values with arrays that compress between
// them (integer-valued doubles, zeros, small indices), each larger than a
// block, so that the blocks go to the disk compressed and some raw.
std::vector<nubrel_testing::ValuePair>& compressibleScenarioValues() {
  static std::vector<nubrel_testing::ValuePair> values = [] {
    std::vector<nubrel_testing::ValuePair> all = nubrel_testing::RandomValues::oneOfEach();
    std::vector<double> counting(1500), zeros(1200, 0.0);
    for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<double>(i % 97);
    std::vector<std::int32_t> indices(2500);
    for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<std::int32_t>(i / 10);
    const std::pair<const char*, mxArray*> large[] = {
        {"double 1x1500 of integers", mexhost::makeDouble(counting, {1, 1500})},
        {"double 1x1200 of zeros", mexhost::makeDouble(zeros, {1, 1200})},
        {"int32 1x2500 of indices", mexhost::makeNumeric<std::int32_t>(indices)},
    };
    // Spread over the pushes of both phases of the script.
    const std::size_t at[] = {2, all.size() / 2, all.size() * 3 / 4};
    for (int i = 2; i >= 0; --i) {
      nubrel_testing::ValuePair pair;
      pair.pushed.reset(large[i].second);
      pair.expected.reset(nubrel_testing::expectedAfterRoundTrip(large[i].second));
      pair.kind = large[i].first;
      all.insert(all.begin() + static_cast<std::ptrdiff_t>(at[i]), std::move(pair));
    }
    return all;
  }();
  return values;
}

std::vector<nubrel_testing::ValuePair>& valuesFor(const FaultCase& c) {
  return c.compression != 0 ? compressibleScenarioValues() : scenarioValues();
}

struct Step {
  enum Kind { Push, Pop, Flush, Sync, Count, Position } kind;
  int value = -1;  // Push: index into scenarioValues()
};

// Pushes spanning many blocks, pops that read blocks back from the file,
// flushes and syncs in between, and the stack popped empty at the end.
std::vector<Step> script(const FaultCase& c) {
  const int n = static_cast<int>(valuesFor(c).size());
  const int first = n * 2 / 3;
  std::vector<Step> steps;
  for (int i = 0; i < first; ++i) steps.push_back({Step::Push, i});
  steps.push_back({Step::Flush});
  for (int i = 0; i < 3; ++i) steps.push_back({Step::Pop});
  for (int i = first; i < n; ++i) steps.push_back({Step::Push, i});
  steps.push_back({Step::Sync});
  steps.push_back({Step::Count});
  steps.push_back({Step::Position});
  for (int i = 0; i < n - 3; ++i) steps.push_back({Step::Pop});
  steps.push_back({Step::Position});
  steps.push_back({Step::Sync});
  return steps;
}

// What the file of a compressing chain holds below `size`, read back as the
// chain reads it: each piece slot of the one file decompressed where it
// holds a whole compressed piece (blosc's header gives its stored size) and
// taken as it is otherwise; each block file unpacked. *compressed counts the
// pieces and block files found compressed.
std::string compressedDiskBytes(const FaultCase& c, std::size_t size, int* compressed) {
  const auto kind = static_cast<VELM::Compression>(c.compression);
  std::string bytes;
  if (c.hasAsyncIO()) {
    const std::uint64_t piece = VELM::CompressingAsyncIO::pieceSizeFor(c.blockSize, 1);
    const std::string name = c.dir + "/stack.nbk";
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) return "";
    const std::string file = nubrel_testing::readFileBytes(name, static_cast<std::size_t>(st.st_size));
    const VELM::BlockCodec codec(kind);
    for (std::uint64_t at = 0; bytes.size() < size && at < file.size(); at += piece) {
      const std::string slot = file.substr(at, piece);
      std::string logical(piece, '\0');
      std::uint32_t stored = 0;
      if (slot.size() >= 16) std::memcpy(&stored, slot.data() + 12, 4);  // little-endian cbytes
      if (stored != 0 && stored <= slot.size() && codec.decompress(slot.data(), stored, &logical[0], piece)) {
        bytes += logical;
        ++*compressed;
      } else {
        bytes += slot;
      }
    }
  } else {
    VELM::BlockFilePacker packer(kind, 1, c.blockSize, 1);
    for (std::uint64_t k = 0; bytes.size() < size; ++k) {
      const std::string name = c.dir + "/" + std::to_string(k) + "_stack.nbk";
      VELM::PosixFile file(name, VELM::OpenOptions::blockFileRead(), 0);
      if (!file.isOpen()) break;
      std::string block(c.blockSize, '\0');
      if (packer.read(file, name, file.size(), &block[0]) != 0) break;
      bytes += block;
      if (static_cast<std::uint64_t>(file.size()) < c.blockSize) ++*compressed;
    }
  }
  return bytes.substr(0, std::min(bytes.size(), size));
}

// What the file (or the block files) hold below `size`.
std::string diskBytes(const FaultCase& c, std::size_t size, int* compressed) {
  if (c.compression != 0) return compressedDiskBytes(c, size, compressed);
  const std::string name = c.dir + "/stack.nbk";
  if (c.hasAsyncIO()) return nubrel_testing::readFileBytes(name, size);
  std::string bytes;
  for (std::uint64_t k = 0; bytes.size() < size; ++k) {
    const std::string block = nubrel_testing::readFileBytes(c.dir + "/" + std::to_string(k) + "_stack.nbk", c.blockSize);
    bytes += block;
    if (block.size() < c.blockSize) break;
  }
  return bytes.substr(0, std::min(bytes.size(), size));
}

std::string describeCall(const Step& s, const FaultCase& c) {
  static const char* names[] = {"push", "pop", "flush (mode 5)", "sync (mode 2)", "count (mode 3)", "position (mode 4)"};
  std::string text = names[s.kind];
  if (s.kind == Step::Push) text += " of " + valuesFor(c)[s.value].kind;
  return text;
}

// After a load without fault: a few pushes and pops must work exactly.
std::string rebuiltStackWorks(const FaultCase& faulty) {
  FaultCase clean = faulty;
  clean.target = FaultCase::None;
  nubrel_testing::ScopedEnv env{{nubrel_testing::kFaultCaseVariable, clean.encode()}};
  MexSession s(FAULTY_STACK_MEX);
  if (!s.ok()) return "the rebuilt stack does not load: " + s.error();
  for (int i = 0; i < 3; ++i) {
    const CallResult r = s.push(valuesFor(clean)[i].pushed.get());
    if (r.failed) return "a push to the rebuilt stack failed: " + r.message;
  }
  for (int i = 2; i >= 0; --i) {
    const CallResult r = s.pop();
    std::string why;
    if (r.failed || !mexhost::isIdentical(r.output(0), valuesFor(clean)[i].expected.get(), &why)) {
      return "a pop from the rebuilt stack went wrong: " + (r.failed ? r.message : why);
    }
  }
  const double top = s.scalar(4);
  const mexhost::ClearResult cleared = s.clear();
  if (top != 0) return "the rebuilt stack ends at " + std::to_string(top) + " instead of 0";
  if (!cleared.unloaded) return "the rebuilt stack did not unload: " + cleared.error;
  return "";
}

// The job of one case, run in a child: "exact", "recovered", or what went
// wrong ("lost: ...", "unreported: ...", "leaked: ..."). With `withCalls` an
// exact run also reports the call counters (" calls=a,b,..."); a compressing
// one is "untested" unless its syncs found compressed blocks on the disk.
std::string runCase(FaultCase c, bool withCalls) {
  if (::mkdir(c.dir.c_str(), 0700) != 0) return "lost: cannot make " + c.dir;
  nubrel_testing::registerValueClasses();
  std::string verdict;
  {
    nubrel_testing::ScopedEnv env{{nubrel_testing::kFaultCaseVariable, c.encode()}};
    MexSession s(FAULTY_STACK_MEX);
    if (!s.ok()) return "lost: the test MEX file does not load: " + s.error();
    nubrel_testing::StringGateway reference;
    std::vector<int> stacked;  // indices of the values on the stack
    std::uint64_t count = 0;
    int compressed = 0;
    bool first = true;
    const std::vector<nubrel_testing::ValuePair>& values = valuesFor(c);
    for (const Step& step : script(c)) {
      CallResult r;
      switch (step.kind) {
        case Step::Push: r = s.push(values[step.value].pushed.get()); break;
        case Step::Pop: r = s.pop(); break;
        case Step::Flush: r = s.call(5); break;
        case Step::Sync: r = s.call(2); break;
        case Step::Count: r = s.call(3); break;
        case Step::Position: r = s.call(4); break;
      }
      const std::string left = nubrel_testing::leftovers(r);
      if (!left.empty()) return "leaked: " + describeCall(step, c) + ": " + left;
      if (r.failed) {
        if (nubrel_testing::isRefusal(r) && first && s.loadOutput().err.find("error") != std::string::npos) {
          verdict = "recovered";  // the failure struck while the stack was built
        } else if (!nubrel_testing::isStreamFailure(r)) {
          return "lost: " + describeCall(step, c) + " failed with " + r.identifier + ": " + r.message;
        } else {
          const CallResult next = s.call(3);
          if (!nubrel_testing::isRefusal(next)) {
            return "lost: after the stream failure of " + describeCall(step, c) + " the stack still answers (" +
                   (next.failed ? next.message : "a count") + ")";
          }
          verdict = "recovered";
        }
        break;
      }
      first = false;
      const double out = r.output(0) ? mxGetScalar(r.output(0)) : std::nan("");
      switch (step.kind) {
        case Step::Push: {
          const auto& v = values[step.value];
          (void)reference.push(v.pushed.get());
          stacked.push_back(step.value);
          ++count;
          if (out != (v.viaConversion ? 0.0 : static_cast<double>(count))) {
            return "lost: " + describeCall(step, c) + " gave " + std::to_string(out);
          }
          break;
        }
        case Step::Pop: {
          if (stacked.empty()) return "lost: a pop of an empty stack worked";
          const auto& v = values[stacked.back()];
          std::string why;
          if (!mexhost::isIdentical(r.output(0), v.expected.get(), &why)) {
            return "lost: the pop of " + v.kind + " gave " + mexhost::describe(r.output(0)) + ": " + why;
          }
          (void)reference.pop();
          stacked.pop_back();
          if (count > 0) --count;  // after a reset, pops stop the count at 0
          break;
        }
        case Step::Sync: {
          if (out != static_cast<double>(count)) return "lost: mode 2 gave " + std::to_string(out);
          count = 0;
          const std::string expected = reference.file.bytes();
          if (diskBytes(c, expected.size(), &compressed) != expected) {
            return "unreported: a sync reported success but the file does not hold the " +
                   std::to_string(expected.size()) + " bytes of the stack";
          }
          break;
        }
        case Step::Count:
          if (out != static_cast<double>(count)) return "lost: mode 3 gave " + std::to_string(out);
          break;
        case Step::Position:
          if (out != static_cast<double>(reference.file.bytes().size())) {
            return "lost: mode 4 gave " + std::to_string(out) + " instead of " +
                   std::to_string(reference.file.bytes().size());
          }
          break;
        case Step::Flush:
          if (out != 0) return "lost: mode 5 gave " + std::to_string(out);
          break;
      }
    }
    if (verdict.empty() && withCalls && c.compression != 0 && compressed == 0) {
      verdict = "untested: no block of the stack went to the disk compressed";
    }
    if (verdict.empty()) {
      verdict = "exact";
      if (withCalls) {
        const CallResult calls = s.query("calls");
        verdict += " calls=";
        for (std::size_t i = 0; i < mxGetNumberOfElements(calls.output(0)); ++i) {
          verdict += (i ? "," : "") + std::to_string(static_cast<long long>(mxGetPr(calls.output(0))[i]));
        }
      }
    }
    const mexhost::ClearResult cleared = s.clear();
    if (!cleared.unloaded) return "lost: clear did not unload the MEX file: " + cleared.error;
  }
  if (verdict == "recovered") {
    const std::string rebuilt = rebuiltStackWorks(c);
    if (!rebuilt.empty()) return "lost: " + rebuilt;
  }
  nubrel_testing::removeTree(c.dir);
  return verdict;
}

struct Tally {
  int tried = 0, exact = 0, recovered = 0, lost = 0, unreported = 0, leaked = 0, crashed = 0, hung = 0;
  void add(const Tally& o) {
    tried += o.tried, exact += o.exact, recovered += o.recovered, lost += o.lost;
    unreported += o.unreported, leaked += o.leaked, crashed += o.crashed, hung += o.hung;
  }
  int bad() const { return lost + unreported + leaked + crashed + hung; }
};

struct Chain {
  VelmStreamType type;  // block-buffered
  std::uint64_t numBuffers;
  VELM::Compression compression = VELM::Compression::Off;
};

// The faults to try for each operation of a layer: {op, way, errno}.
struct FaultKind {
  int target;
  int op;
  int way;
  int error;
  int counter;  // the call counter that bounds nth
};

std::vector<FaultKind> faultKinds(const FaultCase& chain) {
  using F = FaultCase;
  using nubrel_testing::CallCounter;
  std::vector<FaultKind> kinds = {
      {F::StoreLayer, F::WriteBlock, F::Refuse, EIO, CallCounter::kWriteBlockCalls},
      {F::StoreLayer, F::WriteBlock, F::AfterForwarding, EIO, CallCounter::kWriteBlockCalls},
      {F::StoreLayer, F::ReadBlock, F::Refuse, EIO, CallCounter::kReadBlockCalls},
      {F::StoreLayer, F::ReadBlock, F::AfterForwarding, EIO, CallCounter::kReadBlockCalls},
      {F::StoreLayer, F::PreReadBlock, F::Refuse, EIO, CallCounter::kPreReadBlockCalls},
      {F::StoreLayer, F::GetFreeBlock, F::Refuse, EIO, CallCounter::kGetFreeBlockCalls},
      {F::StoreLayer, F::GetFreeBlock, F::AfterForwarding, EIO, CallCounter::kGetFreeBlockCalls},
      {F::StoreLayer, F::SyncStore, F::Refuse, EIO, CallCounter::kSyncCalls},
      {F::StoreLayer, F::SyncStore, F::AfterForwarding, EIO, CallCounter::kSyncCalls},
  };
  if (chain.hasAsyncIO()) {
    const std::vector<FaultKind> aio = {
        {F::AsyncIOLayer, F::Iwrite, F::Errno, ENOSPC, CallCounter::kIwriteCalls},
        {F::AsyncIOLayer, F::Iwrite, F::Short, EIO, CallCounter::kIwriteCalls},
        {F::AsyncIOLayer, F::Iread, F::Errno, EIO, CallCounter::kIreadCalls},
        {F::AsyncIOLayer, F::Iread, F::Short, EIO, CallCounter::kIreadCalls},
        {F::AsyncIOLayer, F::SyncRead, F::Errno, EIO, CallCounter::kReadCalls},
        {F::AsyncIOLayer, F::SyncRead, F::Short, EIO, CallCounter::kReadCalls},
        {F::AsyncIOLayer, F::Waitsome, F::Interrupt, EINTR, CallCounter::kWaitsomeCalls},
    };
    kinds.insert(kinds.end(), aio.begin(), aio.end());
  }
  return kinds;
}

// Bytes changed silently under the block checks, after a read came back
// whole (a wrapper under the checks changes completed reads; for one file
// per block the block file is changed on disk before its read): never a
// wrong value, the direct reads recovered by an error.
std::vector<FaultKind> silentCorruptionKinds(const FaultCase& chain) {
  using F = FaultCase;
  using nubrel_testing::CallCounter;
  if (!chain.hasAsyncIO()) return {{F::StoreLayer, F::ReadBlock, F::ChangedOnDisk, 0, CallCounter::kReadBlockCalls}};
  return {
      {F::AsyncIOLayer, F::Iread, F::CorruptRead, 0, CallCounter::kIreadCalls},
      {F::AsyncIOLayer, F::SyncRead, F::CorruptRead, 0, CallCounter::kReadCalls},
  };
}

std::vector<int> parseCalls(const std::string& report) {
  std::vector<int> calls;
  const std::size_t at = report.find("calls=");
  if (at == std::string::npos) return calls;
  std::istringstream in(report.substr(at + 6));
  std::string item;
  while (std::getline(in, item, ',')) calls.push_back(std::stoi(item));
  return calls;
}

// Runs the clean case of `chain` in a child and returns its call counters.
::testing::AssertionResult countCalls(const FaultCase& clean, std::vector<int>* calls) {
  const nubrel_testing::ChildResult run =
      nubrel_testing::runJobInChild([clean] { return runCase(clean, true); }, kCaseTimeout);
  if (run.kind != nubrel_testing::ChildResult::Finished) {
    return ::testing::AssertionFailure() << clean.chain() << " without a fault: " << run.why << "\n" << run.err;
  }
  if (run.report.rfind("exact", 0) != 0) {
    return ::testing::AssertionFailure() << clean.chain() << " without a fault: " << run.report;
  }
  *calls = parseCalls(run.report);
  if (calls->size() != static_cast<std::size_t>(nubrel_testing::kCallCounterCount)) {
    return ::testing::AssertionFailure() << "no call counters in " << run.report;
  }
  return ::testing::AssertionSuccess();
}

// Every call counted by `counter` failed in turn (and two beyond the clean
// run's count, which reach the teardown if it makes any), once and from then
// on, in the way `k`.
void addCases(const FaultCase& clean, const FaultKind& k, const std::vector<int>& calls, const std::string& dir,
              int* caseNumber, std::vector<FaultCase>* cases) {
  for (int nth = 1; nth <= calls[k.counter] + 2; ++nth) {
    for (bool fromThenOn : {false, true}) {
      FaultCase c = clean;
      c.target = k.target;
      c.op = k.op;
      c.way = k.way;
      c.error = k.error;
      c.nth = static_cast<std::uint32_t>(nth);
      c.fromThenOn = fromThenOn;
      c.dir = dir + "/case-" + std::to_string((*caseNumber)++);
      cases->push_back(c);
    }
  }
}

// Runs the cases in children and sorts their outcomes; each case that went
// wrong adds a line to `problems`.
Tally runCases(const std::vector<FaultCase>& cases, std::vector<std::string>* problems) {
  std::vector<nubrel_testing::ChildJob> jobs;
  for (const FaultCase& c : cases) jobs.push_back([c] { return runCase(c, false); });
  const auto outcomes = nubrel_testing::runJobsInChildren(jobs, nubrel_testing::defaultParallelism(), kCaseTimeout);
  Tally t;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& o = outcomes[i];
    ++t.tried;
    std::string problem;
    if (o.kind == nubrel_testing::ChildResult::Hung) {
      ++t.hung;
      problem = "hung: " + o.why;
    } else if (o.kind == nubrel_testing::ChildResult::Crashed) {
      ++t.crashed;
      problem = "crashed: " + o.why;
    } else if (o.report == "exact") {
      ++t.exact;
    } else if (o.report == "recovered") {
      ++t.recovered;
    } else if (o.report.rfind("unreported", 0) == 0) {
      ++t.unreported;
      problem = o.report;
    } else if (o.report.rfind("leaked", 0) == 0) {
      ++t.leaked;
      problem = o.report;
    } else {
      ++t.lost;
      problem = o.report;
    }
    if (!problem.empty()) {
      problems->push_back(cases[i].chain() + "; " + cases[i].fault() + " -> " + problem +
                          (o.err.empty() ? "" : "\n    stderr: " + o.err.substr(0, 600)));
    }
  }
  return t;
}

FaultCase cleanCase(const Chain& chain, const std::string& dir, int* caseNumber) {
  FaultCase clean;
  clean.type = chain.type;
  clean.blockSize = chain.type == VELM_MB_LIBAIO ? 4096 : 64;  // direct I/O: aligned blocks
  // Compressed: blocks large enough to compress, one piece each.
  if (chain.compression != VELM::Compression::Off) clean.blockSize = 4096;
  clean.compression = static_cast<int>(chain.compression);
  clean.numBuffers = chain.numBuffers;
  clean.dir = dir + "/case-" + std::to_string((*caseNumber)++);
  return clean;
}

void printRow(const std::string& name, const Tally& t) {
  std::printf("%-90s %6d %9d %6d %5d %10d %6d %7d %4d\n", name.c_str(), t.tried, t.recovered, t.exact, t.lost,
              t.unreported, t.leaked, t.crashed, t.hung);
}

// Runs the fault table of `chains` (each fault kind, then the silent
// changes) and prints it; every case must end exact or recovered.
void runFaultTable(const std::vector<Chain>& chains, const std::string& dir) {
  std::vector<std::pair<std::string, Tally>> rows;
  std::vector<std::string> problems;
  int caseNumber = 0;
  for (const Chain& chain : chains) {
    const FaultCase clean = cleanCase(chain, dir, &caseNumber);
    std::vector<int> calls;
    ASSERT_TRUE(countCalls(clean, &calls));
    std::vector<FaultCase> cases;
    for (const FaultKind& k : faultKinds(clean)) addCases(clean, k, calls, dir, &caseNumber, &cases);
    rows.emplace_back(clean.chain(), runCases(cases, &problems));
    std::vector<FaultCase> silent;
    for (const FaultKind& k : silentCorruptionKinds(clean)) {
      addCases(clean, k, calls, dir, &caseNumber, &silent);
    }
    rows.emplace_back(clean.chain() + ", bytes changed silently", runCases(silent, &problems));
    // A changed prefetch is caught and its block read again at once (exact);
    // a changed read at once fails its pop (recovered).
    const bool readsAtOnce =
        !clean.hasAsyncIO() || calls[nubrel_testing::CallCounter::kReadCalls] > 0;
    if (readsAtOnce) {
      EXPECT_GT(rows.back().second.recovered, 0) << clean.chain() << ": no changed block was caught";
    }
  }

  Tally total;
  std::printf("\nInjected faults, by chain:\n");
  std::printf("%-90s %6s %9s %6s %5s %10s %6s %7s %4s\n", "chain", "tried", "recovered", "exact", "lost",
              "unreported", "leaked", "crashed", "hung");
  for (const auto& row : rows) {
    printRow(row.first, row.second);
    total.add(row.second);
  }
  printRow("all", total);
  std::printf("\n");
  std::fflush(stdout);

  for (std::size_t i = 0; i < problems.size() && i < 40; ++i) ADD_FAILURE() << problems[i];
  EXPECT_EQ(total.bad(), 0) << problems.size() << " cases went wrong";
  EXPECT_EQ(total.tried, total.exact + total.recovered);
}

TEST(FaultInjection, EveryFailedCallEndsExactOrRecoveredByError) {
  nubrel_testing::TempDir base("faults");
  ASSERT_TRUE(base.ok());
  std::vector<Chain> chains = {
      {VELM_SBB_Files, 1},
      {VELM_MB_SyncIO, 1},
      {VELM_MB_SyncIO, 3},
      {VELM_MB_AIO, 1},
      {VELM_MB_AIO, 3},
  };
  // The hinted kind takes the synchronous kind's paths plus one advice per
  // read; a sanitizer build, ten times slower per case, leaves it out.
  if (!kSanitized) chains.insert(chains.begin() + 3, {VELM_MB_OSHints, 3});
  if (VELM::streamTypeInfo(VELM_MB_LIBAIO)->built() && nubrel_testing::directIoWorksIn(base.path())) {
    chains.push_back({VELM_MB_LIBAIO, 1});
    chains.push_back({VELM_MB_LIBAIO, 3});
  }
  runFaultTable(chains, base.path());
}

// The same table with the blocks compressed: the faults and the changed
// bytes strike the compressed pieces under the compressing layer (and the
// packed block files), and the sync check reads the file back as the chain
// does.
TEST(FaultInjection, CompressedChainsEndExactOrRecoveredByError) {
  if (!VELM::BlockCodec::available()) GTEST_SKIP() << "this build has no blosc: blocks are never compressed";
  nubrel_testing::TempDir base("cfaults");
  ASSERT_TRUE(base.ok());
  constexpr auto kLz4 = VELM::Compression::Lz4;
  const std::vector<Chain> chains = {
      {VELM_SBB_Files, 1, kLz4},
      {VELM_MB_SyncIO, 3, kLz4},
      {VELM_MB_AIO, 1, kLz4},
      {VELM_MB_AIO, 3, kLz4},
  };
  runFaultTable(chains, base.path());
}

// The oracle itself: blocks that come back silently corrupted (first byte
// flipped, success reported) must show up as lost values, not pass as exact;
// also where the blocks went to the disk compressed (the change strikes
// above the compressing layer, after the checks).
TEST(FaultInjection, SilentlyCorruptedBlocksAreCaughtAsLost) {
  nubrel_testing::TempDir base("corrupt");
  ASSERT_TRUE(base.ok());
  std::vector<Chain> chains = {{VELM_MB_SyncIO, 3}};
  if (VELM::BlockCodec::available()) chains.push_back({VELM_MB_SyncIO, 3, VELM::Compression::Lz4});
  int caseNumber = 0;
  for (const Chain& chain : chains) {
    const FaultCase clean = cleanCase(chain, base.path(), &caseNumber);
    std::vector<int> calls;
    ASSERT_TRUE(countCalls(clean, &calls));
    ASSERT_GT(calls[nubrel_testing::kReadBlockCalls], 0);
    std::vector<FaultCase> cases;
    const FaultKind corrupt{FaultCase::StoreLayer, FaultCase::ReadBlock, FaultCase::Corrupt, 0,
                            nubrel_testing::kReadBlockCalls};
    addCases(clean, corrupt, calls, base.path(), &caseNumber, &cases);
    std::vector<std::string> problems;
    const Tally t = runCases(cases, &problems);
    // A read of a block whose first byte no pop looks at again, and the
    // cases past the last read, may stay exact.
    EXPECT_GE(t.lost, t.tried * 3 / 4) << clean.chain() << ": " << t.exact << " exact, " << t.unreported
                                       << " unreported";
    EXPECT_EQ(t.crashed + t.hung + t.leaked, 0) << clean.chain();
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Host failures during a pop: the host ends a pop of a nested value at each
// of its host events (every array made, every MATLAB function called, the
// arrays those make), by an error that unwinds the MEX file's frames or by
// abandoning them as MATLAB does; each case in a child of its own. "exact":
// the value popped whole afterwards, count and top as before.

#if NUBREL_TESTING_ASAN
extern "C" void __lsan_disable();
extern "C" void __lsan_enable();
#endif

namespace {

std::jmp_buf abandonPoint;

// What a call that the host ended had allocated is the host's to free (the
// loader does so at the end of a call; these calls go straight into the
// MEX file), and an abandoned call's frames never run again, in MATLAB as
// here: not a leak of the stack's.
void ignoreAllocations(bool ignore) {
#if NUBREL_TESTING_ASAN
  if (ignore) {
    __lsan_disable();
  } else {
    __lsan_enable();
  }
#else
  (void)ignore;
#endif
}

mxArray* nestedValueForHostFailures() {
  using namespace mexhost;
  return makeCell({1, 3},
                  {makeObject("HostFaultPoint", makeStruct({{"x", makeDouble({1, 2})}})),
                   makeStruct({{"h", makeFunctionHandle("cos")}, {"s", makeSparse(2, 2, {{1, 1, 3.5}})}}),
                   makeCell({1, 2}, {makeChar("text"), nullptr})});
}

// Pops with the host ending the call at event `k`, by `abandon`ing it or by
// a host error: true when the event came.
[[gnu::noinline]] bool failedAt(MexSession& s, std::size_t k, bool abandon) {
  if (setjmp(abandonPoint) != 0) {
    ignoreAllocations(false);
    return true;
  }
  ignoreAllocations(true);
  if (abandon) {
    mexhost::armHostFailure(k, [] { std::longjmp(abandonPoint, 1); });
  } else {
    mexhost::armHostFailure(k, [] { throw mexhost::MexError{"test:host", "host error"}; });
  }
  try {
    (void)s.popValue();
  } catch (const mexhost::MexError&) {
    ignoreAllocations(false);
    return true;
  } catch (const std::runtime_error&) {
    ignoreAllocations(false);
    return true;  // the stack's own error (a trapped callback failure)
  }
  ignoreAllocations(false);
  return false;
}

// True when the armed failure has run: it disarms as it fires, so the
// events go on being counted past `k`.
bool fired(std::size_t k) { return mexhost::hostEvents() >= k; }

// One case: "exact", "none" (the pop has fewer events), or what went wrong.
std::string hostFailureCase(const char* type, std::size_t k, bool abandon) {
  mexhost::resetRegistry();
  mexhost::registerObjectClass("HostFaultPoint", "nubrel_cname");
  MexSession s(NUBREL_STORE_MEX, nubrel_testing::CallPath::Direct);
  if (!s.ok()) return "lost: no session: " + s.error();
  mexhost::ArrayPtr v(nestedValueForHostFailures());
  mexhost::ArrayPtr below(mexhost::makeScalar(-1));
  s.pushValue(below.get());
  s.pushValue(v.get());
  // A first pop learns what is learnt once (element sizes); the counted
  // events are those of a later one.
  (void)s.popValue();
  s.pushValue(v.get());
  const double top = s.scalar(4);
  if (!failedAt(s, k, abandon)) {
    // An error inside the rebuild function, which the host call traps: the
    // object came back as its stored struct, nothing was lost.
    const bool trapped = fired(k);
    mexhost::disarmHostFailure();
    return trapped ? "recovered" : "none";
  }
  mexhost::disarmHostFailure();
  nubrel_testing::DescriptorCapture capture;
  const double count = s.count();
  const bool repaired = capture.finish().out.find("the previous call did not finish") != std::string::npos;
  if (repaired != abandon) return std::string("unreported: the repair line ") + (repaired ? "after an error" : "missing");
  if (count != 2 || s.scalar(4) != top) return std::string("lost: ") + type + ": the stack moved";
  mexhost::ArrayPtr again;
  try {
    again = s.popValue();
  } catch (const std::exception& e) {
    // The object's rebuild failing inside its own function gives the
    // stored struct: the value is not lost, but not the same either.
    return std::string("lost: the next pop failed: ") + e.what();
  }
  std::string why;
  if (!mexhost::isIdentical(again.get(), v.get(), &why)) {
    if (!abandon) return "recovered";  // a trapped error in the rebuild function: the stored struct
    return "lost: " + why;
  }
  mexhost::ArrayPtr last = s.popValue();
  return mxGetScalar(last.get()) == -1 && s.count() == 0 ? "exact" : "lost: the value below";
}

}  // namespace

TEST(FaultInjection, HostFailuresDuringAPopLeaveTheValueOnTheStack) {
  nubrel_testing::TempDir base("hostfaults");
  ASSERT_TRUE(base.ok());
  const char* const types[] = {"MB_AIO", "MB_SyncIO", "SBB_Files", "stringstream"};
  constexpr std::size_t kMaxEvents = 40;  // more than one pop makes
  std::printf("\nHost failures during a pop of a nested value, at each host event:\n");
  std::printf("%-64s %6s %9s %6s %5s %10s %6s %7s %4s\n", "way, stream type", "tried", "recovered", "exact",
              "lost", "unreported", "leaked", "crashed", "hung");
  Tally total;
  std::vector<std::string> problems;
  for (bool abandon : {false, true}) {
    for (const char* type : types) {
      nubrel_testing::ScopedEnv env{{"NUBREL_ASYNC_IO_TYPE", std::string(type)},
                             {"NUBREL_STACK_BUFFER_SIZE", std::string("65536")},
                             {"NUBREL_STACK_NUM_BUFFERS", std::string("4")},
                             {"NUBREL_STACK_VERBOSITY", std::string("0")},
                             {"NUBREL_STACK_FILE", std::nullopt},
                             {"NUBREL_STACK_DIR", base.path()}};
      std::vector<nubrel_testing::ChildJob> jobs;
      for (std::size_t k = 1; k <= kMaxEvents; ++k) {
        jobs.push_back([type, k, abandon] { return hostFailureCase(type, k, abandon); });
      }
      const auto outcomes =
          nubrel_testing::runJobsInChildren(jobs, nubrel_testing::defaultParallelism(), kCaseTimeout);
      Tally t;
      for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const auto& o = outcomes[i];
        if (o.kind == nubrel_testing::ChildResult::Finished && o.report == "none") continue;
        ++t.tried;
        const std::string at = std::string(abandon ? "abandoned" : "host error") + " at event " +
                               std::to_string(i + 1) + ", " + type + ": ";
        if (o.kind == nubrel_testing::ChildResult::Hung) {
          ++t.hung;
          problems.push_back(at + "hung");
        } else if (o.kind == nubrel_testing::ChildResult::Crashed) {
          ++t.crashed;
          problems.push_back(at + "crashed: " + o.why + " " + o.err.substr(0, 400));
        } else if (o.report == "exact") {
          ++t.exact;
        } else if (o.report == "recovered") {
          ++t.recovered;
        } else {
          ++t.lost;
          problems.push_back(at + o.report);
        }
      }
      EXPECT_GT(t.tried, 8) << type;
      printRow(std::string(abandon ? "abandoned by the host, " : "host error, ") + type, t);
      total.add(t);
    }
  }
  printRow("all", total);
  std::printf("\n");
  std::fflush(stdout);
  for (std::size_t i = 0; i < problems.size() && i < 40; ++i) ADD_FAILURE() << problems[i];
  EXPECT_EQ(total.bad(), 0);
}
