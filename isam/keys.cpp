// SPDX-License-Identifier: MIT
// Key construction: the bytes of one index's key for a record, in the exact
// form the index nodes store and compare (unsigned, first byte first).
#include "isam/keys.h"

#include <cassert>
#include <cstring>

#include "files/bytes.h"
#include "files/errors.h"
#include "files/file_control.h"
#include "index/node.h"
#include "isam/isam.h"

namespace ixcore {

namespace {

// Copies the field-th zero-terminated field after the fixed part into out,
// up to length bytes, padding with padChar. Nothing at or beyond end is read.
void copyVarField(const uint8_t* record, uint32_t fixedPart, uint32_t end, int field, int length, bool upper,
                  uint8_t* out) {
    uint32_t p = fixedPart;
    for (int f = 0; f < field && p < end; ++f) {
        while (p < end && record[p] != 0) ++p;
        if (p < end) ++p;   // the terminating zero
    }
    int c = 0;
    for (; c < length && p < end && record[p] != 0; ++c, ++p) out[c] = upper ? upcaseAscii(record[p]) : record[p];
    std::memset(out + c, padChar, static_cast<size_t>(length - c));
}

void copyReversed(const uint8_t* from, int length, uint8_t* out) {
    for (int i = 0; i < length; ++i) out[i] = from[length - 1 - i];
}

// The readable bytes of a record of the data file behind index when the
// caller gives no length: a fixed-length record has no variable fields; the
// fields of a variable-length one are looked for within one key's length.
uint32_t defaultRecordBytes(Isam& ix, FileNo index) {
    const FileNo data = indexState(ix, index).dataFileOf;
    if (ix.fileTable == nullptr || data < 0 || data >= ix.fileCount) return 0;
    const FileHeader& header = ix.fileTable[data].header;
    if (header.fileKind == variableData) return header.recordLength + maxKeyLength;
    return header.recordLength;
}

uint32_t fixedPartOf(Isam& ix, FileNo index) {
    const FileNo data = indexState(ix, index).dataFileOf;
    if (ix.fileTable == nullptr || data < 0 || data >= ix.fileCount) return 0;
    return ix.fileTable[data].header.recordLength;
}

bool hasVarFields(const Isam& ix, FileNo index) {
    for (int s = 0; s < maxSegments && indexState(ix, index).segmentTable[s].offset >= 0; ++s) {
        const uint16_t mode = indexState(ix, index).segmentTable[s].mode & segModeMask;
        if (mode == SEG_VAR_FIELD || mode == SEG_VAR_FIELD_UPPER) return true;
    }
    return false;
}

}  // namespace

uint8_t upcaseAscii(uint8_t byte) { return (byte >= 'a' && byte <= 'z') ? static_cast<uint8_t>(byte - 0x20) : byte; }

namespace {

// One segment's bytes of the key, in key order: copied, reversed, upcased,
// a variable field, or a number made to sort as unsigned bytes; then
// translated and inverted as the segment's flags ask.
void buildSegment(Isam& ix, FileNo index, const SegmentEntry& seg, const uint8_t* record, uint32_t recordBytes,
                  uint8_t* out) {
    const int L = seg.length;
    bool descending = (seg.mode & SEG_DESCENDING) != 0;
    switch (seg.mode & segModeMask) {
    case SEG_COPY:
    case SEG_SERIAL:
        std::memcpy(out, record + seg.offset, static_cast<size_t>(L));
        break;
    case SEG_REVERSED:
        copyReversed(record + seg.offset, L, out);
        break;
    case SEG_UPPERCASE:
        for (int i = 0; i < L; ++i) out[i] = upcaseAscii(record[seg.offset + i]);
        break;
    case SEG_VAR_FIELD:
    case SEG_VAR_FIELD_UPPER:
        copyVarField(record, fixedPartOf(ix, index), recordBytes, seg.offset, L,
                     (seg.mode & segModeMask) == SEG_VAR_FIELD_UPPER, out);
        break;
    case SEG_SIGNED_INT:
        // Two's complement, most significant byte first: flipping the sign
        // bit makes unsigned order the numeric order.
        copyReversed(record + seg.offset, L, out);
        if (L > 0) out[0] ^= 0x80;
        break;
    case SEG_FLOAT:
        // Sign and magnitude: a positive number gets its sign bit set; a
        // negative one is inverted whole (through the descending state),
        // so that a larger magnitude sorts lower.
        copyReversed(record + seg.offset, L, out);
        if (L > 0) {
            if ((out[0] & 0x80) == 0) out[0] |= 0x80;
            else descending = !descending;
        }
        break;
    default:
        fatalStop(FATAL_SEGMENT_MODE);
    }
    if ((seg.mode & SEG_TRANSLATED) != 0) {
        // Opening a set refuses the flag while no table is installed.
        if (ix.keyTranslateTable == nullptr) fatalStop(FATAL_SEGMENT_MODE);
        for (int i = 0; i < L; ++i) out[i] = static_cast<uint8_t>(ix.keyTranslateTable[out[i]] & 0xFF);
    }
    if (descending)
        for (int i = 0; i < L; ++i) out[i] = static_cast<uint8_t>(~out[i]);
}

}  // namespace

uint16_t buildKeyWithin(Isam& ix, FileNo index, const uint8_t* record, uint32_t recordBytes, uint8_t* key,
                        RecordPos pos) {
    assert(index >= 0 && index < maxFiles && ix.fileTable != nullptr && index < ix.fileCount);
    int length = 0;
    for (int s = 0; s < maxSegments; ++s) {
        const SegmentEntry& seg = indexState(ix, index).segmentTable[s];
        if (seg.offset < 0) break;
        // The open of a set refuses segments that do not fit one key.
        assert(seg.length >= 0 && length + seg.length <= static_cast<int>(maxKeyLength));
        buildSegment(ix, index, seg, record, recordBytes, key + length);
        length += seg.length;
    }

    const int valueLength = length;
    if (ix.fileTable[index].header.duplicateFlag != 0) {
        // Equal values then sort by record position.
        put32be(key + length, pos);
        length += 4;
    }
    if (indexState(ix, index).nullKeyCheck) {
        bool empty = true;
        for (int i = 0; i < valueLength && empty; ++i) empty = key[i] == indexState(ix, index).emptyChar;
        if (empty) return 0;
    }
    return static_cast<uint16_t>(length);
}

uint16_t buildKey(Isam& ix, FileNo index, const uint8_t* record, uint8_t* key, RecordPos pos) {
    assert(index >= 0 && index < maxFiles);
    const uint32_t bytes = hasVarFields(ix, index) ? defaultRecordBytes(ix, index) : 0;
    return buildKeyWithin(ix, index, record, bytes, key, pos);
}

uint8_t* targetToKey(Isam& ix, FileNo index, uint8_t* target) {
    assert(index >= 0 && index < maxFiles);
    SegmentEntry saved[maxSegments];
    std::memcpy(saved, indexState(ix, index).segmentTable, sizeof saved);
    int place = 0;
    for (int s = 0; s < maxSegments && indexState(ix, index).segmentTable[s].offset >= 0; ++s) {
        SegmentEntry& seg = indexState(ix, index).segmentTable[s];
        seg.offset = static_cast<int16_t>(place);
        place += seg.length;
        const uint16_t flags = seg.mode & static_cast<uint16_t>(~segModeMask);
        if ((seg.mode & segModeMask) == SEG_VAR_FIELD) seg.mode = static_cast<uint16_t>(SEG_COPY | flags);
        if ((seg.mode & segModeMask) == SEG_VAR_FIELD_UPPER) seg.mode = static_cast<uint16_t>(SEG_UPPERCASE | flags);
    }
    uint8_t work[maxKeyLength];
    const uint16_t length = buildKeyWithin(ix, index, target, 0, work, 0);
    std::memcpy(target, work, length);
    std::memcpy(indexState(ix, index).segmentTable, saved, sizeof saved);
    return target;
}

int16_t compareIndexKeys(Isam& ix, FileNo index, const uint8_t* a, const uint8_t* b) {
    assert(index >= 0 && index < ix.fileCount);
    return compareKeys(a, b, &ix.fileTable[index]);
}

}  // namespace ixcore
