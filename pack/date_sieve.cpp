// SPDX-License-Identifier: MIT
// The date sieve: one pass over MEMBER.DAT's slots, in pieces of whole
// slots up to 64 KiB, noting the memberships the run keeps by their date.
#include "pack/date_sieve.h"

#include <cstring>
#include <new>

#include "isam/isam.h"
#include "isam/keys.h"
#include "isam/library.h"
#include "isam/scan.h"
#include "pack/board.h"
#include "pack/date_rule.h"
#include "platform/test_hooks.h"

namespace ixcore {

namespace {

// Beyond this the keys are not kept at all: a board that large is scanned
// as before rather than risk the memory.
constexpr uint64_t sieveKeyBytesLimit = uint64_t{256} << 20;

// The sieve's room for the file, or an empty sieve when it cannot describe it.
DateSieve sieveFor(Isam& ix, FileNo index) {
    DateSieve sieve;
    const IndexedSlots data = indexedSlotsOf(ix, index);
    if (data.slots.recordLength != memberRecordLength) return sieve;
    const uint32_t slots = data.slots.wholeSlots;
    const uint16_t keyLength = data.keyLength;
    if (slots == 0 || keyLength == 0 || keyLength > maxKeyLength ||
        uint64_t{slots} * keyLength > sieveKeyBytesLimit)
        return sieve;
    // Left uninitialised: only the pages of noted slots' keys are touched.
    sieve.keys.reset(new (std::nothrow) uint8_t[size_t{slots} * keyLength]);
    sieve.noted.reset(new (std::nothrow) uint64_t[(slots + 63) / 64]());
    if (!sieve.keys || !sieve.noted) return DateSieve{};
    sieve.index = index;
    sieve.slots = data.slots;
    sieve.keyLength = keyLength;
    return sieve;
}

struct SievePass {
    Isam& ix;
    DateSieve& sieve;
    int32_t cutOff;
};

// Notes the slot when the run keeps its record by date alone: an active
// record, not dated before the cut-off, with a key in the index.
void noteSlot(void* context, uint32_t slot, const uint8_t* record) {
    SievePass& pass = *static_cast<SievePass*>(context);
    DateSieve& sieve = pass.sieve;
    if (record[0] == deletedMark) return;
    if (joinedBefore(adjustedJoined(get32le(record + memberLastJoinedOffset)), pass.cutOff)) return;
    const RecordPos pos = sieve.slots.firstSlot + slot * sieve.slots.recordLength;
    uint8_t key[maxKeyLength];
    if (buildKey(pass.ix, sieve.index, record, key, pos) != sieve.keyLength) return;
    std::memcpy(sieve.keys.get() + size_t{slot} * sieve.keyLength, key, sieve.keyLength);
    sieve.noted[slot / 64] |= uint64_t{1} << (slot % 64);
    ++sieve.notedCount;
}

bool passesByDate(const void* context, Isam& ix, RecordPos pos, const uint8_t* key) {
    return sievePasses(ix, *static_cast<const DateSieve*>(context), pos, key);
}

}  // namespace

bool dateSieveWanted() { return !dosTestDateSieveOff(); }

DateSieve sieveByDate(Isam& ix, FileNo index, int32_t cutOff) {
    DateSieve sieve = sieveFor(ix, index);
    if (sieve.slots.wholeSlots == 0) return sieve;
    SievePass pass{ix, sieve, cutOff};
    // A failed read ends the pass with what it noted.
    if (passIndexedSlots(ix, index, sieve.slots, noteSlot, &pass) == SlotPassEnd::noRoom) return DateSieve{};
    return sieve;
}

bool sievePasses(Isam& ix, const DateSieve& sieve, RecordPos pos, const uint8_t* key) {
    const SlotRange& slots = sieve.slots;
    if (slots.wholeSlots == 0 || pos < slots.firstSlot) return false;
    const uint32_t offset = pos - slots.firstSlot;
    if (offset % slots.recordLength != 0) return false;
    const uint32_t slot = offset / slots.recordLength;
    if (slot >= slots.wholeSlots || (sieve.noted[slot / 64] & (uint64_t{1} << (slot % 64))) == 0) return false;
    return compareIndexKeys(ix, sieve.index, sieve.keys.get() + size_t{slot} * sieve.keyLength, key) == 0;
}

ScanPassBy passByDate(const DateSieve& sieve, FileNo index) {
    if (sieve.index != index) return {};
    return {passesByDate, &sieve};
}

}  // namespace ixcore
