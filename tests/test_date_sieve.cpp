// SPDX-License-Identifier: MIT
// The pack run's date sieve: a run that passes the memberships kept by date
// without reading them leaves the listing, the messages, the exit code and
// every file of a run that reads them all (packsolo and packnet alone on a
// board; packsolo also on damaged boards); and it reads no record it keeps
// by date.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/build.h"
#include "files/bytes.h"
#include "pack/date_rule.h"
#include "pack/date_sieve.h"
#include "platform/dos.h"
#include "support/crash_runs.h"
#include "support/pack_board.h"
#include "support/test_support.h"

namespace {

using namespace ixcore;
using ixtest::RunResult;

struct SieveRun {
    RunResult result;
    ixtest::FileTree files;
    uint64_t reads = 0;
};

// The pack program DAYS on a copy of original, with the sieve and cache as
// given (packnet starts no cache: there the setting changes nothing).
SieveRun runOn(const std::string& original, const std::string& dir, const std::string& days, bool sieve,
               const char* cache, const std::vector<std::string>& clock) {
    ixtest::restoreTree(dir, ixtest::snapshotTree(original));
    std::vector<std::string> env = clock;
    env.push_back(std::string(dosDateSieveVariable) + "=" + (sieve ? "on" : "off"));
    env.push_back(std::string(dosBlockCacheVariable) + "=" + cache);
    env.push_back(std::string(dosSyscallReportVariable) + "=" + dir + "/../calls.txt");
    SieveRun run;
    run.result = ixtest::runProgram(ixtest::packPath(), {days}, dir, env);
    run.files = ixtest::snapshotTree(dir);
    const std::string calls = ixtest::readText(dir + "/../calls.txt");
    const size_t at = calls.find("reads=");
    if (at != std::string::npos) run.reads = std::stoull(calls.substr(at + 6));
    return run;
}

void expectSameRun(const SieveRun& a, const SieveRun& b) {
    EXPECT_EQ(a.result.exitCode, b.result.exitCode);
    EXPECT_EQ(a.result.out, b.result.out);
    EXPECT_EQ(a.result.err, b.result.err);
    EXPECT_TRUE(a.files == b.files) << "the files left behind differ";
}

// The memberships of the board the date rule keeps against the frozen clock
// and days: active slots not dated before the cut-off. One of them may have
// the null key (user 0 in forum 0) and no entry in the index.
uint64_t keptByDate(const std::string& dir, int32_t days) {
    const int32_t cutOff = cutOffFor(ixtest::frozenNow, days);
    uint64_t kept = 0;
    for (const ixtest::Membership& m : ixtest::activeOf(dir))
        if (!joinedBefore(adjustedJoined(static_cast<uint32_t>(m.lastJoined)), cutOff)) ++kept;
    return kept;
}

std::string makeBoard(const std::string& dir, const std::vector<std::string>& options) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {"--now", std::to_string(ixtest::frozenNow), dir});
    const RunResult made = ixtest::runProgram(ixtest::toolPath("mkboard"), args, "");
    EXPECT_EQ(made.exitCode, 0) << made.err;
    return dir;
}

class DateSieve : public ::testing::Test {
protected:
    void SetUp() override {
        clock = ixtest::fakedClockEnvironment(ixtest::frozenClock);
        if (clock.empty()) GTEST_SKIP() << "faketime is not installed";
    }
    std::vector<std::string> clock;
    ixtest::TempDir tmp;
};

// Both fixtures, two mkboard boards (one larger than the cache's floor) and
// a board a first run has left full of deleted slots: with and without the
// sieve, with the cache as built and without it, the same run. Without the
// cache every read is counted: the sieve's run reads at least one record
// less per membership kept by date, less the pass's own reads.
TEST_F(DateSieve, RunsWithAndWithoutItAreTheSame) {
    struct Board {
        std::string name;
        std::string days;
    };
    const std::vector<Board> boards{{"board-small", "30"}, {"board-medium", "30"}, {"mk-small", "30"},
                                    {"mk-large", "30"},    {"mk-packed", "10"}};
    for (const Board& board : boards) {
        SCOPED_TRACE(board.name + " packed to " + board.days + " days");
        const std::string original = tmp / board.name;
        if (board.name == "mk-small") {
            makeBoard(original, {"--users", "60", "--forums", "8", "--members", "400", "--seed", "3"});
        } else if (board.name == "mk-large") {
            makeBoard(original, {"--users", "800", "--forums", "60", "--members", "12000", "--seed", "7",
                                 "--inactive", "0"});
        } else if (board.name == "mk-packed") {
            // What a 30-day run left: the deleted slots on the delete chain,
            // their entries gone from the index.
            const std::string first = tmp / "mk-first";
            makeBoard(first, {"--users", "300", "--forums", "20", "--members", "3000", "--seed", "9"});
            const SieveRun packed = runOn(first, tmp / "mk-first-run", "30", true, "", clock);
            ASSERT_EQ(packed.result.exitCode, 0) << packed.result.err;
            ixtest::restoreTree(original, packed.files);
        } else {
            ixtest::copyFixture(board.name, original);
        }
        ASSERT_FALSE(HasFailure());
        const SieveRun plain = runOn(original, tmp / "plain", board.days, false, "off", clock);
        ASSERT_EQ(plain.result.exitCode, 0) << plain.result.out << plain.result.err;
        ASSERT_NE(plain.result.out.find("User Name"), std::string::npos);
        const SieveRun sieved = runOn(original, tmp / "sieved", board.days, true, "off", clock);
        expectSameRun(sieved, plain);
        expectSameRun(runOn(original, tmp / "cached", board.days, true, "", clock), plain);
        expectSameRun(runOn(original, tmp / "evicting", board.days, true, "4x512", clock), plain);

        const uint64_t kept = keptByDate(original, std::stoi(board.days));
        const uint64_t memberBytes = ixtest::readFile(original + "/DATA/MEMBER.DAT").size();
        const uint64_t passReads = memberBytes / 65520 + 1;
        ASSERT_GT(kept, passReads + 1);
        EXPECT_LE(sieved.reads + (kept - 1), plain.reads + passReads)
            << "records kept by date: " << kept << ", reads without the sieve: " << plain.reads;
    }
}

