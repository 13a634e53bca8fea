// SPDX-License-Identifier: MIT
// The pack command: reads the day count and VELMOR.CNF, opens the board's
// sets, deletes every stale membership of an active forum and reports.
#include "pack/pack_run.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "isam/isam.h"
#include "isam/library.h"
#include "isam/maintain.h"
#include "isam/retrieve.h"
#include "isam/scan.h"
#include "pack/board.h"
#include "pack/board_files.h"
#include "pack/console_colours.h"
#include "pack/date_rule.h"
#include "pack/date_sieve.h"
#include "pack/pack_intents.h"
#include "pack/progress.h"
#include "pack/version_text.h"
#include "platform/dos.h"
#include "platform/process.h"

namespace ixcore {

namespace {

constexpr const char* weekdayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                         "Thursday", "Friday", "Saturday"};

constexpr unsigned maxDataDirLength = multiUser ? packnetDirectoryLimit : packsoloDirectoryLimit;


constexpr const char* programName = multiUser ? "packnet" : "packsolo";


// Writes one piece of the run's output at once: a listing line has reached
// the output, or failed to, before the deletion it announces is made.
__attribute__((format(printf, 2, 3))) bool emit(RunState& state, const char* format, ...) {
    if (state.outputError != 0) return false;
    char text[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Names are at most 16 bytes each: every line of the run fits.
    assert(n >= 0 && static_cast<size_t>(n) < sizeof text);
    const size_t length = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof text - 1);
    state.outputError = dosConsoleWrite(DosStream::output, text, length);
    return state.outputError == 0;
}

// VELMOR.CNF and FORUM.DAT are plain files of the board; anything else (a
// FIFO would block the open) is refused with the can't-open stop, and
// standard error says what it is.
[[noreturn]] void stopNotRegular(RunState& state, const char* path, DosFileKind kind) {
    std::printf("%s\nCan't open %s!%s\n", state.colours.red, path, state.colours.reset);
    std::fflush(stdout);
    char host[dataDirAreaSize + 16];
    if (!dosPathToHost(path, host, sizeof host)) std::snprintf(host, sizeof host, "%s", path);
    std::fprintf(stderr, "%s: cannot open %s: not a regular file (%s)\n", programName, host, dosFileKindWords(kind));
    std::exit(1);
}

void checkRegularPath(RunState& state, const char* path) {
    const DosFileKind kind = dosPathKind(path);
    // A missing file is left to the open, which reports it as before.
    if (kind != DosFileKind::none && kind != DosFileKind::regular) stopNotRegular(state, path, kind);
}

void checkRegularHandle(RunState& state, int16_t handle, const char* path) {
    const DosFileKind kind = dosHandleKind(handle);
    if (kind != DosFileKind::regular) stopNotRegular(state, path, kind);
}

// Reads up to length bytes from position on, going on after a short
// transfer; returns the total.
uint32_t readFully(int16_t handle, uint32_t position, uint8_t* buffer, uint16_t length) {
    uint32_t total = 0;
    while (total < length) {
        const int32_t n = dosReadAt(handle, position + total, buffer + total, static_cast<uint16_t>(length - total));
        if (n <= 0) break;
        total += static_cast<uint32_t>(n);
    }
    return total;
}

void readConfiguration(RunState& state) {
    checkRegularPath(state, "VELMOR.CNF");
    const int16_t handle = dosOpen("VELMOR.CNF", DosAccess::readOnly, DosSharing::noLock);
    if (handle < 0) stopCantOpen(state, "VELMOR.CNF");
    checkRegularHandle(state, handle, "VELMOR.CNF");
    const uint32_t got = readFully(handle, 0, state.configWork, static_cast<uint16_t>(boardConfigLength));
    dosClose(handle);
    std::string directory;
    const std::string refusal = boardConfigRefusal(state.configWork, got, maxDataDirLength, directory);
    if (!refusal.empty()) {
        std::fputs(refusal.c_str(), stdout);
        std::fflush(stdout);
        // The line names the file; standard error carries it too, beside
        // every other refusal's cause.
        std::fprintf(stderr, "%s: %s", programName, refusal.c_str());
        std::exit(1);
    }
    std::memcpy(state.dataDirectory, directory.c_str(), directory.size() + 1);
}

// Writes the set's path into its name area and opens it; false on failure.
bool openBoardSet(Isam& ix, RunState& state, FileSetDef& def, char* nameArea, const char* name) {
    std::snprintf(nameArea, setNameAreaSize, "%s\\%s", state.dataDirectory, name);
    state.setOpenCause[0] = '\0';
    state.setLeftMarked = false;
    if (openFileSet(ix, &def) == 0) {
        state.setOpenRefusal = 0;
        return true;
    }
    state.setOpenRefusal = ix.isamError;
    const HeaderRefusal& why = ix.headerRefusal;
    state.setLeftMarked = why.error == FILE_NOT_CLEAN && why.offset == headerAtUpdateFlag && why.value == updateUnderWay;
    if (ix.headerRefusal.error != 0) {
        char host[fileNameSize];
        if (!dosPathToHost(ix.headerRefusalFile, host, sizeof host)) host[0] = '\0';
        char words[128];
        describeHeaderRefusal(ix.headerRefusal, words, sizeof words);
        std::snprintf(state.setOpenCause, sizeof state.setOpenCause, "%s: %s", host, words);
    }
    return false;
}

// The lock file must be file number 0; a board without one gets it made.
[[maybe_unused]] void openLockFile(Isam& ix, RunState& state, BoardSets& sets) {
    if (openBoardSet(ix, state, sets.dummylokSet, sets.dummylokName, "DUMMYLOK")) return;
    if (createFileSetWhole(ix, &sets.dummylokSet) == 0 && openFileSet(ix, &sets.dummylokSet) == 0) return;
    char lockPath[setNameAreaSize + 8];
    std::snprintf(lockPath, sizeof lockPath, "%s.DAT", sets.dummylokName);
    if (const std::string cause = creationRefusalCause(lockPath); !cause.empty()) {
        state.setOpenRefusal = ix.isamError;
        state.setLeftMarked = false;
        std::snprintf(state.setOpenCause, sizeof state.setOpenCause, "%s", cause.c_str());
    }
    stopCantOpenSet(state, sets.dummylokName, false);
}

// A forum counts as active only when its whole 213-byte record was read and
// holds 'Y'; the buffer is cleared first so that no earlier forum is judged.
bool forumIsActive(RunState& state, uint16_t forumNumber) {
    std::memset(state.forumBuffer, 0, sizeof state.forumBuffer);
    if (forumNumber == 0) return false;
    const uint32_t offset = (static_cast<uint32_t>(forumNumber) - 1u) * forumRecordLength;
    if (readFully(state.forumHandle, offset, state.forumBuffer, static_cast<uint16_t>(forumRecordLength)) !=
        forumRecordLength)
        return false;
    return state.forumBuffer[forumActiveFlagOffset] == forumActive;
}

// The date rule alone: true when the membership's date, after the adjustment
// of negative values (left in lastJoined), is set and strictly before cutOff.
bool joinedBeforeCutOff(const uint8_t* member, int32_t cutOff, int32_t& lastJoined) {
    lastJoined = adjustedJoined(get32le(member + memberLastJoinedOffset));
    return joinedBefore(lastJoined, cutOff);
}

// The forum and date rule for one membership, as the scan applies it. The
// date comes first: only a membership old enough to go needs its forum
// record, which is still read afresh for each of them.
bool isStale(RunState& state, const uint8_t* member, int32_t cutOff, int32_t& lastJoined) {
    if (!joinedBeforeCutOff(member, cutOff, lastJoined)) return false;
    return forumIsActive(state, get16le(member + memberForumNumberOffset));
}

// A name field read only within its 16 bytes, then trimmed.
void copyName(const uint8_t* field, char (&out)[userNameLength + 1]) {
    unsigned n = 0;
    while (n < userNameLength && field[n] != 0) {
        out[n] = static_cast<char>(field[n]);
        ++n;
    }
    out[n] = '\0';
    trimTrailingSpaces(out);
}


// The names of the membership's user into the two texts; empty for a user
// missing from USERS (the buffer may then hold another user's bytes or a
// refused read, so nothing is taken from it and nothing is remembered).
void lookUpNames(Isam& ix, RunState& state, const BoardSets& sets, const uint8_t* member,
                 char (&firstName)[userNameLength + 1], char (&lastName)[userNameLength + 1]) {
    const uint8_t* userNumber = member + memberUserNumberOffset;
    FoundUser& found = state.lastFoundUser;
    if constexpr (!multiUser) {
        if (found.valid && std::memcmp(found.userNumber, userNumber, sizeof found.userNumber) == 0) {
            std::memcpy(firstName, found.firstName, sizeof found.firstName);
            std::memcpy(lastName, found.lastName, sizeof found.lastName);
            return;
        }
    }
    found.valid = false;
    firstName[0] = '\0';
    lastName[0] = '\0';
    if (equalRecord(ix, static_cast<FileNo>(sets.usersSet.assignedFileNo + sequenceIndexOffset), userNumber,
                    state.userBuffer) != 0)
        return;
    copyName(state.userBuffer + userFirstNameOffset, firstName);
    copyName(state.userBuffer + userLastNameOffset, lastName);
    if constexpr (!multiUser) {
        std::memcpy(found.userNumber, userNumber, sizeof found.userNumber);
        std::memcpy(found.firstName, firstName, sizeof found.firstName);
        std::memcpy(found.lastName, lastName, sizeof found.lastName);
        found.valid = true;
    }
}

bool printListing(Isam& ix, RunState& state, const BoardSets& sets, const uint8_t* member, int32_t lastJoined) {
    char firstName[userNameLength + 1] = "";
    char lastName[userNameLength + 1] = "";
    lookUpNames(ix, state, sets, member, firstName, lastName);
    DosTime t{};
    dosLocalTime(lastJoined, t);
    return emit(state, "%sUser Name: %s%s %s %s- Forum # %s%u %s- Last Date Joined: %s%02d/%02d/%02d\n",
                state.colours.yellow, state.colours.red, firstName, lastName, state.colours.yellow, state.colours.red,
                static_cast<unsigned>(get16le(member + memberForumNumberOffset)), state.colours.yellow,
                state.colours.red, t.month, t.day, t.year);
}

// Words for a failure that kept a membership or ended the scan; otherWords
// for a number without words of its own.
const char* failureWords(int16_t error, const char* otherWords) {
    switch (error) {
    case LOCK_RECORD_FAILED:
    case LOCK_NODE_FAILED:
        return "another user holds a lock on it";
    case RECORD_CHANGED:
    case RECORD_DELETED:
        return "the membership changed or was deleted since it was read";
    case KEY_NOT_FOUND:
    case KEY_OTHER_RECORD:
        return "its index entries do not match the record";
    case ROLLBACK_FAILED:
        return "the deletion failed and was not fully undone, the indexes need checking";
    case READ_SHORT:
    case WRITE_SHORT:
    case SEEK_FAILED:
        return "a file could not be read or written";
    default:
        return otherWords;
    }
}

constexpr const char* deleteFailed = "the files could not be changed";

void printKept(RunState& state, const char* reason, int16_t error) {
    if (error != 0)
        emit(state, "  (kept: %s; error %d)\n", reason, static_cast<int>(error));
    else
        emit(state, "  (kept: %s)\n", reason);
}

// packnet: a membership whose deletion did not go through. Its intent is
// cleared when nothing of the deletion is left in the files; a deletion not
// fully undone (105), or an intent that cannot be cleared, stays recorded.
// When the slot still holds the record as the intent names it, the next run
// finishes that deletion, so the line stands as a deletion; a record that
// changed or went meanwhile is no longer the intent's, and stays kept.
[[maybe_unused]] void keepMembership(RunState& state, const char* reason, int16_t error, bool recordAsRead,
                                    RunJournal& run, bool& journalLost) {
    const DeletionEnd end = error == ROLLBACK_FAILED ? DeletionEnd::unsettled : DeletionEnd::settled;
    if (endCurrentDeletion(run, end, journalLost) || !recordAsRead) {
        printKept(state, reason, error);
        return;
    }
    if (error != 0)
        emit(state, "  (unfinished: %s; error %d; the next run finishes its deletion)\n", reason,
             static_cast<int>(error));
    else
        emit(state, "  (unfinished: %s; the next run finishes its deletion)\n", reason);
}

constexpr const char* notRecorded =
    "its deletion could not be recorded for a later run to finish (should the record have reached the disk all "
    "the same, the next run finishes the deletion and says so)";

// packnet: deletes the membership in the member buffer, the data file's
// current record; true when it is gone. The record is re-read under its lock
// and its date judged again, so that a membership another user renewed or
// removed meanwhile stays, and so does another membership that took over its
// slot. The deletion's intent is on disk before its first write.
[[maybe_unused]] bool deleteMembership(Isam& ix, RunState& state, FileNo memberFile, int32_t cutOff,
                                       RunJournal& run, bool& journalLost) {
    uint8_t asRead[memberRecordLength];
    std::memcpy(asRead, state.memberBuffer, sizeof asRead);
    setLockMode(ix, LOCK_ON_READ);
    bool deleted = false;
    if (rereadRecord(ix, memberFile, state.memberBuffer) != 0) {
        const int16_t error = ix.isamError;
        const bool gone = error == RECORD_CHANGED || error == RECORD_DELETED;
        keepMembership(state, failureWords(error, deleteFailed), error, !gone, run, journalLost);
    } else {
        int32_t lastJoined = 0;
        // Its identity is the usernum_idx key: user number, then forum number.
        constexpr size_t identityLength = memberForumNumberOffset + 2 - memberUserNumberOffset;
        if (std::memcmp(state.memberBuffer + memberUserNumberOffset, asRead + memberUserNumberOffset,
                        identityLength) != 0) {
            // The slot was freed and taken by another membership after the
            // scan read it: that one was never listed and must not go.
            keepMembership(state, failureWords(RECORD_CHANGED, deleteFailed), 0, false, run, journalLost);
        } else if (!joinedBeforeCutOff(state.memberBuffer, cutOff, lastJoined)) {
            // Same user and forum: the forum was judged active moments
            // ago, so only the date can have made it no longer stale.
            keepMembership(state, "the membership changed since it was read", 0, false, run, journalLost);
        } else if (std::memcmp(state.memberBuffer, asRead, sizeof asRead) != 0 &&
                   recordCurrentAgain(run, state.memberBuffer) != 0) {
            // Rewritten meanwhile, still stale: the intent must name the
            // bytes the deletion removes.
            keepMembership(state, notRecorded, WRITE_SHORT, false, run, journalLost);
            journalLost = true;
        } else if (deleteRecord(ix, memberFile) != 0) {
            const int16_t error = ix.isamError;
            keepMembership(state, failureWords(error, deleteFailed), error, true, run, journalLost);
        } else {
            endCurrentDeletion(run, DeletionEnd::done, journalLost);
            deleted = true;
        }
    }
    setLockMode(ix, LOCK_OFF);
    std::memcpy(state.memberBuffer, asRead, sizeof asRead);
    return deleted;
}

// packsolo: deletes the membership in the member buffer; true when it is gone.
[[maybe_unused]] bool deleteAlone(Isam& ix, RunState& state, FileNo memberFile) {
    if (deleteRecord(ix, memberFile) == 0) return true;
    const int16_t error = ix.isamError;
    printKept(state, failureWords(error, deleteFailed), error);
    return false;
}

// What the command line asks for. --help, --version and --dry-run (-n) are
// recognised only as the first argument, where today's runs read a day
// count of 0 and stop. After the day count, a word that looks like one of
// the program's options is refused rather than ignored: whoever types
// "30 --dry-run" means a preview, not a run. Every other word reads as before.
struct CommandLine {
    int exitCode = -1;  // 0 or 1 when the run ends here
    bool preview = false;
    int32_t dayCount = 0;
};

void printHelp() {
    std::printf(
        "usage: %s [--dry-run | -n] DAYS\n"
        "       %s --help | --version\n"
        "Deletes every membership of an active forum (activeFlag 'Y' in FORUM.DAT) last joined\n"
        "more than DAYS days ago, listing each, from the board whose data directory VELMOR.CNF\n"
        "in the current directory names. Options go before DAYS; words after it are ignored,\n"
        "but one that looks like an option (-n, --help, -x) stops the program with exit 1.\n"
        "  -n, --dry-run DAYS  list what a run would delete and change nothing: every file is\n"
        "                      opened read-only and shared, no lock file is made, no lock taken\n"
        "  --help              this text\n"
        "  --version           the program's name, the package version and the licence\n"
        "NO_COLOR set and non-empty: no colour sequences in the output.\n"
        "Exit code: 0 after the report of a complete scan, 1 after any stop, 128 + n after a\n"
        "stop by signal n.\n",
        programName, programName);
}

// A word the program would take for an option: one of its own, or a dash
// followed by a letter (or two dashes and a letter). "-1" and "-" are not.
bool looksLikeOption(const char* word) {
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (word[0] != '-') return false;
    if (letter(word[1])) return true;
    return word[1] == '-' && letter(word[2]);
}

CommandLine readCommandLine(int argc, char** argv) {
    CommandLine command;
    const char* first = argc >= 2 ? argv[1] : "";
    const bool help = std::strcmp(first, "--help") == 0;
    if (help || std::strcmp(first, "--version") == 0) {
        if (help) printHelp();
        else std::fputs(versionText(programName).c_str(), stdout);
        command.exitCode = 0;
        if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
            std::fprintf(stderr, "%s: cannot write standard output: %s\n", programName, std::strerror(errno));
            command.exitCode = 1;
        }
        return command;
    }
    command.preview = std::strcmp(first, "--dry-run") == 0 || std::strcmp(first, "-n") == 0;
    const int dayArgument = command.preview ? 2 : 1;
    command.exitCode = 1;
    if (argc <= dayArgument) {
        std::printf("Need number of days on command line.\n\n");
        return command;
    }
    for (int i = dayArgument + 1; i < argc; ++i)
        if (looksLikeOption(argv[i])) {
            std::fprintf(stderr,
                         "%s: \"%s\" after the day count: options go before it "
                         "(usage: %s [--dry-run | -n] DAYS, or %s --help | --version); nothing was done.\n",
                         programName, argv[i], programName, programName);
            return command;
        }
    const char* text = argv[dayArgument];
    const bool fits = parseDayCount(text, command.dayCount);
    if (fits && command.dayCount == 0) {
        std::printf("Can't pack to 0 days.\n");
        return command;
    }
    if (!fits || command.dayCount > maxDayCount || command.dayCount < -maxDayCount) {
        std::printf("Day count out of range: %s (at most %d days either way).\n", text,
                    static_cast<int>(maxDayCount));
        return command;
    }
    command.exitCode = -1;
    return command;
}

