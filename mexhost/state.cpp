// Host-wide bookkeeping: which arrays are alive, which of them are
// temporaries of the running MEX call, the mxMalloc allocations and their
// call, the misuse recorded during a call, and the allocation limit.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <atomic>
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
  // 0: the machine's physical memory. Read without the lock by every
  // creation; written under it.
  std::atomic<size_t> limit{0};
  // The arrays that passed the last liveness checks or were registered
  // last, so that the checks a MEX file makes on the few arrays of a call
  // take no lock. Entries are set under the lock while the array is in
  // `live` and cleared under it before the array leaves `live`: an array
  // found here is alive.
  static constexpr int kRecent = 4;
  std::atomic<const mxArray*> recent[kRecent] = {};
  int nextRecent = 0;  // under the lock

  bool isRecent(const mxArray* a) const {
    for (const auto& r : recent) {
      if (r.load(std::memory_order_acquire) == a) return true;
    }
    return false;
  }
  void addRecent(const mxArray* a) {  // under the lock
    if (isRecent(a)) return;
    recent[nextRecent].store(a, std::memory_order_release);
    nextRecent = (nextRecent + 1) % kRecent;
  }
  void dropRecent(const mxArray* a) {  // under the lock
    for (auto& r : recent) {
      if (r.load(std::memory_order_relaxed) == a) r.store(nullptr, std::memory_order_release);
    }
  }
};

State& state() {
  // Never destroyed: arrays may outlive static destruction of the tests.
  static State* s = new State;
  return *s;
}

#ifdef _WIN32
size_t physicalMemory() {
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return static_cast<size_t>(1) << 40;
  return static_cast<size_t>(status.ullTotalPhys);
}
#else
size_t physicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return static_cast<size_t>(1) << 40;
  return static_cast<size_t>(pages) * static_cast<size_t>(pageSize);
}
#endif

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
  State& s = state();
  if (s.isRecent(a)) return true;
  bool live;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    live = s.live.count(a) != 0;
    if (live) s.addRecent(a);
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
  if (s.callActive) {
    try {
      s.temporaries.insert(a);
    } catch (...) {
      s.live.erase(a);  // the caller frees the array
      throw;
    }
  }
  s.addRecent(a);
}

void unregisterArray(mxArray* a) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.dropRecent(a);
  s.live.erase(a);
  if (!s.temporaries.empty()) s.temporaries.erase(a);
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
  const size_t bytes = s.limit.load(std::memory_order_relaxed);
  if (bytes != 0) return bytes;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.limit.load(std::memory_order_relaxed) == 0) s.limit.store(physicalMemory(), std::memory_order_relaxed);
  return s.limit.load(std::memory_order_relaxed);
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
  s.limit.store(bytes, std::memory_order_relaxed);
}

}  // namespace mexhost
