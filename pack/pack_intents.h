// SPDX-License-Identifier: MIT
// packnet's use of the intent journal: the deletions a dead run left are
// finished (and listed when their line never went out) before the scan, and
// each deletion of the scan is recorded before its first write. packsolo
// has the files to itself and a kill leaves them marked, so it records
// nothing.
#pragma once

#include <cstdint>

#include "isam/intents.h"
#include "isam/isam.h"
#include "pack/board.h"

namespace ixcore {

// The run's journal: the file, the pair of slots it owns, and what each slot
// of the pair holds as last written. The current deletion takes slot `turn`
// of the pair, the next one the other.
struct RunJournal {
    IntentJournal journal;
    char path[dataDirAreaSize + 16] = {};
    unsigned turn = 0;
    bool durable = false;   // the current deletion's intent is on disk
    Intent slot[2];
    bool holds[2] = {false, false};
};

// What the run knows of a membership that the journal names: whyKept says
// why a run with this cut-off keeps it now (nullptr: it deletes it), list
// writes its listing line (false when the output failed).
struct LeftDeletionHooks {
    void* context = nullptr;
    const char* (*whyKept)(void* context, const uint8_t* image, int32_t cutOff) = nullptr;
    bool (*list)(void* context, const uint8_t* image) = nullptr;
};

// Opens the journal in the data directory, making it when missing, and
// refuses one that is not ours to write: a link, not a regular file, a file
// with more than one name, or the same file as one of the board's. False
// with the reason on standard error (nothing was changed).
bool openRunJournal(RunJournal& run, const char* dataDirectory, const char* program);

// Every slot whose owner is gone (its lock free) and that holds anything:
// a whole intent for a record of the set that a run with its cut-off
// deletes is finished under the record, node and header locks, and listed
// first when its line never reached the output; anything else is reported
// on standard error with the reason. Each slot is cleared after, except one
// whose finish failed (kept for the next run). Returns the number of
// deletions listed here; outputFailed when a listing could not be written.
int32_t finishLeftDeletions(Isam& ix, RunJournal& run, FileNo memberFile, const char* setPath,
                            const char* program, const LeftDeletionHooks& hooks, bool& outputFailed);

// Takes the run's pair of slots: false when none is free (every pair held
// by a live run or holding a deletion that could not be finished).
bool claimRunSlots(RunJournal& run);

// The intent of the membership image at pos, for a run with this cut-off.
Intent memberIntent(const uint8_t* image, RecordPos pos, int32_t cutOff);

// Makes intent the current deletion's and durable, unless it already is
// (written as the next one beside the deletion before and flushed with it):
// 0, or an I/O error.
int16_t recordCurrentDeletion(RunJournal& run, const Intent& intent);

// After the current deletion's listing line has gone out: its slot says
// so, and the other slot takes the next deletion's intent (nullptr: none),
// in one write, carried by this deletion's flush. 0, or an I/O error.
int16_t markCurrentListed(RunJournal& run, const Intent* next);

// The record the current deletion read again under its lock differs from
// its intent (another program rewrote it, still stale): the intent is
// written again, and made durable, before the deletion's first write.
int16_t recordCurrentAgain(RunJournal& run, const uint8_t* image);

// How the current deletion ended.
enum class DeletionEnd : uint8_t {
    done,       // deleted: its flush made the next intent durable too
    settled,    // kept, nothing of it left in the files: its intent is cleared
    unsettled,  // kept half done (error 105): its intent stays for a later run
};

// Ends the current deletion and moves the turn to the next. True when the
// intent is gone or done with; false when it stays in the journal (a
// deletion left for a later run). A run that left one moves to a fresh pair;
// journalLost is set when there is none, or the journal cannot be written.
bool endCurrentDeletion(RunJournal& run, DeletionEnd end, bool& journalLost);

// The run's end: the pair cleared and made durable, the journal closed.
void closeRunJournal(RunJournal& run);

}  // namespace ixcore
