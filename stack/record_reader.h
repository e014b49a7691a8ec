// The reader of stack records (record_format.h): takes the topmost record
// off the role streams, rebuilds its host value and keeps the value count.
//
// Threading: none; the host's calling thread, one call at a time.
#ifndef NUBREL_STACK_RECORD_READER_H
#define NUBREL_STACK_RECORD_READER_H

#include <cstdint>

#include "mex.h"
#include "stack/record_format.h"

namespace nubrel {

// Reads the topmost record backwards, leaves both positions of the data
// stream at its first byte and takes one off `count` (nested records
// included). Returns the rebuilt value, owned by the caller, or nullptr when
// the record rebuilds to no value (the marker of an unset cell element, a
// failed "str2func", a failed rebuild of an object). A damaged record (no
// magic cookie, sizes beyond the bytes below, nesting beyond
// record::kMaxNestingDepth) or a failing creation call throws StackError
// (stack_error.h), with what was read consumed. On an empty stack the first
// backward seek fails and throws std::ios_base::failure (under the stack's
// exception mask).
mxArray* readRecord(const record::RoleStreams& streams, std::uint64_t& count);

}  // namespace nubrel

#endif  // NUBREL_STACK_RECORD_READER_H
