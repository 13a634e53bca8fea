// SPDX-License-Identifier: MIT
// Entering a key into an index: the entry written in order and compressed,
// node splits, new roots and new nodes.
#pragma once

#include <cstdint>

#include "files/file_control.h"
#include "files/types.h"
#include "index/pool.h"
#include "index/node.h"
#include "index/search.h"

namespace ixcore {

// The work of one insertion, its own from the descent to the last split:
// the key with its record suffix, the key a split hands up to the parent,
// the split leaf's high key kept aside while the new entry may run over its
// place, and the path of interior nodes the splits climb.
struct InsertWork {
    uint8_t key[maxKeyLength] = {};
    uint8_t splitKey[maxKeyLength] = {};
    uint8_t savedHighKey[maxKeyLength] = {};
    DescentStack path;
};

// Writes the record position, most significant byte first, as the key's
// last 4 bytes (indexes with duplicates).
void appendRecordPos(uint8_t* key, const FileControl* index, RecordPos pos);

// Shared by insertion and deletion; neither takes nor gives a lock.
// storeNode is putNode, except that in packnet a node whose write failed
// leaves the pool (the disk still holds the old node; a changed copy left
// behind would be a dirty hit or a dirty close).
int16_t storeNode(IndexLayer& ix, NodeBuffer* buffer, int16_t count);
// Gives up the lock at pos while a failure is being reported; returns the
// error, kept in ioError.
int16_t releaseAfter(IndexLayer& ix, FileControl* index, NodePos pos, int16_t error);

// Locks: the node's on entry; none on return, success or failure. Writes
// the node (count entries) and gives its lock back.
int16_t storeAndUnlock(IndexLayer& ix, FileControl* index, NodeBuffer* buffer, NodePos pos, int16_t count);

// Enters the key for the record pos. No locks on entry or on return: every
// lock taken is given back, on success and on failure. Errors: the key
// present (2), pos 0, the file not writable, or a failed read, lock or write.
int16_t addKey(IndexLayer& ix, FileNo index, const uint8_t* key, RecordPos pos, int16_t splitMode);
// Locks: on entry the caller holds the lock of the node in hand, found by
// moveRight (searchLocate) for the key and not walked since; none on
// return, success or failure. Inserts (key, pointer) at the place found,
// and splits upward as far as needed along work.path (see insert.cpp).
int16_t insertIntoNode(IndexLayer& ix, LocatedNode inHand, FileControl* index, const uint8_t* key, uint32_t pointer,
                       int16_t splitMode, InsertWork& work);
// Writes the entry into the buffer at the place `place` (a search of this
// buffer) and the buffer's current entry name, re-encoding the entry that
// follows; takes and gives no lock. An entry written before the current
// entry leaves that entry current, one slot on. keyCount is the caller's to
// set.
void insertEntry(const IndexLayer& ix, NodeBuffer* buffer, const SearchResult& place, const uint8_t* key,
                 uint32_t pointer);
// A new root: a leaf with the first key (second 0), or an interior root of
// (key, first) and (all 0xFF, second). Any lock the caller holds stays held;
// in packnet the header lock is taken and given back, and the root found
// under it must be what the caller saw (ROOT_MADE_ELSEWHERE otherwise).
int16_t newRoot(IndexLayer& ix, FileControl* index, uint32_t first, uint32_t second, const uint8_t* key);
// A fresh node for the index, dirty and empty, its place in *place.
// packnet: takes the header lock and gives it back; with rootFlag it
// returns holding it, for newRoot.
NodeBuffer* newNode(IndexLayer& ix, FileControl* index, NodePos* place, bool rootFlag);

}  // namespace ixcore
