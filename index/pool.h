// SPDX-License-Identifier: MIT
// The fixed pool of node buffers through which every index node is read and
// written, and the root of an index.
#pragma once

#include <cstdint>

#include <vector>

#include "files/file_control.h"
#include "index/node.h"
#include "locks/lock_mode.h"

namespace ixcore {

// Files with a count of descents since their root was last read
// (descentRootOf); a file number beyond them reads its root every time.
inline constexpr int16_t countedFiles = 256;

// The index layer's state over the locks layer's: the node pool, from
// initFileTables to close-all. The handle owns the pool's blocks; its
// destructor frees those still allocated and makes no system call.
struct IndexLayer : LockLayer {
    NodeBuffer* nodePool = nullptr;      // bufferCount buffers; written by start-up and every node read
    uint8_t* nodeDataArea = nullptr;     // the buffers' images: 128 x sectorsPerNode + nodeSpareBytes each
    uint16_t nodeUseCounter = 0;         // the last use stamp handed to a buffer (stampNode)
    // packnet: node reads of a shared file read again because the read before
    // disagreed with it (another process wrote the node meanwhile); see readNode.
    uint64_t unsettledNodeReads = 0;
    uint8_t descentsSinceRootRead[countedFiles] = {};  // packnet: per file, descents from the root last read
    std::vector<uint8_t> settleScratch;  // readNode's second image of a node read again
    // packnet: the node last claimed at a shared file's end and not yet
    // written. No other process reaches it before the write that links it
    // in, so its first write is the one node write made without its lock.
    struct ClaimedNode {
        FileNo file = -1;
        NodePos pos = 0;
    } unlinkedNode;

    IndexLayer() = default;
    ~IndexLayer() override;
    // closeFile's write-back: writeBackFileNodes.
    int16_t writeBackPooledNodes(FileControl* host) override;
};

// packnet: node reads of a shared file read again because the read before
// disagreed with it (another process wrote the node meanwhile); see readNode.

NodeBuffer* getNode(IndexLayer& ix, NodePos pos, FileControl* index);
NodeBuffer* chooseVictim(IndexLayer& ix, NodeBuffer* candidate);
int16_t putNode(IndexLayer& ix, NodeBuffer* buffer, int16_t count);
int16_t writeNode(IndexLayer& ix, NodeBuffer* buffer);
NodePos rootOf(IndexLayer& ix, FileControl* index);

// The lock-free descents (finds, and the way down of insertion and deletion)
// take their interior nodes and root through these. In packnet they may use
// a pooled copy of an interior node of a shared file and the root last read
// from the headers, without reading them again: among the processes sharing
// the files no node is ever freed and the lowest key a node may hold never
// rises (a split moves keys right, a deletion only takes entries out of
// leaves), so a stale copy or a former root sends the descent to a node at
// or left of the right one, and the move right of the next level makes up
// for it. Leaves, and every node about to change, are always read again.
NodeBuffer* getDescentNode(IndexLayer& ix, NodePos pos, FileControl* index);
NodePos descentRootOf(IndexLayer& ix, FileControl* index);
// True when the pool holds a copy of the node that shows it is a leaf (in
// packnet, for a shared file): a descent that locks and reads its leaf
// anyway need not read it once more beforehand to learn that.
bool pooledLeaf(IndexLayer& ix, NodePos pos, FileControl* index);
// packnet: the pooled interior copy of parent (if still pooled) learns that
// its children are leaves, so that a descent that locks and reads its leaf
// anyway goes to that read straight from it (NodeBuffer::leafChildren).
void noteLeafChildren(IndexLayer& ix, NodePos parent, FileControl* index);
void stampNode(IndexLayer& ix, NodeBuffer* buffer);
int16_t readNode(IndexLayer& ix, NodeBuffer* buffer, NodePos pos, FileControl* index);

// A walk along node links (a descent, a level, the empty leaves a step
// passes over) of a sound tree visits each node once, so it meets at most as
// many nodes as the file has places for; one that meets more goes round a
// cycle and stops the program (FATAL_CHAIN_CYCLE).
struct NodeWalk {
    FileControl* index;
    uint32_t left;     // nodes the walk may still meet
    uint32_t places;   // node places of the file as this walk last counted them
};
NodeWalk startWalk(IndexLayer& ix, FileControl* index);
void stepWalk(IndexLayer& ix, NodeWalk& walk);

// Called by closeFile for an index file: writes the dirty buffers of the
// file's indexes (fatal stop 206 when the file's updateFlag is 0) and frees
// all of them. Returns 0 or the error of a failed write.
int16_t writeBackFileNodes(IndexLayer& ix, FileControl* host);

}  // namespace ixcore
