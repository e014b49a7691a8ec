// The host adapter: everything that differs between the hosts the MEX file
// runs in (MATLAB and its stand-in on one side, GNU Octave with
// NUBREL_HOST_OCTAVE on the other). The stack (stack/) and the gateway
// (gateway/) call the host's error and callback API through here only; the
// I/O library (velm/) never talks to the host.
#ifndef NUBREL_HOST_MEX_HOST_H
#define NUBREL_HOST_MEX_HOST_H

#include <exception>
#include <string>

#include "mex.h"

namespace nubrel {
namespace host {

// Calls the host function `name` with the one input `input` (borrowed) and
// one output. Returns the output, owned by the caller, or nullptr when the
// call failed; a failing function never ends the current MEX call (MATLAB
// and the stand-in: mexCallMATLABWithTrap, whose MException is destroyed
// here; Octave: mexCallMATLAB with the trap flag). When the call failed and
// `failure` is given, it receives the function's error message (empty when
// the host gives none, as Octave's trap flag).
mxArray* callFunction(const char* name, const mxArray* input, std::string* failure = nullptr);

// Ends the current MEX call with a host error: `identifier` may be nullptr
// for an error without identifier. `text` is passed as data, never as a
// format. Does not return.
[[noreturn]] void raiseError(const char* identifier, const std::string& text);

// True while an error raised by raiseError unwinds: the gateway's handler for
// std::exception must let such an exception pass untouched (Octave's error
// calls throw an exception derived from std::exception).
bool raisingError();

// Clears the mark that raisingError reports; called at the start of each
// MEX call.
void clearRaisingError();

// What the gateway does with a std::exception once it has reported it: must
// be called inside the handler that caught `error`. MATLAB and the stand-in
// get the same exception rethrown; Octave gets a host error carrying the
// exception's text with the identifier "nubrel:mexfile".
[[noreturn]] void rethrowToHost(const std::exception& error);

}  // namespace host
}  // namespace nubrel

#endif  // NUBREL_HOST_MEX_HOST_H
