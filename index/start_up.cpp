// SPDX-License-Identifier: MIT
// Start-up of the library's three blocks (node pool, file table, node data
// area), allocated in one place and released in one place by close-all.
#include "index/start_up.h"

#include "files/errors.h"
#include "files/file_control.h"
#include "files/file_io.h"
#include "index/node.h"
#include "index/pool.h"

namespace ixcore {

int16_t initFileTables(int16_t buffers, int16_t files, int16_t sectors) {
    ioError = 0;
    if (buffers < 3 || sectors < 1 || files < 0) return setIoError(BAD_START_ARGS);
    if (fileTable != nullptr) return setIoError(ALREADY_STARTED);

    // Each block is at most 65535 bytes; a node image that alone passes that
    // fails the same way.
    const uint32_t imageSize = 128u * static_cast<uint32_t>(sectors) + nodeSpareBytes;
    auto* pool = static_cast<NodeBuffer*>(zeroAlloc(static_cast<uint16_t>(buffers), sizeof(NodeBuffer)));
    if (pool == nullptr) return setIoError(NO_MEMORY);
    auto* table = static_cast<FileControl*>(zeroAlloc(static_cast<uint16_t>(files), sizeof(FileControl)));
    if (table == nullptr) {
        releaseBlock(pool);
        return setIoError(NO_MEMORY);
    }
    auto* area = imageSize > 0xFFFFu ? nullptr
                                     : static_cast<uint8_t*>(zeroAlloc(static_cast<uint16_t>(buffers),
                                                                        static_cast<uint16_t>(imageSize)));
    if (area == nullptr) {
        releaseBlock(table);
        releaseBlock(pool);
        return setIoError(NO_MEMORY);
    }

    nodePool = pool;
    fileTable = table;
    nodeDataArea = area;
    bufferCount = buffers;
    fileCount = files;
    sectorsPerNode = sectors;
    nodeUseCounter = 0;
    fileUseCounter = 0;
    openHandleCount = 0;
    writeBackPooledNodes = writeBackFileNodes;

    for (int16_t i = 0; i < buffers; ++i) {
        NodeBuffer& b = nodePool[i];
        b.fileNumber = -1;
        b.dirty = 'n';
        b.lastUse = 0;
        b.image = nodeDataArea + static_cast<uint32_t>(i) * imageSize;
        b.entryArea = b.image + nodeHeaderSize;
    }
    for (int16_t i = 0; i < files; ++i) {
        fileTable[i].state = stateFree;
        fileTable[i].lastUse = 0;
        fileTable[i].handle = -1;
    }
    return 0;
}

void releaseFileTables() {
    releaseBlock(nodeDataArea);
    nodeDataArea = nullptr;
    releaseBlock(fileTable);
    fileTable = nullptr;
    releaseBlock(nodePool);
    nodePool = nullptr;
    fileCount = 0;
}

}  // namespace ixcore
