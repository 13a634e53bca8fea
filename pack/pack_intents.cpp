// SPDX-License-Identifier: MIT
// packnet's intent journal: finishing what dead runs left, and recording each
// deletion of this run so that a run after a crash can finish it.
#include "pack/pack_intents.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "files/build.h"
#include "files/bytes.h"
#include "files/errors.h"
#include "isam/isam.h"
#include "isam/recover.h"
#include "pack/board.h"
#include "platform/process.h"

namespace ixcore {

namespace {

constexpr const char* memberSetName = "MEMBER";

void noteOnError(const char* program, const char* text) {
    char line[400];
    const int n = std::snprintf(line, sizeof line, "%s: %s\n", program, text);
    if (n > 0) dosConsoleWrite(DosStream::error, line, std::min(static_cast<size_t>(n), sizeof line - 1));
}

// What became of one deletion left in the journal, in words on standard error.
void noteFinish(const char* program, const char* setPath, const Intent& intent, FinishOutcome outcome,
                int16_t error) {
    const unsigned user = get32le(intent.image + memberUserNumberOffset);
    const unsigned forum = get16le(intent.image + memberForumNumberOffset);
    char text[320];
    switch (outcome) {
    case FinishOutcome::finished:
        std::snprintf(text, sizeof text,
                      "finished the deletion of user %u's membership of forum %u (record at %lu of %s), listed by "
                      "an earlier run that stopped before it was complete.",
                      user, forum, static_cast<unsigned long>(intent.pos), setPath);
        break;
    case FinishOutcome::failed:
        std::snprintf(text, sizeof text,
                      "could not finish the deletion of user %u's membership of forum %u (record at %lu of %s) left "
                      "by an earlier run (error %d); the next run tries again.",
                      user, forum, static_cast<unsigned long>(intent.pos), setPath, static_cast<int>(error));
        break;
    case FinishOutcome::alreadyDone:
    case FinishOutcome::notThere:
        return;   // nothing was left to do
    }
    noteOnError(program, text);
}

// One adopted slot: its intent finished and cleared. An intent for a set this
// program does not open stays for a program that does.
void finishSlot(Isam& ix, IntentJournal& journal, unsigned slot, FileNo memberFile, const char* setPath,
                const char* program) {
    Intent intent;
    if (!readIntent(journal, slot, intent)) return;
    if (std::strncmp(intent.setName, memberSetName, intentSetNameSize) != 0 ||
        intent.recordLength != memberRecordLength) {
        noteOnError(program, "the intent journal holds a deletion of another set; it is left as it is.");
        return;
    }
    int16_t error = 0;
    const FinishOutcome outcome = finishDeletion(ix, memberFile, intent.pos, intent.image, error);
    noteFinish(program, setPath, intent, outcome, error);
    if (outcome != FinishOutcome::failed) clearIntent(journal, slot);
}

}  // namespace

void intentJournalPath(const char* dataDirectory, char* out, unsigned outSize) {
    std::snprintf(out, outSize, "%s\\%s", dataDirectory, intentJournalName);
}

int16_t finishLeftDeletions(Isam& ix, const char* journalPath, FileNo memberFile, const char* setPath,
                            const char* program, IntentJournal& journal) {
    if constexpr (!multiUser) return 0;
    if (const int16_t error = openIntentJournal(journalPath, journal)) return error;
    // A slot whose lock is refused belongs to a live run, which finishes its
    // own deletion; every other slot that holds an intent is a dead run's.
    // Only the slots seen filled are locked (and read again under the lock).
    const uint64_t filled = filledIntentSlots(journal);
    for (unsigned slot = 0; journal.handle >= 0 && slot < intentSlotCount; ++slot) {
        if ((filled >> slot & 1u) == 0 || !adoptIntentSlot(journal, slot)) continue;
        finishSlot(ix, journal, slot, memberFile, setPath, program);
        releaseIntentSlot(journal, slot);
    }
    return 0;
}

int16_t recordDeletionIntent(const Isam& ix, const char* journalPath, FileNo memberFile, const uint8_t* image,
                             IntentJournal& journal) {
    if constexpr (!multiUser) return 0;
    if (journal.handle < 0 && openOrMakeIntentJournal(journalPath, journal) != 0) return OPEN_FAILED;
    if (journal.ownSlot < 0 && !claimOwnIntentSlot(journal)) return LOCK_RECORD_FAILED;
    Intent intent;
    std::snprintf(intent.setName, sizeof intent.setName, "%s", memberSetName);
    intent.pos = ix.currentRecord[memberFile];
    intent.recordLength = static_cast<uint16_t>(memberRecordLength);
    std::memcpy(intent.image, image, memberRecordLength);
    return writeIntent(journal, static_cast<unsigned>(journal.ownSlot), intent);
}

bool endDeletionIntent(bool settled, IntentJournal& journal) {
    if constexpr (!multiUser) return true;
    if (journal.ownSlot < 0) return true;
    const unsigned slot = static_cast<unsigned>(journal.ownSlot);
    if (settled && clearIntent(journal, slot) == 0) return true;
    // The intent stays under this run's lock until it exits; the next
    // deletion is recorded in another slot.
    journal.ownSlot = -1;
    claimOwnIntentSlot(journal);
    return false;
}

}  // namespace ixcore
