// Settings of the I/O library as the suites want them, built as values (the
// library never reads the environment): the defaults with one switch set.
#ifndef NUBREL_TESTING_IO_SETTINGS_H
#define NUBREL_TESTING_IO_SETTINGS_H

#include "velm/file/IOSettings.h"

namespace nubrel_testing {

// Direct I/O: the file opened with O_DIRECT, the pool's buffers aligned.
inline VELM::IOSettings directIOSettings(int oDirect = 1) {
  VELM::IOSettings settings;
  settings.oDirect = oDirect;
  return settings;
}

// Caching kept: no advice call and no advice line (the advice fails on a
// FIFO and would add lines that the suites do not look at).
inline VELM::IOSettings cachingSettings(int bufferCaching = 1) {
  VELM::IOSettings settings;
  settings.bufferCaching = bufferCaching;
  return settings;
}

}  // namespace nubrel_testing

#endif  // NUBREL_TESTING_IO_SETTINGS_H