// A preview opens each set for reading beside the running board: shared,
// so that packnet re-reads what others change, and read-only, so that no
// byte is written (not even the mode an open records in the header).
void previewModes(FileSetDef& def) {
    def.dataMode = static_cast<uint16_t>(def.dataMode | modeShared | modeReadOnly);
    def.indexMode = static_cast<uint16_t>(def.indexMode | modeShared | modeReadOnly);
}

}  // namespace

char* trimTrailingSpaces(char* text) {
    size_t n = std::strlen(text);
    while (n > 0 && text[n - 1] == ' ') text[--n] = '\0';
    return text;
}

namespace {

// The can't-open stop for the files named; the first that says why it
// cannot be opened gives the line on standard error.
[[noreturn]] void stopCantOpenFiles(RunState& state, const char* path, const std::vector<std::string>& files) {
    std::printf("%s\nCan't open %s!%s\n", state.colours.red, path, state.colours.reset);
    std::fflush(stdout);
    // The message names no cause; standard error says what was found: what
    // the open found in a file's headers, or the making of the lock file in
    // its directory, else what the file itself is (the system's refusal, a
    // FIFO, a link to nothing, another program's hold), else the error.
    bool said = state.setOpenCause[0] != '\0' && !state.setLeftMarked;
    if (said) std::fprintf(stderr, "%s: cannot open %s\n", programName, state.setOpenCause);
    for (const std::string& file : files) {
        if (said) break;
        const std::string cause = openRefusalCause(file.c_str());
        if (!cause.empty()) {
            std::fprintf(stderr, "%s: cannot open %s\n", programName, cause.c_str());
            said = true;
            break;
        }
    }
    const bool marked = state.setOpenRefusal == FILE_NOT_CLEAN && state.setLeftMarked;
    if (!said && !marked && state.setOpenRefusal != 0)
        std::fprintf(stderr, "%s: cannot open %s (error %d)\n", programName, path,
                     static_cast<int>(state.setOpenRefusal));
    if (marked) {
        char hostPath[dataDirAreaSize + 16];
        if (!dosPathToHost(path, hostPath, sizeof hostPath)) std::snprintf(hostPath, sizeof hostPath, "%s", path);
        std::fprintf(stderr,
                     "%s was not closed cleanly (a program stopped while changing it); "
                     "repair it with \"ixrepair %s\", then run %s again.\n",
                     path, hostPath, programName);
    }
    std::exit(1);
}

}  // namespace

