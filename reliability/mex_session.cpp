#include "reliability/mex_session.h"


#include <cmath>

namespace nubrel_reliability {

bool isStreamFailure(const mexhost::CallResult& r) {
  // The stream library's failure, or the exception of a stream buffer that
  // the iostream passed on once it had set its bad flag (its exception mask
  // asks for that), reported by the gateway's handler.
  return r.failed && r.identifier == "MATLAB:unexpectedCPPexception" &&
         r.err.find("error: nubrel_store: exception: '") != std::string::npos;
}

bool isRefusal(const mexhost::CallResult& r) {
  return r.failed && r.message.rfind(kInitMessage, 0) == 0;
}

std::string leftovers(const mexhost::CallResult& r) {
  std::string text;
  if (r.leakedArrays) text += std::to_string(r.leakedArrays) + " arrays left behind; ";
  if (r.leakedAllocations) text += std::to_string(r.leakedAllocations) + " allocations left behind; ";
  for (const std::string& m : r.misuse) text += "misuse: " + m + "; ";
  return text;
}

StackSession::StackSession(const std::string& path) { mex_ = mexhost::MexFile::load(path, &error_); }

mexhost::CallResult StackSession::call(double mode, const mxArray* v, int nlhs) {
  mexhost::ArrayPtr m(mxCreateDoubleScalar(mode));
  std::vector<const mxArray*> inputs{m.get()};
  if (v) inputs.push_back(v);
  return mex_->call(nlhs, inputs);
}

mexhost::CallResult StackSession::query(const char* what) {
  mexhost::ArrayPtr q(mxCreateString(what));
  return mex_->call(1, {q.get()});
}

double StackSession::scalar(double mode) {
  const mexhost::CallResult r = call(mode);
  return r.failed || r.output(0) == nullptr ? std::nan("") : mxGetScalar(r.output(0));
}

mexhost::ClearResult StackSession::clear() {
  mexhost::ClearResult c = mex_->clear();
  mex_.reset();
  return c;
}

}  // namespace nubrel_reliability
