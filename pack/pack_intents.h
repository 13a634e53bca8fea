// SPDX-License-Identifier: MIT
// packnet's use of the intent journal: the deletions a dead run left half
// done are finished before the scan, and each deletion of the scan is
// recorded before its first write and cleared after its last. packsolo has
// the files to itself and a kill leaves them marked, so it records nothing.
#pragma once

#include <cstdint>

#include "files/types.h"
#include "isam/intents.h"

namespace ixcore {

// The journal's DOS path in the data directory.
void intentJournalPath(const char* dataDirectory, char* out, unsigned outSize);

// Finishes every deletion left in the journal by a run that is gone (its
// slot's lock free), each under the record, node and header locks, and
// says on standard error what was finished and what could not be. The
// journal stays open in journal for the scan. 0, or the error of a journal
// that exists and cannot be opened.
int16_t finishLeftDeletions(Isam& ix, const char* journalPath, FileNo memberFile, const char* setPath,
                            const char* program, IntentJournal& journal);

// Records the deletion of the membership just read (image at pos) and makes
// it durable: 0, or why it could not be recorded (the membership must then
// stay). packsolo: 0 at once.
int16_t recordDeletionIntent(const Isam& ix, const char* journalPath, FileNo memberFile, const uint8_t* image,
                             IntentJournal& journal);

// After the deletion: settled (done, or undone without loss) clears the
// intent; otherwise, or when the clear fails, the intent stays for a later
// run and the run moves to a fresh slot. True when the intent was cleared.
bool endDeletionIntent(bool settled, IntentJournal& journal);

}  // namespace ixcore
