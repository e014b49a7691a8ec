#include "velm/streams/velm_streams.h"

#include <cctype>
#include <iostream>
#include <memory>
#include <string>

#include "velm/asyncio/AsyncIOFactory.h"
#include "velm/diag/diag.h"
#include "velm/streams/StreambufNull.h"
#include "velm/streams/VelmStreamWrappers.h"
#ifdef _WIN32
#include "velm/streams/VelmStreamWrapperWinFile.h"
#endif

namespace {

constexpr std::uint32_t kTypeCount = 15;

constexpr const char* kTypeNames[kTypeCount] = {
    "nullstream", "stringstream", "fstream",   "unused1", "SBB_Files",
    "unused2",    "unused3",      "MB_SyncIO", "MB_OSHints", "MB_AIO",
    "MB_MPIO",    "CFile",        "MB_LIBAIO", "WinFile", "MB_WIN",
};

constexpr const char* kUnknownValue = "unknown value in enumeration VelmStreamType";

// strcasecmp in the C locale (which <strings.h> holds only on POSIX).
bool equalIgnoringCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const int x = std::tolower(static_cast<unsigned char>(*a));
    const int y = std::tolower(static_cast<unsigned char>(*b));
    if (x != y) return false;
    if (x == 0) return true;
  }
}

}  // namespace

const char* velmStreamTypeName(VelmStreamType type) {
  return type < kTypeCount ? kTypeNames[type] : kUnknownValue;
}

const char* velmStreamTypeDescription(VelmStreamType type) {
  return type < kTypeCount ? "" : kUnknownValue;
}

std::uint32_t velmStreamTypeCount() { return kTypeCount; }

VelmStreamType velmStreamTypeAt(std::uint32_t index) {
  if (index < kTypeCount) return static_cast<VelmStreamType>(index);
  *VELM::logStream << "error: VelmStreamType constant index " << static_cast<std::int32_t>(index)
            << " out of range\n";
  return VELM_nullstream;
}

VelmStreamType parseVelmStreamType(const char* name, int* error) {
  if (error != nullptr) *error = 0;
  if (name == nullptr || name[0] == '\0') return VELM_nullstream;
  for (std::uint32_t value = 0; value < kTypeCount; ++value) {
    const std::string prefixed = std::string("VELM_") + kTypeNames[value];
    if (equalIgnoringCase(name, kTypeNames[value]) || equalIgnoringCase(name, prefixed.c_str())) {
      return static_cast<VelmStreamType>(value);
    }
  }
  if (error != nullptr) {
    *error = 1;
  } else {
    *VELM::logStream << "error: unknown VelmStreamType constant named `" << name << "'\n";
  }
  return VELM_nullstream;
}

namespace VELM {

VelmStreamWrapper* create(const std::string& fileName, VelmStreamType type,
                          std::uint64_t bufferSize, std::uint64_t numBuffers,
                          std::uint32_t verbosity) {
  return create(fileName, type, bufferSize, numBuffers, verbosity, ChainSeams());
}

VelmStreamWrapper* create(const std::string& fileName, VelmStreamType type,
                          std::uint64_t bufferSize, std::uint64_t numBuffers,
                          std::uint32_t verbosity, const ChainSeams& seams,
                          const IOSettings& settings) {
  if (verbosity >= 1) {
    *logStream << "VELM::create: stream of type " << velmStreamTypeName(type) << ", buffer "
               << formatByteSize(bufferSize) << "\n";
  }
  switch (type) {
    case VELM_nullstream:
      // Always quiet, whatever the factory's level.
      return new VelmStreamWrapperSB(std::make_unique<StreambufNull>(0));
    case VELM_stringstream:
      return new VelmStreamWrapperSstream(bufferSize);
    case VELM_fstream:
      return new VelmStreamWrapperFstream(fileName, bufferSize);
    case VELM_CFile:
      return new VelmStreamWrapperCFile(fileName, bufferSize, verbosity);
    case VELM_SBB_Files:
      return new BlockSinkSourceWrapper(type, fileName, bufferSize, numBuffers, verbosity, seams,
                                        settings);
#ifdef _WIN32
    case VELM_WinFile:
      return new VelmStreamWrapperWinFile(fileName, bufferSize, verbosity);
    case VELM_MB_SyncIO:
    case VELM_MB_WIN:
      return new BlockSinkSourceWrapper(type, fileName, bufferSize, numBuffers, verbosity, seams,
                                        settings);
    case VELM_MB_OSHints:
      *logStream << "error: stream type " << velmStreamTypeName(type)
                 << " is not available, because posix_fadvise was not present\n";
      return nullptr;
    case VELM_MB_AIO:
      *logStream << "error: stream type " << velmStreamTypeName(type)
                 << " is not available, because aio.h was not present\n";
      return nullptr;
#else
    case VELM_MB_SyncIO:
    case VELM_MB_OSHints:
    case VELM_MB_AIO:
      return new BlockSinkSourceWrapper(type, fileName, bufferSize, numBuffers, verbosity, seams,
                                        settings);
#endif
    case VELM_unused1:
    case VELM_unused2:
    case VELM_unused3:
      *logStream << "error: stream type " << velmStreamTypeName(type) << " is not available\n";
      return nullptr;
    case VELM_MB_MPIO:
#ifdef NUBREL_WITH_MPI
      return new BlockSinkSourceWrapper(type, fileName, bufferSize, numBuffers, verbosity, seams,
                                        settings);
#else
      *logStream << "error: stream type " << velmStreamTypeName(type)
                 << " is not available, because MPI support was not enabled\n";
      return nullptr;
#endif
    case VELM_MB_LIBAIO:
      if (asyncIOTypeAvailable(AsyncIO_LIBAIO)) {
        return new BlockSinkSourceWrapper(type, fileName, bufferSize, numBuffers, verbosity, seams,
                                          settings);
      }
      *logStream << "error: stream type " << velmStreamTypeName(type)
                 << " is not available, because libaio.h was not present\n";
      return nullptr;
#ifndef _WIN32
    case VELM_WinFile:
    case VELM_MB_WIN:
      *logStream << "error: stream type " << velmStreamTypeName(type)
                 << " is only available on Windows systems\n";
      return nullptr;
#endif
  }
  return nullptr;  // above 14
}

}  // namespace VELM
