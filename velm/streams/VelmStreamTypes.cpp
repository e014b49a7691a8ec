/*
 * Keeps one constant table with a row per stream type and answers name, description, index and
 * parsing requests from it. A type's row sits at the index equal to its value, which is checked at
 * compile time, so lookups by value need only a range check before indexing. What an unknown value
 * yields depends on the function: a fixed text, a null row, or VELM_nullstream together with a log
 * line or error flag. Whether a type can be used is worked out on request from its row's
 * availability.
 */
#include "velm/streams/VelmStreamTypes.h"

#include "velm/diag/diag.h"

#include <cctype>
#include <iostream>
#include <string>

namespace {

using VELM::AsyncIOType;
using VELM::StreamAvailability;
using VELM::StreamChain;
using VELM::StreamTypeInfo;

// Sizes the table and bounds the lookups, so a new type needs this raised and a row added at its
// value. More rows than this do not compile.
constexpr std::uint32_t kTypeCount = 15;

// Rows that are available everywhere carry this text too, so the field is never null.
constexpr const char* kNotAvailable = " is not available";
constexpr const char* kWindowsOnly = " is only available on Windows systems";

// The settings each chain uses, in the order of use: the pool's alignment
// or the opening of the file (ODirect) first, the caching advice on the
// open file, the kind's own tuning, then the block checks of the chain
// assembly and the compressor above them. Native AIO always opens for
// direct I/O, so only its pool reads ODirect, after the checks.
using VELM::IOSetting;
constexpr IOSetting kFilePerBlock[] = {IOSetting::ODirect, IOSetting::Verify, IOSetting::Compress};
constexpr IOSetting kSynchronous[] = {IOSetting::ODirect, IOSetting::BufferCaching, IOSetting::Verify,
                                      IOSetting::Compress};
constexpr IOSetting kPosixAio[] = {IOSetting::ODirect, IOSetting::BufferCaching, IOSetting::AioTuning,
                                   IOSetting::Verify, IOSetting::Compress};
constexpr IOSetting kMpio[] = {IOSetting::ODirect, IOSetting::BufferCaching, IOSetting::MpioHints,
                               IOSetting::Verify, IOSetting::Compress};
constexpr IOSetting kLibaio[] = {IOSetting::BufferCaching, IOSetting::Verify, IOSetting::ODirect,
                                 IOSetting::Compress};
constexpr IOSetting kOverlapped[] = {IOSetting::ODirect, IOSetting::Verify, IOSetting::Compress};
// The empty list, used by every row whose chain is Plain.
constexpr VELM::IOSettingList kNone{};

// clang-format off
constexpr StreamTypeInfo kTable[kTypeCount] = {
  {VELM_nullstream,   "nullstream",   StreamChain::Plain,        VELM::AsyncIO_NONE,    StreamAvailability::Always,    kNotAvailable, kNone},
  {VELM_stringstream, "stringstream", StreamChain::Plain,        VELM::AsyncIO_NONE,    StreamAvailability::Always,    kNotAvailable, kNone},
  {VELM_fstream,      "fstream",      StreamChain::Plain,        VELM::AsyncIO_NONE,    StreamAvailability::Always,    kNotAvailable, kNone},
  {VELM_unused1,      "unused1",      StreamChain::Plain,        VELM::AsyncIO_NONE,    StreamAvailability::Never,     kNotAvailable, kNone},
  {VELM_SBB_Files,    "SBB_Files",    StreamChain::FilePerBlock, VELM::AsyncIO_NONE,    StreamAvailability::Always,    kNotAvailable,
   VELM::ioSettingList(kFilePerBlock)},
  {VELM_unused2,      "unused2",      StreamChain::Plain,        VELM::AsyncIO_NONE,    StreamAvailability::Never,     kNotAvailable, kNone},
  {VELM_unused3,      "unused3",      StreamChain::Plain,        VELM::AsyncIO_NONE,    StreamAvailability::Never,     kNotAvailable, kNone},
  {VELM_MB_SyncIO,    "MB_SyncIO",    StreamChain::OneFile,      VELM::AsyncIO_NONE,    StreamAvailability::AsyncKind, kNotAvailable,
   VELM::ioSettingList(kSynchronous)},
  {VELM_MB_OSHints,   "MB_OSHints",   StreamChain::OneFile,      VELM::AsyncIO_OSHINTS, StreamAvailability::AsyncKind,
   " is not available, because posix_fadvise was not present", VELM::ioSettingList(kSynchronous)},
  {VELM_MB_AIO,       "MB_AIO",       StreamChain::OneFile,      VELM::AsyncIO_AIO,     StreamAvailability::AsyncKind,
   " is not available, because aio.h was not present", VELM::ioSettingList(kPosixAio)},
  {VELM_MB_MPIO,      "MB_MPIO",      StreamChain::OneFile,      VELM::AsyncIO_MPIO,    StreamAvailability::AsyncKind,
   " is not available, because MPI support was not enabled", VELM::ioSettingList(kMpio)},
  {VELM_CFile,        "CFile",        StreamChain::Plain,        VELM::AsyncIO_NONE,    StreamAvailability::Always,    kNotAvailable, kNone},
  {VELM_MB_LIBAIO,    "MB_LIBAIO",    StreamChain::OneFile,      VELM::AsyncIO_LIBAIO,  StreamAvailability::AsyncKind,
   " is not available, because libaio.h was not present", VELM::ioSettingList(kLibaio)},
  {VELM_WinFile,      "WinFile",      StreamChain::Plain,        VELM::AsyncIO_NONE,    StreamAvailability::Windows,   kWindowsOnly,  kNone},
  {VELM_MB_WIN,       "MB_WIN",       StreamChain::OneFile,      VELM::AsyncIO_WINIO,   StreamAvailability::AsyncKind, kWindowsOnly,
   VELM::ioSettingList(kOverlapped)},
};
// clang-format on

constexpr bool rowsInValueOrder() {
  // Swapping MB_SyncIO and MB_OSHints, for example, would put a row with another value at index 7;
  // the result would be false and the build would stop.
  for (std::uint32_t i = 0; i < kTypeCount; ++i) {
    if (kTable[i].type != i) return false;
  }
  return true;
}
static_assert(rowsInValueOrder(), "the row of a type sits at its value");

constexpr const char* kUnknownValue = "unknown value in enumeration VelmStreamType";

// strcasecmp in the C locale (which <strings.h> holds only on POSIX).
bool equalIgnoringCase(const char* a, const char* b) {
  // Stops at the first difference or at the common end. A shorter string differs at its
  // terminator, so "aio" against "aio2" ends at 0 versus '2' and neither is read further.
  for (;; ++a, ++b) {
    // tolower is defined only for unsigned char values and EOF, so a negative char has to be
    // converted first.
    const int x = std::tolower(static_cast<unsigned char>(*a));
    const int y = std::tolower(static_cast<unsigned char>(*b));
    if (x != y) return false;
    if (x == 0) return true;
  }
}

}  // namespace

