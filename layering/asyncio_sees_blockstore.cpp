// Must not compile: the asynchronous I/O layer lies below the block stores.
#include "velm/asyncio/AsynchronousIO.h"
#include "velm/blockstore/BlockSinkSource.h"
