/*
 * Builds a stream wrapper in two stages: the type's table row settles whether the type is known,
 * built and block-buffered, and only then does a switch choose among the plain types. All
 * block-buffered types share one wrapper class, which is told them apart by the row. The buffer
 * count, seams and settings reach that class alone.
 */
#include "velm/streams/velm_streams.h"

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

namespace VELM {

std::unique_ptr<VelmStreamWrapper> create(const std::string& fileName, VelmStreamType type,
                                          std::uint64_t bufferSize, std::uint64_t numBuffers,
                                          std::uint32_t verbosity) {
  // The explicit ChainSeams selects the longer overload; with five arguments this call would
  // resolve to itself and recurse without end.
  return create(fileName, type, bufferSize, numBuffers, verbosity, ChainSeams());
}

std::unique_ptr<VelmStreamWrapper> create(const std::string& fileName, VelmStreamType type,
                                          std::uint64_t bufferSize, std::uint64_t numBuffers,
                                          std::uint32_t verbosity, const ChainSeams& seams,
                                          const IOSettings& settings) {
  // Logged before the type is checked, so a refused type gets this line too.
  if (verbosity >= 1) {
    *logStream << "VELM::create: stream of type " << velmStreamTypeName(type) << ", buffer "
               << formatByteSize(bufferSize) << "\n";
  }
  const StreamTypeInfo* const row = streamTypeInfo(type);
  // Returns without an error line, unlike a known type that is not built.
  if (row == nullptr) return nullptr;  // above 14
  if (!row->built()) {
    *logStream << "error: stream type " << row->name << row->refusal << "\n";
    return nullptr;
  }
  // Has to precede the switch, which has no case for these types: VELM_MB_AIO, for example, would
  // fall to the default and be refused.
  if (row->blockBuffered()) {
    return std::make_unique<BlockSinkSourceWrapper>(*row, fileName, bufferSize, numBuffers,
                                                    verbosity, seams, settings);
  }
  switch (type) {
    case VELM_nullstream:
      // Always quiet, whatever the factory's level.
      return std::make_unique<VelmStreamWrapperSB>(std::make_unique<StreambufNull>(0));
    case VELM_stringstream:
      return std::make_unique<VelmStreamWrapperSstream>(bufferSize);
    case VELM_fstream:
      // The verbosity is not passed on, so at level 1 this type logs no removal line, while
      // VELM_CFile does.
      return std::make_unique<VelmStreamWrapperFstream>(fileName, bufferSize);
    case VELM_CFile:
      return std::make_unique<VelmStreamWrapperCFile>(fileName, bufferSize, verbosity);
#ifdef _WIN32
    case VELM_WinFile:
      return std::make_unique<VelmStreamWrapperWinFile>(fileName, bufferSize, verbosity);
#endif
    default:
      // A plain type that the table says is built but that this switch
      // does not know: refused as a build without it would refuse it.
      *logStream << "error: stream type " << row->name << row->refusal << "\n";
      return nullptr;
  }
}

}  // namespace VELM
