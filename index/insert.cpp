// SPDX-License-Identifier: MIT
// Entering a key into an index: the entry written in key order with the
// index's compression, node splits climbing to the root, new roots and nodes.
#include "index/insert.h"

#include <cassert>
#include <cstring>

#include "files/build.h"
#include "files/bytes.h"
#include "files/errors.h"
#include "files/file_header.h"
#include "files/space_header.h"
#include "index/pool.h"
#include "index/search.h"
#include "locks/byte_locks.h"

namespace ixcore {

namespace {

constexpr NodePos headerLockPos = 0;   // lockNode at NodePos 0 guards the headers

// Hands out the space of one new node at the file's end; in a variable-length
// data file the node is a space of its own, marked as a node. 0 on failure.
NodePos claimNodeSpace(IndexLayer& ix, FileControl* index) {
    FileControl* host = hostOf(ix, index);
    const uint16_t nodeSize = host->header.nodeSize;
    if (host->header.fileKind == variableData) {
        const uint32_t start = extendFile(ix, index, static_cast<uint16_t>(nodeSize + spaceHeaderSize));
        if (start == 0) return 0;
        const NodePos pos = start + spaceHeaderSize;
        const SpaceHeader mark{markNode, nodeSize, nodeSize};
        if (writeSpaceHeader(ix, host, pos, mark) != 0) return 0;
        return pos;
    }
    return extendFile(ix, index, nodeSize);
}

// How a new entry will be stored at the searched place: its compression, its
// size, and how the following entry F is re-encoded against it. F gives up
// `dropped` text bytes when it may take more leading bytes from the new key
// than from its old predecessor; it stores -dropped bytes more when its lead
// would reach into the new key's left-out pad bytes.
struct EntryPlan {
    int trail = 0;
    int lead = 0;
    int textLength = 0;
    int size = 0;
    int followingLead = 0;
    int dropped = 0;
};

EntryPlan planEntry(const NodeBuffer* buffer, const SearchResult& place, const uint8_t* key) {
    const int16_t lastCompare = place.lastCompare;
    const int16_t prevCompare = place.prevCompare;
    if (lastCompare > 0 || prevCompare < 0) fatalStop(FATAL_INSERT_POSITION);
    EntryPlan plan;
    const int storedLength = storedLengthOf(buffer);
    const int p = carriesPointer(buffer) ? 4 : 0;
    const bool leadCompression = (buffer->compression & keyLeadCompression) != 0;
    const bool trailCompression = (buffer->compression & keyTrailCompression) != 0;

    if (trailCompression) {
        while (plan.trail < storedLength && key[storedLength - 1 - plan.trail] == padChar) plan.trail += 1;
    }
    int textLength = storedLength - plan.trail;
    if (leadCompression) {
        int lead = prevCompare - 1;
        if (lead > textLength) lead = textLength;
        if (trailCompression && lead > storedLength - place.prevTrail) lead = storedLength - place.prevTrail;
        plan.lead = lead < 0 ? 0 : lead;
    }
    plan.textLength = textLength - plan.lead;
    plan.size = plan.textLength + (buffer->keyLength - storedLength) + static_cast<int>(countBytes(buffer)) + p;

    if (leadCompression && lastCompare < 0) {
        // F shares -lastCompare - 1 leading bytes with the new key; it may
        // take none of the new key's left-out pad bytes, nor overlap its own.
        const uint8_t* following = buffer->entryArea + buffer->curOffset;
        const int f = following[p];
        const int ft = trailCompression ? following[p + 1] : 0;
        int j = -lastCompare - 1;
        if (j + ft > storedLength) j = storedLength - ft;
        while (j > 0 && j + plan.trail > storedLength && key[j - 1] == padChar) j -= 1;
        if (j > f) {
            plan.followingLead = j;
            plan.dropped = j - f;
            if (plan.dropped > plan.size) fatalStop(FATAL_REENCODE);
        } else if (trailCompression && f + plan.trail > storedLength) {
            // F took bytes from its old predecessor that the new key leaves out
            // as padding; removing the new key later would copy them from past
            // its text. Here j is storedLength - trail: F keeps that much.
            assert(j + plan.trail <= storedLength);
            plan.followingLead = j;
            plan.dropped = j - f;
        }
    }
    return plan;
}

// Compressed entries differ in size, so a split point chosen by count may
// leave either half beyond the node's limit, where its entries would run into
// the high key. Returns the point nearest the chosen one at which the left
// part and the right part (its first entry stored again with leadCount 0)
// both fit; the chosen point when it fits already. n is the entry count with
// the new entry in.
int16_t fittingSplit(const IndexLayer& ix, NodeBuffer* buffer, int16_t n, int16_t chosen) {
    const int p = carriesPointer(buffer) ? 4 : 0;
    const bool leadCompression = (buffer->compression & keyLeadCompression) != 0;
    int16_t lowest = 0;    // smallest point whose right part fits
    int16_t highest = 0;   // greatest point whose left part fits
    for (int16_t s = 1; s < n; ++s) {
        entryKey(ix, buffer, static_cast<int16_t>(s + 1));
        const unsigned leftBytes = buffer->curOffset;
        const unsigned lead = leadCompression ? buffer->entryArea[buffer->curOffset + p] : 0;
        const unsigned rightBytes = buffer->bytesUsed - buffer->curOffset + lead;
        if (rightBytes <= buffer->maxBytes && lowest == 0) lowest = s;
        if (leftBytes <= buffer->maxBytes) highest = s;
    }
    // Nodes made with the creation limits hold at least two entries of full
    // size, so some point always fits.
    if (lowest == 0 || highest == 0 || lowest > highest) fatalStop(FATAL_NODE_COUNTS);
    if (chosen < lowest) chosen = lowest;
    if (chosen > highest) chosen = highest;
    entryKey(ix, buffer, chosen);
    return chosen;
}

NodeBuffer* allocateNode(IndexLayer& ix, FileControl* index, NodePos* place, bool rootFlag, NodePos expectedRoot);
NodePos parentFromRoot(IndexLayer& ix, FileControl* index, const uint8_t* key, int level, DescentStack& path);

}  // namespace

// putNode. packnet writes through; a node whose write failed leaves the pool:
// the disk still holds it as it was, and a changed copy left behind would stop
// the next lookup of that node, or the file's close, as a dirty buffer.
int16_t storeNode(IndexLayer& ix, NodeBuffer* buffer, int16_t count) {
    const int16_t r = putNode(ix, buffer, count);
    if constexpr (multiUser) {
        if (r != 0) {
            buffer->dirty = false;
            buffer->fileNumber = -1;
            buffer->nodePos = bufferGivenUp;
        }
    }
    return r;
}

// A failure is already being reported: release the lock, keep the error.
int16_t releaseAfter(IndexLayer& ix, FileControl* index, NodePos pos, int16_t error) {
    unlockNode(ix, index, pos);
    return setIoError(ix, error);
}

int16_t storeAndUnlock(IndexLayer& ix, FileControl* index, NodeBuffer* buffer, NodePos pos, int16_t count) {
    const int16_t written = storeNode(ix, buffer, count);
    if (written != 0) return releaseAfter(ix, index, pos, written);
    return unlockNode(ix, index, pos);
}

void appendRecordPos(uint8_t* key, const FileControl* index, RecordPos pos) {
    put32be(key + index->header.keyLength - 4, pos);
}

namespace {

// addKey, less the check of the locks it leaves.
int16_t insertKey(IndexLayer& ix, FileNo fileNo, const uint8_t* key, RecordPos pos, int16_t splitMode) {
    ix.ioError = 0;
    FileControl* index = getFileControl(ix, fileNo);
    if (index == nullptr) return ix.ioError;
    if (checkWritable(ix, index) != 0) return ix.ioError;
    if (pos == 0) return setIoError(ix, KEY_POSITION_ZERO);
    const int16_t keyLength = index->header.keyLength;
    assert(keyLength > 0 && static_cast<uint32_t>(keyLength) <= maxKeyLength);
    InsertWork work;
    std::memmove(work.key, key, static_cast<size_t>(keyLength));
    if (index->header.duplicateFlag == 1) appendRecordPos(work.key, index, pos);

    NodePos node = descentRootOf(ix, index);
    while (node == 0) {
        if (ix.ioError != 0) return ix.ioError;
        if (markUpdated(ix, index) != 0) return ix.ioError;
        const int16_t r = newRoot(ix, index, pos, 0, work.key);
        if (r == 0) return 0;
        // Another process made the first root meanwhile: insert into its tree.
        if (!(multiUser && r == ROOT_MADE_ELSEWHERE)) return setIoError(ix, r);
        ix.ioError = 0;
        node = rootOf(ix, index);
    }

    // The interior nodes passed are the parents a split will climb to.
    constexpr DescentKind insertDescent{DescentPath::nodes, true, false, FATAL_INSERT_NO_ENTRY, FATAL_INSERT_ZERO};
    const LocatedNode inHand = lockedLeaf(ix, index, node, work.key, insertDescent, &work.path);
    if (inHand.buffer == nullptr) return ix.ioError;

    const NodePos here = inHand.buffer->nodePos;
    if (inHand.found.lastCompare == 0) {
        if (unlockNode(ix, index, here) != 0) return ix.ioError;
        return setIoError(ix, KEY_EXISTS);
    }
    if (markUpdated(ix, index) != 0) return releaseAfter(ix, index, here, ix.ioError);
    return insertIntoNode(ix, inHand, index, work.key, pos, splitMode, work);
}

}  // namespace

int16_t addKey(IndexLayer& ix, FileNo fileNo, const uint8_t* key, RecordPos pos, int16_t splitMode) {
    const int16_t result = insertKey(ix, fileNo, key, pos, splitMode);
    assert(result != 0 || holdsNoNodeLocks(ix, &ix.fileTable[fileNo]));
    return result;
}

namespace {

// One level of an insertion: the node in hand and, when it splits, the new
// right node and how the entries are shared out.
struct LevelInsert {
    NodeBuffer* buffer = nullptr;   // the node in hand, locked
    SearchResult place;             // its search: where the new entry goes
    NodePos here = 0;               // its position, taken before any write: a write to a shared file gives the buffer up
    int16_t n = 0;                  // its entries with the new one in
    bool leaf = false;
    NodeBuffer* right = nullptr;    // the new right node of a split
    NodePos rightPos = 0;
    int16_t s = 0;                  // entries the split leaves in the node in hand
    NodePos neighbour = 0;          // the split leaf's old right neighbour
};

// Locks: the node in hand on entry and on return. Its search names the
// place of the new entry; one past the last entry means after it.
LevelInsert startLevel(const LocatedNode& inHand) {
    LevelInsert at;
    NodeBuffer* buffer = inHand.buffer;
    at.buffer = buffer;
    at.place = inHand.found;
    at.here = buffer->nodePos;
    at.n = static_cast<int16_t>(buffer->keyCount + 1);
    at.leaf = buffer->leafFlag != 0;
    if (at.place.slot == 0 || at.place.slot > buffer->keyCount) at.place.lastCompare = 0;
    return at;
}

// Locks: the node in hand on entry; on return the same, or none after a
// failure (its error returned). In packnet newNode takes the header lock
// and gives it back before it returns. The right sibling is taken before the node
// changes, so that a failure to make one leaves the node as it was. A split
// leaf will lock its right neighbour: one linked to itself is a cycle, and
// its own lock would be refused 10 times a second apart.
int16_t takeRightSibling(IndexLayer& ix, FileControl* index, LevelInsert& at) {
    if (at.leaf && at.buffer->rightLink == at.here) fatalStop(FATAL_CHAIN_CYCLE);
    at.right = newNode(ix, index, &at.rightPos, false);
    if (at.right == nullptr) return releaseAfter(ix, index, at.here, ix.ioError);
    return 0;
}

// Locks: the parent in hand, unchanged. Its entry found for the split child
// is turned to the child's new right node; nothing can fail from here to
// the insertion before it.
void turnFoundEntry(const IndexLayer& ix, NodeBuffer* buffer, int16_t foundSlot, NodePos turnTo) {
    entryKey(ix, buffer, foundSlot);
    put32le(buffer->entryArea + buffer->curOffset, turnTo);
    if (buffer->compression != 0) put32le(buffer->curEntryCopy, turnTo);
}


// Locks: none taken or given (pure). The split point: n / 2 in split mode 0,
// about 6/7 on the left in mode 1, about 1/7 in any other; n / 2 when the
// chosen entry lies past the node's limit, and for compressed entries the
// nearest point at which both parts fit. Leaves the point's entry current.
int16_t chooseSplitPoint(const IndexLayer& ix, NodeBuffer* buffer, int16_t n, int16_t splitMode) {
    int16_t s;
    if (splitMode == 0) {
        s = static_cast<int16_t>(n / 2);
    } else if (splitMode == 1) {
        s = static_cast<int16_t>((6 * n) / 7);
    } else {
        s = static_cast<int16_t>(n / 7 + 1);
    }
    entryKey(ix, buffer, s);
    if (buffer->curOffset + buffer->curLength > buffer->maxBytes) {
        s = static_cast<int16_t>(n / 2);
        entryKey(ix, buffer, s);
    }
    if (buffer->compression != 0) s = fittingSplit(ix, buffer, n, s);
    assert(s >= 1 && s < n);
    return s;
}

// Locks: the node in hand on entry and on return; the new right node is
// nobody's yet. Moves the entries after the split point to the right node
// (the first re-encoded with leadCount 0, the rest as one block, their
// predecessors being unchanged), sets the high keys and the links in memory
// and leaves work.splitKey, the node's new greatest key. Nothing is written.
void splitNode(const IndexLayer& ix, FileControl* index, LevelInsert& at, int16_t splitMode, InsertWork& work) {
    uint8_t* splitKey = work.splitKey;
    NodeBuffer* buffer = at.buffer;
    NodeBuffer* right = at.right;
    const size_t keyLength = static_cast<size_t>(buffer->keyLength);
    right->leafFlag = buffer->leafFlag;
    setNodeKind(right, index);
    at.s = chooseSplitPoint(ix, buffer, at.n, splitMode);
    std::memcpy(splitKey, entryKey(ix, buffer, at.s), keyLength);

    const uint32_t firstPointer = recordOf(ix, buffer, static_cast<int16_t>(at.s + 1));
    const uint8_t* firstKey = entryKey(ix, buffer, static_cast<int16_t>(at.s + 1));
    insertEntry(ix, right, newNodePlace, firstKey, firstPointer);
    const uint16_t moveFrom = buffer->curOffset;
    const uint16_t blockStart = static_cast<uint16_t>(buffer->curOffset + buffer->curLength);
    const uint16_t blockLength = static_cast<uint16_t>(buffer->bytesUsed - blockStart);
    checkEntryExtent(ix, right->bytesUsed, blockLength);
    std::memcpy(right->entryArea + right->bytesUsed, buffer->entryArea + blockStart, blockLength);
    right->bytesUsed = static_cast<uint16_t>(right->bytesUsed + blockLength);
    buffer->bytesUsed = moveFrom;
    buffer->curEntry = 0;
    buffer->curOffset = 0;
    buffer->curLength = 0;

    if (at.leaf) {
        std::memcpy(highKeyOf(ix, right), work.savedHighKey, keyLength);
        std::memcpy(highKeyOf(ix, buffer), splitKey, keyLength);
    }
    right->rightLink = buffer->rightLink;
    if (at.leaf) right->leftLink = at.here;
    buffer->rightLink = at.rightPos;
    at.neighbour = right->rightLink;
}

// Locks: the node in hand on entry; on return the same, or none after a
// failure. Right node first: a reader that follows the left node's new link
// must find it on disk.
int16_t writeSplitHalves(IndexLayer& ix, FileControl* index, const LevelInsert& at) {
    int16_t r = storeNode(ix, at.right, static_cast<int16_t>(at.n - at.s));
    if (r != 0) return releaseAfter(ix, index, at.here, r);
    r = storeNode(ix, at.buffer, at.s);
    if (r != 0) return releaseAfter(ix, index, at.here, r);
    return 0;
}

// Locks: the split leaf on entry; on return the same, or none after a
// failure. The old right neighbour of a split leaf is locked only while its
// left link turns to the new node; interior nodes have no left links.
int16_t relinkRightNeighbour(IndexLayer& ix, FileControl* index, const LevelInsert& at) {
    if (!at.leaf || at.neighbour == 0) return 0;
    const NodePos neighbour = at.neighbour;
    if (lockNode(ix, index, neighbour) != 0) return releaseAfter(ix, index, at.here, ix.ioError);
    NodeBuffer* next = getNode(ix, neighbour, index);
    if (next == nullptr) {
        const int16_t e = ix.ioError;
        unlockNode(ix, index, neighbour);
        return releaseAfter(ix, index, at.here, e);
    }
    next->leftLink = at.rightPos;
    const int16_t r = storeNode(ix, next, next->keyCount);
    if (r != 0) {
        unlockNode(ix, index, neighbour);
        return releaseAfter(ix, index, at.here, r);
    }
    if (unlockNode(ix, index, neighbour) != 0) return releaseAfter(ix, index, at.here, ix.ioError);
    return 0;
}

// Locks: the split node on entry. On return either the parent, locked and
// searched for work.splitKey (moveRight), with the split node released and
// *upper set: the insertion goes on there with (splitKey, *pointer). Or
// none, *upper left empty and the result returned: the split made a new
// root, or something failed. `level` is the split node's (leaves 0). Pops
// the parent off work.path.
int16_t climbToParent(IndexLayer& ix, FileControl* index, const LevelInsert& at, int level, InsertWork& work,
                      LocatedNode* upper, uint32_t* pointer) {
    const NodePos here = at.here;
    const uint8_t* splitKey = work.splitKey;
    DescentStack& path = work.path;
    NodePos parent = path.node[path.depth];
    if (path.depth > 0) path.depth -= 1;
    if (parent == 0) {
        // The split node was the root when this insertion began.
        const int16_t r = newRoot(ix, index, here, at.rightPos, splitKey);
        if (!(multiUser && r == ROOT_MADE_ELSEWHERE)) {
            if (r != 0) return releaseAfter(ix, index, here, r);
            return unlockNode(ix, index, here);
        }
        // The tree grew meanwhile: its parent is one level up on the
        // path down from the new root.
        ix.ioError = 0;
        parent = parentFromRoot(ix, index, splitKey, level, path);
        if (parent == 0) return releaseAfter(ix, index, here, ix.ioError);
    }
    if (lockNode(ix, index, parent) != 0) return releaseAfter(ix, index, here, ix.ioError);
    NodeBuffer* buffer = getNode(ix, parent, index);
    if (buffer == nullptr) {
        const int16_t e = ix.ioError;
        unlockNode(ix, index, parent);
        return releaseAfter(ix, index, here, e);
    }
    const LocatedNode found = moveRight(ix, splitKey, index, buffer);
    buffer = found.buffer;
    if (buffer == nullptr) return releaseAfter(ix, index, here, ix.ioError);
    const int16_t foundSlot = found.found.slot;
    if (foundSlot < 1 || foundSlot > buffer->keyCount) {
        // An interior node without an entry at least as great as a key
        // of its own subtree.
        fatalStop(FATAL_INSERT_NO_ENTRY);
    }
    // Normally the split node; another process's split of it may have
    // handed this range to a node of its own.
    *pointer = childOf(ix, buffer, foundSlot);
    if (unlockNode(ix, index, here) != 0) return releaseAfter(ix, index, buffer->nodePos, ix.ioError);
    *upper = found;
    return 0;
}

}  // namespace

// One pass per level, in the order of the writes: the right sibling taken,
// the entry written, the split shared out, right node, left node, the right
// neighbour's left link, then the parent.
int16_t insertIntoNode(IndexLayer& ix, LocatedNode inHand, FileControl* index, const uint8_t* key, uint32_t pointer,
                       int16_t splitMode, InsertWork& work) {
    NodePos turnTo = 0;   // at a parent: the split child's new right node
    int level = 0;        // of the node in hand; leaves are level 0
    for (;;) {
        LevelInsert at = startLevel(inHand);
        NodeBuffer* buffer = at.buffer;
        const EntryPlan plan = planEntry(buffer, at.place, key);
        const bool splits = buffer->bytesUsed + plan.size - plan.dropped > buffer->maxBytes;
        if (splits) {
            if (const int16_t r = takeRightSibling(ix, index, at)) return r;
        }
        if (turnTo != 0) turnFoundEntry(ix, buffer, at.place.slot, turnTo);
        // The new entry may run over the high key's place before the split.
        if (at.leaf) std::memcpy(work.savedHighKey, highKeyOf(ix, buffer), static_cast<size_t>(buffer->keyLength));
        insertEntry(ix, buffer, at.place, key, pointer);
        if (!splits) return storeAndUnlock(ix, index, at.buffer, at.here, at.n);

        splitNode(ix, index, at, splitMode, work);
        if (const int16_t r = writeSplitHalves(ix, index, at)) return r;
        if (const int16_t r = relinkRightNeighbour(ix, index, at)) return r;
        LocatedNode upper;
        const int16_t r = climbToParent(ix, index, at, level, work, &upper, &pointer);
        if (upper.buffer == nullptr) return r;
        turnTo = at.rightPos;
        inHand = upper;
        key = work.splitKey;
        level += 1;
    }
}

namespace {

// Opens the room of the new entry before the current entry F, re-encoding F
// as the plan says; F stays the current entry, one slot on. Returns the
// offset at which the new entry goes.
uint16_t openRoomBefore(const IndexLayer& ix, NodeBuffer* buffer, const EntryPlan& plan, const uint8_t* key) {
    const int p = carriesPointer(buffer) ? 4 : 0;
    const bool trailCompression = (buffer->compression & keyTrailCompression) != 0;
    const int size = plan.size;
    if (plan.dropped > 0) {
        // F is re-encoded in place with leadCount j: its first g text
        // bytes are dropped, and its counts written g bytes further in.
        const int g = plan.dropped;
        uint8_t* following = buffer->entryArea + buffer->curOffset;
        const uint8_t ft = trailCompression ? following[p + 1] : 0;
        following[p + g] = static_cast<uint8_t>(plan.followingLead);
        if (trailCompression) following[p + g + 1] = ft;
        buffer->curLength = static_cast<int16_t>(buffer->curLength - g);
        if (p == 4) {
            closeGap(ix, static_cast<uint16_t>(g), buffer, static_cast<uint16_t>(buffer->curOffset + 4 + g));
            buffer->bytesUsed = static_cast<uint16_t>(buffer->bytesUsed - g);
            openGap(ix, static_cast<uint16_t>(size), buffer, buffer->curOffset);
        } else {
            openGap(ix, static_cast<uint16_t>(size - g), buffer, static_cast<uint16_t>(buffer->curOffset + g));
            buffer->bytesUsed = static_cast<uint16_t>(buffer->bytesUsed - g);
        }
    } else if (plan.dropped < 0) {
        // F is re-encoded in place with leadCount j and stores key bytes
        // j .. f-1 again, in front of its text. F shares them with the new
        // key, whose bytes there are pad.
        const int g = -plan.dropped;
        const uint16_t text = static_cast<uint16_t>(buffer->curOffset + p + static_cast<int>(countBytes(buffer)));
        openGap(ix, static_cast<uint16_t>(g), buffer, text);
        buffer->bytesUsed = static_cast<uint16_t>(buffer->bytesUsed + g);
        buffer->entryArea[buffer->curOffset + p] = static_cast<uint8_t>(plan.followingLead);
        std::memcpy(buffer->entryArea + text, key + plan.followingLead, static_cast<size_t>(g));
        buffer->curLength = static_cast<int16_t>(buffer->curLength + g);
        openGap(ix, static_cast<uint16_t>(size), buffer, buffer->curOffset);
    } else {
        openGap(ix, static_cast<uint16_t>(size), buffer, buffer->curOffset);
    }
    const uint16_t at = buffer->curOffset;
    // F stays the current entry, one slot further on.
    buffer->curEntry = static_cast<int16_t>(buffer->curEntry + 1);
    buffer->curOffset = static_cast<uint16_t>(buffer->curOffset + size);
    return at;
}

}  // namespace

void insertEntry(const IndexLayer& ix, NodeBuffer* buffer, const SearchResult& place, const uint8_t* key,
                 uint32_t pointer) {
    const EntryPlan plan = planEntry(buffer, place, key);
    const int storedLength = storedLengthOf(buffer);
    const int keyLength = buffer->keyLength;
    const int p = carriesPointer(buffer) ? 4 : 0;
    const bool leadCompression = (buffer->compression & keyLeadCompression) != 0;
    const bool trailCompression = (buffer->compression & keyTrailCompression) != 0;
    const int size = plan.size;
    // No entry is written past the image, whatever limits a damaged header claims.
    checkEntryExtent(ix, buffer->bytesUsed, static_cast<uint32_t>(size + (plan.dropped < 0 ? -plan.dropped : 0)));

    uint16_t at;
    if (place.lastCompare == 0) {
        // After the current entry, which is the node's last.
        at = static_cast<uint16_t>(buffer->curOffset + buffer->curLength);
        assert(at == buffer->bytesUsed);
    } else {
        at = openRoomBefore(ix, buffer, plan, key);
    }

    uint8_t* out = buffer->entryArea + at;
    if (p != 0) {
        put32le(out, pointer);
        out += 4;
    }
    if (leadCompression) *out++ = static_cast<uint8_t>(plan.lead);
    if (trailCompression) *out++ = static_cast<uint8_t>(plan.trail);
    std::memcpy(out, key + plan.lead, static_cast<size_t>(plan.textLength));
    out += plan.textLength;
    if (keyLength > storedLength) std::memcpy(out, key + storedLength, static_cast<size_t>(keyLength - storedLength));
    buffer->bytesUsed = static_cast<uint16_t>(buffer->bytesUsed + size);
}

namespace {

// packnet: the node one level above `level` whose range holds the key, on a
// descent from the current root; the path above it is left in `path` for
// the climb that follows. 0 on a failed read (ioError set).
NodePos parentFromRoot(IndexLayer& ix, FileControl* index, const uint8_t* key, int level, DescentStack& path) {
    path.depth = 0;
    NodePos node = rootOf(ix, index);
    if (node == 0) {
        if (ix.ioError == 0) fatalStop(FATAL_INSERT_ZERO);
        return 0;
    }
    // Every node read again: the tree has just grown under this process.
    constexpr DescentKind climbDescent{DescentPath::nodes, false, true, FATAL_INSERT_NO_ENTRY, FATAL_INSERT_ZERO};
    NodeWalk walk = startWalk(ix, index);
    if (descend(ix, index, node, key, climbDescent, walk, nullptr, &path) == 0) return 0;
    // path.node[path.depth] is the parent of a leaf (level 1).
    const int at = path.depth - level;
    if (at < 1) fatalStop(FATAL_INSERT_ZERO);
    path.depth = static_cast<int16_t>(at - 1);
    return path.node[at];
}

}  // namespace

int16_t newRoot(IndexLayer& ix, FileControl* index, uint32_t first, uint32_t second, const uint8_t* key) {
    const bool leafRoot = second == 0;
    // packnet holds the header lock from the check of the root until the new
    // root is in the header: a leaf root must find the index still empty, an
    // interior root must find the split node still the root.
    NodePos rootPos = 0;
    NodeBuffer* buffer = allocateNode(ix, index, &rootPos, true, leafRoot ? 0 : first);
    if (buffer == nullptr) return ix.ioError;
    const size_t keyLength = static_cast<size_t>(index->header.keyLength);
    buffer->leafFlag = leafRoot ? 1 : 0;
    setNodeKind(buffer, index);

    insertEntry(ix, buffer, newNodePlace, key, first);
    uint8_t allFF[maxKeyLength];
    std::memset(leafRoot ? highKeyOf(ix, buffer) : allFF, 0xFF, keyLength);
    int16_t count = 1;
    if (!leafRoot) {
        entryKey(ix, buffer, 1);
        insertEntry(ix, buffer, newNodePlace, allFF, second);
        count = 2;
    }
    const int16_t written = storeNode(ix, buffer, count);

    if constexpr (multiUser) {
        if (written != 0) return releaseAfter(ix, index, headerLockPos, written);
        index->header.rootNode = rootPos;
        assert(holdsNodeLock(ix, index, headerLockPos));
        if (writeHeaders(ix, index) != 0) return releaseAfter(ix, index, headerLockPos, ix.ioError);
        return unlockNode(ix, index, headerLockPos);
    } else {
        if (written != 0) return setIoError(ix, written);
        index->header.rootNode = rootPos;
        return 0;
    }
}

NodeBuffer* newNode(IndexLayer& ix, FileControl* index, NodePos* place, bool rootFlag) {
    return allocateNode(ix, index, place, rootFlag, 0);
}

namespace {

// packnet: the space of a new node at the file's end, under the header lock
// (which guards the file's end and the root), and a buffer for it. Locks:
// none on entry; on return none, or with rootFlag the header lock, kept for
// newRoot. A new root replaces the root this process saw; another process
// may have replaced it meanwhile (ROOT_MADE_ELSEWHERE). No buffer on failure.
[[maybe_unused]] NodeBuffer* claimSharedNode(IndexLayer& ix, FileControl* index, bool rootFlag, NodePos expectedRoot,
                                             NodePos* pos) {
    FileControl* host = hostOf(ix, index);
    if (lockNode(ix, index, headerLockPos) != 0) return nullptr;
    if (readHeaders(ix, host) != 0) {
        releaseAfter(ix, index, headerLockPos, ix.ioError);
        return nullptr;
    }
    if (rootFlag && index->header.rootNode != expectedRoot) {
        releaseAfter(ix, index, headerLockPos, ROOT_MADE_ELSEWHERE);
        return nullptr;
    }
    assert(holdsNodeLock(ix, index, headerLockPos));
    *pos = claimNodeSpace(ix, index);
    if (*pos == 0 || writeHeaders(ix, index) != 0) {
        releaseAfter(ix, index, headerLockPos, ix.ioError);
        return nullptr;
    }
    ix.unlinkedNode = {index->fileNumber, *pos};
    if (!rootFlag && unlockNode(ix, index, headerLockPos) != 0) return nullptr;
    NodeBuffer* buffer = chooseVictim(ix, nullptr);
    if (buffer == nullptr && rootFlag) releaseAfter(ix, index, headerLockPos, ix.ioError);
    return buffer;
}

// packsolo: freed nodes are reused, last freed first, before the file grows.
[[maybe_unused]] NodeBuffer* claimSoloNode(IndexLayer& ix, FileControl* index, NodePos* pos) {
    FileControl* host = hostOf(ix, index);
    const NodePos head = host->header.freeListHead;
    if (head == 0) {
        *pos = claimNodeSpace(ix, index);
        if (*pos == 0) return nullptr;
        return chooseVictim(ix, nullptr);
    }
    NodeBuffer* buffer = getNode(ix, head, host);
    if (buffer == nullptr) return nullptr;
    if (buffer->leftLink != freeNodeMark) {
        setIoError(ix, FREE_NODE_DAMAGED);
        return nullptr;
    }
    host->header.freeListHead = buffer->rightLink;
    *pos = head;
    return buffer;
}

NodeBuffer* allocateNode(IndexLayer& ix, FileControl* index, NodePos* place, bool rootFlag, NodePos expectedRoot) {
    NodePos pos = 0;
    NodeBuffer* buffer = nullptr;
    if constexpr (multiUser) {
        buffer = claimSharedNode(ix, index, rootFlag, expectedRoot, &pos);
    } else {
        buffer = claimSoloNode(ix, index, &pos);
    }
    if (buffer == nullptr) return nullptr;

    *place = pos;
    buffer->nodePos = pos;
    buffer->fileNumber = index->fileNumber;
    buffer->keyLength = index->header.keyLength;
    buffer->compression = static_cast<uint16_t>(index->header.keyType & keyCompressionBits);
    buffer->curEntry = 0;
    buffer->curOffset = 0;
    buffer->curLength = 0;
    buffer->curTrail = 0;
    buffer->keyCount = 0;
    buffer->bytesUsed = 0;
    buffer->rightLink = 0;
    buffer->leftLink = 0;
    buffer->ownerMember = static_cast<int8_t>(index->header.memberIndex);
    buffer->dirty = true;
    // A new node carries nothing over from what the buffer or the space held.
    std::memset(buffer->image, 0, hostOf(ix, index)->header.nodeSize);
    stampNode(ix, buffer);
    return buffer;
}

}  // namespace

}  // namespace ixcore
