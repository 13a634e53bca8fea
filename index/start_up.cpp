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

IndexLayer::~IndexLayer() {
    releaseBlock(nodeDataArea);
    releaseBlock(nodePool);
}

int16_t IndexLayer::writeBackPooledNodes(FileControl* host) { return writeBackFileNodes(*this, host); }

int16_t initFileTables(IndexLayer& ix, int16_t buffers, int16_t files, int16_t sectors) {
    ix.ioError = 0;
    if (buffers < 3 || sectors < 1 || files < 0) return setIoError(ix, BAD_START_ARGS);
    if (ix.fileTable != nullptr) return setIoError(ix, ALREADY_STARTED);

    // Each block is at most 65535 bytes; a node image that alone passes that
    // fails the same way.
    const uint32_t imageSize = 128u * static_cast<uint32_t>(sectors) + nodeSpareBytes;
    // The three blocks are held in local pointers until all of them exist, and each failure
    // releases what was obtained before it. The handle is written only after the last allocation,
    // so a failed start leaves ix.fileTable null and a later call is not refused as
    // ALREADY_STARTED.
    auto* pool = static_cast<NodeBuffer*>(zeroAlloc(static_cast<uint16_t>(buffers), sizeof(NodeBuffer)));
    if (pool == nullptr) return setIoError(ix, NO_MEMORY);
    auto* table = static_cast<FileControl*>(zeroAlloc(static_cast<uint16_t>(files), sizeof(FileControl)));
    if (table == nullptr) {
        releaseBlock(pool);
        return setIoError(ix, NO_MEMORY);
    }
    // The size is tested while still 32 bits wide, before the cast narrows it: 512 sectors already
    // give 128 * 512 = 65536, which the cast would cut to a far smaller image.
    auto* area = imageSize > 0xFFFFu ? nullptr
                                     : static_cast<uint8_t*>(zeroAlloc(static_cast<uint16_t>(buffers),
                                                                        static_cast<uint16_t>(imageSize)));
    if (area == nullptr) {
        releaseBlock(table);
        releaseBlock(pool);
        return setIoError(ix, NO_MEMORY);
    }

    ix.nodePool = pool;
    ix.fileTable = table;
    ix.nodeDataArea = area;
    ix.bufferCount = buffers;
    ix.fileCount = files;
    ix.sectorsPerNode = sectors;
    ix.nodeUseCounter = 0;
    ix.fileUseCounter = 0;
    ix.openHandleCount = 0;

    for (int16_t i = 0; i < buffers; ++i) {
        NodeBuffer& b = ix.nodePool[i];
        // -1 marks the buffer as holding no file's node; 0 would not do, since it is a usable file
        // number.
        b.fileNumber = -1;
        b.dirty = false;
        b.lastUse = 0;
        // Buffers own no memory: buffer 2 points 2 * imageSize bytes into the shared area, so
        // these pointers end with nodeDataArea.
        b.image = ix.nodeDataArea + static_cast<uint32_t>(i) * imageSize;
        b.entryArea = b.image + nodeHeaderSize;
    }
    for (int16_t i = 0; i < files; ++i) {
        ix.fileTable[i].state = stateFree;
        ix.fileTable[i].lastUse = 0;
        ix.fileTable[i].handle = -1;
    }
    return 0;
}

// The null fileTable is what lets initFileTables run again, and the zero fileCount keeps loops
// over the table from entering it.
void releaseFileTables(IndexLayer& ix) {
    releaseBlock(ix.nodeDataArea);
    ix.nodeDataArea = nullptr;
    releaseBlock(ix.fileTable);
    ix.fileTable = nullptr;
    releaseBlock(ix.nodePool);
    ix.nodePool = nullptr;
    ix.fileCount = 0;
}

}  // namespace ixcore
