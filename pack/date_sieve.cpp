// SPDX-License-Identifier: MIT
// The date sieve: one pass over MEMBER.DAT's slots, in pieces of whole
// slots up to 64 KiB, noting the memberships the run keeps by their date.
#include "pack/date_sieve.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "files/bytes.h"
#include "files/errors.h"
#include "files/file_control.h"
#include "files/file_header.h"
#include "files/file_io.h"
#include "index/node.h"
#include "isam/isam.h"
#include "isam/keys.h"
#include "pack/board.h"
#include "pack/date_rule.h"
#include "platform/test_hooks.h"
#include "records/records.h"

namespace ixcore {

namespace {

// Beyond this the keys are not kept at all: a board that large is scanned
// as before rather than risk the memory.
constexpr uint64_t sieveKeyBytesLimit = uint64_t{256} << 20;

// The slots of the data file whose whole record lies within its logical end.
uint32_t wholeSlots(const FileHeader& h) {
    const int32_t end = static_cast<int32_t>(h.logicalEnd);
    const uint32_t first = firstSlotOf(h.recordLength);
    if (end < 0 || h.recordLength == 0 || static_cast<uint32_t>(end) + 1 < first) return 0;
    return (static_cast<uint32_t>(end) + 1 - first) / h.recordLength;
}

// The sieve's room for the file, or an empty sieve when it cannot describe it.
DateSieve sieveFor(Isam& ix, FileNo index) {
    DateSieve sieve;
    const FileControl* entry = getFileControl(ix, index);
    if (entry == nullptr || entry->header.fileKind != indexFile || indexState(ix, index).hasVarSegment) return sieve;
    const FileControl& data = dataFileControl(ix, index);
    const FileHeader& h = data.header;
    if (h.fileKind != fixedData || h.recordLength != memberRecordLength) return sieve;
    const uint32_t slots = wholeSlots(h);
    const uint16_t keyLength = static_cast<uint16_t>(entry->header.keyLength);
    if (slots == 0 || keyLength == 0 || keyLength > maxKeyLength ||
        uint64_t{slots} * keyLength > sieveKeyBytesLimit)
        return sieve;
    // Left uninitialised: only the pages of noted slots' keys are touched.
    sieve.keys.reset(new (std::nothrow) uint8_t[size_t{slots} * keyLength]);
    sieve.noted.reset(new (std::nothrow) uint64_t[(slots + 63) / 64]());
    if (!sieve.keys || !sieve.noted) return DateSieve{};
    sieve.index = index;
    sieve.firstSlot = firstSlotOf(h.recordLength);
    sieve.recordLength = h.recordLength;
    sieve.keyLength = keyLength;
    sieve.slotCount = slots;
    return sieve;
}

// Notes the slot when the run keeps its record by date alone: an active
// record, not dated before the cut-off, with a key in the index.
void noteSlot(Isam& ix, DateSieve& sieve, uint32_t slot, const uint8_t* record, int32_t cutOff) {
    if (record[0] == deletedMark) return;
    if (joinedBefore(adjustedJoined(get32le(record + memberLastJoinedOffset)), cutOff)) return;
    const RecordPos pos = sieve.firstSlot + slot * sieve.recordLength;
    uint8_t key[maxKeyLength];
    if (buildKey(ix, sieve.index, record, key, pos) != sieve.keyLength) return;
    std::memcpy(sieve.keys.get() + size_t{slot} * sieve.keyLength, key, sieve.keyLength);
    sieve.noted[slot / 64] |= uint64_t{1} << (slot % 64);
    ++sieve.notedCount;
}

}  // namespace

bool dateSieveWanted() { return !dosTestDateSieveOff(); }

DateSieve sieveByDate(Isam& ix, FileNo index, int32_t cutOff) {
    DateSieve sieve = sieveFor(ix, index);
    if (sieve.slotCount == 0) return sieve;
    FileControl* data = &dataFileControl(ix, index);
    const uint32_t slotsPerRead = 65535u / sieve.recordLength;
    std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[size_t{slotsPerRead} * sieve.recordLength]);
    if (!piece) return DateSieve{};
    for (uint32_t slot = 0; slot < sieve.slotCount;) {
        const uint32_t count = std::min(slotsPerRead, sieve.slotCount - slot);
        const RecordPos pos = sieve.firstSlot + slot * sieve.recordLength;
        if (passingRead(ix, data, pos, piece.get(), static_cast<uint16_t>(count * sieve.recordLength)) != 0) break;
        for (uint32_t i = 0; i < count; ++i)
            noteSlot(ix, sieve, slot + i, piece.get() + size_t{i} * sieve.recordLength, cutOff);
        slot += count;
    }
    // The pass is no read of the library's: its errors concern nobody after it.
    ix.ioError = 0;
    return sieve;
}

bool sievePasses(Isam& ix, const DateSieve& sieve, RecordPos pos, const uint8_t* key) {
    if (sieve.slotCount == 0 || pos < sieve.firstSlot) return false;
    const uint32_t offset = pos - sieve.firstSlot;
    if (offset % sieve.recordLength != 0) return false;
    const uint32_t slot = offset / sieve.recordLength;
    if (slot >= sieve.slotCount || (sieve.noted[slot / 64] & (uint64_t{1} << (slot % 64))) == 0) return false;
    return compareKeys(sieve.keys.get() + size_t{slot} * sieve.keyLength, key, &ix.fileTable[sieve.index]) == 0;
}

}  // namespace ixcore
