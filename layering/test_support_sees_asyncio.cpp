// Must not compile: the test support that the diagnostics and checksum
// suites link stops below the asynchronous I/O layer.
#include "testing/MemoryAsyncIO.h"
#include "testing/capture.h"
