// SPDX-License-Identifier: MIT
// A private copy of one leaf's entries, taken with one node read, so that a
// scan can hand out the leaf's keys without reading the leaf again per key.
#pragma once

#include <cstddef>
#include <cstdint>

#include "files/file_control.h"
#include "files/types.h"
#include "index/pool.h"

namespace ixcore {

// Room of a copy, far beyond any leaf the board's indexes make (a leaf of
// usernum_idx holds about 70 keys of 6 bytes); a leaf that does not fit is
// not copied. Fixed, so that the programs need no allocator: only the pages
// a copy writes are ever touched.
inline constexpr size_t leafCopyKeyBytes = 65536;
inline constexpr int16_t leafCopyEntries = 8192;

// The entries of one leaf as they stood when it was read: keys in the
// leaf's order (keyLength bytes each, suffix included), their record
// positions, and the leaf's right link. The copy goes stale the moment it
// is taken in packnet; its user checks each record it reads through it.
struct LeafCopy {
    NodePos node = 0;
    NodePos rightLink = 0;
    int16_t count = 0;
    int16_t keyLength = 0;
    uint8_t keys[leafCopyKeyBytes];
    RecordPos records[leafCopyEntries];
};

inline const uint8_t* copiedKeyAt(const LeafCopy& copy, int16_t i) {
    return copy.keys + static_cast<size_t>(i) * static_cast<size_t>(copy.keyLength);
}

enum class LeafCopyResult : uint8_t { copied, notLeaf, tooLarge, readFailed };

// Reads the node (packnet: from the file, as every leaf of a shared index;
// packsolo: the pool's copy when it has one) and copies it when it is a
// leaf that fits. Takes and leaves no lock. readFailed leaves ioError set;
// every result but copied leaves the copy empty with no right link.
LeafCopyResult copyLeaf(IndexLayer& ix, FileControl* index, NodePos node, LeafCopy& copy);

// Empties the copy: no entries, no node, no right link.
inline void clearLeafCopy(LeafCopy& copy) {
    copy.node = 0;
    copy.rightLink = 0;
    copy.count = 0;
}

}  // namespace ixcore
