// SPDX-License-Identifier: MIT
// packnet's intent journal: finishing what dead runs left, and recording each
// deletion of this run so that a run after a crash can finish it. Every slot
// is outside input: it is acted on only when every field is in range, it
// names a slot of the set holding its image, and that membership is one a
// run with its cut-off deletes.
#include "pack/pack_intents.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "isam/isam.h"
#include "isam/library.h"
#include "isam/recover.h"
#include "pack/board.h"
#include "platform/dos.h"
#include "platform/process.h"

namespace ixcore {

namespace {

constexpr const char* memberSetName = "MEMBER";

__attribute__((format(printf, 2, 3))) void noteOnError(const char* program, const char* format, ...) {
    char text[480];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    char line[520];
    const int n = std::snprintf(line, sizeof line, "%s: %s\n", program, text);
    if (n > 0) dosConsoleWrite(DosStream::error, line, std::min(static_cast<size_t>(n), sizeof line - 1));
}

unsigned userOf(const Intent& intent) { return get32le(intent.image + memberUserNumberOffset); }
unsigned forumOf(const Intent& intent) { return get16le(intent.image + memberForumNumberOffset); }

// The board's files, which the journal must never be.
constexpr const char* boardFiles[] = {"DUMMYLOK.DAT", "MEMBER.DAT", "MEMBER.IDX", "USERS.DAT",
                                      "USERS.IDX",    "FORUM.DAT"};

// One adopted slot of a dead run, as finishing it goes: the hook lists the
// deletion before its first change when its line never went out, and the
// slot then says so.
struct SlotFinish {
    RunJournal* run;
    unsigned slot;
    Intent* intent;
    const LeftDeletionHooks* hooks;
    bool releasedOnly = false;   // no run would delete the record now: only a deletion under way is finished
    bool listedHere = false;
    bool outputFailed = false;
};

bool listBeforeFinish(void* context, bool active) {
    SlotFinish& f = *static_cast<SlotFinish*>(context);
    if (f.releasedOnly && active) return false;
    // A released slot shows the deletion under way, which its listing
    // preceded; only an active record may still be unlisted.
    if (f.intent->listed || !active) return true;
    if (!f.hooks->list(f.hooks->context, f.intent->image)) {
        f.outputFailed = true;
        return false;
    }
    f.listedHere = true;
    f.intent->listed = true;
    // Should this run die before the finish, the next one lists it no more.
    writeIntentSlot(f.run->journal, f.slot, f.intent);
    return true;
}

void noteOutcome(const char* program, const char* setPath, const Intent& intent, FinishOutcome outcome,
                 bool listedHere, int16_t error, unsigned slot, const char* journalPath) {
    const unsigned long pos = static_cast<unsigned long>(intent.pos);
    switch (outcome) {
    case FinishOutcome::finished:
        if (listedHere)
            noteOnError(program,
                        "finished the deletion of user %u's membership of forum %u (record at %lu of %s), which an "
                        "earlier run had recorded and not listed; it is listed above.",
                        userOf(intent), forumOf(intent), pos, setPath);
        else
            noteOnError(program,
                        "finished the deletion of user %u's membership of forum %u (record at %lu of %s), listed by "
                        "an earlier run that stopped before it was complete.",
                        userOf(intent), forumOf(intent), pos, setPath);
        break;
    case FinishOutcome::failed:
        noteOnError(program,
                    "could not finish the deletion of user %u's membership of forum %u (record at %lu of %s) left "
                    "by an earlier run (error %d); the next run tries again.",
                    userOf(intent), forumOf(intent), pos, setPath, static_cast<int>(error));
        break;
    case FinishOutcome::notThere:
        noteOnError(program,
                    "slot %u of %s names user %u's membership of forum %u at %lu of %s, which holds another record "
                    "now (deleted and taken again, or changed): nothing to finish, the slot is cleared.",
                    slot, journalPath, userOf(intent), forumOf(intent), pos, setPath);
        break;
    case FinishOutcome::alreadyDone:
    case FinishOutcome::declined:
        break;   // complete already; or left for the next run with its output
    }
}

// One slot of a dead run, adopted. False when the output failed (the
// listing of a deletion left could not be written).
bool finishSlot(Isam& ix, RunJournal& run, unsigned slot, FileNo memberFile, const char* setPath,
                const char* program, const LeftDeletionHooks& hooks, int32_t& listed) {
    Intent intent;
    const char* why = "";
    const SlotContent content = readIntent(run.journal, slot, intent, why);
    if (content == SlotContent::empty) return true;
    if (content == SlotContent::intent) {
        if (std::strncmp(intent.setName, memberSetName, intentSetNameSize) != 0) why = "it names another set";
        else if (intent.recordLength != memberRecordLength) why = "its record length is not MEMBER's";
        else if (intent.image[0] == deletedMark) why = "its image is no active record";
        else if (const int16_t error = checkSlotOf(ix, memberFile, intent.pos, intent.recordLength, why)) {
            noteOnError(program, "slot %u of %s: the set's header could not be read (error %d); the next run tries "
                                 "again.", slot, run.path, static_cast<int>(error));
            return true;
        }
    }
    if (why[0] != '\0') {
        // Nothing a run wrote: it can never be finished, so it goes, and
        // cannot hold a slot from later runs.
        noteOnError(program, "slot %u of %s is ignored and cleared: %s.", slot, run.path, why);
        writeIntentSlot(run.journal, slot, nullptr);
        return true;
    }
    // A membership no run would delete now (joined after the recorded
    // cut-off, or its forum closed since) is not deleted on the slot's
    // word; a slot already released is the deletion under way, and only
    // that is finished.
    const char* kept = hooks.whyKept(hooks.context, intent.image, intent.cutOff);
    SlotFinish f{&run, slot, &intent, &hooks, kept != nullptr};
    int16_t error = 0;
    const FinishOutcome outcome =
        finishDeletion(ix, memberFile, intent.pos, intent.image, error, listBeforeFinish, &f);
    if (kept != nullptr && (outcome == FinishOutcome::declined || outcome == FinishOutcome::notThere)) {
        noteOnError(program, "slot %u of %s is ignored and cleared: %s.", slot, run.path, kept);
        writeIntentSlot(run.journal, slot, nullptr);
        return true;
    }
    if (f.listedHere) ++listed;
    noteOutcome(program, setPath, intent, outcome, f.listedHere, error, slot, run.path);
    if (outcome != FinishOutcome::failed && outcome != FinishOutcome::declined)
        writeIntentSlot(run.journal, slot, nullptr);
    return !f.outputFailed;
}

bool sameDeletion(const Intent& a, const Intent& b) {
    return a.pos == b.pos && a.cutOff == b.cutOff && a.recordLength == b.recordLength &&
           std::memcmp(a.setName, b.setName, sizeof a.setName) == 0 &&
           std::memcmp(a.image, b.image, a.recordLength) == 0;
}

Intent* pairSlot(RunJournal& run, unsigned which) { return run.holds[which] ? &run.slot[which] : nullptr; }

int16_t writePair(RunJournal& run) {
    return writeIntentPair(run.journal, pairSlot(run, 0), pairSlot(run, 1));
}

}  // namespace

bool openRunJournal(RunJournal& run, const char* dataDirectory, const char* program) {
    if constexpr (!multiUser) return true;
    std::snprintf(run.path, sizeof run.path, "%s\\%s", dataDirectory, intentJournalName);
    char why[400];
    if (!openIntentJournal(run.path, true, run.journal, why, sizeof why)) {
        noteOnError(program, "%s; no deletion can be recorded for a later run to finish, so none is made.", why);
        return false;
    }
    for (const char* name : boardFiles) {
        char path[dataDirAreaSize + 16];
        std::snprintf(path, sizeof path, "%s\\%s", dataDirectory, name);
        if (!dosSameFile(run.journal.handle, path)) continue;
        noteOnError(program, "%s is the same file as %s; it is not used, and no deletion is made.", run.path,
                    path);
        closeIntentJournal(run.journal);
        return false;
    }
    if (dosSameFile(run.journal.handle, "VELMOR.CNF")) {
        noteOnError(program, "%s is the same file as VELMOR.CNF; it is not used, and no deletion is made.",
                    run.path);
        closeIntentJournal(run.journal);
        return false;
    }
    return true;
}

int32_t finishLeftDeletions(Isam& ix, RunJournal& run, FileNo memberFile, const char* setPath,
                            const char* program, const LeftDeletionHooks& hooks, bool& outputFailed) {
    outputFailed = false;
    if constexpr (!multiUser) return 0;
    int32_t listed = 0;
    uint32_t fileBytes = 0;
    // A slot whose lock is refused belongs to a live run, which finishes its
    // own deletion; every other slot that holds anything is a dead run's.
    // Only the slots seen used are locked (and read again under the lock).
    const uint64_t used = usedIntentSlots(run.journal, fileBytes);
    if (fileBytes > intentJournalSize)
        noteOnError(program, "%s is longer than its %u slots; what lies past them is ignored.", run.path,
                    intentSlotCount);
    for (unsigned slot = 0; slot < intentSlotCount && !outputFailed; ++slot) {
        if ((used >> slot & 1u) == 0 || !adoptIntentSlot(run.journal, slot)) continue;
        outputFailed = !finishSlot(ix, run, slot, memberFile, setPath, program, hooks, listed);
        releaseIntentSlot(run.journal, slot);
    }
    return listed;
}

bool claimRunSlots(RunJournal& run) {
    if constexpr (!multiUser) return true;
    run.turn = 0;
    run.durable = false;
    run.holds[0] = run.holds[1] = false;
    return claimIntentPair(run.journal);
}

Intent memberIntent(const uint8_t* image, RecordPos pos, int32_t cutOff) {
    Intent intent;
    std::snprintf(intent.setName, sizeof intent.setName, "%s", memberSetName);
    intent.pos = pos;
    intent.recordLength = static_cast<uint16_t>(memberRecordLength);
    intent.cutOff = cutOff;
    std::memcpy(intent.image, image, memberRecordLength);
    return intent;
}

int16_t recordCurrentDeletion(RunJournal& run, const Intent& intent) {
    if constexpr (!multiUser) return 0;
    const unsigned t = run.turn;
    if (run.durable && run.holds[t] && sameDeletion(run.slot[t], intent)) return 0;
    // The first deletion, or one after a deletion that wrote nothing: the
    // intent's own flush, before any write of the deletion.
    run.slot[t] = intent;
    run.holds[t] = true;
    run.holds[1 - t] = false;
    if (const int16_t error = writePair(run)) return error;
    if (syncIntentJournal(run.journal) != 0) return WRITE_SHORT;
    run.durable = true;
    return 0;
}

int16_t markCurrentListed(RunJournal& run, const Intent* next) {
    if constexpr (!multiUser) return 0;
    const unsigned t = run.turn;
    run.slot[t].listed = true;
    run.holds[1 - t] = next != nullptr;
    if (next != nullptr) run.slot[1 - t] = *next;
    return writePair(run);
}

int16_t recordCurrentAgain(RunJournal& run, const uint8_t* image) {
    if constexpr (!multiUser) return 0;
    Intent& current = run.slot[run.turn];
    std::memcpy(current.image, image, current.recordLength);
    if (const int16_t error = writePair(run)) return error;
    return syncIntentJournal(run.journal) != 0 ? WRITE_SHORT : 0;
}

bool endCurrentDeletion(RunJournal& run, DeletionEnd end, bool& journalLost) {
    journalLost = false;
    if constexpr (!multiUser) return true;
    const unsigned t = run.turn;
    bool gone = true;
    if (end == DeletionEnd::done) {
        // The deletion's flush made it complete and the next intent durable.
        run.durable = true;
    } else if (end == DeletionEnd::settled) {
        // Nothing of it is left: its intent goes with the next write. The
        // next intent has had no flush since it was written.
        run.holds[t] = false;
        run.durable = false;
        if (writePair(run) != 0) {
            gone = false;
            end = DeletionEnd::unsettled;
        }
    }
    if (end == DeletionEnd::unsettled) {
        // Its intent stays under this run's locks until it exits; the next
        // deletion's intent moves to a fresh pair and is written there.
        gone = false;
        const unsigned stuck = 2u * static_cast<unsigned>(run.journal.ownPair) + t;
        writeIntentSlot(run.journal, stuck ^ 1u, nullptr);
        const bool next = run.holds[1 - t];
        const Intent nextIntent = run.slot[1 - t];
        run.journal.ownPair = -1;
        if (!claimIntentPair(run.journal)) {
            journalLost = true;
            return false;
        }
        run.turn = 0;
        run.durable = false;
        run.holds[0] = next;
        run.slot[0] = nextIntent;
        run.holds[1] = false;
        return false;
    }
    run.turn = 1 - t;
    return gone;
}

void closeRunJournal(RunJournal& run) {
    if constexpr (multiUser) {
        if (run.journal.handle >= 0 && run.journal.ownPair >= 0) {
            run.holds[0] = run.holds[1] = false;
            if (writePair(run) == 0) syncIntentJournal(run.journal);
        }
    }
    closeIntentJournal(run.journal);
}

}  // namespace ixcore
