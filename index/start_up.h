// SPDX-License-Identifier: MIT
// Start-up of the file table and the node pool: the library's three blocks,
// which live from initFileTables to close-all.
#pragma once

#include <cstdint>

#include "index/pool.h"

namespace ixcore {

// Allocates the blocks into the handle and sets up every buffer and entry
// free (closeFile then writes pooled nodes back through the handle's
// IndexLayer::writeBackPooledNodes). Takes no lock;
// 0 or the error (NO_MEMORY leaves none of the blocks), set in ioError.
int16_t initFileTables(IndexLayer& ix, int16_t buffers, int16_t files, int16_t sectors);

// Releases the three blocks of start-up (node data area, file table, node
// pool) and sets fileCount to 0; used by close-all.
void releaseFileTables(IndexLayer& ix);

}  // namespace ixcore