const char* velmStreamTypeName(VelmStreamType type) {
  // A value of 15 or more gets the fixed text instead of indexing past the table.
  return type < kTypeCount ? kTable[type].name : kUnknownValue;
}

const char* velmStreamTypeDescription(VelmStreamType type) {
  // Known types have an empty description; only an unknown value yields text.
  return type < kTypeCount ? "" : kUnknownValue;
}

std::uint32_t velmStreamTypeCount() { return kTypeCount; }

VelmStreamType velmStreamTypeAt(std::uint32_t index) {
  // A bad index logs a line and gives VELM_nullstream, which index 0 gives as well, so the result
  // alone does not show the error. The line prints the index as signed: 4294967295 appears as -1.
  if (index < kTypeCount) return kTable[index].type;
  *VELM::logStream << "error: VelmStreamType constant index " << static_cast<std::int32_t>(index)
            << " out of range\n";
  return VELM_nullstream;
}

VelmStreamType parseVelmStreamType(const char* name, int* error) {
  // Reset before any return, so the flag is 0 for a match and for an empty name.
  if (error != nullptr) *error = 0;
  // A missing name is no error and selects the null stream.
  if (name == nullptr || name[0] == '\0') return VELM_nullstream;
  for (const StreamTypeInfo& row : kTable) {
    // Both forms match in any letter case: "mb_aio" and "VELM_MB_AIO" give the same row.
    // Availability is not consulted, so "unused1" parses too; ask built() before using the result.
    const std::string prefixed = std::string("VELM_") + row.name;
    if (equalIgnoringCase(name, row.name) || equalIgnoringCase(name, prefixed.c_str())) {
      return row.type;
    }
  }
  // A caller that passes `error` does its own reporting and nothing is logged. Without it, the
  // line is the only sign of an unknown name.
  if (error != nullptr) {
    *error = 1;
  } else {
    *VELM::logStream << "error: unknown VelmStreamType constant named `" << name << "'\n";
  }
  return VELM_nullstream;
}

namespace VELM {

bool StreamTypeInfo::built() const {
  switch (availability) {
    case StreamAvailability::Always:
      return true;
    case StreamAvailability::Never:
      return false;
    case StreamAvailability::Windows:
#ifdef _WIN32
      return true;
#else
      return false;
#endif
    case StreamAvailability::AsyncKind:
      // The answer depends on the row's kind; for MB_SyncIO that is AsyncIO_NONE.
      return asyncIOTypeAvailable(asyncKind);
  }
  // Reached only for a value that no case handles, which counts as not built.
  return false;
}

// The pointer refers to the constant table, so it stays valid for the whole run and is not to be
// freed. Check for null when the value may be unknown.
const StreamTypeInfo* streamTypeInfo(VelmStreamType type) {
  return type < kTypeCount ? &kTable[type] : nullptr;
}

// There is no end marker: walk exactly velmStreamTypeCount() rows.
const StreamTypeInfo* streamTypeTable() { return kTable; }

}  // namespace VELM
