// SPDX-License-Identifier: MIT
// Copies a leaf's keys and record positions out of the node pool in one pass.
#include "index/leaf_copy.h"

#include <cstring>

#include "index/node.h"
#include "index/pool.h"

namespace ixcore {

LeafCopyResult copyLeaf(IndexLayer& ix, FileControl* index, NodePos node, LeafCopy& copy) {
    copy.node = node;
    copy.rightLink = 0;
    copy.count = 0;
    copy.keyLength = index->header.keyLength;
    NodeBuffer* buffer = getNode(ix, node, index);
    if (buffer == nullptr) return LeafCopyResult::readFailed;
    if (buffer->leafFlag == 0) return LeafCopyResult::notLeaf;
    // readNode has checked the counts against the node; the keys decode in
    // one forward walk (each compressed entry continues from the one before).
    const int16_t count = buffer->keyCount;
    const size_t keyBytes = static_cast<size_t>(copy.keyLength);
    if (count > leafCopyEntries || static_cast<size_t>(count) * keyBytes > leafCopyKeyBytes)
        return LeafCopyResult::tooLarge;
    for (int16_t n = 1; n <= count; ++n) {
        std::memcpy(copy.keys + static_cast<size_t>(n - 1) * keyBytes, entryKey(ix, buffer, n), keyBytes);
        copy.records[n - 1] = recordOf(ix, buffer, n);
    }
    copy.count = count;
    copy.rightLink = buffer->rightLink;
    return LeafCopyResult::copied;
}

}  // namespace ixcore