void stopCantOpen(RunState& state, const char* path) { stopCantOpenFiles(state, path, {path}); }

// For a set, what was found of its data file and then of its index file
// (the lock file has none).
void stopCantOpenSet(RunState& state, const char* path, bool hasIndex) {
    std::vector<std::string> files{std::string(path) + ".DAT"};
    if (hasIndex) files.push_back(std::string(path) + ".IDX");
    stopCantOpenFiles(state, path, files);
}

bool parseDayCount(const char* text, int32_t& out) {
    out = 0;
    while (*text == ' ' || *text == '\t') ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    // Magnitudes beyond 2^31 are refused; the accumulator stops growing there.
    const uint64_t limit = negative ? 0x80000000u : 0x7FFFFFFFu;
    uint64_t magnitude = 0;
    bool tooLarge = false;
    for (; *text >= '0' && *text <= '9'; ++text) {
        magnitude = magnitude * 10 + static_cast<uint64_t>(*text - '0');
        if (magnitude > limit) {
            tooLarge = true;
            magnitude = limit + 1;
        }
    }
    if (tooLarge) return false;
    const uint32_t bits = static_cast<uint32_t>(magnitude);
    out = static_cast<int32_t>(negative ? 0u - bits : bits);
    return true;
}

namespace {

// What the scan leaves behind for the report and the exit code.
struct ScanOutcome {
    int32_t deletedCount = 0;
    int stopSignal = 0;
    int16_t status = 0;
    bool journalLost = false;   // packnet: no further deletion could be recorded
};

// packsolo's block cache, after the bytes of the board's files: a seventh
// of them, at least 512 KiB and at most 14 MiB. With the records its date
// keeps left unread, what the scan comes back to is the slots and index
// leaves of its deletions, spread over the member files; a seventh of the
// board serves most of them from memory (the users' files are read in
// order and need no room), and the bounds keep the run's memory small
// beside the board.
[[maybe_unused]] uint64_t blockCacheBytes(const RunState& state) {
    uint64_t bytes = 0;
    for (const char* name : {"MEMBER.DAT", "MEMBER.IDX", "USERS.DAT", "USERS.IDX", "FORUM.DAT"}) {
        char path[dataDirAreaSize + 16];
        std::snprintf(path, sizeof path, "%s\\%s", state.dataDirectory, name);
        bytes += dosPathSize(path);
    }
    constexpr uint64_t floor = uint64_t{512} << 10;
    constexpr uint64_t ceiling = uint64_t{14} << 20;
    return std::clamp(bytes / 7, floor, ceiling);
}

// Opens both sets (the preview read-only, packnet beside its lock file) and
// FORUM.DAT; a file that cannot be opened stops the run.
void openBoard(Isam& ix, RunState& state, BoardSets& sets, bool preview) {
    startIsam(ix, boardNodeBuffers, boardFileNumbers, boardSectorsPerNode);
    if (preview) {
        // Reads take no locks under LOCK_OFF, so the preview needs no lock file.
        previewModes(sets.memberSet);
        previewModes(sets.usersSet);
    } else if constexpr (multiUser) {
        openLockFile(ix, state, sets);
    }
    if (!openBoardSet(ix, state, sets.memberSet, sets.memberName, "MEMBER"))
        stopCantOpenSet(state, sets.memberName, true);
    if (!openBoardSet(ix, state, sets.usersSet, sets.usersName, "USERS")) stopCantOpenSet(state, sets.usersName, true);
    std::snprintf(state.forumPath, sizeof state.forumPath, "%s\\FORUM.DAT", state.dataDirectory);
    checkRegularPath(state, state.forumPath);
    state.forumHandle = dosOpen(state.forumPath, DosAccess::readOnly, DosSharing::denyNone);
    if (state.forumHandle < 0) stopCantOpen(state, state.forumPath);
    checkRegularHandle(state, state.forumHandle, state.forumPath);
}

// The run's judgement and listing of a membership that a dead run's intent
// names, for the journal's recovery.
struct LeftContext {
    Isam* ix;
    RunState* state;
    const BoardSets* sets;
};

const char* whyLeftIsKept(void* context, const uint8_t* image, int32_t cutOff) {
    RunState& state = *static_cast<LeftContext*>(context)->state;
    int32_t lastJoined = 0;
    if (!joinedBeforeCutOff(image, cutOff, lastJoined))
        return "its membership was not last joined before the cut-off it records, so no run deletes it";
    if (!forumIsActive(state, get16le(image + memberForumNumberOffset)))
        return "its membership's forum is not active, so no run deletes it";
    return nullptr;
}

bool listLeft(void* context, const uint8_t* image) {
    const LeftContext& c = *static_cast<LeftContext*>(context);
    return printListing(*c.ix, *c.state, *c.sets, image, adjustedJoined(get32le(image + memberLastJoinedOffset)));
}

// The run's first line, the time it packs against; returns that time.
int32_t announceTime(RunState& state) {
    const int32_t now = dosTimeNow();
    DosTime t{};
    dosLocalTime(now, t);
    // From here on every line goes out by itself; nothing may wait in stdio.
    std::fflush(stdout);
    emit(state, "%sIt is now %s, %02d/%02d/%02d - Time: %02d:%02d:%02d\n\n", state.colours.white,
         weekdayNames[static_cast<unsigned>(t.weekday) % 7], t.month, t.day, t.year, t.hour, t.minute, t.second);
    return now;
}

// The walk through usernum_idx, from one stale membership to the next.
struct StaleWalk {
    ScanCursor cursor;
    int16_t status = 0;
    uint64_t visited = 0;
    ProgressMeter progress;
    int stopSignal = 0;
    bool onStale = false;   // the buffer holds the stale membership handed out last
};

// Moves the walk to the next stale membership (past the one handed out
// last), whose date goes to lastJoined: true when the member buffer holds
// one. False at the end of the index or a failed read (status), at a stop
// signal, or after a failed write of the output: between two memberships.
bool nextStale(Isam& ix, RunState& state, StaleWalk& w, int32_t cutOff, int32_t deleted, int32_t& lastJoined) {
    if (w.onStale) {
        w.onStale = false;
        progressUpdate(w.progress, ++w.visited, static_cast<uint64_t>(deleted));
        w.status = scanNext(ix, w.cursor, state.memberBuffer);
        w.visited += w.cursor.passedOver;
    }
    while (w.status == 0) {
        w.stopSignal = dosStopRequested();
        if (w.stopSignal != 0 || state.outputError != 0) return false;
        if (isStale(state, state.memberBuffer, cutOff, lastJoined)) {
            w.onStale = true;
            return true;
        }
        progressUpdate(w.progress, ++w.visited, static_cast<uint64_t>(deleted));
        w.status = scanNext(ix, w.cursor, state.memberBuffer);
        w.visited += w.cursor.passedOver;
    }
    return false;
}

// Lists every stale membership in user-number order, and deletes it unless
// previewing: packsolo's run and the preview.
ScanOutcome scanMemberships(Isam& ix, RunState& state, const BoardSets& sets, bool preview, int32_t cutOff) {
    const FileNo memberFile = sets.memberSet.assignedFileNo;
    const FileNo usernumIndex = static_cast<FileNo>(memberFile + usernumIndexOffset);
    int32_t deletedCount = 0;
    StaleWalk w;
    w.progress = progressStart(progressWanted(), programName, preview ? "to delete" : "deleted");
    // packsolo holds its files alone, so what one pass over MEMBER.DAT finds
    // kept by date stays so for the run: those records are never read. The
    // preview reads every membership.
    DateSieve sieve;
    if (!preview && state.outputError == 0 && dateSieveWanted()) sieve = sieveByDate(ix, usernumIndex, cutOff);
    w.status = state.outputError == 0 ? scanFirst(ix, w.cursor, usernumIndex, state.memberBuffer, passByDate(sieve, usernumIndex)) : 0;
    w.visited += w.cursor.passedOver;
    int32_t lastJoined = 0;
    // A listing line that could not be written is not followed by its deletion.
    while (nextStale(ix, state, w, cutOff, deletedCount, lastJoined)) {
        if (!printListing(ix, state, sets, state.memberBuffer, lastJoined)) break;
        if (preview) ++deletedCount;   // the preview counts what the run would delete
        else if constexpr (!multiUser)
            if (deleteAlone(ix, state, memberFile)) ++deletedCount;
    }
    progressErase(w.progress);
    return {deletedCount, w.stopSignal, w.status, false};
}

// A membership the walk handed out, kept while the walk looks further.
struct Candidate {
    uint8_t image[memberRecordLength];
    RecordPos pos;
    int32_t lastJoined;
};

void takeCandidate(const Isam& ix, const RunState& state, FileNo memberFile, int32_t lastJoined, Candidate& c) {
    std::memcpy(c.image, state.memberBuffer, sizeof c.image);
    c.pos = currentRecordOf(ix, memberFile);
    c.lastJoined = lastJoined;
}

// packnet's scan. Each deletion: its intent durable (written beside the
// deletion before, flushed with it), the walk on to the next stale
// membership (reads only), the listing line, then one journal write that
// marks this one listed and holds the next one's intent, then the deletion
// under its locks, whose one flush makes both durable.
ScanOutcome scanAndDelete(Isam& ix, RunState& state, const BoardSets& sets, int32_t cutOff, RunJournal& run,
                          int32_t deletedBefore) {
    const FileNo memberFile = sets.memberSet.assignedFileNo;
    const FileNo usernumIndex = static_cast<FileNo>(memberFile + usernumIndexOffset);
    int32_t deletedCount = deletedBefore;
    bool journalLost = false;
    StaleWalk w;
    w.progress = progressStart(progressWanted(), programName, "deleted");
    // What one pass over MEMBER.DAT finds too recent to delete is passed by
    // unread: a membership only gets younger when joined again, and every
    // deletion re-reads its record under its lock (pack/README.md).
    DateSieve sieve;
    if (state.outputError == 0 && dateSieveWanted()) sieve = sieveByDate(ix, usernumIndex, cutOff);
    w.status = state.outputError == 0 ? scanFirst(ix, w.cursor, usernumIndex, state.memberBuffer, passByDate(sieve, usernumIndex)) : 0;
    w.visited += w.cursor.passedOver;
    Candidate current{};
    Candidate next{};
    int32_t lastJoined = 0;
    bool have = nextStale(ix, state, w, cutOff, deletedCount, lastJoined);
    if (have) takeCandidate(ix, state, memberFile, lastJoined, current);
    while (have) {
        const Intent intent = memberIntent(current.image, current.pos, cutOff);
        if (const int16_t error = recordCurrentDeletion(run, intent)) {
            if (printListing(ix, state, sets, current.image, current.lastJoined)) printKept(state, notRecorded, error);
            journalLost = true;
            break;
        }
        const bool haveNext = nextStale(ix, state, w, cutOff, deletedCount, lastJoined);
        if (haveNext) takeCandidate(ix, state, memberFile, lastJoined, next);
        // A stop or a failed output met while looking ahead: this one was
        // neither listed nor begun.
        if (w.stopSignal != 0 || state.outputError != 0 ||
            !printListing(ix, state, sets, current.image, current.lastJoined)) {
            endCurrentDeletion(run, DeletionEnd::settled, journalLost);
            break;
        }
        const Intent nextIntent = memberIntent(next.image, next.pos, cutOff);
        if (const int16_t error = markCurrentListed(run, haveNext ? &nextIntent : nullptr)) {
            printKept(state, notRecorded, error);
            journalLost = true;
            break;
        }
        // The deletion works on the data file's current record; the walk
        // goes on from the next one afterwards.
        uint8_t walkBuffer[memberRecordLength];
        std::memcpy(walkBuffer, state.memberBuffer, sizeof walkBuffer);
        const RecordPos walkPos = currentRecordOf(ix, memberFile);
        std::memcpy(state.memberBuffer, current.image, sizeof current.image);
        makeCurrentRecord(ix, memberFile, current.pos, state.memberBuffer);
        if (deleteMembership(ix, state, memberFile, cutOff, run, journalLost)) ++deletedCount;
        std::memcpy(state.memberBuffer, walkBuffer, sizeof walkBuffer);
        makeCurrentRecord(ix, memberFile, walkPos, state.memberBuffer);
        if (journalLost) break;
        current = next;
        have = haveNext;
    }
    progressErase(w.progress);
    // A scan cut short by the journal reports as one cut short.
    return {deletedCount, w.stopSignal, journalLost ? int16_t{0} : w.status, journalLost};
}

// The note on standard error that says why a run stopped short and what it
// left; nothing for a complete scan.
void printStopNote(RunState& state, bool preview, const ScanOutcome& scan) {
    char note[256];
    int noteLength = 0;
    if (scan.journalLost)
        noteLength = std::snprintf(note, sizeof note,
                                   "%s: the intent journal could not be used any further, so the scan stopped after "
                                   "%ld deletion(s); the memberships after the last one listed were not examined.\n",
                                   programName, static_cast<long>(scan.deletedCount));
    else if (preview && (scan.stopSignal != 0 || state.outputError != 0))
        noteLength =
            std::snprintf(note, sizeof note, "%s: stopped by %s; a preview: nothing was deleted.\n", programName,
                          scan.stopSignal != 0 ? dosSignalName(scan.stopSignal) : "a failed write");
    else if (scan.stopSignal != 0)
        noteLength = std::snprintf(note, sizeof note,
                                   "%s: stopped by %s after %ld deletion(s); the memberships after the last one "
                                   "listed were not examined.\n",
                                   programName, dosSignalName(scan.stopSignal), static_cast<long>(scan.deletedCount));
    else if (state.outputError != 0)
        noteLength = std::snprintf(note, sizeof note,
                                   "%s: the output could not be written (%s): %ld membership(s) deleted, each "
                                   "listed before it was deleted; none was deleted after the failed write.\n",
                                   programName, dosErrorText(state.outputError), static_cast<long>(scan.deletedCount));
    if (noteLength > 0)
        dosConsoleWrite(DosStream::error, note, std::min(static_cast<size_t>(noteLength), sizeof note - 1));
}

// The report at the end of the scan; returns the scan's error, 0 when it was
// cut short by a signal or a failed write.
int16_t reportScan(RunState& state, bool preview, ScanOutcome& scan) {
    // A hung-up terminal fails the write and sends SIGHUP at once: the
    // signal is the reason the run stopped.
    if (state.outputError != 0 && scan.stopSignal == 0) scan.stopSignal = dosStopRequested();
    const bool cutShort = scan.stopSignal != 0 || state.outputError != 0 || scan.journalLost;
    const int16_t scanError = cutShort ? 0 : scan.status;

    emit(
        state,
        preview ? "\n%sNumber of records that would be deleted: %s%ld%s\n" : "\n%sNumber of records deleted: %s%ld%s\n",
        state.colours.yellow, state.colours.red, static_cast<long>(scan.deletedCount), state.colours.reset);
    if (!cutShort && scanError != NO_RECORD)
        emit(state, "The scan stopped early: the next membership could not be read (%s; error %d); "
             "the memberships after it were not examined.\n",
             failureWords(scanError, "the files could not be read"), static_cast<int>(scanError));
    // A signal that ended the scan is the reason even when the report then
    // fails (a hung-up terminal): the exit code follows the shell's 128 + n.
    printStopNote(state, preview, scan);
    return scanError;
}

}  // namespace

