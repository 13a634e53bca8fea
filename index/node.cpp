// SPDX-License-Identifier: MIT
// The index node: its header in the image, the ordering of keys, entries
// plain and compressed, and the search inside one node.
#include "index/node.h"

#include <cstring>

#include "files/bytes.h"
#include "files/errors.h"
#include "files/file_io.h"
#include "index/pool.h"

namespace ixcore {

// A node may overflow by one entry before it is split: the spare room behind
// the image must hold the largest (pointer, two count bytes, longest key).
static_assert(nodeSpareBytes >= 4 + 2 + maxKeyLength);

namespace {

// Where the rebuilt key of the current entry lies in curEntryCopy.
uint8_t* copiedKey(NodeBuffer* buffer) { return buffer->curEntryCopy + (carriesPointer(buffer) ? 4 : 0); }

FileControl* indexOf(IndexLayer& ix, const NodeBuffer* buffer) { return &ix.fileTable[buffer->fileNumber]; }

}  // namespace

// --- Bounds of the image ---------------------------------------------------
// Every value that places an entry (keyCount, bytesUsed, lead and trail
// counts, maxEntries) comes from the file; these are the only checks that
// keep a damaged node from moving reads or writes outside the buffer.

uint32_t entryAreaRoom(const IndexLayer& ix) {
    return 128u * static_cast<uint32_t>(ix.sectorsPerNode) + nodeSpareBytes - nodeHeaderSize;
}

void checkEntryExtent(const IndexLayer& ix, uint32_t offset, uint32_t length) {
    if (offset + length > entryAreaRoom(ix)) fatalStop(FATAL_ENTRY_BOUNDS);
}

void checkNodeCounts(const NodeBuffer* buffer, uint16_t nodeSize) {
    // On disk a node never uses more than its own entry area; only a buffer
    // in the middle of an insertion reaches into the spare room.
    const uint32_t area = nodeSize > nodeHeaderSize ? nodeSize - nodeHeaderSize : 0;
    if (buffer->bytesUsed > area) fatalStop(FATAL_NODE_COUNTS);
    if (buffer->keyCount > 0) {
        // Every entry takes at least its pointer, its count bytes and its
        // record suffix; without compression exactly its full width.
        const uint32_t pointer = carriesPointer(buffer) ? 4u : 0u;
        const uint32_t least = buffer->compression == 0
                                   ? static_cast<uint32_t>(buffer->keyLength) + pointer
                                   : pointer + countBytes(buffer) + (buffer->entryLayout == layoutPointer ? 0u : 4u);
        if (least * static_cast<uint32_t>(buffer->keyCount) > area) fatalStop(FATAL_NODE_COUNTS);
    }
}

// --- Header ----------------------------------------------------------------

void setNodeKind(NodeBuffer* buffer, const FileControl* index) {
    const FileHeader& h = index->header;
    const bool duplicates = h.duplicateFlag == 1;
    if (buffer->leafFlag != 0) {
        buffer->maxEntries = h.leafMaxEntries;
        buffer->maxBytes = h.leafMaxBytes;
        buffer->entryLayout = duplicates ? layoutLeafDup : layoutPointer;
    } else {
        buffer->maxEntries = h.interiorMaxEntries;
        buffer->maxBytes = h.interiorMaxBytes;
        buffer->entryLayout = duplicates ? layoutInteriorDup : layoutPointer;
    }
}

void loadNodeHeader(NodeBuffer* buffer) {
    const uint8_t* p = buffer->image;
    buffer->rightLink = get32le(p);
    buffer->leftLink = get32le(p + 4);
    buffer->keyCount = static_cast<int16_t>(get16le(p + 8));
    buffer->bytesUsed = get16le(p + 10);
    buffer->leafFlag = p[12];
    buffer->ownerMember = static_cast<int8_t>(p[13]);
}

void storeNodeHeader(NodeBuffer* buffer) {
    uint8_t* p = buffer->image;
    put32le(p, buffer->rightLink);
    put32le(p + 4, buffer->leftLink);
    put16le(p + 8, static_cast<uint16_t>(buffer->keyCount));
    put16le(p + 10, buffer->bytesUsed);
    p[12] = buffer->leafFlag;
    p[13] = static_cast<uint8_t>(buffer->ownerMember);
}

// --- Ordering --------------------------------------------------------------

int16_t compareKeys(const uint8_t* a, const uint8_t* b, const FileControl* index) {
    const int length = index->header.keyLength;
    switch (index->header.keyType & ~0x10) {
        case 0:
        case keyLeadCompression:
        case keyTrailCompression:
        case keyLeadCompression | keyTrailCompression:
            // The magnitude tells how many leading bytes the keys share, plus
            // one: insertion builds lead compression from it.
            for (int i = 0; i < length; ++i) {
                if (a[i] != b[i]) return static_cast<int16_t>(a[i] > b[i] ? i + 1 : -(i + 1));
            }
            return 0;
        case keyTypeReversed:
            for (int i = length - 1; i >= 0; --i) {
                if (a[i] != b[i]) return static_cast<int16_t>(a[i] - b[i]);
            }
            return 0;
        default:
            fatalStop(FATAL_KEY_TYPE);
    }
}

// --- Entries ---------------------------------------------------------------

int16_t storedLengthOf(const NodeBuffer* buffer) {
    return buffer->entryLayout == layoutPointer ? buffer->keyLength : static_cast<int16_t>(buffer->keyLength - 4);
}

uint8_t* expandEntry(const IndexLayer& ix, NodeBuffer* buffer, int16_t n) {
    if (n < 1 || n > buffer->keyCount + 1) fatalStop(FATAL_ENTRY_NUMBER);
    uint8_t* key = copiedKey(buffer);
    if (buffer->curEntry == n) return key;
    if (buffer->curEntry > n) {
        buffer->curOffset = 0;
        buffer->curLength = 0;
        buffer->curEntry = 0;
    }
    const int stored = storedLengthOf(buffer);
    const bool lead = (buffer->compression & keyLeadCompression) != 0;
    const bool trail = (buffer->compression & keyTrailCompression) != 0;
    const unsigned pointer = carriesPointer(buffer) ? 4u : 0u;
    const unsigned suffix = stored < buffer->keyLength ? 4u : 0u;
    // Each entry continues from the one before: leading bytes stay in the
    // copy, so a forward walk through the node decodes every entry once.
    while (buffer->curEntry < n) {
        // An entry's lead comes from its predecessor's stored text or lead,
        // never from the pad bytes the predecessor left out, and the first
        // entry has none to take: a node that breaks this is damaged, and
        // no change may be built on keys read from it.
        const int before = buffer->curEntry == 0 ? 0 : (trail ? buffer->curTrail : 0);
        const int leadRoom = buffer->curEntry == 0 ? 0 : stored - before;
        ++buffer->curEntry;
        buffer->curOffset = static_cast<uint16_t>(buffer->curOffset + buffer->curLength);
        const uint32_t at = buffer->curOffset;
        checkEntryExtent(ix, at, pointer + countBytes(buffer));
        const uint8_t* p = buffer->entryArea + at;
        if (pointer != 0) std::memcpy(buffer->curEntryCopy, p, 4);
        p += pointer;
        int leadCount = 0;
        int trailCount = 0;
        if (lead) leadCount = *p++;
        if (trail) {
            trailCount = *p++;
            buffer->curTrail = static_cast<int16_t>(trailCount);
        }
        if (leadCount + trailCount > stored) fatalStop(FATAL_COMPRESSION_COUNTS);
        if (leadCount > leadRoom) fatalStop(FATAL_LEAD_COUNT);
        const unsigned text = static_cast<unsigned>(stored - leadCount - trailCount);
        const unsigned length = pointer + countBytes(buffer) + text + suffix;
        checkEntryExtent(ix, at, length);
        std::memcpy(key + leadCount, p, text);
        std::memset(key + stored - trailCount, padChar, static_cast<size_t>(trailCount));
        if (suffix != 0) std::memcpy(key + stored, p + text, 4);
        buffer->curLength = static_cast<int16_t>(length);
    }
    return key;
}

uint8_t* entryKey(const IndexLayer& ix, NodeBuffer* buffer, int16_t n) {
    if (buffer->compression != 0) return expandEntry(ix, buffer, n);
    const unsigned pointer = carriesPointer(buffer) ? 4u : 0u;
    const uint32_t width = static_cast<uint32_t>(buffer->keyLength) + pointer;
    if (n < 1) fatalStop(FATAL_ENTRY_BOUNDS);
    const uint32_t offset = width * static_cast<uint32_t>(n - 1);
    checkEntryExtent(ix, offset, width);
    buffer->curEntry = n;
    buffer->curLength = static_cast<int16_t>(width);
    buffer->curOffset = static_cast<uint16_t>(offset);
    return buffer->entryArea + offset + pointer;
}

NodePos childOf(const IndexLayer& ix, NodeBuffer* buffer, int16_t n) {
    if (buffer->entryLayout == layoutLeafDup) fatalStop(FATAL_NO_POINTER);
    return get32le(entryKey(ix, buffer, n) - 4);
}

RecordPos recordOf(const IndexLayer& ix, NodeBuffer* buffer, int16_t n) {
    if (carriesPointer(buffer)) return childOf(ix, buffer, n);
    return get32be(entryKey(ix, buffer, n) + buffer->keyLength - 4);
}

uint8_t* highKeyOf(const IndexLayer& ix, NodeBuffer* buffer) {
    const uint32_t width = static_cast<uint32_t>(buffer->keyLength) + countBytes(buffer);
    if (buffer->maxEntries < 1) fatalStop(FATAL_ENTRY_BOUNDS);
    const uint32_t slots = static_cast<uint32_t>(buffer->maxEntries - 1);
    const uint32_t offset = carriesPointer(buffer) ? (width + 4) * slots + 4 : width * slots;
    checkEntryExtent(ix, offset, static_cast<uint32_t>(buffer->keyLength));
    return buffer->entryArea + offset;
}

void openGap(const IndexLayer& ix, uint16_t shift, NodeBuffer* buffer, uint16_t from) {
    if (from > buffer->bytesUsed) fatalStop(FATAL_ENTRY_BOUNDS);
    if (static_cast<uint32_t>(buffer->bytesUsed) + shift > entryAreaRoom(ix)) fatalStop(FATAL_NODE_COUNTS);
    std::memmove(buffer->entryArea + from + shift, buffer->entryArea + from, buffer->bytesUsed - from);
}

void closeGap(const IndexLayer& ix, uint16_t shift, NodeBuffer* buffer, uint16_t from) {
    if (from > buffer->bytesUsed || from < shift) fatalStop(FATAL_ENTRY_BOUNDS);
    if (buffer->bytesUsed > entryAreaRoom(ix)) fatalStop(FATAL_NODE_COUNTS);
    std::memmove(buffer->entryArea + from - shift, buffer->entryArea + from, buffer->bytesUsed - from);
}

// --- Search in one node -----------------------------------------------------

namespace {

SearchResult answered(SearchResult found, int16_t answer) {
    found.answer = answer;
    return found;
}

// A key beyond the node's range lies to the right (a split by another
// process may have moved it there): beyond a leaf's high key, or an
// uncompressed interior node's last separator; and a search for at least
// the key goes on past an empty leaf that has a right neighbour.
bool keyLiesRight(const IndexLayer& ix, NodeBuffer* buffer, const uint8_t* key, SearchMode mode,
                  const FileControl* index) {
    const bool leaf = buffer->leafFlag != 0;
    const int16_t count = buffer->keyCount;
    if (leaf) {
        if (compareKeys(key, highKeyOf(ix, buffer), index) > 0) return true;
        return mode == searchAtLeast && count == 0 && buffer->rightLink != 0;
    }
    return buffer->compression == 0 && count > 0 && compareKeys(key, entryKey(ix, buffer, count), index) > 0;
}

// Uncompressed entries: halves [lo, hi] down to three entries by binary
// search. True on an exact hit (at found.slot).
bool halveRange(const IndexLayer& ix, NodeBuffer* buffer, const uint8_t* key, const FileControl* index,
                SearchResult& found, int16_t& lo, int16_t& hi) {
    while (hi - lo + 1 > 3) {
        const int16_t mid = static_cast<int16_t>(lo + (hi - lo + 1) / 2);
        found.slot = mid;
        const int16_t r = compareKeys(key, entryKey(ix, buffer, mid), index);
        found.lastCompare = r;
        if (r > 0) lo = static_cast<int16_t>(mid + 1);
        if (r < 0) hi = mid;
        if (r == 0) return true;
    }
    if (hi < lo) fatalStop(FATAL_SEARCH_RANGE);
    return false;
}

}  // namespace

SearchResult searchNode(IndexLayer& ix, NodeBuffer* buffer, const uint8_t* key, SearchMode mode) {
    const FileControl* index = indexOf(ix, buffer);
    const bool leaf = buffer->leafFlag != 0;
    const int16_t count = buffer->keyCount;
    SearchResult found;
    int16_t lo = 1;
    int16_t hi = count;

    if (keyLiesRight(ix, buffer, key, mode, index)) {
        found.lastCompare = 1;
        found.slot = 0;
        return answered(found, slotMoveRight);
    }
    if (count == 0) {
        found.slot = 0;
        found.lastCompare = -1;
        return answered(found, slotNone);
    }

    if (buffer->compression == 0) {
        if (halveRange(ix, buffer, key, index, found, lo, hi)) return answered(found, found.slot);
    } else if (buffer->curEntry != 0) {
        // Compressed entries decode only forwards: start after the current
        // entry when the key lies beyond it.
        const int16_t r = compareKeys(key, copiedKey(buffer), index);
        found.prevCompare = r;
        found.prevTrail = buffer->curTrail;
        if (r > 0) {
            lo = static_cast<int16_t>(buffer->curEntry + 1);
        } else if (r == 0) {
            found.lastCompare = 0;
            found.prevCompare = -1;
            found.slot = buffer->curEntry;
            return answered(found, buffer->curEntry);
        } else {
            found.prevCompare = 0;
            lo = 1;
        }
    }

    for (found.slot = lo; found.slot <= hi; ++found.slot) {
        const int16_t r = compareKeys(key, entryKey(ix, buffer, found.slot), index);
        found.lastCompare = r;
        if (r > 0) {
            found.prevCompare = r;
            found.prevTrail = buffer->curTrail;
            continue;
        }
        if (r < 0 && mode == searchExact) return answered(found, slotNone);
        return answered(found, found.slot);
    }

    // Greater than every entry.
    if ((mode == searchAtLeast && buffer->rightLink != 0) || (!leaf && buffer->compression != 0)) {
        found.lastCompare = 1;
        found.slot = 0;
        return answered(found, slotMoveRight);
    }
    found.lastCompare = found.prevCompare;
    found.slot = static_cast<int16_t>(count + 1);
    return answered(found, slotNone);
}

}  // namespace ixcore
