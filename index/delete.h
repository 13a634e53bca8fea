// SPDX-License-Identifier: MIT
// Removing a key from an index, with the compression repair of the entry
// that follows, and in packsolo the reclamation of emptied nodes.
#pragma once

#include <cstdint>

#include "files/file_control.h"
#include "files/types.h"
#include "index/pool.h"
#include "index/insert.h"
#include "index/node.h"
#include "index/search.h"

namespace ixcore {

// Removes the key of the record pos / the key of an index without
// duplicates, returning its record position. No locks on entry or on
// return: the leaf's lock is given back on success and on failure. Errors:
// the key absent (4), present for another record (3), duplicates allowed
// (5, deleteKeyValue).
int16_t deleteKey(IndexLayer& ix, FileNo index, const uint8_t* key, RecordPos pos);
RecordPos deleteKeyValue(IndexLayer& ix, FileNo index, const uint8_t* key);
// deleteKey with the full key (record suffix in); the same contract.
int16_t removeKeyAt(IndexLayer& ix, FileControl* index, const uint8_t* key, RecordPos pos);
// Takes the current entry out of the buffer and rebuilds the entry that
// followed it from the removed entry's text where compression needs it.
// Takes and gives no lock. Returns 1 when the entry was the
// node's last (its greatest key changed), else 0.
int removeEntry(const IndexLayer& ix, NodeBuffer* buffer);

// packsolo reclamation: alone on the file, so no locks are taken or held.
// freeNode puts the node at the head of the host's free-node list.
// removeParentEntry climbs the recorded path from the freed leaf, removing
// its entry, freeing emptied interior nodes, collapsing the root and
// replacing separators; relinkLeftNeighbour gives a freed interior node's
// right link to its left neighbour. Both take the path of the deletion's
// descent: removeParentEntry pops what it climbs; relinkLeftNeighbour reads
// it and leaves it as it was.
int16_t freeNode(IndexLayer& ix, NodePos pos, FileControl* index);
int16_t removeParentEntry(IndexLayer& ix, NodePos right, FileControl* index, DescentStack& path);
int16_t relinkLeftNeighbour(IndexLayer& ix, NodePos parent, int16_t slot, NodePos newRight, FileControl* index,
                            DescentStack& path);
// True when replacing a separator on the recorded path above depth could
// overflow a node the descent found full.
bool replacementWouldOverflow(const DescentStack& path, int16_t depth);

}  // namespace ixcore
