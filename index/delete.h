// Removing a key from an index, with the compression repair of the entry
// that follows, and in packsolo the reclamation of emptied nodes.
#pragma once

#include <cstdint>

#include "files/file_control.h"
#include "files/types.h"
#include "index/insert.h"
#include "index/node.h"

namespace ixcore {

// packsolo: per level of the deletion path, the slot descended through, and
// with trailing compression the node's keyCount and whether it was full.
inline int16_t pathSlot[maxPathDepth] = {};
inline int16_t pathCount[maxPathDepth] = {};
inline int16_t pathFull[maxPathDepth] = {};

int16_t deleteKey(FileNo index, const uint8_t* key, RecordPos pos);
RecordPos deleteKeyValue(FileNo index, const uint8_t* key);
int16_t removeKeyAt(FileControl* index, const uint8_t* key, RecordPos pos);
int removeEntry(NodeBuffer* buffer);

int16_t freeNode(NodePos pos, FileControl* index);
int16_t removeParentEntry(NodePos right, FileControl* index);
int16_t relinkLeftNeighbour(NodePos parent, int16_t slot, NodePos newRight, FileControl* index);
bool replacementWouldOverflow(int16_t depth);

}  // namespace ixcore
