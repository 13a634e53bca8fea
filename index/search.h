// SPDX-License-Identifier: MIT
// Finding keys in an index and stepping along its leaves; the descent and
// the lock-coupled move right that insertion and deletion share.
#pragma once

#include <cstdint>

#include "files/file_control.h"
#include "files/types.h"
#include "index/node.h"
#include "index/pool.h"

namespace ixcore {

// The path of a descent of insertion or deletion: the interior nodes passed,
// from the root down. It belongs to the one operation that made it, which
// climbs it afterwards. Level 0 always holds 0, so popping past the top
// yields "no parent".
inline constexpr int maxPathDepth = 10;   // places of the path stack; at most 9 interior levels
struct DescentStack {
    int16_t depth = 0;
    NodePos node[maxPathDepth] = {};
    // packsolo deletion: per level, the slot descended through, and with
    // compression the node's keyCount and whether it was full.
    int16_t slot[maxPathDepth] = {};
    int16_t count[maxPathDepth] = {};
    int16_t full[maxPathDepth] = {};
};

// A node reached by moveRight, with the search that ended the walk there.
struct LocatedNode {
    NodeBuffer* buffer = nullptr;
    SearchResult found;
};

// What findInLeaf found: the record (0 none), the leaf's search (slot 0 for
// an index without a root) and the leaf searched (0 when none was).
struct LeafFind {
    RecordPos record = 0;
    SearchResult found;
    NodePos node = 0;
};

// The finds and steps take no locks and hold none on return. Each clears
// ioError first and returns a record position, or 0 for no key (ioError set
// when a read failed); keyOut gets the key, or out[0] = 0 for none.

// The exact key. The current key is where the leaf search stopped, found or
// not (the key's slot or the place it would take).
RecordPos findEqual(IndexLayer& ix, FileNo index, const uint8_t* target);
// The first key at least the target; the current key is it, or cleared.
RecordPos findAtLeast(IndexLayer& ix, FileNo index, const uint8_t* target, uint8_t* keyOut);
// The first key above the target (packnet: from the current leaf when it
// still shows a key at or below the target).
RecordPos findGreater(IndexLayer& ix, FileNo index, const uint8_t* target, uint8_t* keyOut);
// The last key below the target / at most the target: findEqual, then a
// step back from where it stopped.
RecordPos findLess(IndexLayer& ix, FileNo index, const uint8_t* target, uint8_t* keyOut);
RecordPos findAtMost(IndexLayer& ix, FileNo index, const uint8_t* target, uint8_t* keyOut);
// The first / last key of the index, made the current key.
RecordPos firstKey(IndexLayer& ix, FileNo index, uint8_t* keyOut);
RecordPos lastKey(IndexLayer& ix, FileNo index, uint8_t* keyOut);
// The key after / before the current key, made the current key.
RecordPos nextKey(IndexLayer& ix, FileNo index, uint8_t* keyOut);
RecordPos prevKey(IndexLayer& ix, FileNo index, uint8_t* keyOut);

// Makes entry `slot` (from 1) of leaf `node` the index's current key, as a
// step that handed that entry out leaves it: the one way a scan that reads
// leaves itself (leaf_copy.h) hands its place back to the steps. The leaf is
// one of this index, read with at least `slot` entries. The position is a
// place to start from, not a claim that the entry is still there: nextKey
// and prevKey read the node again, and packnet's findGreater uses the leaf
// only while it still shows a key at or below the one it steps from (else it
// searches from the root), so a position that went stale costs a search,
// never a key passed.
void setIndexPosition(IndexLayer& ix, FileControl* index, NodePos node, int16_t slot);

// What a descent records on the way down (each kind adds to the one before).
enum class DescentPath : uint8_t { none, nodes, nodesAndSlots, nodesSlotsAndFullness };

// How a descent goes down and what it raises when the tree is broken.
struct DescentKind {
    DescentPath path;
    bool toLockedLeaf;      // stops at a node the pool shows as a leaf: the caller locks and reads it
    bool freshNodes;        // reads every node again (getNode)
    int noEntryStop;        // fatal stop for an interior node with no entry at least the key
    int zeroStop;           // fatal stop for a descent that reaches node 0
};

// The one descent without locks, from `node` to the leaf whose range may
// hold the key: in an interior node the first separator at least as great as
// the key names the child, and a key beyond the node's range goes right.
// Takes and leaves no lock. Every node met is a step of `walk`. Returns the
// leaf's position, with its buffer in *leaf when it was read (always, unless
// toLockedLeaf), or 0 after a failed read (ioError set). The path, when
// the kind records one, is pushed onto *path as the caller left it.
NodePos descend(IndexLayer& ix, FileControl* index, NodePos node, const uint8_t* key, const DescentKind& kind,
                NodeWalk& walk, NodeBuffer** leaf, DescentStack* path);

// The descent of the finds and of deleteKeyValue. exact: true for an exact
// key, false for the first key at least as great. No locks on entry or on
// return. The key found goes to keyFound (when not null; untouched when none
// is found).
LeafFind findInLeaf(IndexLayer& ix, FileControl* index, const uint8_t* key, bool exact, uint8_t* keyFound);
// The leaf insertion or deletion changes, locked: a descent of `kind` from
// `root` (pushing its path onto *path), the leaf's lock, its fresh read and
// moveRight to the leaf whose range holds the key. Locks: none on entry; on
// return the lock of the leaf returned, with the search that found the key's
// place in it, or none after a failure (no buffer, ioError set).
LocatedNode lockedLeaf(IndexLayer& ix, FileControl* index, NodePos root, const uint8_t* key, const DescentKind& kind,
                       DescentStack* path);
// Locks: on entry the caller holds the lock of the buffer's node; on return
// the lock of the returned node only, taken before the one on its left was
// given up. A failed lock, unlock or read gives back every lock still held,
// the caller's included, and returns none with the first error in ioError.
// Returns the node with the searchLocate that ended the walk on it (no
// buffer after a failure, or when given none).
LocatedNode moveRight(IndexLayer& ix, const uint8_t* key, FileControl* index, NodeBuffer* buffer);

}  // namespace ixcore