enum class Damage { otherKey, deletedSlot, cutShort, rightLinkToInterior };

// MEMBER.IDX's nodes: the offsets of the node layout (index/node.h).
constexpr uint32_t nodeRightLinkOffset = 0;
constexpr uint32_t nodeLeafFlagOffset = 12;
constexpr uint32_t nodeOwnerOffset = 13;
constexpr uint32_t indexNodeSizeOffset = 2;

// The leaf in the middle of usernum_idx (member index 0) gets the right link
// of its interior node: the copy of the next leaf cannot be taken, and the
// library's step takes over from the last membership passed by.
void linkLeafToInterior(std::vector<uint8_t>& index) {
    const uint32_t nodeSize = get16le(index.data() + indexNodeSizeOffset);
    std::vector<uint32_t> leaves;
    uint32_t interior = 0;
    for (uint32_t pos = nodeSize; pos + nodeSize <= index.size(); pos += nodeSize) {
        if (index[pos + nodeOwnerOffset] != 0) continue;
        if (index[pos + nodeLeafFlagOffset] == 0) interior = pos;
        if (index[pos + nodeLeafFlagOffset] == 1 && get32le(index.data() + pos + nodeRightLinkOffset) != 0)
            leaves.push_back(pos);
    }
    ASSERT_GT(interior, 0u);
    ASSERT_GE(leaves.size(), 4u);
    put32le(index.data() + leaves[leaves.size() / 2] + nodeRightLinkOffset, interior);
}

// A slot kept by date that the index names: the last one of the file.
uint32_t lastKeptSlot(const std::string& dir) {
    const int32_t cutOff = cutOffFor(ixtest::frozenNow, 30);
    uint32_t pos = 0;
    for (const ixtest::Membership& m : ixtest::activeOf(dir))
        if (m.user != 0 && !joinedBefore(adjustedJoined(static_cast<uint32_t>(m.lastJoined)), cutOff)) pos = m.pos;
    return pos;
}

// Damage the sieve must not hide: a slot kept by date whose record now
// builds another key than its index entry (packsolo stops, fatal 254), the
// slot of an entry marked deleted, and MEMBER.DAT cut short so that the last
// slots an entry names are missing (the scan stops early). Each run stops
// exactly as the run that reads every record. And a leaf of usernum_idx
// whose right link names an interior node: the scan leaves the step to the
// library after the memberships it passed by (nearly all: only mkboard's
// edge cases are stale here), from the last of them, as without the sieve.
TEST_F(DateSieve, DamagedBoardsStopAsWithoutIt) {
    if constexpr (multiUser) GTEST_SKIP() << "packsolo's stops; packnet takes a damaged board's refusals as changes";
    const std::string board = makeBoard(tmp / "board", {"--users", "300", "--forums", "20", "--members", "3000",
                                                        "--seed", "9", "--stale", "0"});
    ASSERT_FALSE(HasFailure());
    const uint32_t pos = lastKeptSlot(board);
    ASSERT_GT(pos, 0u);
    const std::string memberFile = board + "/DATA/MEMBER.DAT";
    const ixtest::FileTree intact = ixtest::snapshotTree(board);
    for (const Damage damage :
         {Damage::otherKey, Damage::deletedSlot, Damage::cutShort, Damage::rightLinkToInterior}) {
        SCOPED_TRACE(static_cast<int>(damage));
        ixtest::restoreTree(board, intact);
        const bool inIndex = damage == Damage::rightLinkToInterior;
        ixtest::changeFile(inIndex ? board + "/DATA/MEMBER.IDX" : memberFile, [&](std::vector<uint8_t>& bytes) {
            switch (damage) {
            case Damage::otherKey:
                put16le(bytes.data() + pos + memberForumNumberOffset,
                        static_cast<uint16_t>(get16le(bytes.data() + pos + memberForumNumberOffset) + 1000));
                break;
            case Damage::deletedSlot:
                bytes[pos] = deletedMark;
                break;
            case Damage::cutShort:
                bytes.resize(pos + 10);
                break;
            case Damage::rightLinkToInterior:
                linkLeafToInterior(bytes);
                break;
            }
        });
        ASSERT_FALSE(HasFailure());
        const SieveRun plain = runOn(board, tmp / "plain", "30", false, "", clock);
        EXPECT_EQ(plain.result.exitCode, 1) << plain.result.out << plain.result.err;
        if (damage == Damage::deletedSlot || damage == Damage::cutShort) {
            EXPECT_NE(plain.result.out.find("The scan stopped early"), std::string::npos) << plain.result.out;
        }
        expectSameRun(runOn(board, tmp / "sieved", "30", true, "", clock), plain);
        expectSameRun(runOn(board, tmp / "sieved-uncached", "30", true, "off", clock), plain);
    }
}

}  // namespace
