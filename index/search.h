// Finding keys in an index and stepping along its leaves; the descent and
// the lock-coupled move right that insertion and deletion share.
#pragma once

#include <cstdint>

#include "files/file_control.h"
#include "files/types.h"
#include "index/node.h"
#include "index/pool.h"

namespace ixcore {

inline uint8_t searchResultKey[maxKeyLength] = {};
inline NodePos descentNode = 0;
inline NodePos foundNode = 0;

// The path of a descent of insertion or deletion: the interior nodes passed,
// from the root down; level 0 always holds 0, so popping past the top yields
// "no parent".
inline constexpr int maxPathDepth = 10;   // places of the path stack; at most 9 interior levels
inline int16_t pathDepth = 0;
inline NodePos pathStack[maxPathDepth] = {};
// packsolo deletion: per level of the path, the slot descended through, and
// with compression the node's keyCount and whether it was full.
inline int16_t pathSlot[maxPathDepth] = {};
inline int16_t pathCount[maxPathDepth] = {};
inline int16_t pathFull[maxPathDepth] = {};

RecordPos findEqual(FileNo index, const uint8_t* target);
RecordPos findAtLeast(FileNo index, const uint8_t* target, uint8_t* keyOut);
RecordPos findGreater(FileNo index, const uint8_t* target, uint8_t* keyOut);
RecordPos findLess(FileNo index, const uint8_t* target, uint8_t* keyOut);
RecordPos findAtMost(FileNo index, const uint8_t* target, uint8_t* keyOut);
RecordPos firstKey(FileNo index, uint8_t* keyOut);
RecordPos lastKey(FileNo index, uint8_t* keyOut);
RecordPos nextKey(FileNo index, uint8_t* keyOut);
RecordPos prevKey(FileNo index, uint8_t* keyOut);

// What a descent records on the way down (each kind adds to the one before).
enum class DescentPath : uint8_t { none, nodes, nodesAndSlots, nodesSlotsAndFullness };

// How a descent goes down and what it raises when the tree is broken.
struct DescentKind {
    DescentPath path;
    bool toLockedLeaf;      // stops at a node the pool shows as a leaf: the caller locks and reads it
    bool freshNodes;        // reads every node again (getNode) and leaves descentNode alone
    int noEntryStop;        // fatal stop for an interior node with no entry at least the key
    int zeroStop;           // fatal stop for a descent that reaches node 0
};

// The one descent without locks, from `node` to the leaf whose range may
// hold the key: in an interior node the first separator at least as great as
// the key names the child, and a key beyond the node's range goes right.
// Takes and leaves no lock. Every node met is a step of `walk`. Returns the
// leaf's position, with its buffer in *leaf when it was read (always, unless
// toLockedLeaf), or 0 after a failed read (ioError set). The path recorded
// is added to pathDepth/pathStack as the caller left them; searchNode leaves
// its results for the last interior node searched.
NodePos descend(FileControl* index, NodePos node, const uint8_t* key, const DescentKind& kind, NodeWalk& walk,
                NodeBuffer** leaf);

// exact: true for an exact key, false for the first key at least as great.
RecordPos findInLeaf(FileControl* index, const uint8_t* key, bool exact);
NodeBuffer* moveRight(const uint8_t* key, FileControl* index, NodeBuffer* buffer);

}  // namespace ixcore
