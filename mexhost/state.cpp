// Host-wide bookkeeping: which arrays are alive, which of them are
// temporaries of the running MEX call, the mxMalloc allocations and their
// call, the misuse recorded during a call, and the allocation limit.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "mexhost/array.h"
#include "mexhost.h"

namespace mexhost {
namespace detail {
namespace {

struct State {
  std::mutex mutex;
  std::unordered_set<const mxArray*> live;
  std::unordered_set<mxArray*> temporaries;
  // mxMalloc'd blocks; true for those that the running call allocated.
  std::unordered_map<void*, bool> allocations;
  bool callActive = false;
  std::vector<std::string> misuse;
  size_t limit = 0;  // 0: the machine's physical memory
};

State& state() {
  // Never destroyed: arrays may outlive static destruction of the tests.
  static State* s = new State;
  return *s;
}

size_t physicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return static_cast<size_t>(1) << 40;
  return static_cast<size_t>(pages) * static_cast<size_t>(pageSize);
}

}  // namespace

void misuse(const char* call, const std::string& what) {
  State& s = state();
  std::string line = std::string(call) + ": " + what;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.callActive) {
      s.misuse.push_back(std::move(line));
      return;
    }
  }
  std::fprintf(stderr, "mexhost: misuse: %s\n", line.c_str());
  std::fflush(stderr);
  std::abort();
}

bool isLive(const mxArray* a, const char* call) {
  if (a == nullptr) {
    misuse(call, "null array");
    return false;
  }
  bool live;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    live = s.live.count(a) != 0;
  }
  if (!live) misuse(call, "not a live array (destroyed already, or never created)");
  return live;
}

bool isKnown(const mxArray* a) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.live.count(a) != 0;
}

void registerArray(mxArray* a) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.live.insert(a);
  if (s.callActive) s.temporaries.insert(a);
}

void unregisterArray(mxArray* a) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.live.erase(a);
  s.temporaries.erase(a);
}

void releaseTemporary(mxArray* a) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.temporaries.erase(a);
}

bool isTemporary(const mxArray* a) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.temporaries.count(const_cast<mxArray*>(a)) != 0;
}

bool withinInput(const mxArray* a) {
  for (; a != nullptr; a = a->parent) {
    if (a->input) return true;
  }
  return false;
}

size_t limit() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.limit == 0) s.limit = physicalMemory();
  return s.limit;
}

bool beginCall() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.callActive) return false;
  s.callActive = true;
  s.temporaries.clear();
  s.misuse.clear();
  return true;
}

CallScope endCall() {
  State& s = state();
  CallScope scope;
  std::vector<mxArray*> leftovers;
  std::vector<void*> blocks;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    leftovers.assign(s.temporaries.begin(), s.temporaries.end());
    s.temporaries.clear();
    for (auto it = s.allocations.begin(); it != s.allocations.end();) {
      if (it->second) {
        blocks.push_back(it->first);
        it = s.allocations.erase(it);
      } else {
        ++it;
      }
    }
    scope.misuse = std::move(s.misuse);
    s.misuse.clear();
    s.callActive = false;
  }
  // A temporary may sit inside another one only if it was put there after
  // being counted; the checks of mxSetCell prevent that, so each is a root.
  for (mxArray* a : leftovers) destroyTree(a);
  for (void* p : blocks) std::free(p);
  scope.leakedArrays = leftovers.size();
  scope.leakedAllocations = blocks.size();
  return scope;
}

bool inCall() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.callActive;
}

void trackAllocation(void* p) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.allocations[p] = s.callActive;
}

bool untrackAllocation(void* p) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.allocations.erase(p) != 0;
}

}  // namespace detail

size_t allocationLimit() { return detail::limit(); }

void setAllocationLimit(size_t bytes) {
  detail::State& s = detail::state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.limit = bytes;
}

}  // namespace mexhost
