// SPDX-License-Identifier: MIT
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

// Writes the record position, most significant byte first, as the key's
// last 4 bytes (indexes with duplicates).
void appendRecordPos(uint8_t* key, const FileControl* index, RecordPos pos);

// Shared by insertion and deletion; neither takes nor gives a lock.
// storeNode is putNode, except that in packnet a node whose write failed
// leaves the pool (the disk still holds the old node; a changed copy left
// behind would be a dirty hit or a dirty close).
int16_t storeNode(NodeBuffer* buffer, int16_t count);
// Gives up the lock at pos while a failure is being reported; returns the
// error, kept in ioError.
int16_t releaseAfter(FileControl* index, NodePos pos, int16_t error);

// Enters the key for the record pos. No locks on entry or on return: every
// lock taken is given back, on success and on failure. Errors: the key
// present (2), pos 0, the file not writable, or a failed read, lock or write.
// The search results it leaves are its own.
int16_t addKey(FileNo index, const uint8_t* key, RecordPos pos, int16_t splitMode);
// Locks: on entry the caller holds the lock of the buffer's node, whose
// search results (moveRight, searchLocate) for the key are still those of
// that node; none on return, success or failure. Inserts (key, pointer) at
// the place found, and splits upward as far as needed (see insert.cpp).
int16_t insertIntoNode(NodeBuffer* buffer, FileControl* index, const uint8_t* key, uint32_t pointer, int16_t splitMode);
// Writes the entry into the buffer at the place the search results and the
// buffer's current entry name, re-encoding the entry that follows; locks
// and the search results are left as they are. An entry written before the
// current entry leaves that entry current, one slot on. keyCount is the
// caller's to set.
void insertEntry(NodeBuffer* buffer, const uint8_t* key, uint32_t pointer);
// A new root: a leaf with the first key (second 0), or an interior root of
// (key, first) and (all 0xFF, second). Any lock the caller holds stays held;
// in packnet the header lock is taken and given back, and the root found
// under it must be what the caller saw (ROOT_MADE_ELSEWHERE otherwise).
// Leaves the search results of a new node (searchResultsForNewNode).
int16_t newRoot(FileControl* index, uint32_t first, uint32_t second, const uint8_t* key);
// A fresh node for the index, dirty and empty, its place in *place and
// newNodePos. packnet: takes the header lock and gives it back; with
// rootFlag it returns holding it, for newRoot. Search results untouched.
NodeBuffer* newNode(FileControl* index, NodePos* place, bool rootFlag);

}  // namespace ixcore
