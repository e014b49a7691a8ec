#include "reliability/mex_session.h"

namespace nubrel_reliability {

bool isStreamFailure(const mexhost::CallResult& r) {
  // The stream library's failure, or the exception of a stream buffer that
  // the iostream passed on once it had set its bad flag (its exception mask
  // asks for that), reported by the gateway's handler: on standard error,
  // or in the strict host's command window (out).
  return r.failed && r.identifier == "MATLAB:unexpectedCPPexception" &&
         (r.err + r.out).find("error: nubrel_store: exception: '") != std::string::npos;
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

}  // namespace nubrel_reliability