int packRun(Isam& ix, RunState& state, int argc, char** argv) {
    // Before any file is opened: a closed standard handle would otherwise be
    // taken by a board file, and the listing written into it.
    if (!dosFillStandardHandles()) {
        std::fprintf(stderr, "%s: a closed standard handle could not be opened on /dev/null; nothing was done.\n",
                     programName);
        return 1;
    }
    dosHoldStops();
    state.colours = consoleColours(std::getenv("NO_COLOR"));
    const CommandLine command = readCommandLine(argc, argv);
    if (command.exitCode >= 0) return command.exitCode;
    const int32_t dayCount = command.dayCount;
    const bool preview = command.preview;

    // A wrapped clock would put the cut-off before every date of the board.
    if (!dosClockFitsBoardDates()) {
        std::printf("The clock is outside the board's dates (1901-12-13 20:45:52 to 2038-01-19 03:14:07 UTC); "
                    "nothing was done.\n");
        return 1;
    }
    readConfiguration(state);
    // packsolo holds its sets alone, on a board that is off-line while it
    // runs: its files are read and written in whole blocks from memory.
    if constexpr (!multiUser)
        if (!preview) dosStartBlockCache(blockCacheBytes(state));
    BoardSets sets;
    openBoard(ix, state, sets, preview);
    // packnet deletes nothing it cannot record first: a journal that is not
    // its own to write stops the run here, with the reason on standard
    // error. The preview changes nothing and leaves the journal alone.
    RunJournal run;
    const bool journaled = multiUser && !preview;
    if (journaled && !openRunJournal(run, state.dataDirectory, programName)) stopCantOpenFiles(state, run.path, {});

    const int32_t now = announceTime(state);
    // The cut-off wraps as the board's 32-bit clock arithmetic does.
    const int32_t cutOff = cutOffFor(now, dayCount);
    ScanOutcome scan;
    if (journaled) {
        // What runs that died left is finished first; a deletion whose
        // listing line never went out is listed here, and counted.
        LeftContext left{&ix, &state, &sets};
        const LeftDeletionHooks hooks{&left, whyLeftIsKept, listLeft};
        bool outputFailed = false;
        const int32_t listed = finishLeftDeletions(ix, run, sets.memberSet.assignedFileNo, sets.memberName,
                                                   programName, hooks, outputFailed);
        if (!claimRunSlots(run)) {
            std::fprintf(stderr, "%s: %s has no free pair of slots (each is held by a running packnet or holds a "
                         "deletion that could not be finished); no deletion can be recorded.\n",
                         programName, run.path);
            scan = {listed, 0, 0, true};
        } else {
            scan = scanAndDelete(ix, state, sets, cutOff, run, listed);
        }
    } else {
        scan = scanMemberships(ix, state, sets, preview, cutOff);
    }
    const int16_t scanError = reportScan(state, preview, scan);
    // The files are closed as after a complete run: packsolo writes back what
    // it holds and clears its marks.
    dosClose(state.forumHandle);
    closeRunJournal(run);
    closeAllFiles(ix);
    if (scan.stopSignal != 0) return 128 + scan.stopSignal;
    if (state.outputError != 0 || scan.journalLost) return 1;
    return scanError == NO_RECORD ? 0 : 1;
}

}  // namespace ixcore
