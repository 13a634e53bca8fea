// SPDX-License-Identifier: MIT
// fuzz_pack: the pack run's scan and deletions on a board whose files come
// from the fuzzer, through the same library calls in the same order as the
// run, in the build this file is compiled for.
#include <cstring>
#include <vector>

#include "files/build.h"
#include "files/bytes.h"
#include "files/errors.h"
#include "fuzz/board_session.h"
#include "fuzz/fuzz_support.h"
#include "isam/isam.h"
#include "isam/maintain.h"
#include "isam/retrieve.h"
#include "locks/lock_mode.h"
#include "pack/board.h"

namespace {

using namespace ixcore;
using ixfuzz::Board;

// The clock of the fixtures' expected runs: 2026-12-22 12:00:00 UTC.
constexpr int32_t fixedNow = 1797940800;
constexpr uint32_t secondsPerDay = 86400;
constexpr uint32_t dateAdjustment = 0x7C543000u;

struct Rule {
    int32_t cutOff = 0;
    bool deleteAll = false;          // every visited membership goes
    const std::vector<uint8_t>* forums = nullptr;   // FORUM.DAT; absent: every forum active
};

// params byte 0: the day count (0 means 30); byte 1 bit 0: delete everything visited.
Rule ruleOf(const Board& board) {
    Rule r;
    const std::vector<uint8_t>& p = board.bytes[ixfuzz::partParams];
    const uint32_t days = !p.empty() && p[0] != 0 ? p[0] : 30;
    r.cutOff = static_cast<int32_t>(static_cast<uint32_t>(fixedNow) - days * secondsPerDay);
    r.deleteAll = p.size() > 1 && (p[1] & 1) != 0;
    if (board.present[ixfuzz::partForumDat]) r.forums = &board.bytes[ixfuzz::partForumDat];
    return r;
}

bool forumIsActive(const Rule& r, uint16_t forum) {
    if (forum == 0) return false;
    if (r.forums == nullptr) return true;
    const size_t at = (static_cast<size_t>(forum) - 1) * forumRecordLength;
    if (at + forumRecordLength > r.forums->size()) return false;
    return (*r.forums)[at + forumActiveFlagOffset] == forumActive;
}

// The run's forum and date rule.
bool isStale(const Rule& r, const uint8_t* member) {
    if (r.deleteAll) return true;
    uint32_t joined = get32le(member + memberLastJoinedOffset);
    if (static_cast<int32_t>(joined) < 0) joined += dateAdjustment;
    if (!forumIsActive(r, get16le(member + memberForumNumberOffset))) return false;
    if (joined == 0) return false;
    return r.cutOff > static_cast<int32_t>(joined);
}

// As the run: packnet re-reads under the record lock and judges again; the
// scan goes on from the record as first read.
void deleteMembership(ixcore::Isam& ix, const Rule& r, FileNo memberFile, std::vector<uint8_t>& member) {
    if constexpr (multiUser) {
        const std::vector<uint8_t> asRead = member;
        setLockMode(ix, LOCK_ON_READ);
        if (rereadRecord(ix, memberFile, member.data()) == 0 && isStale(r, member.data())) deleteRecord(ix, memberFile);
        setLockMode(ix, LOCK_OFF);
        member = asRead;
    } else {
        deleteRecord(ix, memberFile);
    }
}

void packScan(ixcore::Isam& ix, const BoardSets& sets, const Rule& r, bool usersOpen, uint32_t limit) {
    const FileNo memberFile = sets.memberSet.assignedFileNo;
    const FileNo usernumIndex = static_cast<FileNo>(memberFile + usernumIndexOffset);
    // Exactly the record sizes: a transfer past them is a finding.
    std::vector<uint8_t> member(memberRecordLength);
    std::vector<uint8_t> user(userRecordLength);
    int16_t status = firstRecord(ix, usernumIndex, member.data());
    uint32_t steps = 0;
    while (status == 0) {
        if (++steps > limit) ixfuzz::finding("the pack scan does not end");
        if (isStale(r, member.data())) {
            if (usersOpen)
                equalRecord(ix, static_cast<FileNo>(sets.usersSet.assignedFileNo + sequenceIndexOffset),
                            member.data() + memberUserNumberOffset, user.data());
            deleteMembership(ix, r, memberFile, member);
        }
        status = nextRecord(ix, usernumIndex, member.data());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ixfuzz::catchFatalStops();
    ixfuzz::quietStdout();
    ixfuzz::soundLockFile();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One library handle for every input: each run starts it and leaves it closed.
    static ixcore::Isam ix;
    const Board board = ixfuzz::splitInput(data, size);
    const std::string& dir = ixfuzz::workDir();
    ixfuzz::writeBoard(board, dir);
    try {
        BoardSets sets;
        const ixfuzz::Session s = ixfuzz::openSession(ix, sets, board, dir);
        if (s.memberOpen) packScan(ix, sets, ruleOf(board), s.usersOpen, s.stepLimit);
        ixfuzz::closeSession(ix);
    } catch (const ixfuzz::FatalStopped& stop) {
        // A damaged structure met and stopped for: handled.
        ixfuzz::tellStop(stop.number);
        ixfuzz::resetLibrary(ix);
    }
    return 0;
}
