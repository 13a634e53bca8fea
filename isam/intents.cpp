// SPDX-License-Identifier: MIT
// The intent journal's slots on disk, their owner locks, and the making of
// the journal file, whole or not at all, by whichever run needs it first.
#include "isam/intents.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files/bytes.h"
#include "files/errors.h"
#include "platform/dos.h"
#include "platform/process.h"

namespace ixcore {

namespace {

constexpr uint8_t intentMagic[4] = {'I', 'X', 'I', 'N'};
constexpr unsigned checksumOffset = intentSlotSize - 4;
constexpr unsigned imageOffset = 32;
constexpr unsigned cutOffOffset = 28;
// A slot is 32 bytes of fixed fields, then the image, then a 4-byte checksum, with no gap between
// image and checksum. Slots must be even in number because they are claimed in pairs, and at most
// 64 because usedIntentSlots returns one bit for each.
static_assert(imageOffset + intentImageMax == checksumOffset);
static_assert(intentSlotCount % 2 == 0 && intentSlotCount <= 64 && intentJournalSize <= 65535);

// FNV-1a in 32 bits: each byte is mixed in by exclusive or before the multiplication, which wraps
// modulo 2^32. The result is stored in the slots, so a change here would make decodeIntent reject
// the intents already on disk.
uint32_t fnv1a(const uint8_t* bytes, unsigned length) {
    uint32_t h = 2166136261u;
    for (unsigned i = 0; i < length; ++i) {
        h ^= bytes[i];
        h *= 16777619u;
    }
    return h;
}

uint32_t slotOffset(unsigned slot) { return static_cast<uint32_t>(slot) * intentSlotSize; }

// A short write is reported but not undone, so part of the new bytes may already be in the slot;
// the checksum is what shows this to a later reader.
int16_t writeBytesAt(const IntentJournal& journal, uint32_t offset, const uint8_t* bytes, uint16_t length) {
    if (journal.handle < 0 || !dosPositionable(journal.handle, offset)) return SEEK_FAILED;
    if (dosWriteAt(journal.handle, offset, bytes, length) != length) return WRITE_SHORT;
    return 0;
}

// A null intent yields a slot of zeros, the form decodeIntent reads as empty, so clearing a slot
// and filling it take the same path. The target needs room for intentSlotSize bytes.
void encodeOrClear(const Intent* intent, uint8_t* slot) {
    uint8_t bytes[intentSlotSize] = {};
    if (intent != nullptr) encodeIntent(*intent, bytes);
    std::memcpy(slot, bytes, intentSlotSize);
}

bool allZero(const uint8_t* bytes, unsigned length) {
    for (unsigned i = 0; i < length; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

}  // namespace

void encodeIntent(const Intent& intent, uint8_t (&slot)[intentSlotSize]) {
    assert(intent.recordLength >= 1 && intent.recordLength <= intentImageMax);
    // Zeroing first is part of the format: decodeIntent refuses a slot with anything but zeros
    // between the end of the image and the checksum.
    std::memset(slot, 0, sizeof slot);
    std::memcpy(slot, intentMagic, sizeof intentMagic);
    slot[4] = intentKindDelete;
    slot[5] = intent.listed ? intentListed : 0;
    put16le(slot + 6, intent.recordLength);
    put32le(slot + 8, intent.pos);
    std::memcpy(slot + 12, intent.setName, intentSetNameSize);
    put32le(slot + cutOffOffset, static_cast<uint32_t>(intent.cutOff));
    std::memcpy(slot + imageOffset, intent.image, intent.recordLength);
    // Computed last, since it covers every byte before it; a field set after this line would make
    // the slot invalid.
    put32le(slot + checksumOffset, fnv1a(slot, checksumOffset));
}

// Every field is checked here except what only the set can say (the
// position against its slots, the image against its record).
SlotContent decodeIntent(const uint8_t (&slot)[intentSlotSize], Intent& intent, const char*& reason) {
    reason = "";
    // Tested before the mark, because a cleared slot has no mark and would otherwise count as
    // damaged.
    if (allZero(slot, intentSlotSize)) return SlotContent::empty;
    if (std::memcmp(slot, intentMagic, sizeof intentMagic) != 0) {
        reason = "it does not start with the intent mark";
        return SlotContent::invalid;
    }
    if (get32le(slot + checksumOffset) != fnv1a(slot, checksumOffset)) {
        reason = "its checksum fails (a slot torn or changed)";
        return SlotContent::invalid;
    }
    const uint16_t length = get16le(slot + 6);
    // The first failing test gives the reason. The length must be checked ahead of the image's
    // tail, where it is used as an offset and subtracted from intentImageMax: a length of 100
    // means the zeros must start at slot byte 132, while one above the maximum would wrap the
    // subtraction.
    if (slot[4] != intentKindDelete) reason = "its kind is not a deletion";
    else if ((slot[5] & ~intentListed) != 0) reason = "it has flags no run sets";
    else if (length == 0 || length > intentImageMax) reason = "its record length is out of range";
    else if (get32le(slot + 8) == 0) reason = "its position is 0";
    else if (slot[12] == 0) reason = "it names no set";
    else if (!allZero(slot + imageOffset + length, intentImageMax - length))
        reason = "bytes past its image are not zero";
    else {
        // A name that fills its field has no NUL and is accepted as it is. A shorter one must be
        // followed by zeros: for a name of 5 characters, slot bytes 12 to 16 hold it and the check
        // starts at 17.
        const void* nul = std::memchr(slot + 12, 0, intentSetNameSize);
        if (nul != nullptr) {
            const unsigned nameLength = static_cast<unsigned>(static_cast<const uint8_t*>(nul) - (slot + 12));
            if (!allZero(slot + 12 + nameLength, intentSetNameSize - nameLength))
                reason = "bytes past its set's name are not zero";
        }
    }
    if (reason[0] != '\0') return SlotContent::invalid;
    // The caller's intent is written only from here on, so an empty or invalid slot leaves it as
    // it was.
    intent = Intent{};
    intent.recordLength = length;
    intent.listed = (slot[5] & intentListed) != 0;
    intent.pos = get32le(slot + 8);
    intent.cutOff = static_cast<int32_t>(get32le(slot + cutOffOffset));
    std::memcpy(intent.setName, slot + 12, intentSetNameSize);
    std::memcpy(intent.image, slot + imageOffset, length);
    return SlotContent::intent;
}

// Empty and invalid both come back as false; callers that must tell them apart use the form with a
// reason.
bool decodeIntent(const uint8_t (&slot)[intentSlotSize], Intent& intent) {
    const char* reason = nullptr;
    return decodeIntent(slot, intent, reason) == SlotContent::intent;
}

namespace {

void setWhy(char* why, unsigned whySize, const char* path, const char* text) {
    std::snprintf(why, whySize, "%s is %s", path, text);
}

// A fresh file is held exclusively by its maker (the compatibility sharing
// lock) until it is closed, filled with empty slots, so that no run claims
// a slot the fill would then wipe; a maker stopped half-way leaves a short
// file, a journal with no intents past its end. An open refused by that
// lock waits for the maker, about ten seconds at most: nothing else waits.
bool openJournal(const char* path, bool make, IntentJournal& journal, char* why, unsigned whySize) {
    journal = IntentJournal{};
    for (int attempt = 0; attempt < 200; ++attempt) {
        const DosOwnOpen opened = dosOpenOwnFile(path);
        if (opened.handle >= 0) {
            journal.handle = opened.handle;
            return true;
        }
        if (opened.refusal != nullptr) {
            setWhy(why, whySize, path, opened.refusal);
            return false;
        }
        if (opened.error == ENOENT) {
            // With make false, a missing file is a success that leaves the journal without a
            // handle; the slot functions test for that themselves.
            if (!make) return true;
            const DosOwnOpen made = dosCreateOwnFile(path);
            if (made.handle >= 0) {
                static const uint8_t empty[intentJournalSize] = {};
                const bool durable = dosWriteAt(made.handle, 0, empty, sizeof empty) == sizeof empty &&
                                     dosSyncHandle(made.handle) == 0;
                // Kept before dosClose, which may change errno. If the fill was durable, the
                // failure reported below comes from the directory sync and errno is read afresh.
                const int error = errno;
                dosClose(made.handle);
                if (!durable || dosSyncDirectoryOf(path) != 0) {
                    std::snprintf(why, whySize, "%s could not be made whole (%s)", path,
                                  dosErrorText(durable ? errno : error));
                    return false;
                }
                // The maker's own handle is closed by now, so the next round opens the finished
                // file in the same way as any other run.
                continue;
            }
            if (made.refusal != nullptr) {
                setWhy(why, whySize, path, made.refusal);
                return false;
            }
            if (made.error != EEXIST) {
                std::snprintf(why, whySize, "%s could not be made (%s)", path, dosErrorText(made.error));
                return false;
            }
            continue;   // another run made it meanwhile
        }
        // EAGAIN is the one error taken as the maker's lock; it leads to the sleep below, and 200
        // rounds of 50 ms make the ten seconds.
        if (opened.error != EAGAIN) {
            std::snprintf(why, whySize, "%s could not be opened for writing (%s)", path,
                          dosErrorText(opened.error));
            return false;
        }
        dosSleepMilliseconds(50);
    }
    std::snprintf(why, whySize, "%s stayed held by its maker", path);
    return false;
}

}  // namespace

bool openIntentJournal(const char* path, bool make, IntentJournal& journal, char* why, unsigned whySize) {
    assert(whySize > 0);
    why[0] = '\0';
    return openJournal(path, make, journal, why, whySize);
}

// Ownership is a lock on one byte per slot, at intentOwnerLock + slot, and any answer but done
// counts as not owned. The slot's content is not looked at.
bool adoptIntentSlot(const IntentJournal& journal, unsigned slot) {
    if (journal.handle < 0 || slot >= intentSlotCount) return false;
    return dosLockByte(journal.handle, intentOwnerLock + slot) == DosLockResult::done;
}

void releaseIntentSlot(const IntentJournal& journal, unsigned slot) {
    if (journal.handle >= 0) dosUnlockByte(journal.handle, intentOwnerLock + slot);
}

uint64_t usedIntentSlots(const IntentJournal& journal, uint32_t& fileBytes) {
    // One slot more than the journal has, so that a longer file shows.
    uint8_t all[intentJournalSize + intentSlotSize];
    fileBytes = 0;
    if (journal.handle < 0) return 0;
    const int32_t got = dosReadAt(journal.handle, 0, all, sizeof all);
    if (got <= 0) return 0;
    fileBytes = static_cast<uint32_t>(got);
    // Bit n stands for slot n, so intents in slots 0 and 3 give 9. A slot counts as soon as one
    // byte is not zero, even if decodeIntent would call it invalid, and a partial slot at the end
    // of the file is not counted.
    uint64_t used = 0;
    for (unsigned slot = 0; slot < intentSlotCount && (slot + 1) * intentSlotSize <= fileBytes; ++slot)
        if (!allZero(all + slot * intentSlotSize, intentSlotSize)) used |= uint64_t{1} << slot;
    return used;
}

SlotContent readIntent(const IntentJournal& journal, unsigned slot, Intent& intent, const char*& reason) {
    reason = "";
    uint8_t bytes[intentSlotSize] = {};
    if (journal.handle < 0) return SlotContent::empty;
    // A short file holds no intent past its end.
    if (dosReadAt(journal.handle, slotOffset(slot), bytes, intentSlotSize) != intentSlotSize) return SlotContent::empty;
    return decodeIntent(bytes, intent, reason);
}

// Both slots go out in one write, at the pair claimed earlier: pair 3 is slots 6 and 7. A null
// intent clears its slot, so a caller that wants to keep one of the two must pass it again.
int16_t writeIntentPair(const IntentJournal& journal, const Intent* first, const Intent* second) {
    assert(journal.ownPair >= 0);
    uint8_t bytes[2 * intentSlotSize];
    encodeOrClear(first, bytes);
    encodeOrClear(second, bytes + intentSlotSize);
    return writeBytesAt(journal, slotOffset(2u * static_cast<unsigned>(journal.ownPair)), bytes, sizeof bytes);
}

// This does not consult ownPair, so it can also rewrite or clear a slot taken with
// adoptIntentSlot. The slot must be below intentSlotCount, as no range test is made here.
int16_t writeIntentSlot(const IntentJournal& journal, unsigned slot, const Intent* intent) {
    uint8_t bytes[intentSlotSize];
    encodeOrClear(intent, bytes);
    return writeBytesAt(journal, slotOffset(slot), bytes, intentSlotSize);
}

int16_t syncIntentJournal(const IntentJournal& journal) {
    if (journal.handle < 0) return -1;
    dosDiskReset();
    return 0;
}

bool claimIntentPair(IntentJournal& journal) {
    for (unsigned pair = 0; pair < intentSlotCount / 2; ++pair) {
        const unsigned first = 2 * pair;
        // Both locks are taken before the slots are read; reading first would let another run
        // claim the pair and write to it in between.
        if (!adoptIntentSlot(journal, first)) continue;
        if (!adoptIntentSlot(journal, first + 1)) {
            releaseIntentSlot(journal, first);
            continue;
        }
        Intent left;
        const char* reason = nullptr;
        // Only a pair with two empty slots is claimed. One that still holds an intent, or damaged
        // bytes, is passed over with its locks given back, so its content is not overwritten and
        // another run can adopt it. A claimed pair stays locked until closeIntentJournal.
        if (readIntent(journal, first, left, reason) == SlotContent::empty &&
            readIntent(journal, first + 1, left, reason) == SlotContent::empty) {
            journal.ownPair = static_cast<int>(pair);
            return true;
        }
        releaseIntentSlot(journal, first + 1);
        releaseIntentSlot(journal, first);
    }
    return false;
}

void closeIntentJournal(IntentJournal& journal) {
    if (journal.handle >= 0) {
        if (journal.ownPair >= 0) {
            // The locks are released through the handle, so this comes before dosClose. The slots
            // are not cleared: an intent still written there stays on disk.
            releaseIntentSlot(journal, 2u * static_cast<unsigned>(journal.ownPair) + 1);
            releaseIntentSlot(journal, 2u * static_cast<unsigned>(journal.ownPair));
        }
        dosClose(journal.handle);
    }
    journal = IntentJournal{};
}

}  // namespace ixcore
