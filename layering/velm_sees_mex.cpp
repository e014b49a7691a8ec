// Must not compile: the I/O library never talks to the host.
#include "mex.h"
#include "velm/streams/velm_streams.h"
