// The reader of stack records (record_format.h): takes the topmost record
// off the role streams, rebuilds its host value and keeps the value count.
//
// Threading: none; the host's calling thread, one call at a time.
#ifndef NUBREL_STACK_RECORD_READER_H
#define NUBREL_STACK_RECORD_READER_H

#include <cstdint>

#include "mex.h"
#include "stack/CallArrays.h"
#include "stack/record_format.h"

namespace nubrel {

// Reads the topmost record backwards, leaves both positions of the data
// stream at its first byte and takes one off `count` (nested records
// included; a count of 0 wraps, the caller stops it at 0). Returns the
// rebuilt value (nullptr only for an unset cell element's marker inside a
// cell); a struct whose rebuild function fails, or whose "nubrel_cname" is
// not a char array, is the value itself, and a handle that "str2func"
// cannot rebuild is its text, each after a warning line. Every array made,
// the value and its parts included,
// is kept in `arrays` (CallArrays.h): the caller hands the value over and
// releases the rest.
// A damaged record (no magic cookie, a class that push never writes, sizes
// beyond the bytes below, nesting beyond record::kMaxNestingDepth) or a
// failing creation call throws StackError (StackError.h), with the
// positions and `count` left anywhere: the caller puts them back. When the
// record was read but the bytes below it are not a record, the StackError
// has `damaged` set. On an empty stack the first backward seek fails and
// throws std::ios_base::failure (under the stack's exception mask).
mxArray* readRecord(const record::RoleStreams& streams, std::uint64_t& count, CallArrays& arrays);

}  // namespace nubrel

#endif  // NUBREL_STACK_RECORD_READER_H
