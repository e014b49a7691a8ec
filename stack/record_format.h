// The stack's record format. Every pushed value is one record appended at
// the top of one byte stream; records are read backwards from the top.
//
// A record, from lower to higher stream positions:
//   payload of the class
//   dimensions d[0] .. d[nd-1] (Dimension each), then nd (DimCount) -- both
//     left out when the single-element flag is set (the value is 1x1)
//   type id (TypeId)
// Payloads:
//   full numeric, char, logical: real part, element size x element count
//     bytes in column-major order; then the imaginary part when complex
//   sparse: values (element size x nzmax), imaginary values when complex,
//     row indices (8 x nzmax), column starts (8 x (d[1] + 1)), nzmax
//   function handle: the "func2str" text without its terminating zero, then
//     its byte length (TextLength)
//   struct, n elements, nf fields: the record of every field value, element
//     by element and within an element field by field; then for each field
//     its name without terminating zero and the name's length (TextLength);
//     then nf (FieldCount)
//   cell, n elements: the record of every element, or kUnsetCellMarker in
//     place of an unset element
// Integers are native-endian (little-endian on x86-64) and packed without
// padding. There is no header, length or checksum: a record is found only
// through the type id just below the current position.
#ifndef NUBREL_STACK_RECORD_FORMAT_H
#define NUBREL_STACK_RECORD_FORMAT_H

#include <cstdint>
#include <iosfwd>

#include "mex.h"

namespace nubrel {
namespace record {

using TypeId = std::uint32_t;     // role 0
using DimCount = std::int32_t;    // role 1
using Dimension = std::uint64_t;  // role 2
using Nzmax = std::uint64_t;      // role 2
using TextLength = std::uint32_t; // role 2: low 32 bits of a byte length
using FieldCount = std::int32_t;  // role 2
using Index = std::uint64_t;      // role 3: sparse row indices and column starts

// Dimensions, nzmax, row indices and column starts go between the host's
// arrays and the stream byte for byte: the host's mwSize and mwIndex must
// be as wide as Dimension and Index (MATLAB's 64-bit API, -R2017b or
// -largeArrayDims; Octave built with 64-bit indices).
static_assert(sizeof(mwSize) == sizeof(Dimension), "the record format needs an 8-byte mwSize");
static_assert(sizeof(mwIndex) == sizeof(Index), "the record format needs an 8-byte mwIndex");

constexpr TypeId kCookieMask = 0xFFFF0000u;
constexpr TypeId kCookie = 0xB7E40000u;
constexpr TypeId kComplexFlag = 0x8000u;
constexpr TypeId kSparseFlag = 0x4000u;
// No dimensions stored; the value is 1x1.
constexpr TypeId kSingleElementFlag = 0x2000u;
constexpr TypeId kClassMask = 0x1FFFu;

// Stands for an unset cell element: cookie, single-element flag, class 0.
constexpr TypeId kUnsetCellMarker = kCookie | kSingleElementFlag;

// Class numbers with a record of their own (the host's class ids).
constexpr TypeId kUnknownClass = 0;
constexpr TypeId kCellClass = 1;
constexpr TypeId kStructClass = 2;
constexpr TypeId kLogicalClass = 3;
constexpr TypeId kCharClass = 4;
constexpr TypeId kVoidClass = 5;
constexpr TypeId kDoubleClass = 6;
constexpr TypeId kSingleClass = 7;
constexpr TypeId kUint64Class = 15;  // kDoubleClass .. kUint64Class: full numeric
constexpr TypeId kFunctionClass = 16;

// True for the classes stored as a numeric record (full, or sparse where
// the host allows it): logical, char, double, single, int8 .. uint64.
constexpr bool isNumericClass(TypeId c) {
  return c == kLogicalClass || c == kCharClass || (c >= kDoubleClass && c <= kUint64Class);
}

// The streams that a record's items go to, by role, borrowed from the stack.
// The stack hands out one stream for every role, so that the items of a
// record lie one after another; writer and reader use that only to gather
// items into fewer stream calls.
struct RoleStreams {
  std::iostream& types;      // role 0: type ids, the unset-cell marker
  std::iostream& dimCounts;  // role 1: dimension counts
  std::iostream& sizes;      // role 2: dimensions, nzmax, text lengths, field counts
  std::iostream& data;       // role 3: payloads; its positions are the stack's top
  bool one() const { return &types == &data && &dimCounts == &data && &sizes == &data; }
};

// The field of a stored struct that names the host function rebuilding an
// object from it.
constexpr const char* kClassNameField = "nubrel_cname";

// Deepest nesting of cells, structs and struct conversions that push writes
// and pop reads. Both recurse once per level, a few hundred bytes of the
// host thread's stack each; deeper values (or a damaged stack that claims
// them) are refused instead of overflowing that stack.
constexpr int kMaxNestingDepth = 1024;

}  // namespace record
}  // namespace nubrel

#endif  // NUBREL_STACK_RECORD_FORMAT_H
