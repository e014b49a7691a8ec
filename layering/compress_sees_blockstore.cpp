// Must not compile: the compressor lies below the block stores.
#include "velm/compress/CompressingAsyncIO.h"
#include "velm/blockstore/BlockSinkSource.h"
