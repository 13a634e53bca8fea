// SPDX-License-Identifier: MIT
// The check's look at the intent journal: opened as packnet opens it, never
// followed through a link, and read slot by slot as packnet's recovery
// reads it.
#include "tools/journal_report.h"

#include <cstdio>
#include <sys/stat.h>

#include "files/bytes.h"
#include "isam/intents.h"
#include "pack/board.h"
#include "platform/dos.h"
#include "tools/tool_files.h"

namespace ixcore {

namespace {

// Looks at the intent journal in a board's data directory and adds what it finds to the check's
// report. A journal that packnet would refuse becomes a problem, which raises the problem count;
// the contents of its slots become notes, which do not. The file must first exist, open and prove
// distinct from the board's own files, and only then are its slots read. Host paths serve the file
// calls, while labels appear in the report.
void addProblem(CheckReport& report, const std::string& file, const std::string& what) {
    ++report.problemCount;
    report.problems.push_back({file, 0, what, FindingKind::other, "", 0, -1, {}});
}

// The user and forum numbers come from the record image kept in the intent, so the set itself need
// not be opened to describe the deletion.
std::string slotText(const Intent& intent, const std::string& dataLabel) {
    return "the deletion of user " + std::to_string(get32le(intent.image + memberUserNumberOffset)) +
           "'s membership of forum " + std::to_string(get16le(intent.image + memberForumNumberOffset)) +
           " (record at " + std::to_string(intent.pos) + " of " + joinPath(dataLabel, intent.setName) + "), " +
           (intent.listed ? "listed" : "not yet listed");
}

}  // namespace

void reportIntentJournal(const std::string& dataHost, const std::string& dataLabel, CheckReport& report) {
    const std::string host = joinPath(dataHost, intentJournalName);
    const std::string label = joinPath(dataLabel, intentJournalName);
    struct stat st;
    // With lstat a link whose target is gone still counts as present, so it goes on to the open
    // instead of passing for a missing journal.
    if (::lstat(host.c_str(), &st) != 0) return;   // no journal: nothing recorded
    report.filesChecked.push_back(label);
    IntentJournal journal;
    char why[400];
    if (!openIntentJournal(host.c_str(), false, journal, why, sizeof why)) {
        addProblem(report, label, std::string(why) + "; packnet stops before its scan until it is removed");
        return;
    }
    for (const char* name : {"DUMMYLOK.DAT", "MEMBER.DAT", "MEMBER.IDX", "USERS.DAT", "USERS.IDX", "FORUM.DAT"}) {
        // Tested on the open handle, so the answer concerns the very file the slots would be read
        // from. A match ends the report before a data file's bytes could be taken for intents.
        if (!dosSameFile(journal.handle, joinPath(dataHost, name).c_str())) continue;
        addProblem(report, label,
                   "it is the same file as " + joinPath(dataLabel, name) + "; packnet stops before its scan");
        closeIntentJournal(journal);
        return;
    }
    uint32_t fileBytes = 0;
    const uint64_t used = usedIntentSlots(journal, fileBytes);
    if (fileBytes > intentJournalSize)
        report.notes.push_back(label + ": longer than its " + std::to_string(intentSlotCount) +
                               " slots; packnet ignores what lies past them");
    for (unsigned slot = 0; slot < intentSlotCount; ++slot) {
        // Bit n of used stands for slot n: a value of 5 has slots 0 and 2 examined.
        if ((used >> slot & 1u) == 0) continue;
        Intent intent;
        const char* reason = "";
        const SlotContent content = readIntent(journal, slot, intent, reason);
        // Each slot has its own owner byte, slot 3 at intentOwnerLock + 3; a lock held elsewhere
        // tells a running owner from an intent left behind.
        const bool live = dosByteLockedElsewhere(journal.handle, intentOwnerLock + slot);
        const std::string where = label + ": slot " + std::to_string(slot) + ": ";
        // Content of neither kind tested here adds no note, though the slot's bit was set.
        if (content == SlotContent::invalid)
            report.notes.push_back(where + "holds no intent a run wrote: " + reason +
                                   (live ? "; a running packnet owns it" : "; the next packnet reports and clears it"));
        else if (content == SlotContent::intent)
            report.notes.push_back(where + slotText(intent, dataLabel) +
                                   (live ? "; a running packnet owns it"
                                         : "; the next packnet checks it against the set and finishes or clears it"));
    }
    closeIntentJournal(journal);
}

}  // namespace ixcore
