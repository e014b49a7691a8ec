// Must not compile: the host adapter lies below the stack.
#include "host/mex_host.h"
#include "stack/NubrelMexStack.h"
