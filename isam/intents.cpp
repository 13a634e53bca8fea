// SPDX-License-Identifier: MIT
// The intent journal's slots on disk, their owner locks, and the making of
// the journal file, whole or not at all, by whichever run needs it first.
#include "isam/intents.h"

#include <cassert>
#include <cstring>

#include "files/bytes.h"
#include "files/errors.h"
#include "platform/dos.h"

namespace ixcore {

namespace {

constexpr uint8_t intentMagic[4] = {'I', 'X', 'I', 'N'};
constexpr unsigned checksumOffset = intentSlotSize - 4;
constexpr unsigned imageOffset = 32;
static_assert(imageOffset + intentImageMax == checksumOffset);
static_assert(intentSlotCount <= 64 && intentSlotSize * intentSlotCount <= 65535);

uint32_t fnv1a(const uint8_t* bytes, unsigned length) {
    uint32_t h = 2166136261u;
    for (unsigned i = 0; i < length; ++i) {
        h ^= bytes[i];
        h *= 16777619u;
    }
    return h;
}

uint32_t slotOffset(unsigned slot) { return static_cast<uint32_t>(slot) * intentSlotSize; }

int16_t writeSlotBytes(const IntentJournal& journal, unsigned slot, const uint8_t* bytes, uint16_t length) {
    if (dosSeek(journal.handle, slotOffset(slot)) != 0) return SEEK_FAILED;
    if (dosWrite(journal.handle, bytes, length) != length) return WRITE_SHORT;
    return 0;
}

}  // namespace

void encodeIntent(const Intent& intent, uint8_t (&slot)[intentSlotSize]) {
    assert(intent.recordLength >= 1 && intent.recordLength <= intentImageMax);
    std::memset(slot, 0, sizeof slot);
    std::memcpy(slot, intentMagic, sizeof intentMagic);
    put16le(slot + 4, intentKindDelete);
    put16le(slot + 6, intent.recordLength);
    put32le(slot + 8, intent.pos);
    std::memcpy(slot + 12, intent.setName, intentSetNameSize);
    std::memcpy(slot + imageOffset, intent.image, intent.recordLength);
    put32le(slot + checksumOffset, fnv1a(slot, checksumOffset));
}

bool decodeIntent(const uint8_t (&slot)[intentSlotSize], Intent& intent) {
    if (std::memcmp(slot, intentMagic, sizeof intentMagic) != 0) return false;
    if (get32le(slot + checksumOffset) != fnv1a(slot, checksumOffset)) return false;
    const uint16_t length = get16le(slot + 6);
    if (get16le(slot + 4) != intentKindDelete || length == 0 || length > intentImageMax) return false;
    intent = Intent{};
    intent.recordLength = length;
    intent.pos = get32le(slot + 8);
    std::memcpy(intent.setName, slot + 12, intentSetNameSize);
    std::memcpy(intent.image, slot + imageOffset, length);
    return intent.pos != 0;
}

namespace {

// A fresh file is held exclusively by its maker until it is closed, and a
// short file is a journal with no intents past its end, so a maker stopped
// half-way leaves a sound journal. Another run's open between the two is
// refused for that moment only, and tries again (about ten seconds, as a
// waiting lock does).
int16_t openJournal(const char* path, bool make, IntentJournal& journal) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        journal = IntentJournal{};
        if (!make && !dosExistsPath(path)) return 0;
        journal.handle = dosOpen(path, DosAccess::readWrite, DosSharing::denyNone);
        if (journal.handle >= 0) return 0;
        if (make) {
            const int16_t made = dosCreateNew(path);
            if (made >= 0) {
                // Every slot empty from the start: an intent is then written
                // inside the file, and its flush needs no change of size.
                static const uint8_t empty[intentSlotSize * intentSlotCount] = {};
                const bool durable = dosWrite(made, empty, sizeof empty) == sizeof empty && dosSyncHandle(made) == 0;
                dosClose(made);
                if (!durable || dosSyncDirectoryOf(path) != 0) return OPEN_FAILED;
                continue;
            }
            if (made != dosExists) return OPEN_FAILED;
        }
        dosSleepMilliseconds(50);
    }
    journal.handle = -1;
    return OPEN_FAILED;
}

}  // namespace

int16_t openIntentJournal(const char* path, IntentJournal& journal) { return openJournal(path, false, journal); }

int16_t openOrMakeIntentJournal(const char* path, IntentJournal& journal) { return openJournal(path, true, journal); }

bool adoptIntentSlot(const IntentJournal& journal, unsigned slot) {
    if (journal.handle < 0 || slot >= intentSlotCount) return false;
    return dosLockByte(journal.handle, intentOwnerLock + slot) == DosLockResult::done;
}

void releaseIntentSlot(const IntentJournal& journal, unsigned slot) {
    if (journal.handle >= 0) dosUnlockByte(journal.handle, intentOwnerLock + slot);
}

uint64_t filledIntentSlots(const IntentJournal& journal) {
    uint8_t all[intentSlotSize * intentSlotCount];
    std::memset(all, 0, sizeof all);
    if (journal.handle < 0 || dosSeek(journal.handle, 0) != 0) return 0;
    const int32_t got = dosRead(journal.handle, all, sizeof all);
    uint64_t filled = 0;
    for (unsigned slot = 0; got > 0 && slot < static_cast<unsigned>(got) / intentSlotSize; ++slot) {
        uint8_t bytes[intentSlotSize];
        std::memcpy(bytes, all + slot * intentSlotSize, sizeof bytes);
        Intent intent;
        if (decodeIntent(bytes, intent)) filled |= uint64_t{1} << slot;
    }
    return filled;
}

bool readIntent(const IntentJournal& journal, unsigned slot, Intent& intent) {
    uint8_t bytes[intentSlotSize] = {};
    if (journal.handle < 0 || dosSeek(journal.handle, slotOffset(slot)) != 0) return false;
    // A short file holds no intent past its end.
    if (dosRead(journal.handle, bytes, intentSlotSize) != intentSlotSize) return false;
    return decodeIntent(bytes, intent);
}

int16_t writeIntent(const IntentJournal& journal, unsigned slot, const Intent& intent) {
    uint8_t bytes[intentSlotSize];
    encodeIntent(intent, bytes);
    if (const int16_t error = writeSlotBytes(journal, slot, bytes, intentSlotSize)) return error;
    // The intent must be on disk before the deletion's first write is.
    dosDiskReset();
    return 0;
}

int16_t clearIntent(const IntentJournal& journal, unsigned slot) {
    // The whole slot, so that the file holds no record image of a finished
    // deletion longer than needed.
    const uint8_t empty[intentSlotSize] = {};
    return writeSlotBytes(journal, slot, empty, intentSlotSize);
}

bool claimOwnIntentSlot(IntentJournal& journal) {
    for (unsigned slot = 0; slot < intentSlotCount; ++slot) {
        if (!adoptIntentSlot(journal, slot)) continue;
        Intent left;
        if (!readIntent(journal, slot, left)) {
            journal.ownSlot = static_cast<int>(slot);
            return true;
        }
        releaseIntentSlot(journal, slot);
    }
    return false;
}

void closeIntentJournal(IntentJournal& journal) {
    if (journal.handle >= 0) {
        if (journal.ownSlot >= 0) releaseIntentSlot(journal, static_cast<unsigned>(journal.ownSlot));
        dosClose(journal.handle);
    }
    journal = IntentJournal{};
}

}  // namespace ixcore
