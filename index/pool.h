// SPDX-License-Identifier: MIT
// The fixed pool of node buffers through which every index node is read and
// written, and the root of an index.
#pragma once

#include <cstdint>

#include "files/file_control.h"
#include "index/node.h"

namespace ixcore {

inline NodeBuffer* nodePool = nullptr;
inline uint16_t nodeUseCounter = 0;
// packnet: node reads of a shared file read again because the read before
// disagreed with it (another process wrote the node meanwhile); see readNode.
inline uint64_t unsettledNodeReads = 0;

NodeBuffer* getNode(NodePos pos, FileControl* index);
NodeBuffer* chooseVictim(NodeBuffer* candidate);
int16_t putNode(NodeBuffer* buffer, int16_t count);
int16_t writeNode(NodeBuffer* buffer);
NodePos rootOf(FileControl* index);

// The lock-free descents (finds, and the way down of insertion and deletion)
// take their interior nodes and root through these. In packnet they may use
// a pooled copy of an interior node of a shared file and the root last read
// from the headers, without reading them again: among the processes sharing
// the files no node is ever freed and the lowest key a node may hold never
// rises (a split moves keys right, a deletion only takes entries out of
// leaves), so a stale copy or a former root sends the descent to a node at
// or left of the right one, and the move right of the next level makes up
// for it. Leaves, and every node about to change, are always read again.
NodeBuffer* getDescentNode(NodePos pos, FileControl* index);
NodePos descentRootOf(FileControl* index);
// True when the pool holds a copy of the node that shows it is a leaf (in
// packnet, for a shared file): a descent that locks and reads its leaf
// anyway need not read it once more beforehand to learn that.
bool pooledLeaf(NodePos pos, FileControl* index);
// packnet: the pooled interior copy of parent (if still pooled) learns that
// its children are leaves, so that a descent that locks and reads its leaf
// anyway goes to that read straight from it (NodeBuffer::leafChildren).
void noteLeafChildren(NodePos parent, FileControl* index);
void stampNode(NodeBuffer* buffer);
int16_t readNode(NodeBuffer* buffer, NodePos pos, FileControl* index);

// A walk along node links (a descent, a level, the empty leaves a step
// passes over) of a sound tree visits each node once, so it meets at most as
// many nodes as the file has places for; one that meets more goes round a
// cycle and stops the program (FATAL_CHAIN_CYCLE).
struct NodeWalk {
    FileControl* index;
    uint32_t left;     // nodes the walk may still meet
    uint32_t places;   // node places of the file as this walk last counted them
};
NodeWalk startWalk(FileControl* index);
void stepWalk(NodeWalk& walk);

// Called by closeFile for an index file: writes the dirty buffers of the
// file's indexes (fatal stop 206 when the file's updateFlag is 0) and frees
// all of them. Returns 0 or the error of a failed write.
int16_t writeBackFileNodes(FileControl* host);

}  // namespace ixcore
