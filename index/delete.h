// Removing a key from an index, with the compression repair of the entry
// that follows, and in packsolo the reclamation of emptied nodes.
#pragma once

#include <cstdint>

#include "files/file_control.h"
#include "files/types.h"
#include "index/insert.h"
#include "index/node.h"
#include "index/search.h"

namespace ixcore {

int16_t deleteKey(FileNo index, const uint8_t* key, RecordPos pos);
RecordPos deleteKeyValue(FileNo index, const uint8_t* key);
int16_t removeKeyAt(FileControl* index, const uint8_t* key, RecordPos pos);
int removeEntry(NodeBuffer* buffer);

int16_t freeNode(NodePos pos, FileControl* index);
int16_t removeParentEntry(NodePos right, FileControl* index);
int16_t relinkLeftNeighbour(NodePos parent, int16_t slot, NodePos newRight, FileControl* index);
bool replacementWouldOverflow(int16_t depth);

}  // namespace ixcore
