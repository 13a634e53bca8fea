// SPDX-License-Identifier: MIT
// The key-order scan's seam with the library's steps: a scan that reads
// leaves itself hands out the records nextRecord would, passes by exactly
// what its caller's test passes, and leaves the index at the place nextRecord
// would have left it, so that the library's step from a record it handed out
// goes on as from a record the library reached itself.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/build.h"
#include "files/errors.h"
#include "files/file_control.h"
#include "isam/isam.h"
#include "isam/maintain.h"
#include "isam/retrieve.h"
#include "isam/scan.h"
#include "locks/lock_mode.h"
#include "pack/board.h"
#include "support/test_support.h"

namespace {

using namespace ixcore;

constexpr FileNo usernumIndex = static_cast<FileNo>(memberFileNo + usernumIndexOffset);

// One handle on a board's MEMBER set, opened as the pack programs open it
// (packnet beside its lock file), with the buffer its reads go to.
struct MemberSession {
    Isam ix;
    BoardSets sets;
    uint8_t buffer[memberRecordLength] = {};
    ScanCursor cursor;
};

std::unique_ptr<MemberSession> openMembers(const std::string& dir) {
    auto s = std::make_unique<MemberSession>();
    if (startIsam(s->ix, boardNodeBuffers, boardFileNumbers, boardSectorsPerNode) != 0) return nullptr;
    std::snprintf(s->sets.dummylokName, sizeof s->sets.dummylokName, "%s/DATA/DUMMYLOK", dir.c_str());
    std::snprintf(s->sets.memberName, sizeof s->sets.memberName, "%s/DATA/MEMBER", dir.c_str());
    if constexpr (multiUser) {
        if (openFileSet(s->ix, &s->sets.dummylokSet) != 0 &&
            (createFileSetWhole(s->ix, &s->sets.dummylokSet) != 0 || openFileSet(s->ix, &s->sets.dummylokSet) != 0))
            return nullptr;
    }
    if (openFileSet(s->ix, &s->sets.memberSet) != 0 || s->sets.memberSet.assignedFileNo != memberFileNo) return nullptr;
    return s;
}

// Where a read through usernum_idx left the handle: the record, its key as
// the buffer holds it, and the index's current key (leaf and slot).
struct Place {
    RecordPos record = 0;
    std::string key;
    NodePos node = 0;
    int16_t slot = 0;
    bool operator==(const Place&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Place& p) {
    return out << "record " << p.record << " at leaf " << p.node << " slot " << p.slot;
}

Place placeOf(MemberSession& s) {
    const FileControl& index = s.ix.fileTable[usernumIndex];
    return {dataState(s.ix, memberFileNo).currentRecord,
            std::string(reinterpret_cast<const char*>(s.buffer + memberUserNumberOffset), 6), index.currentNode,
            index.currentSlot};
}

// Every record of usernum_idx by the library's own steps, with the place
// each step left.
std::vector<Place> libraryWalk(MemberSession& s) {
    std::vector<Place> walk;
    int16_t e = firstRecord(s.ix, usernumIndex, s.buffer);
    while (e == 0) {
        walk.push_back(placeOf(s));
        e = nextRecord(s.ix, usernumIndex, s.buffer);
    }
    EXPECT_EQ(e, NO_RECORD);
    return walk;
}

// The caller's test: passes the records of `passed`, and notes every entry
// it was asked about whose key is not the one the library walk met there.
struct PassSet {
    std::set<RecordPos> passed;
    std::map<RecordPos, std::string> keyAt;
    mutable int wrongKeys = 0;
};

bool passesSet(const void* context, Isam&, RecordPos pos, const uint8_t* key) {
    const PassSet& set = *static_cast<const PassSet*>(context);
    const auto known = set.keyAt.find(pos);
    if (known == set.keyAt.end() || known->second != std::string(reinterpret_cast<const char*>(key), 6))
        ++set.wrongKeys;
    return set.passed.count(pos) != 0;
}

std::string makeBoard(const ixtest::TempDir& tmp, const std::string& name) {
    const std::string dir = tmp / name;
    const ixtest::RunResult made = ixtest::runProgram(
        ixtest::toolPath("mkboard"), {"--users", "300", "--forums", "8", "--members", "1500", "--seed", "19", dir}, "");
    EXPECT_EQ(made.exitCode, 0) << made.out << made.err;
    return dir;
}

// For each test of what to pass by, the scan hands out the records of the
// library walk the test does not pass, in order, each at the walk's place,
// and counts the passed ones; then, from the record in the middle of what it
// handed out, the library's own steps go on exactly as the walk did. The
// reference walk runs on a copy (packsolo holds a set alone).
TEST(KeyScan, HandsOutWhatTheLibraryStepsWouldAndLeavesTheirPlace) {
    ixtest::TempDir tmp;
    const std::string board = makeBoard(tmp, "board");
    ASSERT_FALSE(HasFailure());
    ixtest::copyTree(board, tmp / "copy");
    std::vector<Place> walk;
    {
        auto reference = openMembers(tmp / "copy");
        ASSERT_NE(reference, nullptr);
        walk = libraryWalk(*reference);
        EXPECT_EQ(closeAllFiles(reference->ix), 0);
    }
    ASSERT_GT(walk.size(), 1000u);
    std::set<NodePos> leaves;
    for (const Place& p : walk) leaves.insert(p.node);
    ASSERT_GT(leaves.size(), 5u) << "the board must span several leaves";

    struct Case {
        const char* name;
        bool (*passes)(size_t i);   // by the walk's ordinal; the first record is never passed
    };
    const Case cases[] = {
        {"no test", nullptr},
        {"passes nothing", [](size_t) { return false; }},
        {"every third", [](size_t i) { return i % 3 == 0; }},
        {"all but every 40th", [](size_t i) { return i % 40 != 0; }},
        {"everything after the first", [](size_t) { return true; }},
    };
    for (const Case& c : cases) {
        for (const bool handBack : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (handBack ? ", then nextRecord from the middle" : ""));
            PassSet set;
            for (size_t i = 0; i < walk.size(); ++i) {
                set.keyAt[walk[i].record] = walk[i].key;
                if (c.passes != nullptr && i > 0 && c.passes(i)) set.passed.insert(walk[i].record);
            }
            std::vector<size_t> handedOut;   // the walk's ordinals the scan must hand out
            for (size_t i = 0; i < walk.size(); ++i)
                if (set.passed.count(walk[i].record) == 0) handedOut.push_back(i);
            auto s = openMembers(board);
            ASSERT_NE(s, nullptr);
            const ScanPassBy passBy = c.passes != nullptr ? ScanPassBy{passesSet, &set} : ScanPassBy{};
            int16_t e = scanFirst(s->ix, s->cursor, usernumIndex, s->buffer, passBy);
            uint64_t passedOver = s->cursor.passedOver;
            const size_t stopAt = handBack ? std::max<size_t>(1, handedOut.size() / 2) : handedOut.size();
            size_t n = 0;
            while (e == 0 && n < handedOut.size()) {
                ASSERT_EQ(placeOf(*s), walk[handedOut[n]]) << "record " << n << " handed out";
                ASSERT_EQ(passedOver, handedOut[n] - n) << "entries passed before record " << n;
                if (++n == stopAt) break;
                e = scanNext(s->ix, s->cursor, s->buffer);
                passedOver += s->cursor.passedOver;
            }
            ASSERT_EQ(e, 0);
            ASSERT_EQ(n, stopAt);
            if (handBack) {
                // The library's steps from the place the scan left.
                for (size_t i = handedOut[n - 1] + 1; i < walk.size(); ++i) {
                    ASSERT_EQ(nextRecord(s->ix, usernumIndex, s->buffer), 0) << "step to " << i;
                    ASSERT_EQ(placeOf(*s), walk[i]) << "step to " << i;
                }
                EXPECT_EQ(nextRecord(s->ix, usernumIndex, s->buffer), NO_RECORD);
            } else {
                EXPECT_EQ(scanNext(s->ix, s->cursor, s->buffer), NO_RECORD);
                passedOver += s->cursor.passedOver;
                EXPECT_EQ(passedOver, set.passed.size());
            }
            EXPECT_EQ(set.wrongKeys, 0) << "the test was asked about entries the index does not hold";
            EXPECT_EQ(s->cursor.copyRefusals, 0u);
            EXPECT_EQ(closeAllFiles(s->ix), 0);
        }
    }
}

// packnet: a record of the copied leaf that another handle rewrites under
// another key after the copy is refused when the scan comes to it, and the
// library's step takes over from the last entry passed by before it (read
// and made current first): the scan then hands out what a walk of the
// changed index hands out after that entry, at the walk's place, to the end.
TEST(KeyScan, AfterARecordChangedSinceTheCopyTheLibraryStepsFromTheLastEntryPassed) {
    if constexpr (!multiUser) GTEST_SKIP() << "packsolo holds its files alone: nothing changes under its copy";
    ixtest::TempDir tmp;
    const std::string board = makeBoard(tmp, "board");
    ASSERT_FALSE(HasFailure());
    auto scan = openMembers(board);
    auto other = openMembers(board);
    ASSERT_NE(scan, nullptr);
    ASSERT_NE(other, nullptr);
    const std::vector<Place> before = libraryWalk(*other);
    ASSERT_GT(before.size(), 8u);
    // The first record is handed out, the next three passed by, the fifth
    // changed after the copy: all in the first leaf.
    for (size_t i = 1; i <= 5; ++i) ASSERT_EQ(before[i].node, before[0].node);
    PassSet set;
    for (const Place& p : before) set.keyAt[p.record] = p.key;
    for (size_t i = 1; i <= 3; ++i) set.passed.insert(before[i].record);
    const Place& changed = before[4];

    ASSERT_EQ(scanFirst(scan->ix, scan->cursor, usernumIndex, scan->buffer, ScanPassBy{passesSet, &set}), 0);
    ASSERT_EQ(placeOf(*scan), before[0]);

    // The other handle gives the fifth membership to a user the board does
    // not have, whose key lies far right of it: its old key leaves the
    // index, the record carries the new one.
    ASSERT_EQ(equalRecord(other->ix, usernumIndex, reinterpret_cast<const uint8_t*>(changed.key.data()),
                          other->buffer),
              0);
    uint8_t moved[memberRecordLength];
    std::memcpy(moved, other->buffer, sizeof moved);
    moved[memberUserNumberOffset] = static_cast<uint8_t>(moved[memberUserNumberOffset] ^ 0x80);
    moved[memberUserNumberOffset + 3] = 0xEE;
    setLockMode(other->ix, LOCK_ON_READ);
    ASSERT_EQ(rereadRecord(other->ix, memberFileNo, other->buffer), 0);
    ASSERT_EQ(rewriteRecord(other->ix, memberFileNo, moved), 0);
    setLockMode(other->ix, LOCK_OFF);
    const std::vector<Place> after = libraryWalk(*other);
    ASSERT_EQ(after.size(), before.size());
    size_t from = 0;
    while (from < after.size() && after[from].record != before[3].record) ++from;
    ASSERT_LT(from + 1, after.size());
    ASSERT_NE(after[from + 1].record, changed.record) << "the new key must not follow the last entry passed";

    ASSERT_EQ(scanNext(scan->ix, scan->cursor, scan->buffer), 0);
    EXPECT_EQ(scan->cursor.copyRefusals, 1u);
    EXPECT_EQ(scan->cursor.passedOver, 3u);
    ASSERT_EQ(placeOf(*scan), after[from + 1]);
    for (size_t i = from + 2; i < after.size(); ++i) {
        ASSERT_EQ(scanNext(scan->ix, scan->cursor, scan->buffer), 0) << "record " << i;
        EXPECT_EQ(scan->cursor.passedOver, 0u);
        ASSERT_EQ(placeOf(*scan), after[i]) << "record " << i;
    }
    EXPECT_EQ(scanNext(scan->ix, scan->cursor, scan->buffer), NO_RECORD);
    EXPECT_EQ(set.wrongKeys, 1) << "only the changed record's old key is no longer where the walk met it";
    EXPECT_EQ(closeAllFiles(scan->ix), 0);
    EXPECT_EQ(closeAllFiles(other->ix), 0);
}

}  // namespace
