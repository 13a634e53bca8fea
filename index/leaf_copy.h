// A private copy of one leaf's entries, taken with one node read, so that a
// scan can hand out the leaf's keys without reading the leaf again per key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "files/file_control.h"
#include "files/types.h"

namespace ixcore {

// The entries of one leaf as they stood when it was read: keys in the
// leaf's order (keyLength bytes each, suffix included), their record
// positions, and the leaf's right link. The copy goes stale the moment it
// is taken in packnet; its user checks each record it reads through it.
struct LeafCopy {
    NodePos node = 0;
    NodePos rightLink = 0;
    int16_t count = 0;
    int16_t keyLength = 0;
    std::vector<uint8_t> keys;
    std::vector<RecordPos> records;
};

inline const uint8_t* copiedKeyAt(const LeafCopy& copy, int16_t i) {
    return copy.keys.data() + static_cast<size_t>(i) * static_cast<size_t>(copy.keyLength);
}

enum class LeafCopyResult : uint8_t { copied, notLeaf, readFailed };

// Reads the node (packnet: from the file, as every leaf of a shared index;
// packsolo: the pool's copy when it has one) and copies it when it is a
// leaf. Takes and leaves no lock. readFailed leaves ioError set; notLeaf and
// readFailed leave the copy empty with no right link.
LeafCopyResult copyLeaf(FileControl* index, NodePos node, LeafCopy& copy);

}  // namespace ixcore
