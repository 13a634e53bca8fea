// SPDX-License-Identifier: MIT
// The node buffer pool: finding a node in it or reading it in, choosing the
// buffer to reuse, writing changed nodes, and the root of an index.
#include "index/pool.h"

#include <cassert>
#include <cstring>
#include <vector>

#include "files/build.h"
#include "files/errors.h"
#include "files/file_header.h"
#include "files/file_io.h"
#include "files/space_header.h"
#include "locks/byte_locks.h"
#include "platform/dos.h"

namespace ixcore {

namespace {

// packnet trusts no copy of a node of a shared file: another process may
// change it at any time.
bool sharedHost(IndexLayer& ix, FileControl* index) {
    if constexpr (multiUser) {
        return (hostOf(ix, index)->header.fileMode & modeShared) != 0;
    } else {
        (void)index;
        return false;
    }
}

// The buffer that holds this node of this index, if any: a node position is
// only a node together with the index (member) it was read for.
NodeBuffer* pooledCopy(IndexLayer& ix, NodePos pos, const FileControl* index) {
    for (int16_t i = 0; i < ix.bufferCount; ++i) {
        NodeBuffer* b = &ix.nodePool[i];
        if (b->nodePos == pos && b->fileNumber == index->fileNumber) return b;
    }
    return nullptr;
}

// The buffer claims no node any more, so no lookup can find it.
void releaseBuffer(NodeBuffer* buffer) {
    buffer->fileNumber = -1;
    buffer->dirty = false;
}

// Renumbers the used stamps 1..k by age, keeping their order, and returns k.
// Each pass takes the smallest stamp above the last old one handled; its new
// number is never above it, so renumbered stamps drop out of later passes.
uint16_t renumberStamps(IndexLayer& ix) {
    uint16_t rank = 0;
    uint16_t handled = 0;
    for (;;) {
        uint16_t low = 0;
        for (int16_t i = 0; i < ix.bufferCount; ++i) {
            const uint16_t s = ix.nodePool[i].lastUse;
            if (s > handled && (low == 0 || s < low)) low = s;
        }
        if (low == 0) return rank;
        ++rank;
        for (int16_t i = 0; i < ix.bufferCount; ++i) {
            if (ix.nodePool[i].lastUse == low) ix.nodePool[i].lastUse = rank;
        }
        handled = low;
    }
}

}  // namespace

void stampNode(IndexLayer& ix, NodeBuffer* buffer) {
    ++ix.nodeUseCounter;
    if (ix.nodeUseCounter != 0) {
        buffer->lastUse = ix.nodeUseCounter;
        return;
    }
    // The counter wrapped: shift every used stamp down so the oldest becomes
    // 1, keeping their order; 0 stays the mark of a buffer never used.
    uint16_t smallest = 0xFFFF;
    for (int16_t i = 0; i < ix.bufferCount; ++i) {
        const uint16_t s = ix.nodePool[i].lastUse;
        if (s != 0 && s < smallest) smallest = s;
    }
    if (smallest > 1) {
        const uint16_t shift = static_cast<uint16_t>(smallest - 1);
        for (int16_t i = 0; i < ix.bufferCount; ++i) {
            if (ix.nodePool[i].lastUse != 0)
                ix.nodePool[i].lastUse = static_cast<uint16_t>(ix.nodePool[i].lastUse - shift);
        }
        ix.nodeUseCounter = static_cast<uint16_t>(0xFFFFu - shift + 1u);
    } else {
        // The oldest is already 1 and nothing can shift: close the gaps.
        ix.nodeUseCounter = static_cast<uint16_t>(renumberStamps(ix) + 1u);
    }
    buffer->lastUse = ix.nodeUseCounter;
}

namespace {

// Every node position comes from a link, a child pointer, a root or a list
// head read from the file: it must lie past the headers and end within the
// file's logical end. In packnet another process may have grown the file
// since its header was read; the header is read again before a node beyond
// the known end counts as a broken link.
void checkNodePlace(IndexLayer& ix, FileControl* index, NodePos pos) {
    FileControl* host = hostOf(ix, index);
    const FileHeader& h = host->header;
    const uint32_t size = h.nodeSize;
    uint32_t headerArea;
    if (h.fileKind == variableData) {
        // One node of header area, then spaces: a node is the data of one.
        headerArea = size + spaceHeaderSize;
    } else {
        const uint32_t headers = fileHeaderSize * (static_cast<uint32_t>(h.memberCount > 0 ? h.memberCount : 0) + 1u);
        headerArea = size != 0 ? (headers + size - 1) / size * size : headers;
    }
    if (pos < headerArea) fatalStop(FATAL_NODE_LINK);
    const auto beyondEnd = [&] { return static_cast<uint64_t>(pos) + size > static_cast<uint64_t>(h.logicalEnd) + 1; };
    if (!beyondEnd()) return;
    if (sharedHost(ix, index) && readHeaders(ix, host) == 0 && !beyondEnd()) return;
    fatalStop(FATAL_NODE_LINK);
}

// packnet reads the nodes of a shared file without locks while other
// processes write them, and on Linux a buffered read is not atomic against a
// write of the same bytes: the copy may hold the start of one version of the
// node and the rest of another, and after an insertion or a removal (entries
// shifted by one) such a copy has a sound header and ascending keys yet
// lacks a key that was there throughout. Nothing in a node tells such a copy
// from a sound one. Two reads that agree are not enough either: a writer
// stalled in mid-copy leaves the same mix for both. But a node is written
// only under its lock byte (a split's new right node excepted, which no
// reader reaches before the node that links to it is written), so a read is
// taken when it matches a whole version:
// - one read made while this process holds the node's lock byte: no other
//   process can be writing the node then (the only writer that does not
//   take that byte, a split filling its new node, is done before any link
//   leads there), so the read is whole;
// - the copy the buffer already holds of the node (taken this way), or
// - a second read, with the node's lock byte free of other processes after
//   it: no write was then in progress, so the two agreeing reads saw none.
// While the byte is held the reads wait 1, 2, 4 ... ms and read again; a
// copy that stayed the same through about two seconds of that is taken (its
// holder is waiting on something else, not in mid-copy), so a change that
// keeps a lock long never stops a scan. A process that holds locks itself
// does not wait for a holder (a change must not wait on another's, each
// could wait on the other) and takes two agreeing reads. Two reads that
// differ (a write fell between them) are read again at once, and after
// settleReads of them with the same waits between reads, so that a node
// changed over and over under load still settles; one that never does is
// refused as a read that did not yield it whole. A scan that reads one leaf
// at every step so pays the second read and the look at the lock only when
// the leaf has changed or left the pool.
constexpr int settleReads = 32;
constexpr unsigned settleWaits = 11;

// True when another process holds the node's lock byte and this one holds
// none: the read should wait for the write.
bool waitForWriter(IndexLayer& ix, FileControl* host, NodePos pos) {
    return !holdsAnyLock(ix) && lockHeldElsewhere(ix, host, pos);
}

// True when this process holds the node's lock byte (no call: the layer
// keeps the set of bytes its handle holds).
bool lockedHere(IndexLayer& ix, FileControl* host, NodePos pos) { return lockHeldHere(ix, host, pos); }

int16_t readSettled(IndexLayer& ix, FileControl* host, NodePos pos, uint8_t* image, bool held) {
    const uint16_t size = host->header.nodeSize;
    if (ix.settleScratch.size() < size) ix.settleScratch.resize(size);
    if (const int16_t error = blockIo(ix, ioRead, host, pos, ix.settleScratch.data(), size)) return error;
    if (held && std::memcmp(ix.settleScratch.data(), image, size) == 0) return 0;
    if (lockedHere(ix, host, pos)) {
        std::memcpy(image, ix.settleScratch.data(), size);
        return 0;
    }
    unsigned waits = 0;
    for (int reads = 1;; ++reads) {
        std::memcpy(image, ix.settleScratch.data(), size);
        if (const int16_t error = blockIo(ix, ioRead, host, pos, ix.settleScratch.data(), size)) return error;
        const bool agree = std::memcmp(ix.settleScratch.data(), image, size) == 0;
        if (agree && (!waitForWriter(ix, host, pos) || waits == settleWaits)) return 0;
        ++ix.unsettledNodeReads;
        if (!agree && reads < settleReads) continue;
        if (waits == settleWaits) return setIoError(ix, READ_SHORT);
        dosSleepMilliseconds(1u << waits++);
    }
}

}  // namespace

int16_t readNode(IndexLayer& ix, NodeBuffer* buffer, NodePos pos, FileControl* index) {
    checkNodePlace(ix, index, pos);
    const FileHeader& h = index->header;
    // A clean buffer of this node holds the image of its last read: a shared
    // node changed here is written at once and the buffer given up.
    const bool held = buffer->nodePos == pos && buffer->fileNumber == index->fileNumber && !buffer->dirty &&
                      buffer->lastUse != 0;
    buffer->nodePos = pos;
    buffer->fileNumber = index->fileNumber;
    buffer->dirty = false;
    buffer->keyLength = h.keyLength;
    buffer->compression = static_cast<uint16_t>(h.keyType & keyCompressionBits);
    buffer->curOffset = 0;
    buffer->curLength = 0;
    buffer->curEntry = 0;
    buffer->curTrail = 0;
    buffer->leafChildren = false;
    stampNode(ix, buffer);

    FileControl* host = hostOf(ix, index);
    const int16_t error = sharedHost(ix, index) ? readSettled(ix, host, pos, buffer->image, held)
                                            : blockIo(ix, ioRead, host, pos, buffer->image, host->header.nodeSize);
    if (error != 0) {
        // Half-read images must never pass for a copy of the node.
        releaseBuffer(buffer);
        buffer->lastUse = 0;
        return error;
    }
    loadNodeHeader(buffer);
    if (buffer->ownerMember != h.memberIndex) fatalStop(FATAL_READ_OWNER);
    setNodeKind(buffer, index);
    checkNodeCounts(buffer, host->header.nodeSize);
    return 0;
}

int16_t writeNode(IndexLayer& ix, NodeBuffer* buffer) {
    FileControl* index = &ix.fileTable[buffer->fileNumber];
    FileControl* host = hostOf(ix, index);
    if (buffer->ownerMember != index->header.memberIndex) fatalStop(FATAL_WRITE_OWNER);
    if constexpr (multiUser) {
        // Every node another process may read is written under its lock.
        const bool unlinked =
            ix.unlinkedNode.file == buffer->fileNumber && ix.unlinkedNode.pos == buffer->nodePos;
        assert(unlinked || holdsNodeLock(ix, index, buffer->nodePos));
        if (unlinked) ix.unlinkedNode = {};
    }
    storeNodeHeader(buffer);
    if (const int16_t error = blockIo(ix, ioWrite, host, buffer->nodePos, buffer->image, host->header.nodeSize))
        return error;
    buffer->dirty = false;
    if (sharedHost(ix, index)) {
        // Another process may change the node next: this is no copy of it.
        buffer->fileNumber = -1;
        buffer->nodePos = bufferGivenUp;
    }
    return 0;
}

NodeBuffer* chooseVictim(IndexLayer& ix, NodeBuffer* candidate) {
    if (candidate == nullptr) {
        candidate = &ix.nodePool[0];
        for (int16_t i = 1; i < ix.bufferCount; ++i) {
            if (ix.nodePool[i].lastUse < candidate->lastUse) candidate = &ix.nodePool[i];
        }
    }
    if (candidate->dirty && writeNode(ix, candidate) != 0) return nullptr;
    return candidate;
}

NodeBuffer* getNode(IndexLayer& ix, NodePos pos, FileControl* index) {
    if (pos == 0) fatalStop(FATAL_NODE_ZERO);
    if (NodeBuffer* b = pooledCopy(ix, pos, index)) {
        if constexpr (multiUser) {
            if (b->dirty) fatalStop(FATAL_DIRTY_HIT);
            if (sharedHost(ix, index)) {
                if (readNode(ix, b, pos, index) != 0) return nullptr;
                return b;
            }
        }
        stampNode(ix, b);
        return b;
    }
    // The first buffer with the smallest stamp, as chooseVictim picks it.
    NodeBuffer* victim = chooseVictim(ix, nullptr);
    if (victim == nullptr) return nullptr;
    if (readNode(ix, victim, pos, index) != 0) return nullptr;
    return victim;
}

int16_t putNode(IndexLayer& ix, NodeBuffer* buffer, int16_t count) {
    if (count < 0) fatalStop(FATAL_NEGATIVE_COUNT);
    stampNode(ix, buffer);
    buffer->dirty = true;
    buffer->keyCount = count;
    if constexpr (multiUser) return writeNode(ix, buffer);
    return 0;
}

NodePos rootOf(IndexLayer& ix, FileControl* index) {
    if (sharedHost(ix, index)) {
        if (readHeaders(ix, hostOf(ix, index)) != 0) return 0;
    }
    return index->header.rootNode;
}

NodeBuffer* getDescentNode(IndexLayer& ix, NodePos pos, FileControl* index) {
    if (sharedHost(ix, index)) {
        // A node's level never changes, so a copy that is an interior node
        // names one; a leaf copy is never trusted.
        NodeBuffer* b = pooledCopy(ix, pos, index);
        if (b != nullptr && !b->dirty && b->leafFlag == 0) {
            stampNode(ix, b);
            return b;
        }
    }
    return getNode(ix, pos, index);
}

void noteLeafChildren(IndexLayer& ix, NodePos parent, FileControl* index) {
    if (!sharedHost(ix, index)) return;
    NodeBuffer* b = pooledCopy(ix, parent, index);
    if (b != nullptr && b->leafFlag == 0) b->leafChildren = true;
}

bool pooledLeaf(IndexLayer& ix, NodePos pos, FileControl* index) {
    if (!sharedHost(ix, index)) return false;
    const NodeBuffer* b = pooledCopy(ix, pos, index);
    return b != nullptr && b->leafFlag != 0;
}

namespace {

// A former root stays a sound start, but the longer it serves the more
// right links a descent from it may follow as the tree grows elsewhere: the
// headers are read again every so many descents.
constexpr uint8_t descentsPerRootRead = 32;

}  // namespace

NodePos descentRootOf(IndexLayer& ix, FileControl* index) {
    if (sharedHost(ix, index) && index->header.rootNode != 0 && index->fileNumber >= 0 &&
        index->fileNumber < countedFiles) {
        uint8_t& count = ix.descentsSinceRootRead[index->fileNumber];
        if (++count < descentsPerRootRead) return index->header.rootNode;
        count = 0;
    }
    // An index without a root may have got one from another process.
    return rootOf(ix, index);
}

namespace {

uint32_t nodePlaces(IndexLayer& ix, FileControl* index) {
    const FileHeader& h = hostOf(ix, index)->header;
    const uint32_t size = h.nodeSize != 0 ? h.nodeSize : 1u;
    return h.logicalEnd / size + 1u;
}

}  // namespace

NodeWalk startWalk(IndexLayer& ix, FileControl* index) {
    const uint32_t places = nodePlaces(ix, index);
    return NodeWalk{index, places, places};
}

void stepWalk(IndexLayer& ix, NodeWalk& walk) {
    if (walk.left > 0) {
        --walk.left;
        return;
    }
    if constexpr (multiUser) {
        // Another process may have grown the file since its header was read:
        // the walk may go on over the places added since. They count from the
        // walk's own last count, since a read of a node beyond the known end
        // may have read the header again in the meantime.
        FileControl* host = hostOf(ix, walk.index);
        if (sharedHost(ix, walk.index) && readHeaders(ix, host) == 0 && nodePlaces(ix, walk.index) > walk.places) {
            const uint32_t now = nodePlaces(ix, walk.index);
            walk.left = now - walk.places - 1;
            walk.places = now;
            return;
        }
    }
    fatalStop(FATAL_CHAIN_CYCLE);
}

int16_t writeBackFileNodes(IndexLayer& ix, FileControl* host) {
    const FileNo first = host->fileNumber;
    const FileNo last = static_cast<FileNo>(first + host->header.memberCount);
    for (int16_t i = 0; i < ix.bufferCount; ++i) {
        NodeBuffer* b = &ix.nodePool[i];
        if (b->fileNumber < first || b->fileNumber > last) continue;
        if (b->dirty) {
            // A changed node of a file never marked as changing means the
            // bookkeeping broke: writing it would hide that.
            if (host->header.updateFlag == 0) fatalStop(FATAL_DIRTY_AT_CLOSE);
            if (const int16_t error = writeNode(ix, b)) return error;
        }
        releaseBuffer(b);
    }
    return 0;
}

}  // namespace ixcore
