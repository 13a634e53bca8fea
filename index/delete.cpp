// SPDX-License-Identifier: MIT
// Removing a key from an index with the compression repair of the entry that
// follows; in packsolo also the reclamation of emptied nodes onto the free list.
#include "index/delete.h"

#include <cassert>
#include <cstring>

#include "files/build.h"
#include "files/errors.h"
#include "files/file_header.h"
#include "index/pool.h"
#include "index/search.h"
#include "locks/byte_locks.h"

namespace ixcore {

namespace {

// Whether the deletion path records per level how full each node was. A
// replaced separator may need more room than the old one whenever keys are
// compressed: with trailing compression through its own length, with leading
// compression because the entry after it may take fewer bytes from it than it
// took from the old separator (up to storedLength more).
bool recordsFullness(const FileControl* index) {
    return (index->header.keyType & keyCompressionBits) != 0;
}

}  // namespace

int16_t deleteKey(IndexLayer& ix, FileNo fileNo, const uint8_t* key, RecordPos pos) {
    ix.ioError = 0;
    FileControl* index = getFileControl(ix, fileNo);
    if (index == nullptr) return ix.ioError;
    const int16_t keyLength = index->header.keyLength;
    assert(keyLength > 0 && static_cast<uint32_t>(keyLength) <= maxKeyLength);
    uint8_t fullKey[maxKeyLength];
    std::memmove(fullKey, key, static_cast<size_t>(keyLength));
    if (index->header.duplicateFlag == 1) appendRecordPos(fullKey, index, pos);
    const int16_t result = removeKeyAt(ix, index, fullKey, pos);
    assert(result != 0 || holdsNoNodeLocks(ix, index));
    return result;
}

RecordPos deleteKeyValue(IndexLayer& ix, FileNo fileNo, const uint8_t* key) {
    ix.ioError = 0;
    FileControl* index = getFileControl(ix, fileNo);
    if (index == nullptr) return 0;
    if (index->header.duplicateFlag == 1) {
        setIoError(ix, KEY_NOT_UNIQUE);
        return 0;
    }
    const RecordPos pos = findInLeaf(ix, index, key, true, nullptr).record;
    if (pos == 0) {
        // A failed read is reported as itself, not as an absent key.
        if (ix.ioError == 0) setIoError(ix, KEY_NOT_FOUND);
        return 0;
    }
    return removeKeyAt(ix, index, key, pos) == 0 ? pos : 0;
}

namespace {

// The path a deletion's descent records: what packsolo's reclamation climbs
// (with compression, how full each node was too); packnet never climbs.
DescentPath deletionPath(const FileControl* index) {
    if constexpr (multiUser) return DescentPath::none;
    return recordsFullness(index) ? DescentPath::nodesSlotsAndFullness : DescentPath::nodesAndSlots;
}

// Locks: the leaf in hand on entry; on return the same when its found entry
// is the key of record pos (0 returned), else none, with the error returned:
// the key absent (4) or present for another record (3).
int16_t checkFoundEntry(IndexLayer& ix, FileControl* index, const LocatedNode& inHand, RecordPos pos) {
    const NodePos here = inHand.buffer->nodePos;
    int16_t refusal = 0;
    if (inHand.found.lastCompare != 0) {
        refusal = KEY_NOT_FOUND;
    } else if (recordOf(ix, inHand.buffer, inHand.found.slot) != pos) {
        refusal = KEY_OTHER_RECORD;
    }
    if (refusal == 0) return 0;
    if (unlockNode(ix, index, here) != 0) return ix.ioError;
    return setIoError(ix, refusal);
}

// packsolo: whether the leaf just emptied goes to the free list. The
// rightmost leaf never does; neither does a leaf whose removal could make a
// replaced separator overflow a node the descent found full. (Both steps are
// compiled in each build; the multi-user one never calls them.)
[[maybe_unused]] bool reclaimable(const FileControl* index, const NodeBuffer* buffer, const DescentStack& path) {
    if (buffer->keyCount != 0 || buffer->rightLink == 0) return false;
    return !(recordsFullness(index) && replacementWouldOverflow(path, path.depth));
}

// packsolo, alone on the file: the locks are no-ops, the leaf's is given
// back. Frees the emptied leaf, links its neighbours to each other and
// removes its parent entry up the path.
[[maybe_unused]] int16_t reclaimLeaf(IndexLayer& ix, FileControl* index, NodeBuffer* buffer, NodePos here,
                                     DescentStack& path) {
    const NodePos left = buffer->leftLink;
    const NodePos right = buffer->rightLink;
    if (path.depth == 0) fatalStop(FATAL_LEAF_NO_PARENT);
    int16_t r = freeNode(ix, here, index);
    if (r != 0) return r;
    unlockNode(ix, index, here);
    if (left != 0) {
        NodeBuffer* leftBuffer = getNode(ix, left, index);
        if (leftBuffer == nullptr) return ix.ioError;
        leftBuffer->rightLink = right;
        r = storeNode(ix, leftBuffer, leftBuffer->keyCount);
        if (r != 0) return setIoError(ix, r);
    }
    r = removeParentEntry(ix, right, index, path);
    if (r != 0) return r;
    NodeBuffer* rightBuffer = getNode(ix, right, index);
    if (rightBuffer == nullptr) return ix.ioError;
    rightBuffer->leftLink = left;
    r = storeNode(ix, rightBuffer, rightBuffer->keyCount);
    if (r != 0) return setIoError(ix, r);
    return 0;
}

}  // namespace

// The steps, in the order of their locks: the leaf locked (lockedLeaf, as
// insertion takes it), its entry checked, taken out, and the leaf written
// and unlocked, or in packsolo reclaimed when it emptied.
int16_t removeKeyAt(IndexLayer& ix, FileControl* index, const uint8_t* key, RecordPos pos) {
    DescentStack path;
    ix.ioError = 0;
    if (checkWritable(ix, index) != 0) return ix.ioError;
    const NodePos root = descentRootOf(ix, index);
    if (root == 0) return ix.ioError != 0 ? ix.ioError : setIoError(ix, KEY_NOT_FOUND);

    const DescentKind deleteDescent{deletionPath(index), true, false, FATAL_DELETE_NO_ENTRY, FATAL_DELETE_ZERO};
    const LocatedNode inHand = lockedLeaf(ix, index, root, key, deleteDescent, &path);
    NodeBuffer* buffer = inHand.buffer;
    if (buffer == nullptr) return ix.ioError;
    const NodePos here = buffer->nodePos;
    if (const int16_t r = checkFoundEntry(ix, index, inHand, pos)) return r;
    if (markUpdated(ix, index) != 0) return releaseAfter(ix, index, here, ix.ioError);
    removeEntry(ix, buffer);

    if constexpr (!multiUser) {
        if (reclaimable(index, buffer, path)) return reclaimLeaf(ix, index, buffer, here, path);
    }
    return storeAndUnlock(ix, index, buffer, here, buffer->keyCount);
}

int removeEntry(const IndexLayer& ix, NodeBuffer* buffer) {
    assert(buffer->curEntry >= 1 && buffer->curEntry <= buffer->keyCount);
    if (buffer->curEntry == buffer->keyCount) {
        buffer->keyCount = static_cast<int16_t>(buffer->keyCount - 1);
        buffer->bytesUsed = static_cast<uint16_t>(buffer->bytesUsed - buffer->curLength);
        buffer->curOffset = 0;
        buffer->curLength = 0;
        buffer->curEntry = 0;
        return 1;
    }

    const int p = carriesPointer(buffer) ? 4 : 0;
    const bool leadCompression = (buffer->compression & keyLeadCompression) != 0;
    const bool trailCompression = (buffer->compression & keyTrailCompression) != 0;
    const int k = static_cast<int>(countBytes(buffer));
    const uint16_t o = buffer->curOffset;
    const int length = buffer->curLength;
    int g = 0;
    int f = 0;
    int t = 0;
    if (leadCompression) {
        g = buffer->entryArea[o + p];
        f = buffer->entryArea[o + length + p];
        if (trailCompression) t = buffer->entryArea[o + length + p + 1];
    }
    entryKey(ix, buffer, static_cast<int16_t>(buffer->curEntry + 1));

    int removed;
    if (f <= g) {
        // The next entry takes nothing from the removed key beyond what both
        // share with the entry before.
        closeGap(ix, static_cast<uint16_t>(length), buffer, static_cast<uint16_t>(o + length));
        removed = length;
    } else {
        // The next entry took key bytes g .. f-1 from the removed key: they
        // are the first f-g bytes of the removed entry's text, so the next
        // entry is rebuilt in the removed one's place around them.
        uint8_t* area = buffer->entryArea;
        if (trailCompression) area[o + p + 1] = static_cast<uint8_t>(t);
        if (p == 4) {
            area[o + length + 4] = static_cast<uint8_t>(g);
            std::memmove(area + o, area + o + length, static_cast<size_t>(p + k));
        }
        removed = length - (f - g);
        if (removed <= 0) fatalStop(FATAL_REPAIR_EMPTY);
        closeGap(ix, static_cast<uint16_t>(removed), buffer, static_cast<uint16_t>(o + length + p + k));
        buffer->curLength = static_cast<int16_t>(buffer->curLength + (f - g));
    }
    buffer->bytesUsed = static_cast<uint16_t>(buffer->bytesUsed - removed);
    buffer->curOffset = o;
    buffer->keyCount = static_cast<int16_t>(buffer->keyCount - 1);
    buffer->curEntry = static_cast<int16_t>(buffer->curEntry - 1);
    return 0;
}

int16_t freeNode(IndexLayer& ix, NodePos pos, FileControl* index) {
    NodeBuffer* buffer = getNode(ix, pos, index);
    if (buffer == nullptr) return ix.ioError;
    FileControl* host = hostOf(ix, index);
    // A free node belongs to the host, whichever member it served.
    buffer->leftLink = freeNodeMark;
    buffer->rightLink = host->header.freeListHead;
    buffer->ownerMember = 0;
    buffer->fileNumber = host->fileNumber;
    const int16_t r = storeNode(ix, buffer, 0);
    if (r != 0) return setIoError(ix, r);
    host->header.freeListHead = pos;
    return 0;
}

namespace {

// packsolo: the greatest key of `child` shrank to `separator`. Its separator
// in the parent on the path is replaced, and again above that while the
// path runs through last entries; pops the levels it climbs.
int16_t replaceSeparators(IndexLayer& ix, FileControl* index, DescentStack& path, const uint8_t* separator,
                          NodePos child) {
    while (path.depth > 0) {
        const NodePos upperPos = path.node[path.depth];
        if (upperPos == 0) fatalStop(FATAL_SEPARATOR_NO_PARENT);
        const int16_t upperSlot = path.slot[path.depth];
        path.depth -= 1;
        NodeBuffer* upper = getNode(ix, upperPos, index);
        if (upper == nullptr) return ix.ioError;
        const LocatedNode at = moveRight(ix, separator, index, upper);
        upper = at.buffer;
        if (upper == nullptr) return ix.ioError;
        if (at.found.slot >= 1) entryKey(ix, upper, at.found.slot);
        insertEntry(ix, upper, at.found, separator, child);
        upper->keyCount = static_cast<int16_t>(upper->keyCount + 1);
        entryKey(ix, upper, static_cast<int16_t>(upperSlot + 1));
        const int last = removeEntry(ix, upper);
        if (upper->bytesUsed > upper->maxBytes) fatalStop(FATAL_SEPARATOR_OVERFLOW);
        const int16_t r = storeNode(ix, upper, upper->keyCount);
        if (r != 0) return setIoError(ix, r);
        child = upperPos;
        if (last == 0) return 0;
    }
    return 0;
}

}  // namespace

int16_t removeParentEntry(IndexLayer& ix, NodePos right, FileControl* index, DescentStack& path) {
    uint8_t separator[maxKeyLength];
    const size_t keyLength = static_cast<size_t>(index->header.keyLength);
    bool freedInterior = false;
    for (;;) {
        const NodePos parent = path.node[path.depth];
        if (parent == 0) fatalStop(FATAL_NO_PARENT);
        const int16_t slot = path.slot[path.depth];
        path.depth -= 1;
        if (freedInterior) {
            const int16_t r = relinkLeftNeighbour(ix, parent, slot, right, index, path);
            if (r != 0) return r;
        }
        NodeBuffer* buffer = getNode(ix, parent, index);
        if (buffer == nullptr) return ix.ioError;

        if (path.depth == 0 && buffer->keyCount < 3) {
            // The root keeps a single child: that child becomes the root.
            if (slot != 1) fatalStop(FATAL_COLLAPSE_NOT_FIRST);
            if (right == 0) fatalStop(FATAL_COLLAPSE_NO_RIGHT);
            index->header.rootNode = right;
            return freeNode(ix, parent, index);
        }

        entryKey(ix, buffer, slot);
        const int last = removeEntry(ix, buffer);
        if (last != 0 && slot > 1)
            std::memcpy(separator, entryKey(ix, buffer, static_cast<int16_t>(slot - 1)), keyLength);
        right = buffer->rightLink;
        if (buffer->keyCount == 0) {
            const int16_t r = freeNode(ix, parent, index);
            if (r != 0) return r;
            freedInterior = true;
            continue;
        }
        const int16_t r = storeNode(ix, buffer, buffer->keyCount);
        if (r != 0) return setIoError(ix, r);
        if (last == 0) return 0;
        // The node's greatest key shrank.
        return replaceSeparators(ix, index, path, separator, parent);
    }
}

int16_t relinkLeftNeighbour(IndexLayer& ix, NodePos parent, int16_t slot, NodePos newRight, FileControl* index,
                            DescentStack& path) {
    // Interior nodes have no left links: climb while the freed node's branch
    // is the leftmost, step one entry left, and come down its right edge.
    int16_t levels = 0;
    while (path.depth > 0 && slot == 1) {
        levels += 1;
        slot = path.slot[path.depth];
        parent = path.node[path.depth];
        path.depth -= 1;
    }
    path.depth = static_cast<int16_t>(path.depth + levels);
    if (slot == 1) return 0;

    NodeBuffer* buffer = getNode(ix, parent, index);
    if (buffer == nullptr) return ix.ioError;
    NodePos node = childOf(ix, buffer, static_cast<int16_t>(slot - 1));
    for (int16_t i = 0; i < levels; ++i) {
        buffer = getNode(ix, node, index);
        if (buffer == nullptr) return ix.ioError;
        node = childOf(ix, buffer, buffer->keyCount);
    }
    buffer = getNode(ix, node, index);
    if (buffer == nullptr) return ix.ioError;
    buffer->rightLink = newRight;
    const int16_t r = storeNode(ix, buffer, buffer->keyCount);
    return r != 0 ? setIoError(ix, r) : 0;
}

bool replacementWouldOverflow(const DescentStack& path, int16_t depth) {
    for (int16_t level = depth; level >= 1; --level) {
        if (path.full[level] == 1) return true;
        if (path.slot[level] != path.count[level]) return false;
    }
    return false;
}

}  // namespace ixcore
