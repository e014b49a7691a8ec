// The host arrays that one push or pop has made and not yet handed on.
//
// The host frees the temporary arrays of a MEX call itself when the call
// ends in an error, and in MATLAB it may do so before any C++ destructor of
// the MEX file runs, or without running them at all. So no destructor here
// destroys an array: a call keeps what it makes in this list, hands an
// array over explicitly when a container or the caller takes it, and
// releases the rest itself at its end, or after a failure that it caught.
// After a call that the host abandoned, the next call forgets the list: the
// host has freed those arrays.
//
// Threading: none; the host's calling thread, one call at a time.
#ifndef NUBREL_STACK_CALLARRAYS_H
#define NUBREL_STACK_CALLARRAYS_H

#include <algorithm>
#include <vector>

#include "mex.h"

namespace nubrel {

class CallArrays {
 public:
  CallArrays() = default;
  CallArrays(const CallArrays&) = delete;
  CallArrays& operator=(const CallArrays&) = delete;

  // Keeps `a` (may be nullptr: nothing is kept) and returns it. Throws
  // std::bad_alloc when the list cannot grow, after destroying `a`.
  mxArray* keep(mxArray* a) {
    if (a == nullptr) return a;
    try {
      arrays_.push_back(a);
    } catch (...) {
      mxDestroyArray(a);
      throw;
    }
    return a;
  }

  // `a` now belongs to a container or to the caller: it is no longer
  // released here. Arrays are handed over in about the reverse order of
  // their making, so the search from the back is short.
  void handOver(const mxArray* a) {
    const auto it = std::find(arrays_.rbegin(), arrays_.rend(), a);
    if (it != arrays_.rend()) arrays_.erase(std::next(it).base());
  }

  // Destroys every array still kept, newest first.
  void releaseAll() {
    while (!arrays_.empty()) {
      mxArray* a = arrays_.back();
      arrays_.pop_back();
      mxDestroyArray(a);
    }
  }

  // Drops the list without destroying anything: the host freed the arrays
  // of a call it ended itself.
  void forget() { arrays_.clear(); }

  bool empty() const { return arrays_.empty(); }

 private:
  std::vector<mxArray*> arrays_;
};

}  // namespace nubrel

#endif  // NUBREL_STACK_CALLARRAYS_H
