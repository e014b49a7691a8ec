// Must not compile: the stack lies below the gateway.
#include "gateway/gateway.h"
#include "stack/NubrelMexStack.h"
