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
FileControl* openIndex(FileNo fileNo) {
    ioError = 0;
    return getFileControl(fileNo);
}

// Hands out slot n of the leaf as the index's current key.
RecordPos takeSlot(FileControl* index, NodeBuffer* buffer, NodePos node, int16_t n, uint8_t* out) {
    index->currentNode = node;
    index->currentSlot = n;
    copyKeyOut(out, entryKey(buffer, n), index);
    return recordOf(buffer, n);
}

constexpr int keyOrderRetries = multiUser ? 10 : 0;

// The open index of a step, with the target copied (the caller's key-out
// buffer may be the target itself); none when the number names no open
// index, and the search that follows reports that.
const FileControl* keyedIndex(FileNo fileNo, const uint8_t* target, uint8_t* copy) {
    if (fileTable == nullptr || fileNo < 0 || fileNo >= fileCount || fileTable[fileNo].state == stateFree) {
        std::memset(copy, 0, maxKeyLength);
        return nullptr;
    }
    const FileControl* index = &fileTable[fileNo];
    std::memcpy(copy, target, static_cast<size_t>(index->header.keyLength));
    return index;
}

}  // namespace

LocatedNode moveRight(const uint8_t* key, FileControl* index, NodeBuffer* buffer) {
    NodeWalk walk = startWalk(index);
    LocatedNode at;
    while (buffer != nullptr && (at.found = searchNode(buffer, key, searchLocate)).answer == slotMoveRight) {
        stepWalk(walk);
        const NodePos here = buffer->nodePos;
        const NodePos next = buffer->rightLink;
        // A node linked to itself is a cycle; taken as a lock to wait for, its
        // own lock would be refused 10 times a second apart.
        if (next == here) fatalStop(FATAL_CHAIN_CYCLE);
        if (lockNode(index, next) != 0) {
            // The caller's lock on this node must not outlive the failure.
            const int16_t error = ioError;
            unlockNode(index, here);
            ioError = error;
            return {};
        }
        if (unlockNode(index, here) != 0) {
            const int16_t error = ioError;
            unlockNode(index, next);
            unlockNode(index, here);
            ioError = error;
            return {};
        }
        buffer = getNode(next, index);
        if (buffer == nullptr) {
            const int16_t error = ioError;
            unlockNode(index, next);
            ioError = error;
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
NodeBuffer* searchFromLeaf(FileControl* index, NodeBuffer* buffer, const uint8_t* key, char mode, NodeWalk& walk,
                           SearchResult& found, NodePos* node) {
    while ((found = searchNode(buffer, key, mode)).answer == slotMoveRight) {
        stepWalk(walk);
        *node = buffer->rightLink;
        buffer = getNode(*node, index);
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

NodePos descend(FileControl* index, NodePos node, const uint8_t* key, const DescentKind& kind, NodeWalk& walk,
                NodeBuffer** leaf, DescentStack* path) {
    assert(kind.path == DescentPath::none || path != nullptr);
    NodePos parent = 0;        // the interior node whose entry led to this one's level
    bool leafBelow = false;    // the copy this node was reached from knows its children are leaves
    while (node != 0) {
        stepWalk(walk);
        if (kind.toLockedLeaf && (leafBelow || pooledLeaf(node, index))) return node;
        NodeBuffer* buffer = kind.freshNodes ? getNode(node, index) : getDescentNode(node, index);
        if (buffer == nullptr) return 0;
        if (buffer->leafFlag != 0) {
            if (parent != 0) noteLeafChildren(parent, index);
            if (leaf != nullptr) *leaf = buffer;
            return node;
        }
        const int16_t r = searchNode(buffer, key, searchLocate).answer;
        if (r == slotMoveRight) {
            // The right neighbour is on this interior node's level.
            node = buffer->rightLink;
        } else if (r == slotNone) {
            fatalStop(kind.noEntryStop);
        } else {
            if (kind.path != DescentPath::none) recordStep(index, buffer, node, r, kind.path, *path);
            parent = node;
            leafBelow = buffer->leafChildren;
            node = childOf(buffer, r);
        }
    }
    fatalStop(kind.zeroStop);
}

LocatedNode lockedLeaf(FileControl* index, NodePos root, const uint8_t* key, const DescentKind& kind,
                       DescentStack* path) {
    NodeWalk walk = startWalk(index);
    const NodePos leaf = descend(index, root, key, kind, walk, nullptr, path);
    if (leaf == 0) return {};
    if (lockNode(index, leaf) != 0) return {};
    NodeBuffer* buffer = getNode(leaf, index);
    if (buffer == nullptr) {
        const int16_t error = ioError;
        unlockNode(index, leaf);
        setIoError(error);
        return {};
    }
    // moveRight gives up every lock it holds when it fails.
    return moveRight(key, index, buffer);
}

LeafFind findInLeaf(FileControl* index, const uint8_t* key, bool exact, uint8_t* keyFound) {
    LeafFind result;
    const NodePos root = descentRootOf(index);
    if (root == 0) return result;
    constexpr DescentKind findDescent{DescentPath::none, false, false, FATAL_DESCENT_NO_ENTRY, FATAL_DESCENT_ZERO};
    NodeBuffer* buffer = nullptr;
    NodeWalk walk = startWalk(index);
    NodePos node = descend(index, root, key, findDescent, walk, &buffer, nullptr);
    if (node == 0) return result;

    const char mode = exact ? searchExact : searchAtLeast;
    buffer = searchFromLeaf(index, buffer, key, mode, walk, result.found, &node);
    if (buffer == nullptr) return result;
    result.node = node;
    const int16_t r = result.found.answer;
    if (r == slotNone) return result;
    if (keyFound != nullptr) copyKeyOut(keyFound, entryKey(buffer, r), index);
    result.record = recordOf(buffer, r);
    return result;
}

RecordPos findEqual(FileNo fileNo, const uint8_t* target) {
    FileControl* index = openIndex(fileNo);
    if (index == nullptr) return 0;
    const LeafFind find = findInLeaf(index, target, true, nullptr);
    index->currentSlot = find.found.slot;
    index->currentNode = find.node;
    return find.record;
}

namespace {

// findAtLeast, with the leaf search it ended with.
LeafFind atLeast(FileNo fileNo, const uint8_t* target, uint8_t* keyOut) {
    FileControl* index = openIndex(fileNo);
    if (index == nullptr) {
        noKey(keyOut);
        return {};
    }
    uint8_t found[maxKeyLength];
    const LeafFind find = findInLeaf(index, target, false, found);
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

RecordPos findAtLeast(FileNo fileNo, const uint8_t* target, uint8_t* keyOut) {
    return atLeast(fileNo, target, keyOut).record;
}

namespace {

// packnet: a step from the key just reached starts from the current leaf
// rather than from the root. No node is ever freed and a node's lowest key
// bound never rises, so a leaf that still holds a key at or below `from`
// has its range starting below `from`, and moving right from it reaches the
// leaf that holds `from`. False when the current leaf cannot show that (the
// caller then searches from the root); true with the step's result in r.
bool greaterFromCurrentLeaf(FileNo fileNo, const uint8_t* from, uint8_t* keyOut, RecordPos& r) {
    FileControl* index = openIndex(fileNo);
    // The current leaf is one a find or step of this index reached (an index
    // without a root has none).
    if (index == nullptr || index->currentNode == 0 || index->header.rootNode == 0) return false;
    NodeBuffer* buffer = getNode(index->currentNode, index);
    if (buffer == nullptr) {
        r = noKey(keyOut);
        return true;
    }
    if (buffer->leafFlag == 0 || buffer->keyCount == 0 || compareKeys(entryKey(buffer, 1), from, index) > 0)
        return false;
    NodeWalk walk = startWalk(index);
    NodePos node = index->currentNode;
    SearchResult found;
    buffer = searchFromLeaf(index, buffer, from, searchAtLeast, walk, found, &node);
    const int16_t slot = found.answer;
    if (buffer == nullptr || slot == slotNone) {
        index->currentSlot = 0;
        index->currentNode = 0;
        r = noKey(keyOut);
        return true;
    }
    if (found.lastCompare != 0) {
        r = takeSlot(index, buffer, node, slot, keyOut);
        return true;
    }
    index->currentNode = node;
    index->currentSlot = slot;
    r = slot < buffer->keyCount ? takeSlot(index, buffer, node, static_cast<int16_t>(slot + 1), keyOut)
                                : nextKey(fileNo, keyOut);
    return true;
}

}  // namespace

// A step must move past the key it started from, or a scan that steps from
// each key it reaches could go round for ever in a leaf whose keys are out of
// order. In packnet another process may move keys between the search and the
// step (a split, a key entered or removed before the one found), so the step
// is searched again a few times, from the root, before the index counts as
// broken.
RecordPos findGreater(FileNo fileNo, const uint8_t* target, uint8_t* keyOut) {
    uint8_t from[maxKeyLength];
    const FileControl* index = keyedIndex(fileNo, target, from);
    bool fromLeaf = multiUser;
    for (int retries = keyOrderRetries;; --retries) {
        RecordPos next = 0;
        if (!fromLeaf || !greaterFromCurrentLeaf(fileNo, from, keyOut, next)) {
            const LeafFind find = atLeast(fileNo, from, keyOut);
            const RecordPos r = find.record;
            if (r == 0 || find.found.lastCompare != 0) return r;
            next = nextKey(fileNo, keyOut);
        }
        fromLeaf = false;
        if (next == 0 || compareKeys(keyOut, from, index) > 0) return next;
        if (retries == 0) fatalStop(FATAL_KEY_ORDER);
    }
}

RecordPos findLess(FileNo fileNo, const uint8_t* target, uint8_t* keyOut) {
    uint8_t from[maxKeyLength];
    const FileControl* index = keyedIndex(fileNo, target, from);
    for (int retries = keyOrderRetries;; --retries) {
        findEqual(fileNo, from);
        // prevKey clears ioError: a failed search must not come back as "no key".
        if (ioError != 0) return noKey(keyOut);
        const RecordPos r = prevKey(fileNo, keyOut);
        if (r == 0 || compareKeys(keyOut, from, index) < 0) return r;
        if (retries == 0) fatalStop(FATAL_KEY_ORDER);
    }
}

RecordPos findAtMost(FileNo fileNo, const uint8_t* target, uint8_t* keyOut) {
    const RecordPos r = findEqual(fileNo, target);
    if (r != 0) {
        copyKeyOut(keyOut, target, &fileTable[fileNo]);
        return r;
    }
    if (ioError != 0) return noKey(keyOut);
    return prevKey(fileNo, keyOut);
}

namespace {

// The first or the last key of the index: down the left edge, or down the
// right edge (moving to the rightmost node of each level), then over the
// leaves emptied by deletions, which stay linked.
RecordPos edgeKey(FileNo fileNo, uint8_t* keyOut, bool last) {
    FileControl* index = openIndex(fileNo);
    if (index == nullptr) return noKey(keyOut);
    NodePos node = rootOf(index);
    NodeBuffer* buffer = nullptr;
    if (node != 0) {
        NodeWalk walk = startWalk(index);
        while (node != 0) {
            stepWalk(walk);
            buffer = getNode(node, index);
            if (buffer == nullptr) return noKey(keyOut);
            if (buffer->leafFlag != 0) break;
            if (last) {
                // The last child of the rightmost node of the level.
                while (buffer->rightLink != 0) {
                    stepWalk(walk);
                    node = buffer->rightLink;
                    buffer = getNode(node, index);
                    if (buffer == nullptr) return noKey(keyOut);
                }
            }
            node = childOf(buffer, last ? buffer->keyCount : 1);
        }
        if (node == 0) fatalStop(last ? FATAL_LAST_KEY_ZERO : FATAL_FIRST_KEY_ZERO);
        while (node != 0 && buffer->keyCount == 0) {
            stepWalk(walk);
            node = last ? buffer->leftLink : buffer->rightLink;
            if (node == 0) break;
            buffer = getNode(node, index);
            if (buffer == nullptr) return noKey(keyOut);
        }
        if (node != 0) return takeSlot(index, buffer, node, last ? buffer->keyCount : 1, keyOut);
    }
    index->currentSlot = 0;
    index->currentNode = 0;
    return noKey(keyOut);
}

}  // namespace

RecordPos firstKey(FileNo fileNo, uint8_t* keyOut) { return edgeKey(fileNo, keyOut, false); }

RecordPos lastKey(FileNo fileNo, uint8_t* keyOut) { return edgeKey(fileNo, keyOut, true); }

RecordPos nextKey(FileNo fileNo, uint8_t* keyOut) {
    FileControl* index = openIndex(fileNo);
    if (index == nullptr) return noKey(keyOut);
    NodeWalk walk = startWalk(index);
    for (;;) {
        stepWalk(walk);
        if (index->currentNode == 0) return noKey(keyOut);
        NodeBuffer* buffer = getNode(index->currentNode, index);
        if (buffer == nullptr) return noKey(keyOut);
        if (index->currentSlot >= buffer->keyCount) {
            index->currentNode = buffer->rightLink;
            index->currentSlot = 0;
            continue;
        }
        return takeSlot(index, buffer, index->currentNode, static_cast<int16_t>(index->currentSlot + 1), keyOut);
    }
}

RecordPos prevKey(FileNo fileNo, uint8_t* keyOut) {
    FileControl* index = openIndex(fileNo);
    if (index == nullptr) return noKey(keyOut);
    if (index->currentNode == 0) return noKey(keyOut);
    // A left link may be stale while another process splits the left
    // neighbour: the neighbour must link back, else the node is read again.
    int retries = multiUser ? 10 : 0;
    for (;;) {
        NodePos here = index->currentNode;
        NodeBuffer* buffer = getNode(here, index);
        if (buffer == nullptr) return noKey(keyOut);
        NodeWalk walk = startWalk(index);
        for (;;) {
            stepWalk(walk);
            if (index->currentSlot > 1)
                return takeSlot(index, buffer, here, static_cast<int16_t>(index->currentSlot - 1), keyOut);
            const NodePos left = buffer->leftLink;
            index->currentNode = left;
            if (left == 0) return noKey(keyOut);
            buffer = getNode(left, index);
            if (buffer == nullptr) return noKey(keyOut);
            if (buffer->keyCount < 0) fatalStop(FATAL_PREV_NEGATIVE_COUNT);
            if (buffer->rightLink != here) break;
            index->currentSlot = buffer->keyCount;
            if (buffer->keyCount != 0) return takeSlot(index, buffer, left, buffer->keyCount, keyOut);
            here = left;  // an empty leaf: go on to its left neighbour
        }
        if (retries == 0) {
            setIoError(LEFT_LINK_LOST);
            return noKey(keyOut);
        }
        --retries;
        index->currentNode = here;
    }
}

}  // namespace ixcore
