// The stream types of the VELM library: their numbers, names and parsing,
// and the one table that says, for each type, what chain lies under its
// iostream, which asynchronous I/O kind drives it, which settings that
// chain takes and whether this build has it (or refuses it, with which
// line). The factory, the block-buffered
// chain, the front end's start-up and the tests all read this table.
//
// Every function here is usable during static initialisation (the table is
// a constant) and from any thread; none keeps state.
#ifndef VELM_STREAMS_VELMSTREAMTYPES_H
#define VELM_STREAMS_VELMSTREAMTYPES_H

#include <cstdint>

#include "velm/asyncio/AsyncIOFactory.h"
#include "velm/file/IOSettings.h"

enum VelmStreamType : std::uint32_t {
  VELM_nullstream = 0,
  VELM_stringstream = 1,
  VELM_fstream = 2,
  VELM_unused1 = 3,
  VELM_SBB_Files = 4,
  VELM_unused2 = 5,
  VELM_unused3 = 6,
  VELM_MB_SyncIO = 7,
  VELM_MB_OSHints = 8,
  VELM_MB_AIO = 9,
  VELM_MB_MPIO = 10,
  VELM_CFile = 11,
  VELM_MB_LIBAIO = 12,
  VELM_WinFile = 13,
  VELM_MB_WIN = 14,
};

// "nullstream" ... "MB_WIN"; "unknown value in enumeration VelmStreamType"
// above 14.
const char* velmStreamTypeName(VelmStreamType type);
// The empty text for 0 to 14; the unknown-value text above.
const char* velmStreamTypeDescription(VelmStreamType type);
// 15.
std::uint32_t velmStreamTypeCount();
// The constant of that value; above 14 an error line on standard error and
// VELM_nullstream.
VelmStreamType velmStreamTypeAt(std::uint32_t index);
// Case-insensitive match of `name` against each type's name and "VELM_" +
// name. Null or empty: VELM_nullstream without error. No match: with `error`
// given, *error = 1 and VELM_nullstream silently; without, an error line on
// standard error and VELM_nullstream. *error is set to 0 first when given.
VelmStreamType parseVelmStreamType(const char* name, int* error = nullptr);

namespace VELM {

// What lies under the iostream of a stream type.
enum class StreamChain : std::uint8_t {
  Plain,         // a stream buffer of its own, no blocks (or nothing at all)
  FilePerBlock,  // block-buffered over BlockSinkSourceFiles, no asynchronous I/O
  OneFile,       // block-buffered over BlockSinkSourceAsyncIO on one file
};

// Where a type is built.
enum class StreamAvailability : std::uint8_t {
  Always,
  Never,       // a number kept free
  Windows,     // Windows builds only
  AsyncKind,   // wherever its asynchronous I/O kind is (asyncIOTypeAvailable)
};

struct StreamTypeInfo {
  VelmStreamType type;
  const char* name;
  StreamChain chain;
  // The kind that drives the one file (StreamChain::OneFile); AsyncIO_NONE
  // for the other chains, which have no asynchronous I/O object.
  AsyncIOType asyncKind;
  StreamAvailability availability;
  // What follows "error: stream type <name>" in the line that refuses the
  // type where it is not built (the line ends with "\n" after it).
  const char* refusal;
  // The settings that the chain's objects use, in the order in which they
  // use them as they are built (none for the plain types): the front end
  // reads these variables, and only these, in this order.
  IOSettingList settings;

  // A StreambufBlockerImpl over a block store, blocks of bufferSize /
  // numBuffers bytes.
  bool blockBuffered() const { return chain != StreamChain::Plain; }
  // Whether VELM::create builds the type in this build.
  bool built() const;
};

// The row of `type`; nullptr above 14.
const StreamTypeInfo* streamTypeInfo(VelmStreamType type);

// Every row, in value order (velmStreamTypeCount() of them).
const StreamTypeInfo* streamTypeTable();

}  // namespace VELM

#endif  // VELM_STREAMS_VELMSTREAMTYPES_H
