// SPDX-License-Identifier: MIT
// The on-line check and repair: findings of the off-line checker, made from
// reads that may tear while other programs write, confirmed or mended while
// holding the locks those programs take for the same slot or header.
//
// What the locks keep still (the multi-user library's protocol):
// - a slot's record lock: an adder holds it from taking the slot until its
//   keys are in, a deleter from its first key removal until the slot is on
//   the chain, a rewriter across its key changes. Under it, the slot's bytes
//   and the index entries naming it change for no one else.
// - the data file's header lock (record lock 0): the chain head, entryCount
//   and every push and take of the chain are made under it, so that under it
//   entryCount is the number of slots handed out and not on the chain.
// A lock is taken in the order the library's writers take it (slot, then
// header), and never held beyond one look or one fix.
#include "tools/online_board.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "files/build.h"
#include "files/bytes.h"
#include "files/errors.h"
#include "files/file_control.h"
#include "files/file_io.h"
#include "index/delete.h"
#include "index/insert.h"
#include "index/search.h"
#include "isam/isam.h"
#include "isam/keys.h"
#include "isam/recover.h"
#include "locks/byte_locks.h"
#include "pack/board.h"
#include "records/records.h"
#include "tools/library_guard.h"
#include "tools/tool_files.h"

namespace ixcore {

namespace {

constexpr unsigned chainLinkSize = 5;   // deleted mark, then the next slot's position
// Fresh reads a finding of a tree's or header's shape must survive.
constexpr int shapeRereads = 3;

std::string num(uint64_t v) { return std::to_string(v); }

// The set path of the data directory that path names: a board's, found
// through its VELMOR.CNF, or a set path's own directory.
bool dataDirectoryOf(const std::string& path, std::string& dataHost, std::string& why) {
    if (!isDirectory(path)) {
        dataHost = dirName(path);
        return true;
    }
    BoardDirectory board;
    if (!findBoardDirectory(path, board, why)) return false;
    dataHost = board.hostPath;
    return true;
}

bool openNamed(Isam& ix, FileSetDef& def, char* nameArea, const std::string& dataHost, const char* name) {
    const std::string path = joinPath(dataHost, name);
    if (path.size() > setNameChars) return false;
    std::memcpy(nameArea, path.c_str(), path.size() + 1);
    return openFileSet(ix, &def) == 0;
}

// The board's sets opened as packnet and boardload open them, so that each
// file has the number whose lock bytes they use: the lock file first
// (multi-user build; made whole as they make it when missing), then MEMBER,
// then USERS. "" or why not.
std::string openLive(Isam& ix, BoardSets& sets, const std::string& dataHost) {
    if (startIsam(ix, boardNodeBuffers, boardFileNumbers, boardSectorsPerNode) != 0)
        return "the ixcore library cannot start (error " + num(ix.isamError) + ")";
    if constexpr (multiUser) {
        if (!openNamed(ix, sets.dummylokSet, sets.dummylokName, dataHost, "DUMMYLOK") &&
            (createFileSetWhole(ix, &sets.dummylokSet) != 0 || openFileSet(ix, &sets.dummylokSet) != 0))
            return "cannot open the lock file DUMMYLOK (error " + num(ix.isamError) + ")";
    }
    if (!openNamed(ix, sets.memberSet, sets.memberName, dataHost, "MEMBER"))
        return "cannot open the MEMBER set for shared use (error " + num(ix.isamError) + ")";
    if (!openNamed(ix, sets.usersSet, sets.usersName, dataHost, "USERS"))
        return "cannot open the USERS set for shared use (error " + num(ix.isamError) + ")";
    return "";
}

// The board that `path` names opened live (openLive); when it cannot be, its
// files are closed again and `why` says why not.
bool openLiveBoard(Isam& ix, BoardSets& sets, const std::string& path, std::string& why) {
    std::string dataHost;
    if (!dataDirectoryOf(path, dataHost, why)) return false;
    if (std::string refused = openLive(ix, sets, dataHost); !refused.empty()) {
        closeAllFiles(ix);
        why = refused;
        return false;
    }
    return true;
}

// The open data file a finding's set names, -1 for a set the on-line tools
// do not open.
FileNo liveDataFile(const BoardSets& sets, const CheckProblem& p) {
    const std::string base = upper(baseName(p.setPath));
    if (base == "MEMBER") return sets.memberSet.assignedFileNo;
    if (base == "USERS") return sets.usersSet.assignedFileNo;
    return -1;
}

// held: the slot's lock belongs to a running process, whose change in
// progress the finding may be; its state is that process's to finish.
enum class Look : uint8_t { damaged, sound, failed, held };

// What one look under a slot's lock saw.
struct SlotLook {
    Look verdict = Look::failed;
    int16_t error = 0;
    std::vector<uint8_t> image;   // the slot as read under the lock
};

// The slot at pos read under its record lock, which is held on return
// when the verdict is sound. The lock is tried once: a running process
// holding it is in the middle of its own change of the slot (held).
SlotLook lockAndRead(Isam& ix, FileNo dataFile, RecordPos pos) {
    SlotLook look;
    FileControl* data = getFileControl(ix, dataFile);
    if (data == nullptr) return look;
    if ((look.error = tryLockRecord(ix, data, pos)) != 0) {
        if (look.error == LOCK_RECORD_FAILED) look.verdict = Look::held;
        return look;
    }
    look.image.assign(data->header.recordLength, 0);
    if ((look.error = readRecord(ix, dataFile, pos, look.image.data())) != 0) {
        unlockRecord(ix, data, pos);
        return look;
    }
    look.verdict = Look::sound;
    return look;
}

// Whether index `index` holds the key for record pos; failed when the
// search could not read a node.
Look holdsEntry(Isam& ix, FileNo indexFile, const uint8_t* key, RecordPos pos) {
    const RecordPos found = findEqual(ix, indexFile, key);
    if (found == 0 && ix.ioError != 0) return Look::failed;
    return found == pos ? Look::damaged : Look::sound;   // damaged: "it is there"
}

// Under the slot's lock: the active record has no entry in the index.
Look recordLacksEntry(Isam& ix, FileNo dataFile, const CheckProblem& p, const SlotLook& slot, uint8_t* key) {
    if (slot.image[0] == deletedMark) return Look::sound;
    const FileNo indexFile = dataState(ix, dataFile).indexFilesOf[p.index];
    if (buildKey(ix, indexFile, slot.image.data(), key, p.record) == 0) return Look::sound;
    const Look there = holdsEntry(ix, indexFile, key, p.record);
    if (there == Look::failed) return there;
    return there == Look::damaged ? Look::sound : Look::damaged;
}

// Under the slot's lock: the index holds the finding's key for a slot that
// is released or builds another key.
Look entryIsStale(Isam& ix, FileNo dataFile, const CheckProblem& p, const SlotLook& slot) {
    const FileNo indexFile = dataState(ix, dataFile).indexFilesOf[p.index];
    uint8_t key[maxKeyLength] = {};
    if (p.key.size() > sizeof key) return Look::failed;
    std::memcpy(key, p.key.data(), p.key.size());
    const Look there = holdsEntry(ix, indexFile, key, p.record);
    if (there != Look::damaged) return there;
    if (slot.image[0] == deletedMark) return Look::damaged;
    uint8_t built[maxKeyLength];
    const uint16_t length = buildKey(ix, indexFile, slot.image.data(), built, p.record);
    return length == 0 || std::memcmp(built, p.key.data(), p.key.size()) != 0 ? Look::damaged : Look::sound;
}

// From the header h: the number of slots handed out and the length of the
// chain; false when the chain leaves the deleted slots or the file, or does
// not end. found tells whether the chain passes slot lookFor.
bool walkChain(Isam& ix, FileControl* data, const FileHeader& h, RecordPos lookFor, uint64_t& slots,
               uint64_t& chained, bool& found, int16_t& error) {
    const uint32_t first = firstSlotOf(h.recordLength);
    slots = h.recordLength == 0 || h.logicalEnd + uint64_t{1} < first
                ? 0 : (h.logicalEnd + uint64_t{1} - first) / h.recordLength;
    chained = 0;
    found = false;
    for (RecordPos at = h.freeListHead; at != 0; ++chained) {
        if (chained == slots || at < first || (at - first) % h.recordLength != 0 || at > h.logicalEnd) return false;
        found = found || at == lookFor;
        uint8_t link[chainLinkSize] = {};
        if ((error = blockIo(ix, ioRead, data, at, link, chainLinkSize)) != 0) return false;
        if (link[0] != deletedMark) return false;
        at = get32le(link + 1);
    }
    return true;
}

// Walks a chain may take before it is seen settled: each begins after a
// change of the header by another process.
constexpr int settleAttempts = 10;

// One walk of the delete chain as it stood. The walk is made with no lock
// held, between two reads of the header under its lock (record lock 0):
// every push and take of the chain changes the head or the count under
// that lock, so equal headers on both sides mean the walk saw the chain as
// it stood. On a settled walk the header lock is held again on return, for
// one look at slot lookFor (its mark) and one fix; the lock is never held
// for the walk itself. Not settled within settleAttempts, or failed: the
// lock is not held (error says which).
struct ChainWalk {
    bool settled = false;
    bool whole = false;        // the chain ends inside the deleted slots
    uint64_t slots = 0;        // handed out, from the header's logicalEnd
    uint64_t chained = 0;
    bool found = false;        // the chain passes lookFor
    uint8_t mark = 0;          // lookFor's first byte, read under the lock
};

ChainWalk walkSettled(Isam& ix, FileControl* data, RecordPos lookFor, int16_t& error) {
    ChainWalk w;
    for (int attempt = 0; attempt < settleAttempts && error == 0; ++attempt) {
        if ((error = lockRecord(ix, data, 0)) != 0) break;
        error = readHeaders(ix, data);
        const FileHeader before = data->header;
        unlockRecord(ix, data, 0);
        if (error != 0) break;
        w.whole = walkChain(ix, data, before, lookFor, w.slots, w.chained, w.found, error);
        if (error != 0) break;
        if ((error = lockRecord(ix, data, 0)) != 0) break;
        if ((error = readHeaders(ix, data)) == 0) {
            uint8_t a[fileHeaderSize], b[fileHeaderSize];
            encodeHeader(before, a);
            encodeHeader(data->header, b);
            if (std::memcmp(a, b, sizeof a) == 0) {
                if (lookFor == 0 || (error = blockIo(ix, ioRead, data, lookFor, &w.mark, 1)) == 0) {
                    w.settled = true;
                    return w;
                }
            }
        }
        unlockRecord(ix, data, 0);
    }
    return w;
}

// Looks a chain walk must make the same finding on before it counts: a
// walk that met a slot taken and given back between its two header reads
// could see the chain broken where it is not.
constexpr int agreeingWalks = 2;

// The slot at pos is marked deleted and not on the chain, and its lock,
// tried once under the header lock, is free. A held lock is an adder
// between taking the slot and writing it.
Look slotOffChainLook(Isam& ix, FileNo dataFile, RecordPos pos, int16_t& error) {
    FileControl* data = getFileControl(ix, dataFile);
    if (data == nullptr) return Look::failed;
    for (int round = 0; round < agreeingWalks; ++round) {
        const ChainWalk w = walkSettled(ix, data, pos, error);
        if (!w.settled) return error != 0 ? Look::failed : Look::held;
        Look verdict = w.found || w.mark != deletedMark ? Look::sound : Look::damaged;
        if (verdict == Look::damaged && round + 1 == agreeingWalks) {
            const int16_t tried = tryLockRecord(ix, data, pos);
            if (tried == 0) unlockRecord(ix, data, pos);
            else verdict = tried == LOCK_RECORD_FAILED ? Look::held : Look::failed;
        }
        unlockRecord(ix, data, 0);
        if (verdict != Look::damaged || round + 1 == agreeingWalks) return verdict;
    }
    return Look::failed;
}

// The chain is broken, or (countOnly) entryCount is not the slots handed
// out less those on the chain. With fix, a wrong count is written right
// before the header lock of the last look goes.
Look headerLook(Isam& ix, FileNo dataFile, FindingKind kind, bool fix, int16_t& error, std::string& what) {
    FileControl* data = getFileControl(ix, dataFile);
    if (data == nullptr) return Look::failed;
    for (int round = 0; round < agreeingWalks; ++round) {
        const ChainWalk w = walkSettled(ix, data, 0, error);
        if (!w.settled) return error != 0 ? Look::failed : Look::held;
        Look verdict = Look::failed;
        if (kind == FindingKind::brokenChain) verdict = w.whole ? Look::sound : Look::damaged;
        else if (!w.whole) verdict = Look::failed;   // a broken chain is its own finding
        else verdict = data->header.entryCount == w.slots - w.chained ? Look::sound : Look::damaged;
        const bool last = round + 1 == agreeingWalks;
        if (verdict == Look::damaged && last && fix && kind == FindingKind::entryCount) {
            what = "entryCount " + num(data->header.entryCount) + " set to " + num(w.slots - w.chained);
            data->header.entryCount = static_cast<uint32_t>(w.slots - w.chained);
            if ((error = writeHeaders(ix, data)) != 0) verdict = Look::failed;
            else flushDiskBuffers();
        }
        unlockRecord(ix, data, 0);
        if (verdict != Look::damaged || last) return verdict;
    }
    return Look::failed;
}

bool lockable(FindingKind kind) { return kind != FindingKind::other; }

// One finding looked at again under its locks; nothing changed.
Look confirm(Isam& ix, const BoardSets& sets, const CheckProblem& p, int16_t& error) {
    error = 0;
    const FileNo dataFile = liveDataFile(sets, p);
    if (dataFile < 0) return Look::failed;
    if (p.kind == FindingKind::brokenChain || p.kind == FindingKind::entryCount) {
        std::string unused;
        return headerLook(ix, dataFile, p.kind, false, error, unused);
    }
    if (p.kind == FindingKind::slotOffChain) return slotOffChainLook(ix, dataFile, p.record, error);
    SlotLook slot = lockAndRead(ix, dataFile, p.record);
    if (slot.verdict != Look::sound) {
        error = slot.error;
        return slot.verdict;
    }
    uint8_t key[maxKeyLength];
    Look verdict = Look::failed;
    if (p.kind == FindingKind::recordWithoutEntry) verdict = recordLacksEntry(ix, dataFile, p, slot, key);
    else verdict = entryIsStale(ix, dataFile, p, slot);
    unlockRecord(ix, getFileControl(ix, dataFile), p.record);
    if (verdict == Look::failed && error == 0) error = ix.ioError;
    return verdict;
}

// One look or fix with the library's fatal stops caught: a damaged node met
// on the way is a finding of its own, which the off-line repair mends, and
// the board is opened again for the findings after it. The stop's number,
// 0 when the work ran through; reopenWhy says why the board could not be
// opened again.
int guardedStep(Isam& ix, BoardSets& sets, const std::string& path, const CheckProblem& p,
                const std::function<void()>& work, std::string& reopenWhy) {
    const int stopped =
        runCatchingFatalStops(ix, "looking again at " + p.file + " offset " + num(p.offset) + " on-line", work);
    if (stopped != 0 && !openLiveBoard(ix, sets, path, reopenWhy) && reopenWhy.empty())
        reopenWhy = "the board could not be opened again";
    return stopped;
}

bool sameFinding(const CheckProblem& a, const CheckProblem& b) {
    return a.file == b.file && a.offset == b.offset && a.what == b.what;
}

// Findings of shape that each of a few fresh checks makes again.
std::vector<CheckProblem> lastingShapeFindings(Isam& ix, const std::string& path,
                                               const std::vector<CheckProblem>& found) {
    std::vector<CheckProblem> lasting;
    for (const CheckProblem& p : found)
        if (!lockable(p.kind)) lasting.push_back(p);
    for (int pass = 0; pass < shapeRereads && !lasting.empty(); ++pass) {
        const CheckReport again = checkPath(ix, path, SIZE_MAX);
        std::vector<CheckProblem> kept;
        for (const CheckProblem& p : lasting)
            for (const CheckProblem& q : again.problems)
                if (sameFinding(p, q)) {
                    kept.push_back(p);
                    break;
                }
        lasting.swap(kept);
    }
    return lasting;
}

}  // namespace

CheckReport checkPathOnline(Isam& ix, const std::string& path) {
    // Every finding is listed: each is looked at again, and one left out
    // would count as damage the look could have cleared.
    CheckReport report = checkPath(ix, path, SIZE_MAX);
    if (!report.cannotRun.empty() || report.problems.empty()) return report;
    const std::vector<CheckProblem> seen = report.problems;
    std::vector<CheckProblem> lasting = lastingShapeFindings(ix, path, seen);
    // Findings of shape only (a refused VELMOR.CNF or header among them):
    // nothing to look at under a lock, and the board need not open.
    const bool lookUnderLocks =
        std::any_of(seen.begin(), seen.end(), [](const CheckProblem& p) { return lockable(p.kind); });
    BoardSets sets;
    if (std::string why; lookUnderLocks && !openLiveBoard(ix, sets, path, why)) {
        report.cannotRun = why;
        return report;
    }
    std::string reopenWhy;
    for (const CheckProblem& p : seen) {
        if (!lockable(p.kind)) continue;
        int16_t error = 0;
        Look verdict = Look::failed;
        const int stopped =
            reopenWhy.empty() ? guardedStep(ix, sets, path, p, [&] { verdict = confirm(ix, sets, p, error); }, reopenWhy)
                              : 0;
        if (verdict == Look::sound || verdict == Look::held) continue;
        CheckProblem kept = p;
        // What stopped the library is damage no on-line fix may touch.
        if (stopped != 0) kept.kind = FindingKind::other;
        if (stopped != 0)
            kept.what += " (looked at again, the library met damage: " + fatalStopText(stopped) + ")";
        else if (!reopenWhy.empty() && error == 0)
            kept.what += " (not looked at again: " + reopenWhy + ")";
        else if (verdict == Look::failed)
            kept.what += " (not looked at again under its locks: error " + num(static_cast<uint16_t>(error)) + ")";
        lasting.push_back(kept);
    }
    if (lookUnderLocks && reopenWhy.empty()) closeAllFiles(ix);
    const uint64_t gone = seen.size() - lasting.size();
    report.problemCount -= gone;
    report.problems = lasting;
    if (gone != 0)
        report.notes.push_back(num(gone) +
                               " finding(s) made while the board changed were gone, or in the hands of a running "
                               "process, when looked at again under the locks");
    return report;
}

namespace {

// A slot off the delete chain: the deletion a dead deleter left after
// marking the slot, finished as a later packnet finishes one, keys naming
// the slot removed and the slot pushed on the chain, all under the slot's
// lock. Confirmed off the chain, nobody can take the slot or push it but
// this repair: the slot's lock, then the header's, is then safe.
std::string mendSlotOffChain(Isam& ix, const CheckProblem& p, FileNo dataFile, bool& failed, int16_t& error) {
    const Look verdict = slotOffChainLook(ix, dataFile, p.record, error);
    failed = verdict == Look::failed;
    if (verdict != Look::damaged) return "";
    SlotLook slot = lockAndRead(ix, dataFile, p.record);
    if (slot.verdict != Look::sound) {
        failed = slot.verdict == Look::failed;
        error = slot.error;
        return "";
    }
    unlockRecord(ix, getFileControl(ix, dataFile), p.record);
    if (slot.image[0] != deletedMark) return "";
    const FinishOutcome outcome = finishDeletion(ix, dataFile, p.record, slot.image.data(), error);
    failed = outcome == FinishOutcome::failed;
    return outcome == FinishOutcome::finished ? p.file + ": slot " + num(p.record) + " put on the delete chain" : "";
}

// A record without its key, or an entry naming a deleted or other slot:
// the key added or the entry removed under the record's lock.
std::string mendEntry(Isam& ix, const CheckProblem& p, FileNo dataFile, bool& failed, int16_t& error) {
    const std::string where = p.file + ": ";
    SlotLook slot = lockAndRead(ix, dataFile, p.record);
    if (slot.verdict != Look::sound) {
        failed = slot.verdict == Look::failed;
        error = slot.error;
        return "";
    }
    const FileNo indexFile = dataState(ix, dataFile).indexFilesOf[p.index];
    std::string done;
    uint8_t key[maxKeyLength] = {};
    if (p.kind == FindingKind::recordWithoutEntry) {
        const Look verdict = recordLacksEntry(ix, dataFile, p, slot, key);
        failed = verdict == Look::failed;
        // addKey takes the key without the record's position, as an adder's.
        if (verdict == Look::damaged && buildKey(ix, indexFile, slot.image.data(), key, 0) != 0) {
            error = addKey(ix, indexFile, key, p.record, 0);
            failed = error != 0;
            if (!failed) done = where + "the key of the record at " + num(p.record) + " added to its index";
        }
    } else {
        const Look verdict = entryIsStale(ix, dataFile, p, slot);
        failed = verdict == Look::failed;
        if (verdict == Look::damaged) {
            std::memcpy(key, p.key.data(), p.key.size());
            error = deleteKey(ix, indexFile, key, p.record);
            failed = error != 0;
            if (!failed) done = where + "the entry naming slot " + num(p.record) + " removed from its index";
        }
    }
    unlockRecord(ix, getFileControl(ix, dataFile), p.record);
    flushDiskBuffers();
    if (failed && error == 0) error = ix.ioError;
    return done;
}

// One finding mended under its lock, after the same look as the check's:
// what was done, or "" when the look found nothing wrong; failed with error.
std::string mend(Isam& ix, const BoardSets& sets, const CheckProblem& p, bool& failed, int16_t& error) {
    failed = false;
    error = 0;
    const FileNo dataFile = liveDataFile(sets, p);
    if (p.kind == FindingKind::entryCount) {
        std::string what;
        const Look verdict = headerLook(ix, dataFile, p.kind, true, error, what);
        failed = verdict == Look::failed;
        return verdict == Look::damaged && !failed ? p.file + ": " + what : "";
    }
    if (p.kind == FindingKind::slotOffChain) return mendSlotOffChain(ix, p, dataFile, failed, error);
    return mendEntry(ix, p, dataFile, failed, error);
}

// Mending order: stale entries first (a slot they name may be pushed next),
// then missing keys, then released slots, and the counts last, once the
// slots are where they belong.
int mendOrder(FindingKind kind) {
    switch (kind) {
    case FindingKind::staleEntry: return 0;
    case FindingKind::recordWithoutEntry: return 1;
    case FindingKind::slotOffChain: return 2;
    case FindingKind::entryCount: return 3;
    default: return -1;
    }
}

void logLine(RepairReport& report, FILE* progress, const std::string& line) {
    report.done.push_back(line);
    if (progress != nullptr) {
        std::fprintf(progress, "%s\n", line.c_str());
        std::fflush(progress);
    }
}

}  // namespace

RepairReport repairPathOnline(Isam& ix, const std::string& path, FILE* progress) {
    RepairReport report;
    const CheckReport found = checkPathOnline(ix, path);
    if (!found.cannotRun.empty()) {
        report.cannotRun = found.cannotRun;
        return report;
    }
    BoardSets sets;
    if (!found.problems.empty()) {
        if (std::string why; !openLiveBoard(ix, sets, path, why)) {
            report.cannotRun = why;
            return report;
        }
    }
    for (const CheckProblem& p : found.problems)
        if (mendOrder(p.kind) < 0 || liveDataFile(sets, p) < 0)
            report.unrepaired.push_back(formatProblem(p) + " (not mended on-line: the off-line ixrepair mends it)");
    std::string reopenWhy;
    for (int order = 0; order <= 3 && reopenWhy.empty(); ++order)
        for (const CheckProblem& p : found.problems) {
            if (mendOrder(p.kind) != order || liveDataFile(sets, p) < 0) continue;
            bool failed = false;
            int16_t error = 0;
            std::string done;
            const int stopped =
                guardedStep(ix, sets, path, p, [&] { done = mend(ix, sets, p, failed, error); }, reopenWhy);
            if (!done.empty()) logLine(report, progress, done);
            if (stopped != 0)
                report.unrepaired.push_back(formatProblem(p) + " (not mended on-line: the library met damage, " +
                                            fatalStopText(stopped) + "; the off-line ixrepair mends it)");
            else if (failed)
                report.unrepaired.push_back(formatProblem(p) + " (not mended: error " +
                                            num(static_cast<uint16_t>(error)) + ")");
            if (!reopenWhy.empty()) {
                report.unrepaired.push_back("mending stopped: " + reopenWhy);
                break;
            }
        }
    if (!found.problems.empty() && reopenWhy.empty()) closeAllFiles(ix);
    const CheckReport after = checkPathOnline(ix, path);
    if (!after.cannotRun.empty()) {
        report.unrepaired.push_back("the check afterwards could not run: " + after.cannotRun);
        return report;
    }
    // Listed as the off-line check lists them; all are counted.
    for (const CheckProblem& p : after.problems) {
        if (report.remaining.size() == 1000) break;
        report.remaining.push_back(formatProblem(p));
    }
    report.remainingCount = after.problemCount;
    return report;
}

int printRepairReport(const char* program, const std::string& target, const RepairReport& report) {
    const int code = !report.cannotRun.empty()                                     ? repairCannotRun
                     : report.unrepaired.empty() && report.remainingCount == 0 ? repairSound
                                                                                 : repairFailed;
    if (code == repairCannotRun) {
        std::fprintf(stderr, "%s: cannot repair %s: %s; nothing was changed\n", program, target.c_str(),
                     report.cannotRun.c_str());
        return code;
    }
    for (const std::string& line : report.unrepaired) std::fprintf(stderr, "%s: %s\n", program, line.c_str());
    for (const std::string& line : report.remaining) std::printf("%s\n", line.c_str());
    if (report.remainingCount > report.remaining.size())
        std::printf("(%llu further problem(s) not listed; ixcheck lists them)\n",
                    static_cast<unsigned long long>(report.remainingCount - report.remaining.size()));
    if (code == repairSound)
        std::printf("%s: %s is sound\n", program, target.c_str());
    else
        std::printf("%s: %s is not sound: %llu problem(s) remain\n", program, target.c_str(),
                    static_cast<unsigned long long>(report.remainingCount));
    return code;
}

}  // namespace ixcore
