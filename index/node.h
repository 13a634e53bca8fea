// SPDX-License-Identifier: MIT
// The on-disk index node, the NodeBuffer that holds one in memory, the one
// ordering of keys, and the search inside one node.
#pragma once

#include <cstdint>

#include "files/file_control.h"
#include "files/types.h"

namespace ixcore {

struct IndexLayer;   // index/pool.h

// Node on disk, little-endian (nodeSize bytes):
//
// | Offset | Size         | Field       | Meaning                                                  |
// |--------|--------------|-------------|----------------------------------------------------------|
// | 0      | 4            | rightLink   | next node right on the level; 0 rightmost; free: next free |
// | 4      | 4            | leftLink    | leaves: next leaf left, 0 leftmost; interior 0; free 0xFFFFFFFF |
// | 8      | 2            | keyCount    | entries, signed, never negative                          |
// | 10     | 2            | bytesUsed   | bytes of the entry area in use                           |
// | 12     | 1            | leafFlag    | 1 leaf, 0 interior                                       |
// | 13     | 1            | ownerMember | memberIndex of the owning index (signed)                 |
// | 14     | nodeSize-14  | entryArea   | entries in ascending order; leaves also the highKey      |
//
// One entry, in this order: entryPointer (4, LE; layoutPointer and
// layoutInteriorDup), leadCount (1; keyLeadCompression), trailCount (1;
// keyTrailCompression), key text (storedLength - lead - trail bytes), record
// suffix (4, as stored; duplicate layouts).
inline constexpr unsigned nodeHeaderSize = 14;

// Entry layouts.
inline constexpr uint8_t layoutLeafDup = 0;
inline constexpr uint8_t layoutPointer = 1;
inline constexpr uint8_t layoutInteriorDup = 3;

// Key type bits.
inline constexpr uint8_t keyTypeBytes = 0;
inline constexpr uint8_t keyTypeReversed = 1;
inline constexpr uint8_t keyLeadCompression = 0x04;
inline constexpr uint8_t keyTrailCompression = 0x08;
inline constexpr uint8_t keyCompressionBits = keyLeadCompression | keyTrailCompression;

// The library's pad character: trailing compression leaves it out.
inline constexpr uint8_t padChar = 0x20;

// What searchNode looks for: the key itself (searchExact), the first entry
// at or after it, moving right past the node's high key (searchAtLeast), or
// the place where the key belongs (searchLocate).
enum SearchMode : uint8_t { searchExact, searchAtLeast, searchLocate };

// The non-slot results of searchNode.
inline constexpr int16_t slotMoveRight = -1;
inline constexpr int16_t slotNone = -2;

inline constexpr uint32_t freeNodeMark = 0xFFFFFFFFu;   // leftLink of a free node
inline constexpr uint32_t bufferGivenUp = 0xFFFFFFFFu;  // nodePos of a buffer given up after a shared write

struct NodeBuffer {
    NodePos nodePos;           // node held; bufferGivenUp after a shared write
    FileNo fileNumber;         // owning index (member); -1 = free buffer
    uint16_t lastUse;          // use stamp; 0 = never used
    int16_t keyLength;
    int16_t maxEntries;        // leafMaxEntries or interiorMaxEntries
    uint16_t maxBytes;         // leafMaxBytes or interiorMaxBytes
    uint16_t compression;      // keyType & keyCompressionBits
    uint16_t curOffset;        // entry-area offset of the current entry
    int16_t curLength;         // size of the current entry
    bool dirty;                // changed and not yet written
    uint8_t* entryArea;        // image + 14
    uint8_t* image;            // nodeSize bytes as on disk, then nodeSpareBytes spare
    uint8_t entryLayout;
    int16_t curEntry;          // slot (from 1) of the current entry; 0 none
    int16_t curTrail;          // trailCount of the current entry
    uint8_t curEntryCopy[4 + maxKeyLength];   // pointer, then the full key
    // The node header, kept apart from the image while the node is in use.
    uint32_t rightLink;
    uint32_t leftLink;
    int16_t keyCount;
    uint16_t bytesUsed;
    uint8_t leafFlag;
    int8_t ownerMember;
    // packnet, an interior copy of a shared file: a descent found its
    // children to be leaves. A node's level never changes there, so this
    // stays true of the node; cleared whenever the buffer is read.
    bool leafChildren;
};

// What one searchNode found, for the code that goes on to read or change
// that node (returned, never kept: each reader takes the search it made).
//
// - answer: searchNode's own answer: the slot of the entry found, or
//   slotMoveRight (the key lies right of the node), or slotNone.
// - slot: the slot it stopped at; 0 for none (an empty node, a move right),
//   keyCount + 1 after every entry.
// - lastCompare: its last comparison of the key with an entry; 0 an exact
//   match at slot, > 0 the key lies after, < 0 before. Its magnitude is one
//   more than the leading bytes they share (compareKeys).
// - prevCompare: the comparison with the last entry found smaller than the
//   key, 0 when none (-1 after an exact hit on the current entry).
// - prevTrail: that smaller entry's trailCount (0 when prevCompare is not
//   above 0; nothing reads it then).
//
// insertEntry builds the new entry's place and compression from the last
// three together with the buffer's current entry, so the buffer must not be
// walked between its search and the insertion.
struct SearchResult {
    int16_t answer = slotNone;
    int16_t slot = 0;
    int16_t lastCompare = 0;
    int16_t prevCompare = 0;
    int16_t prevTrail = 0;
};

// The place of an entry that goes into a new, empty node: after everything
// (lastCompare 0), sharing no bytes with a predecessor (prevCompare 0).
inline constexpr SearchResult newNodePlace{slotNone, 0, 0, 0, 0};

// Entries of the layouts with an entryPointer open with its 4 bytes.
inline bool carriesPointer(const NodeBuffer* buffer) { return (buffer->entryLayout & 1u) != 0; }

// Compression count bytes per entry: leadCount, trailCount, both or none.
inline unsigned countBytes(const NodeBuffer* buffer) {
    return ((buffer->compression & keyLeadCompression) ? 1u : 0u) +
           ((buffer->compression & keyTrailCompression) ? 1u : 0u);
}

// Gives a buffer the entry limits and layout of the kind its leafFlag names
// (any non-zero leafFlag is a leaf, and is kept as read).
void setNodeKind(NodeBuffer* buffer, const FileControl* index);

// Copies the node header between the image and the buffer's fields.
void loadNodeHeader(NodeBuffer* buffer);
void storeNodeHeader(NodeBuffer* buffer);

int16_t compareKeys(const uint8_t* a, const uint8_t* b, const FileControl* index);
SearchResult searchNode(IndexLayer& ix, NodeBuffer* buffer, const uint8_t* key, SearchMode mode);
uint8_t* entryKey(const IndexLayer& ix, NodeBuffer* buffer, int16_t n);
uint8_t* expandEntry(const IndexLayer& ix, NodeBuffer* buffer, int16_t n);
NodePos childOf(const IndexLayer& ix, NodeBuffer* buffer, int16_t n);
RecordPos recordOf(const IndexLayer& ix, NodeBuffer* buffer, int16_t n);
uint8_t* highKeyOf(const IndexLayer& ix, NodeBuffer* buffer);
void openGap(const IndexLayer& ix, uint16_t shift, NodeBuffer* buffer, uint16_t from);
void closeGap(const IndexLayer& ix, uint16_t shift, NodeBuffer* buffer, uint16_t from);

// Part of a key to which compression applies: keyLength, or keyLength - 4 in
// the duplicate layouts.
int16_t storedLengthOf(const NodeBuffer* buffer);

// Guards against nodes whose counts (from the file) would place an entry
// outside the buffer: the entry area plus its spare room, and what one node
// on disk can hold. Both stop the program (FATAL_ENTRY_BOUNDS,
// FATAL_NODE_COUNTS); sound nodes never meet them.
uint32_t entryAreaRoom(const IndexLayer& ix);
void checkEntryExtent(const IndexLayer& ix, uint32_t offset, uint32_t length);
void checkNodeCounts(const NodeBuffer* buffer, uint16_t nodeSize);

}  // namespace ixcore
