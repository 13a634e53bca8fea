// SPDX-License-Identifier: MIT
// Start-up of the file table and the node pool: the library's three blocks,
// which live from initFileTables to close-all.
#pragma once

#include <cstdint>

namespace ixcore {

// The node data area: bufferCount images of 128 x sectorsPerNode + nodeSpareBytes.
inline uint8_t* nodeDataArea = nullptr;

// Allocates the blocks, sets up every buffer and entry free, and hands
// closeFile the pool's write-back (writeBackPooledNodes). Takes no lock;
// 0 or the error (NO_MEMORY leaves none of the blocks), set in ioError.
int16_t initFileTables(int16_t bufferCount, int16_t fileCount, int16_t sectorsPerNode);

// Releases the three blocks of start-up (node data area, file table, node
// pool) and sets fileCount to 0; used by close-all.
void releaseFileTables();

}  // namespace ixcore
