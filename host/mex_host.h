// The host adapter: everything that differs between the hosts the MEX file
// runs in (MATLAB and its stand-in on one side, GNU Octave with
// NUBREL_HOST_OCTAVE on the other). The stack (stack/) and the gateway
// (gateway/) call the host's error and callback API through here only; the
// I/O library (velm/) never talks to the host.
#ifndef NUBREL_HOST_MEX_HOST_H
#define NUBREL_HOST_MEX_HOST_H

#include <cstdint>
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
// the host gives none, as Octave's trap flag). A host interrupt (Octave:
// octave::interrupt_exception) passes through as it came. While the
// function runs, callbackInProgress() names it.
mxArray* callFunction(const char* name, const mxArray* input, std::string* failure = nullptr);

// The name of the host function that callFunction is running while this
// MEX file is entered again from inside it (a nested call), else nullptr.
// A callback that the host abandoned (it ended the MEX call without
// returning: Ctrl-C, an error that does not unwind) does not count for a
// call from above the frame that made it, nor for one from below once that
// frame is overwritten (a seal on it tells), and is then dropped.
const char* callbackInProgress();

// Forgets a callback that the host never returned from.
void forgetCallbacks();

// True for the host's own interrupt (Ctrl-C), which must leave the MEX call
// as the host's interrupt, not as an error of this MEX file.
bool isInterrupt(const std::exception& error);

// True for the host's own way of ending the session (Octave's
// octave::exit_exception, which exit(n) throws from inside a callback): it
// must leave the MEX call untouched, so that the host exits with its status.
// MATLAB shows neither its interrupt nor its exit to a MEX file.
bool isHostExit(const std::exception& error);

// When the host has an interrupt (Ctrl-C) pending that it has not raised
// yet, raises it now as the host's own interrupt; else returns. Push and pop
// call it last, inside their all-or-nothing scope, so that an interrupt that
// arrived while they ran undoes them instead of arriving after the value
// moved (Octave: octave_interrupt_state, one read of a variable, under a
// nanosecond; MATLAB and the stand-in show no pending interrupt: nothing).
void raisePendingInterrupt();

// A new real full array of class `id` (a numeric class or logical) and
// dimensions `dims`, zeros, owned by the caller, that the host can take as
// the call's output without copying it; nullptr when the host has no such
// way (MATLAB and the stand-in take mxCreate* arrays as they are) or makes
// none. Octave copies every array made by mxCreate* into a value of its own
// when the call returns, so that a pop of a large value needs its memory
// twice; an array that Octave made itself (zeros or false, called through
// mexCallMATLAB) and that is filled through mxGetData goes back as it is.
// Costs one call into the host: for large arrays only.
mxArray* createOutputArray(mwSize nd, const mwSize* dims, mxClassID id);

// False when the host could not copy `bytes` more of the call's output
// when the call returns (Octave copies every array made by mxCreate*: a
// trial allocation of that size, freed at once, says whether it would fail,
// as under an address-space limit); true in hosts that take the output as
// it is.
bool roomForOutputCopy(std::uint64_t bytes);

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


}  // namespace host
}  // namespace nubrel

#endif  // NUBREL_HOST_MEX_HOST_H
