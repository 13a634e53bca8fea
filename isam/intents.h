// SPDX-License-Identifier: MIT
// The intent journal: a side file in the data directory where a run records,
// before the first write of a deletion, which record of which set it is
// deleting, so that a later run on any machine can finish a deletion whose
// owner died half-way. One slot per live run, owned by a byte lock.
#pragma once

#include <cstdint>

#include "files/types.h"
#include "isam/isam.h"

namespace ixcore {

// The journal file, PACKNET.JNL beside the sets, is an array of slots with no
// header; a missing file, a short file and a slot that fails its checks all
// read as "no intent". One slot:
//
// | Offset | Size | Meaning                                                    |
// |--------|------|------------------------------------------------------------|
// | 0      | 4    | "IXIN" while the slot holds an intent; anything else: none |
// | 4      | 2    | kind of intent, 1 = a deletion                             |
// | 6      | 2    | record length n of the image (1 .. intentImageMax)         |
// | 8      | 4    | position of the record in the set's data file              |
// | 12     | 16   | the set's name within the data directory ("MEMBER"), NUL   |
// |        |      | padded                                                     |
// | 28     | 4    | 0                                                          |
// | 32     | 92   | the record as the run read it (n bytes, then zeros): its   |
// |        |      | keys are built from it                                     |
// | 124    | 4    | FNV-1a of bytes 0-123: a slot torn by a power cut is none  |
//
// Slot i is owned by the holder of a one-byte write lock at intentOwnerLock +
// i of the journal file itself (the lock file's bytes are untouched). A run
// holds the lock of its slot from its first deletion to its exit; a free lock
// over a slot that holds an intent is a dead owner's unfinished deletion.
inline constexpr const char* intentJournalName = "PACKNET.JNL";
inline constexpr uint16_t intentSlotSize = 128;
inline constexpr unsigned intentSlotCount = 64;   // bits of a uint64_t
inline constexpr uint32_t intentOwnerLock = 0x40000000u;
inline constexpr uint16_t intentImageMax = 92;
inline constexpr unsigned intentSetNameSize = 16;
inline constexpr uint16_t intentKindDelete = 1;

struct Intent {
    char setName[intentSetNameSize] = {};   // NUL-terminated when shorter than 16
    RecordPos pos = 0;
    uint16_t recordLength = 0;
    uint8_t image[intentImageMax] = {};
};

// The journal as one run holds it: its handle (-1 while not open) and the
// slot it owns (-1 while it owns none).
struct IntentJournal {
    int16_t handle = -1;
    int ownSlot = -1;
};

// The slot's bytes for an intent, and the intent in a slot's bytes (false
// for a slot that holds none).
void encodeIntent(const Intent& intent, uint8_t (&slot)[intentSlotSize]);
bool decodeIntent(const uint8_t (&slot)[intentSlotSize], Intent& intent);

// Opens the journal at path (a DOS path) when it exists: 0, or an error
// (OPEN_FAILED). A missing journal leaves the handle at -1 and returns 0.
int16_t openIntentJournal(const char* path, IntentJournal& journal);
// Opens it, making it first (empty) when it is missing: 0, or OPEN_FAILED.
int16_t openOrMakeIntentJournal(const char* path, IntentJournal& journal);

// Takes the owner lock of a slot: true when no live run held it.
bool adoptIntentSlot(const IntentJournal& journal, unsigned slot);
void releaseIntentSlot(const IntentJournal& journal, unsigned slot);
// The slots that hold an intent now, bit i for slot i, by one read of the
// whole journal (unlocked: a slot's owner may change it the next moment).
uint64_t filledIntentSlots(const IntentJournal& journal);
// True when the slot holds an intent, which goes to intent.
bool readIntent(const IntentJournal& journal, unsigned slot, Intent& intent);
// Writes the intent into the slot and makes it durable before returning:
// 0, or an I/O error (WRITE_SHORT, SEEK_FAILED).
int16_t writeIntent(const IntentJournal& journal, unsigned slot, const Intent& intent);
// Marks the slot empty (written, not synced: a later intent's sync carries
// it, and a lost clear only leaves an intent whose deletion is found done).
int16_t clearIntent(const IntentJournal& journal, unsigned slot);

// Takes an own slot: the first whose owner lock is free and which holds no
// intent (one that does is a dead run's, left for recovery). True when one
// was taken; journal.ownSlot then names it.
bool claimOwnIntentSlot(IntentJournal& journal);

// Gives up the slot's lock and closes the file (locks go with the handle).
void closeIntentJournal(IntentJournal& journal);

}  // namespace ixcore
