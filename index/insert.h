// Entering a key into an index: the entry written in order and compressed,
// node splits, new roots and new nodes.
#pragma once

#include <cstdint>

#include "files/file_control.h"
#include "files/types.h"
#include "index/node.h"
#include "index/search.h"

namespace ixcore {

inline uint8_t keyWork[maxKeyLength] = {};
inline uint8_t splitKey[maxKeyLength] = {};
inline uint8_t savedHighKey[maxKeyLength] = {};
inline NodePos newNodePos = 0;

void appendRecordPos(uint8_t* key, const FileControl* index, RecordPos pos);

// Shared by insertion and deletion. storeNode is putNode, except that in
// packnet a node whose write failed leaves the pool (the disk still holds the
// old node; a changed copy left behind would be a dirty hit or a dirty close).
int16_t storeNode(NodeBuffer* buffer, int16_t count);
// Releases a node lock while a failure is being reported; keeps the error.
int16_t releaseAfter(FileControl* index, NodePos pos, int16_t error);

int16_t addKey(FileNo index, const uint8_t* key, RecordPos pos, int16_t splitMode);
int16_t insertIntoNode(NodeBuffer* buffer, FileControl* index, const uint8_t* key, uint32_t pointer, int16_t splitMode);
void insertEntry(NodeBuffer* buffer, const uint8_t* key, uint32_t pointer);
int16_t newRoot(FileControl* index, uint32_t first, uint32_t second, const uint8_t* key);
NodeBuffer* newNode(FileControl* index, NodePos* place, bool rootFlag);

}  // namespace ixcore
