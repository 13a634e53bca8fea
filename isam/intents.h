// SPDX-License-Identifier: MIT
// The intent journal: a side file in the data directory where a run records,
// before the first write of a deletion, which record of which set it is
// deleting, so that a later run on any machine can finish a deletion whose
// owner died half-way. Two slots per live run, owned by byte locks.
#pragma once

#include <cstdint>

#include "files/types.h"
#include "isam/isam.h"

namespace ixcore {

// The journal file, PACKNET.JNL beside the sets, is an array of slots with no
// header; a missing file and a short file hold no intent past their end, and
// an all-zero slot is empty. One slot:
//
// | Offset | Size | Meaning                                                    |
// |--------|------|------------------------------------------------------------|
// | 0      | 4    | "IXIN" while the slot holds an intent; all zeros: empty    |
// | 4      | 1    | kind of intent, 1 = a deletion                             |
// | 5      | 1    | flags: bit 0 set once the deletion's listing line has      |
// |        |      | reached the output; the other bits 0                       |
// | 6      | 2    | record length n of the image (1 .. intentImageMax)         |
// | 8      | 4    | position of the record in the set's data file: a slot      |
// | 12     | 16   | the set's name within the data directory ("MEMBER"), NUL   |
// |        |      | padded                                                     |
// | 28     | 4    | the run's cut-off (signed seconds): the record is deleted  |
// |        |      | only while its last-joined date lies before it             |
// | 32     | 92   | the record as the run read it (n bytes, then zeros): its   |
// |        |      | keys are built from it                                     |
// | 124    | 4    | FNV-1a of bytes 0-123: a slot torn by a power cut is none  |
//
// A run owns the pair of slots 2i and 2i+1 (256 bytes, one write) while it
// holds the one-byte write locks at intentOwnerLock + 2i and + 2i + 1 of the
// journal file itself (the lock file's bytes are untouched), from its start
// to its exit. Its deletions take the two slots in turn, so that the
// intent of the next deletion is written with the listing mark of this one
// and made durable by this one's flush. A free lock over a slot that holds
// an intent is a dead owner's deletion.
inline constexpr const char* intentJournalName = "PACKNET.JNL";
inline constexpr uint16_t intentSlotSize = 128;
inline constexpr unsigned intentSlotCount = 64;   // bits of a uint64_t
inline constexpr uint32_t intentOwnerLock = 0x40000000u;
inline constexpr uint16_t intentImageMax = 92;
inline constexpr unsigned intentSetNameSize = 16;
inline constexpr uint8_t intentKindDelete = 1;
inline constexpr uint8_t intentListed = 0x01;
inline constexpr uint32_t intentJournalSize = uint32_t{intentSlotSize} * intentSlotCount;

struct Intent {
    char setName[intentSetNameSize] = {};   // NUL-terminated when shorter than 16
    RecordPos pos = 0;
    uint16_t recordLength = 0;
    int32_t cutOff = 0;
    bool listed = false;
    uint8_t image[intentImageMax] = {};
};

// What a slot's bytes hold.
enum class SlotContent : uint8_t {
    empty,     // all zeros
    intent,    // a whole intent, every field in range
    invalid,   // anything else: the reason says what
};

// The journal as one run holds it: its handle (-1 while not open) and the
// pair of slots it owns (-1 while it owns none: slots 2 * ownPair and
// 2 * ownPair + 1).
struct IntentJournal {
    int16_t handle = -1;
    int ownPair = -1;
};

// The slot's bytes for an intent, and the intent in a slot's bytes.
void encodeIntent(const Intent& intent, uint8_t (&slot)[intentSlotSize]);
SlotContent decodeIntent(const uint8_t (&slot)[intentSlotSize], Intent& intent, const char*& reason);
// True for a whole intent.
bool decodeIntent(const uint8_t (&slot)[intentSlotSize], Intent& intent);

// Opens the journal at path (a DOS path): true when journal.handle holds it
// open, or when it is missing and make is not set (the handle left at -1).
// A missing journal is made when make is set (empty slots, made durable with
// its name). False with the reason in why (why[0] == 0 never): a link, a
// file that is not regular or has another name, one that cannot be opened
// for writing (a read-only file system included), each refused at once.
bool openIntentJournal(const char* path, bool make, IntentJournal& journal, char* why, unsigned whySize);

// Takes the owner lock of a slot: true when no live run held it.
bool adoptIntentSlot(const IntentJournal& journal, unsigned slot);
void releaseIntentSlot(const IntentJournal& journal, unsigned slot);
// The slots that hold anything but zeros now, bit i for slot i, by one read
// of the whole journal (unlocked: a slot's owner may change it the next
// moment). fileBytes: the journal's size as read (up to one slot past the
// last).
uint64_t usedIntentSlots(const IntentJournal& journal, uint32_t& fileBytes);
// What the slot holds, the intent in intent, why it is invalid in reason.
SlotContent readIntent(const IntentJournal& journal, unsigned slot, Intent& intent, const char*& reason);
// Writes the two slots of the run's pair in one write (nullptr: empty), not
// synced: 0, or an I/O error (WRITE_SHORT, SEEK_FAILED).
int16_t writeIntentPair(const IntentJournal& journal, const Intent* first, const Intent* second);
// Writes one slot (nullptr: empty), not synced.
int16_t writeIntentSlot(const IntentJournal& journal, unsigned slot, const Intent* intent);
// Makes what was written to the journal durable: 0, or -1.
int16_t syncIntentJournal(const IntentJournal& journal);

// Takes a pair of slots: the first whose two owner locks are free and which
// holds no intent (one that does is a dead run's, left for recovery). True
// when one was taken; journal.ownPair then names it.
bool claimIntentPair(IntentJournal& journal);

// Gives up the pair's locks and closes the file (locks go with the handle).
void closeIntentJournal(IntentJournal& journal);

}  // namespace ixcore
