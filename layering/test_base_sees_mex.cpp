// Must not compile: the base of the test support knows nothing of the host.
#include "mexhost.h"
#include "testing/files.h"
