// SPDX-License-Identifier: MIT
// Finding keys in an index and stepping along its leaves; the one lock-free
// descent and the lock-coupled move right that deletion and insertion share.
#include "index/search.h"

#include <cassert>
#include <cstring>

#include "files/build.h"
#include "files/errors.h"
#include "index/pool.h"
#include "locks/byte_locks.h"

namespace ixcore {

namespace {

void copyKeyOut(uint8_t* out, const uint8_t* key, const FileControl* index) {
    std::memcpy(out, key, static_cast<size_t>(index->header.keyLength));
}

RecordPos noKey(uint8_t* out) {
    if (out != nullptr) out[0] = 0;
    return 0;
}

// The index of a find or step: ioError cleared, then the open entry.
FileControl* openIndex(IndexLayer& ix, FileNo fileNo) {
    ix.ioError = 0;
    return getFileControl(ix, fileNo);
}

// Hands out slot n of the leaf as the index's current key.
RecordPos takeSlot(IndexLayer& ix, FileControl* index, NodeBuffer* buffer, NodePos node, int16_t n, uint8_t* out) {
    index->currentNode = node;
    index->currentSlot = n;
    copyKeyOut(out, entryKey(ix, buffer, n), index);
    return recordOf(ix, buffer, n);
}

constexpr int keyOrderRetries = multiUser ? 10 : 0;

// The open index of a step, with the target copied (the caller's key-out
// buffer may be the target itself); none when the number names no open
// index, and the search that follows reports that.
const FileControl* keyedIndex(IndexLayer& ix, FileNo fileNo, const uint8_t* target, uint8_t* copy) {
    if (ix.fileTable == nullptr || fileNo < 0 || fileNo >= ix.fileCount || ix.fileTable[fileNo].state == stateFree) {
        std::memset(copy, 0, maxKeyLength);
        return nullptr;
    }
    const FileControl* index = &ix.fileTable[fileNo];
    std::memcpy(copy, target, static_cast<size_t>(index->header.keyLength));
    return index;
}

}  // namespace

LocatedNode moveRight(IndexLayer& ix, const uint8_t* key, FileControl* index, NodeBuffer* buffer) {
    NodeWalk walk = startWalk(ix, index);
    LocatedNode at;
    while (buffer != nullptr && (at.found = searchNode(ix, buffer, key, searchLocate)).answer == slotMoveRight) {
        stepWalk(ix, walk);
        const NodePos here = buffer->nodePos;
        const NodePos next = buffer->rightLink;
        // A node linked to itself is a cycle; taken as a lock to wait for, its
        // own lock would be refused 10 times a second apart.
        if (next == here) fatalStop(FATAL_CHAIN_CYCLE);
        if (lockNode(ix, index, next) != 0) {
            // The caller's lock on this node must not outlive the failure.
            const int16_t error = ix.ioError;
            unlockNode(ix, index, here);
            ix.ioError = error;
            return {};
        }
        if (unlockNode(ix, index, here) != 0) {
            const int16_t error = ix.ioError;
            unlockNode(ix, index, next);
            unlockNode(ix, index, here);
            ix.ioError = error;
            return {};
        }
        buffer = getNode(ix, next, index);
        if (buffer == nullptr) {
            const int16_t error = ix.ioError;
            unlockNode(ix, index, next);
            ix.ioError = error;
            return {};
        }
    }
    at.buffer = buffer;
    return at;
}

namespace {

// From a leaf whose range starts below the key, follows right links to the
// leaf whose range holds it and searches that leaf. Returns its buffer (none
// on a failed read) with that search in found and its position in *node (on
// entry the position of the leaf given).
NodeBuffer* searchFromLeaf(IndexLayer& ix, FileControl* index, NodeBuffer* buffer, const uint8_t* key, SearchMode mode,
                           NodeWalk& walk, SearchResult& found, NodePos* node) {
    while ((found = searchNode(ix, buffer, key, mode)).answer == slotMoveRight) {
        stepWalk(ix, walk);
        *node = buffer->rightLink;
        buffer = getNode(ix, *node, index);
        if (buffer == nullptr) return nullptr;
    }
    return buffer;
}

}  // namespace

namespace {

// Adds the interior node just searched (slot r its child's entry) to the path.
void recordStep(const FileControl* index, const NodeBuffer* buffer, NodePos node, int16_t r, DescentPath kind,
                DescentStack& path) {
    path.depth += 1;
    if (path.depth >= maxPathDepth) fatalStop(FATAL_TOO_DEEP);
    path.node[path.depth] = node;
    if (kind == DescentPath::nodes) return;
    path.slot[path.depth] = r;
    if (kind == DescentPath::nodesAndSlots) return;
    const int16_t keyLength = index->header.keyLength;
    path.count[path.depth] = buffer->keyCount;
    path.full[path.depth] = (keyLength + buffer->bytesUsed > buffer->maxBytes) ? 1 : 0;
}

}  // namespace

NodePos descend(IndexLayer& ix, FileControl* index, NodePos node, const uint8_t* key, const DescentKind& kind,
                NodeWalk& walk, NodeBuffer** leaf, DescentStack* path) {
    assert(kind.path == DescentPath::none || path != nullptr);
    NodePos parent = 0;        // the interior node whose entry led to this one's level
    bool leafBelow = false;    // the copy this node was reached from knows its children are leaves
    while (node != 0) {
        stepWalk(ix, walk);
        if (kind.toLockedLeaf && (leafBelow || pooledLeaf(ix, node, index))) return node;
        NodeBuffer* buffer = kind.freshNodes ? getNode(ix, node, index) : getDescentNode(ix, node, index);
        if (buffer == nullptr) return 0;
        if (buffer->leafFlag != 0) {
            if (parent != 0) noteLeafChildren(ix, parent, index);
            if (leaf != nullptr) *leaf = buffer;
            return node;
        }
        const int16_t r = searchNode(ix, buffer, key, searchLocate).answer;
        if (r == slotMoveRight) {
            // The right neighbour is on this interior node's level.
            node = buffer->rightLink;
        } else if (r == slotNone) {
            fatalStop(kind.noEntryStop);
        } else {
            if (kind.path != DescentPath::none) recordStep(index, buffer, node, r, kind.path, *path);
            parent = node;
            leafBelow = buffer->leafChildren;
            node = childOf(ix, buffer, r);
        }
    }
    fatalStop(kind.zeroStop);
}

LocatedNode lockedLeaf(IndexLayer& ix, FileControl* index, NodePos root, const uint8_t* key, const DescentKind& kind,
                       DescentStack* path) {
    NodeWalk walk = startWalk(ix, index);
    const NodePos leaf = descend(ix, index, root, key, kind, walk, nullptr, path);
    if (leaf == 0) return {};
    if (lockNode(ix, index, leaf) != 0) return {};
    NodeBuffer* buffer = getNode(ix, leaf, index);
    if (buffer == nullptr) {
        const int16_t error = ix.ioError;
        unlockNode(ix, index, leaf);
        setIoError(ix, error);
        return {};
    }
    // moveRight gives up every lock it holds when it fails.
    return moveRight(ix, key, index, buffer);
}

LeafFind findInLeaf(IndexLayer& ix, FileControl* index, const uint8_t* key, bool exact, uint8_t* keyFound) {
    LeafFind result;
    const NodePos root = descentRootOf(ix, index);
    if (root == 0) return result;
    constexpr DescentKind findDescent{DescentPath::none, false, false, FATAL_DESCENT_NO_ENTRY, FATAL_DESCENT_ZERO};
    NodeBuffer* buffer = nullptr;
    NodeWalk walk = startWalk(ix, index);
    NodePos node = descend(ix, index, root, key, findDescent, walk, &buffer, nullptr);
    if (node == 0) return result;

    const SearchMode mode = exact ? searchExact : searchAtLeast;
    buffer = searchFromLeaf(ix, index, buffer, key, mode, walk, result.found, &node);
    if (buffer == nullptr) return result;
    result.node = node;
    const int16_t r = result.found.answer;
    if (r == slotNone) return result;
    if (keyFound != nullptr) copyKeyOut(keyFound, entryKey(ix, buffer, r), index);
    result.record = recordOf(ix, buffer, r);
    return result;
}

RecordPos findEqual(IndexLayer& ix, FileNo fileNo, const uint8_t* target) {
    FileControl* index = openIndex(ix, fileNo);
    if (index == nullptr) return 0;
    const LeafFind find = findInLeaf(ix, index, target, true, nullptr);
    index->currentSlot = find.found.slot;
    index->currentNode = find.node;
    return find.record;
}

namespace {

// findAtLeast, with the leaf search it ended with.
LeafFind atLeast(IndexLayer& ix, FileNo fileNo, const uint8_t* target, uint8_t* keyOut) {
    FileControl* index = openIndex(ix, fileNo);
    if (index == nullptr) {
        noKey(keyOut);
        return {};
    }
    uint8_t found[maxKeyLength];
    const LeafFind find = findInLeaf(ix, index, target, false, found);
    if (find.record == 0) {
        index->currentSlot = 0;
        index->currentNode = 0;
        noKey(keyOut);
        return find;
    }
    index->currentSlot = find.found.slot;
    index->currentNode = find.node;
    copyKeyOut(keyOut, found, index);
    return find;
}

}  // namespace

RecordPos findAtLeast(IndexLayer& ix, FileNo fileNo, const uint8_t* target, uint8_t* keyOut) {
    return atLeast(ix, fileNo, target, keyOut).record;
}

namespace {

// packnet: a step from the key just reached starts from the current leaf
// rather than from the root. No node is ever freed and a node's lowest key
// bound never rises, so a leaf that still holds a key at or below `from`
// has its range starting below `from`, and moving right from it reaches the
// leaf that holds `from`. False when the current leaf cannot show that (the
// caller then searches from the root); true with the step's result in r.
bool greaterFromCurrentLeaf(IndexLayer& ix, FileNo fileNo, const uint8_t* from, uint8_t* keyOut, RecordPos& r) {
    FileControl* index = openIndex(ix, fileNo);
    // The current leaf is one a find or step of this index reached (an index
    // without a root has none).
    if (index == nullptr || index->currentNode == 0 || index->header.rootNode == 0) return false;
    NodeBuffer* buffer = getNode(ix, index->currentNode, index);
    if (buffer == nullptr) {
        r = noKey(keyOut);
        return true;
    }
    if (buffer->leafFlag == 0 || buffer->keyCount == 0 || compareKeys(entryKey(ix, buffer, 1), from, index) > 0)
        return false;
    NodeWalk walk = startWalk(ix, index);
    NodePos node = index->currentNode;
    SearchResult found;
    buffer = searchFromLeaf(ix, index, buffer, from, searchAtLeast, walk, found, &node);
    const int16_t slot = found.answer;
    if (buffer == nullptr || slot == slotNone) {
        index->currentSlot = 0;
        index->currentNode = 0;
        r = noKey(keyOut);
        return true;
    }
    if (found.lastCompare != 0) {
        r = takeSlot(ix, index, buffer, node, slot, keyOut);
        return true;
    }
    index->currentNode = node;
    index->currentSlot = slot;
    r = slot < buffer->keyCount ? takeSlot(ix, index, buffer, node, static_cast<int16_t>(slot + 1), keyOut)
                                : nextKey(ix, fileNo, keyOut);
    return true;
}

}  // namespace

// A step must move past the key it started from, or a scan that steps from
// each key it reaches could go round for ever in a leaf whose keys are out of
// order. In packnet another process may move keys between the search and the
// step (a split, a key entered or removed before the one found), so the step
// is searched again a few times, from the root, before the index counts as
// broken.
RecordPos findGreater(IndexLayer& ix, FileNo fileNo, const uint8_t* target, uint8_t* keyOut) {
    uint8_t from[maxKeyLength];
    const FileControl* index = keyedIndex(ix, fileNo, target, from);
    bool fromLeaf = multiUser;
    for (int retries = keyOrderRetries;; --retries) {
        RecordPos next = 0;
        if (!fromLeaf || !greaterFromCurrentLeaf(ix, fileNo, from, keyOut, next)) {
            const LeafFind find = atLeast(ix, fileNo, from, keyOut);
            const RecordPos r = find.record;
            if (r == 0 || find.found.lastCompare != 0) return r;
            next = nextKey(ix, fileNo, keyOut);
        }
        fromLeaf = false;
        if (next == 0 || compareKeys(keyOut, from, index) > 0) return next;
        if (retries == 0) fatalStop(FATAL_KEY_ORDER);
    }
}

RecordPos findLess(IndexLayer& ix, FileNo fileNo, const uint8_t* target, uint8_t* keyOut) {
    uint8_t from[maxKeyLength];
    const FileControl* index = keyedIndex(ix, fileNo, target, from);
    for (int retries = keyOrderRetries;; --retries) {
        findEqual(ix, fileNo, from);
        // prevKey clears ioError: a failed search must not come back as "no key".
        if (ix.ioError != 0) return noKey(keyOut);
        const RecordPos r = prevKey(ix, fileNo, keyOut);
        if (r == 0 || compareKeys(keyOut, from, index) < 0) return r;
        if (retries == 0) fatalStop(FATAL_KEY_ORDER);
    }
}

RecordPos findAtMost(IndexLayer& ix, FileNo fileNo, const uint8_t* target, uint8_t* keyOut) {
    const RecordPos r = findEqual(ix, fileNo, target);
    if (r != 0) {
        copyKeyOut(keyOut, target, &ix.fileTable[fileNo]);
        return r;
    }
    if (ix.ioError != 0) return noKey(keyOut);
    return prevKey(ix, fileNo, keyOut);
}

namespace {

// The first or the last key of the index: down the left edge, or down the
// right edge (moving to the rightmost node of each level), then over the
// leaves emptied by deletions, which stay linked.
RecordPos edgeKey(IndexLayer& ix, FileNo fileNo, uint8_t* keyOut, bool last) {
    FileControl* index = openIndex(ix, fileNo);
    if (index == nullptr) return noKey(keyOut);
    NodePos node = rootOf(ix, index);
    NodeBuffer* buffer = nullptr;
    if (node != 0) {
        NodeWalk walk = startWalk(ix, index);
        while (node != 0) {
            stepWalk(ix, walk);
            buffer = getNode(ix, node, index);
            if (buffer == nullptr) return noKey(keyOut);
            if (buffer->leafFlag != 0) break;
            if (last) {
                // The last child of the rightmost node of the level.
                while (buffer->rightLink != 0) {
                    stepWalk(ix, walk);
                    node = buffer->rightLink;
                    buffer = getNode(ix, node, index);
                    if (buffer == nullptr) return noKey(keyOut);
                }
            }
            node = childOf(ix, buffer, last ? buffer->keyCount : 1);
        }
        if (node == 0) fatalStop(last ? FATAL_LAST_KEY_ZERO : FATAL_FIRST_KEY_ZERO);
        while (node != 0 && buffer->keyCount == 0) {
            stepWalk(ix, walk);
            node = last ? buffer->leftLink : buffer->rightLink;
            if (node == 0) break;
            buffer = getNode(ix, node, index);
            if (buffer == nullptr) return noKey(keyOut);
        }
        if (node != 0) return takeSlot(ix, index, buffer, node, last ? buffer->keyCount : 1, keyOut);
    }
    index->currentSlot = 0;
    index->currentNode = 0;
    return noKey(keyOut);
}

}  // namespace

RecordPos firstKey(IndexLayer& ix, FileNo fileNo, uint8_t* keyOut) { return edgeKey(ix, fileNo, keyOut, false); }

RecordPos lastKey(IndexLayer& ix, FileNo fileNo, uint8_t* keyOut) { return edgeKey(ix, fileNo, keyOut, true); }

void setIndexPosition([[maybe_unused]] IndexLayer& ix, FileControl* index, NodePos node, int16_t slot) {
    assert(index >= ix.fileTable && index < ix.fileTable + ix.fileCount);
    assert((index->state == stateOpen || index->state == stateSuspended) && index->header.fileKind == indexFile);
    assert(node != 0 && slot >= 1);
    index->currentNode = node;
    index->currentSlot = slot;
}

RecordPos nextKey(IndexLayer& ix, FileNo fileNo, uint8_t* keyOut) {
    FileControl* index = openIndex(ix, fileNo);
    if (index == nullptr) return noKey(keyOut);
    NodeWalk walk = startWalk(ix, index);
    for (;;) {
        stepWalk(ix, walk);
        if (index->currentNode == 0) return noKey(keyOut);
        NodeBuffer* buffer = getNode(ix, index->currentNode, index);
        if (buffer == nullptr) return noKey(keyOut);
        if (index->currentSlot >= buffer->keyCount) {
            index->currentNode = buffer->rightLink;
            index->currentSlot = 0;
            continue;
        }
        return takeSlot(ix, index, buffer, index->currentNode, static_cast<int16_t>(index->currentSlot + 1), keyOut);
    }
}

RecordPos prevKey(IndexLayer& ix, FileNo fileNo, uint8_t* keyOut) {
    FileControl* index = openIndex(ix, fileNo);
    if (index == nullptr) return noKey(keyOut);
    if (index->currentNode == 0) return noKey(keyOut);
    // A left link may be stale while another process splits the left
    // neighbour: the neighbour must link back, else the node is read again.
    int retries = multiUser ? 10 : 0;
    for (;;) {
        NodePos here = index->currentNode;
        NodeBuffer* buffer = getNode(ix, here, index);
        if (buffer == nullptr) return noKey(keyOut);
        NodeWalk walk = startWalk(ix, index);
        for (;;) {
            stepWalk(ix, walk);
            if (index->currentSlot > 1)
                return takeSlot(ix, index, buffer, here, static_cast<int16_t>(index->currentSlot - 1), keyOut);
            const NodePos left = buffer->leftLink;
            index->currentNode = left;
            if (left == 0) return noKey(keyOut);
            buffer = getNode(ix, left, index);
            if (buffer == nullptr) return noKey(keyOut);
            if (buffer->keyCount < 0) fatalStop(FATAL_PREV_NEGATIVE_COUNT);
            if (buffer->rightLink != here) break;
            index->currentSlot = buffer->keyCount;
            if (buffer->keyCount != 0) return takeSlot(ix, index, buffer, left, buffer->keyCount, keyOut);
            here = left;  // an empty leaf: go on to its left neighbour
        }
        if (retries == 0) {
            setIoError(ix, LEFT_LINK_LOST);
            return noKey(keyOut);
        }
        --retries;
        index->currentNode = here;
    }
}

}  // namespace ixcore
