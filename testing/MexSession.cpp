/*
 * Loads a MEX file through the loader and calls it either with the loader's checks or straight at
 * its entry point. mex_ decides whether the session is usable: a failed constructor and clear()
 * both leave it null. The calls that throw all end in checkedCall, which picks the path and turns
 * a failure into an exception, while call, query and scalar go through mex_ whatever the path. The
 * free functions at the end judge a CallResult by its fields alone.
 */
#include "testing/MexSession.h"

#include <dlfcn.h>

#include <cmath>
#include <iostream>
#include <stdexcept>

namespace nubrel_testing {

MexSession::MexSession(const std::string& path, CallPath callPath, bool echo) : path_(callPath), echo_(echo) {
  mex_ = mexhost::MexFile::load(path, &error_);
  if (!mex_) return;
  if (echo_) std::cerr << mex_->loadOutput().out << mex_->loadOutput().err;
  if (callPath == CallPath::Direct) {
    // RTLD_NOLOAD takes a further reference to the library just loaded instead of loading
    // anything; clear() has to give it back.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (handle_)
      function_ = reinterpret_cast<void (*)(int, mxArray*[], int, const mxArray*[])>(dlsym(handle_, "mexFunction"));
    // A null handle_ ends here too, as function_ then stays null.
    if (!function_) {
      error_ = "no mexFunction in " + path;
      (void)clear();
      return;
    }
  }
  // Made once and reused, so mode, pushValue and popValue create no mode array per call.
  for (int m = 0; m < 7; ++m) modes_[m].reset(mexhost::makeScalar(m));
}

MexSession::~MexSession() {
  if (mex_) (void)clear();
}

mexhost::CallResult MexSession::call(double mode, const mxArray* v, int nlhs) {
  // Made per call because mode may be any double, not only 0 to 6 as in modes_.
  mexhost::ArrayPtr m(mxCreateDoubleScalar(mode));
  std::vector<const mxArray*> inputs{m.get()};
  if (v) inputs.push_back(v);
  return mex_->call(nlhs, inputs);
}

mexhost::CallResult MexSession::query(const char* what) {
  mexhost::ArrayPtr q(mxCreateString(what));
  return mex_->call(1, {q.get()});
}

double MexSession::scalar(double mode) {
  const mexhost::CallResult r = call(mode);
  return r.failed || r.output(0) == nullptr ? std::nan("") : mxGetScalar(r.output(0));
}

// Needs mex_ set, so it can run once per session; mex_ is dropped even when the library stayed
// loaded.
mexhost::ClearResult MexSession::clear() {
  // The extra reference must go first, or the clear could not unload.
  if (handle_) dlclose(handle_);
  handle_ = nullptr;
  function_ = nullptr;
  mexhost::ClearResult c = mex_->clear();
  mex_.reset();
  if (echo_) {
    std::cerr << c.out << c.err;
    if (!c.unloaded) std::cerr << "the MEX file was not unloaded: " << c.error << "\n";
  }
  return c;
}

mexhost::ArrayPtr MexSession::checkedCall(const std::vector<const mxArray*>& inputs, int nlhs) {
  if (path_ == CallPath::Direct) {
    mxArray* out[1] = {nullptr};
    try {
      function_(nlhs, out, int(inputs.size()), const_cast<const mxArray**>(inputs.data()));
    } catch (const mexhost::MexError& e) {
      throw std::runtime_error("MEX call failed: " + e.identifier + " " + e.message);
    }
    // Takes ownership even with nlhs 0, since a MEX file may fill the first output unasked; the
    // array is then freed with the returned pointer.
    mexhost::ArrayPtr value(out[0]);
    if (nlhs > 0 && !value) throw std::runtime_error("MEX call gave no value");
    return value;
  }
  mexhost::CallResult r = mex_->call(nlhs, inputs);
  if (echo_ && (!r.out.empty() || !r.err.empty())) std::cerr << r.out << r.err;
  if (r.failed) throw std::runtime_error("MEX call failed: " + r.identifier + " " + r.message);
  if (nlhs == 0) return nullptr;
  if (r.outputs.empty() || !r.outputs[0]) throw std::runtime_error("MEX call gave no value");
  return std::move(r.outputs[0]);
}

void MexSession::callWithoutOutput(const std::vector<const mxArray*>& inputs) { (void)checkedCall(inputs, 0); }

double MexSession::mode(int m) {
  mexhost::ArrayPtr out = checkedCall({modes_[m].get()});
  return mxGetScalar(out.get());
}

double MexSession::pushValue(const mxArray* value) {
  mexhost::ArrayPtr out = checkedCall({modes_[1].get(), value});
  return mxGetScalar(out.get());
}

mexhost::ArrayPtr MexSession::popValue() { return checkedCall({modes_[0].get()}); }

double MexSession::count() { return mode(3); }

void MexSession::flush() { (void)mode(5); }

double MexSession::reset() { return mode(2); }

bool isStreamFailure(const mexhost::CallResult& r) {
  // The stream library's failure, or the exception of a stream buffer that
  // the iostream passed on once it had set its bad flag (its exception mask
  // asks for that), reported by the gateway's handler: on standard error,
  // or in the strict host's command window (out).
  return r.failed && r.identifier == "nubrel:mexfile" &&
         (r.err + r.out).find("error: nubrel_store: exception: '") != std::string::npos;
}

bool isRefusal(const mexhost::CallResult& r) {
  // rfind limited to position 0 matches only a prefix.
  return r.failed && r.message.rfind(kInitMessage, 0) == 0;
}

// Two arrays and one misuse "x" give "2 arrays left behind; misuse: x; ".
std::string leftovers(const mexhost::CallResult& r) {
  std::string text;
  if (r.leakedArrays) text += std::to_string(r.leakedArrays) + " arrays left behind; ";
  if (r.leakedAllocations) text += std::to_string(r.leakedAllocations) + " allocations left behind; ";
  for (const std::string& m : r.misuse) text += "misuse: " + m + "; ";
  return text;
}

}  // namespace nubrel_testing
