// Finding keys in an index and stepping along its leaves; the descent and
// the lock-coupled move right that insertion and deletion share.
#pragma once

#include <cstdint>

#include "files/file_control.h"
#include "files/types.h"
#include "index/node.h"

namespace ixcore {

inline uint8_t searchResultKey[maxKeyLength] = {};
inline NodePos descentNode = 0;
inline NodePos foundNode = 0;

RecordPos findEqual(FileNo index, const uint8_t* target);
RecordPos findAtLeast(FileNo index, const uint8_t* target, uint8_t* keyOut);
RecordPos findGreater(FileNo index, const uint8_t* target, uint8_t* keyOut);
RecordPos findLess(FileNo index, const uint8_t* target, uint8_t* keyOut);
RecordPos findAtMost(FileNo index, const uint8_t* target, uint8_t* keyOut);
RecordPos firstKey(FileNo index, uint8_t* keyOut);
RecordPos lastKey(FileNo index, uint8_t* keyOut);
RecordPos nextKey(FileNo index, uint8_t* keyOut);
RecordPos prevKey(FileNo index, uint8_t* keyOut);

// exact: true for an exact key, false for the first key at least as great.
RecordPos findInLeaf(FileControl* index, const uint8_t* key, bool exact);
NodeBuffer* moveRight(const uint8_t* key, FileControl* index, NodeBuffer* buffer);

}  // namespace ixcore
