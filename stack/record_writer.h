// The writer of stack records (record_format.h): appends the record of one
// host value at the top of the role streams and keeps the value count.
//
// Threading: none; the host's calling thread, one call at a time.
#ifndef NUBREL_STACK_RECORD_WRITER_H
#define NUBREL_STACK_RECORD_WRITER_H

#include <cstdint>

#include "mex.h"
#include "stack/CallArrays.h"
#include "stack/record_format.h"

namespace nubrel {

// The record of a real full double of one element, the commonest value by
// far, with one write and without looking at its dimensions; adds one to
// `count` and leaves the read position at the new top. False, having touched
// nothing, for any other value or when the type and data roles are not one
// stream. The streams must be good. A failing write throws
// std::ios_base::failure (under the stack's exception mask).
[[nodiscard]] bool writeRealDoubleScalar(const record::RoleStreams& streams, std::uint64_t& count,
                                         const mxArray* value);

// Appends the record of `value` (never nullptr), nested values first, and
// leaves both positions of the data stream at the new top. Returns `count`
// after the push, which grows by one whatever is nested inside, or 0 when
// `value` was stored through its struct conversion ("toStruct").
// The arrays that the host calls give (the conversions, the texts) and the
// ones made on the way are kept in `arrays` (CallArrays.h) while they are
// needed; the caller releases what is left after a failure.
// A refused value (unexpected class; failed conversion, or one that gives
// anything but a struct whose "nubrel_cname" is a char row; a struct whose
// "nubrel_cname" is not a char row; failed "func2str", or a text that
// "str2func" cannot rebuild; a broken stream; nesting beyond
// record::kMaxNestingDepth) throws StackError
// (StackError.h) with part of the record written and `count` changed: the
// caller puts both back. A failing stream operation throws
// std::ios_base::failure. A function handle that the host reports as one
// that str2func cannot rebuild ("functions": a subfunction, a nested
// function, an anonymous function with captured variables) gets a warning
// line on standard output and is stored.
std::uint64_t writeRecord(const record::RoleStreams& streams, std::uint64_t& count,
                          const mxArray* value, CallArrays& arrays);

}  // namespace nubrel

#endif  // NUBREL_STACK_RECORD_WRITER_H
