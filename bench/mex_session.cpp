/*
 * Loads a MEX file through mexhost and turns each stack operation into a call whose first argument
 * is a mode number. The constructor fixes the call path and builds the mode scalars; after that,
 * operations that return something go through call(), which either uses the function pointer
 * looked up in the loaded library or hands the call to the loader. Both paths report a failed call
 * as std::runtime_error, so callers need not know which one is in use. The direct path relies on
 * the loader having loaded the file first, and the destructor undoes the two steps in reverse. The
 * large test arrays are also built and checked here.
 */
#include "bench/mex_session.h"

#include <dlfcn.h>

#include <cstring>
#include <iostream>
#include <stdexcept>

#include "bench/stack_runs.h"

namespace bench {

CallPath callPathOf(const std::vector<std::string>& args) {
  for (const std::string& a : args)
    if (a == "--calls=loader") return CallPath::Loader;
  return CallPath::Direct;
}

MexSession::MexSession(const std::string& path, CallPath callPath) : path_(callPath) {
  std::string error;
  file_ = mexhost::MexFile::load(path, &error);
  if (!file_) throw std::runtime_error("cannot load " + path + ": " + error);
  // What the load printed (diagnostics of the stack's start-up) is passed on.
  std::cerr << file_->loadOutput().out << file_->loadOutput().err;
  if (callPath == CallPath::Direct) {
    // RTLD_NOLOAD gives a handle only if the library is already resident, so this finds the copy
    // the loader has initialised and never loads another. It still adds a reference, which the
    // destructor has to give back.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (handle_)
      function_ = reinterpret_cast<void (*)(int, mxArray*[], int, const mxArray*[])>(
          dlsym(handle_, "mexFunction"));
    // Also reached when dlopen gave no handle, since function_ starts as null.
    if (!function_) throw std::runtime_error("no mexFunction in " + path);
  }
  // Index and value agree, so mode(m) takes 0 to 6. Built once here, the scalars add no allocation
  // to timed calls.
  for (int m = 0; m < 7; ++m) modes_[m].reset(mexhost::makeScalar(m));
}

MexSession::~MexSession() {
  // The extra reference must go first, or the clear could not unload.
  if (handle_) dlclose(handle_);
  if (file_) {
    mexhost::ClearResult r = file_->clear();
    std::cerr << r.out << r.err;
    // Only reported, as a destructor must not throw.
    if (!r.unloaded) std::cerr << "bench: the MEX file was not unloaded: " << r.error << "\n";
  }
}

MxPtr MexSession::call(const std::vector<const mxArray*>& inputs) {
  if (path_ == CallPath::Direct) {
    mxArray* out[1] = {nullptr};
    try {
      function_(1, out, int(inputs.size()), const_cast<const mxArray**>(inputs.data()));
    } catch (const mexhost::MexError& e) {
      throw std::runtime_error("MEX call failed: " + e.identifier + " " + e.message);
    }
    if (!out[0]) throw std::runtime_error("MEX call gave no value");
    return MxPtr(out[0]);
  }
  mexhost::CallResult r = file_->call(1, inputs);
  if (!r.out.empty() || !r.err.empty()) std::cerr << r.out << r.err;
  if (r.failed) throw std::runtime_error("MEX call failed: " + r.identifier + " " + r.message);
  if (r.outputs.empty() || !r.outputs[0]) throw std::runtime_error("MEX call gave no value");
  return std::move(r.outputs[0]);
}

void MexSession::callWithoutOutput(const std::vector<const mxArray*>& inputs) {
  if (path_ == CallPath::Direct) {
    // One slot even though no output is requested: a MEX function may still set its first output,
    // which is then destroyed below.
    mxArray* out[1] = {nullptr};
    try {
      function_(0, out, int(inputs.size()), const_cast<const mxArray**>(inputs.data()));
    } catch (const mexhost::MexError& e) {
      throw std::runtime_error("MEX call failed: " + e.identifier + " " + e.message);
    }
    if (out[0]) mxDestroyArray(out[0]);
    return;
  }
  mexhost::CallResult r = file_->call(0, inputs);
  if (r.failed) throw std::runtime_error("MEX call failed: " + r.identifier + " " + r.message);
}

double MexSession::mode(int m) {
  MxPtr out = call({modes_[m].get()});
  return mxGetScalar(out.get());
}

double MexSession::push(const mxArray* value) {
  MxPtr out = call({modes_[1].get(), value});
  return mxGetScalar(out.get());
}

MxPtr MexSession::pop() { return call({modes_[0].get()}); }

double MexSession::count() { return mode(3); }

double MexSession::position() { return mode(4); }

// The result is dropped, but it goes through call(), so a flush that gives no value still throws.
void MexSession::flush() { (void)mode(5); }

double MexSession::reset() { return mode(2); }

MxPtr makeLargeValue() {
  MxPtr v(mxCreateDoubleMatrix(kLargeValueDoubles, 1, mxREAL));
  if (!v) throw std::bad_alloc();
  double* d = mxGetPr(v.get());
  // The pattern repeats every 1000 elements, from 0 to 249.75: element 1003 holds 3 * 0.25 = 0.75.
  for (std::uint64_t i = 0; i < kLargeValueDoubles; ++i) d[i] = double(i % 1000) * 0.25;
  return v;
}

double* valueData(const mxArray* value) { return mxGetPr(value); }

// Tests for null first, so that the result of a pop can be passed in unchecked. It compares the
// number of elements only, neither the shape nor the contents.
bool isLargeValue(const mxArray* value) {
  return value && mxIsDouble(value) && !mxIsComplex(value) &&
         mxGetNumberOfElements(value) == kLargeValueDoubles;
}

}  // namespace bench
