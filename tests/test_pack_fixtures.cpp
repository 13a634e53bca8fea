// SPDX-License-Identifier: MIT
// The pack run end to end on the two fixture boards: the exact console
// output, and every byte of the files it leaves behind.
#include <algorithm>
#include <set>

#include "support/pack_board.h"

namespace {

using namespace ixtest;

class PackFixture : public ::testing::TestWithParam<const char*> {};

// Bytes that must be equal apart from the fileMode field of the header at
// offset 0, which must hold the mode of the run's open.
void expectSameButMode(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after, uint16_t mode,
                       const std::string& what) {
    ASSERT_EQ(before.size(), after.size()) << what;
    ASSERT_GE(after.size(), 64u) << what;
    EXPECT_EQ(ixcore::get16le(after.data() + 8), mode) << what;
    std::vector<uint8_t> expected = before;
    ixcore::put16le(expected.data() + 8, mode);
    EXPECT_TRUE(expected == after) << what << " changed beyond its fileMode";
}

// MEMBER.DAT after the run: the header's count and chain head, each deleted
// slot marked and linked in deletion order, every other byte as before.
void checkMemberData(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after,
                     const std::vector<Membership>& deleted, const std::vector<Membership>& remaining) {
    ASSERT_EQ(before.size(), after.size());
    const ixcore::FileHeader oldHeader = headerOf(before);
    const ixcore::FileHeader newHeader = headerOf(after);
    EXPECT_EQ(newHeader.entryCount, remaining.size());
    EXPECT_EQ(newHeader.updateFlag, 0);
    EXPECT_EQ(newHeader.fileMode, runMode);

    std::vector<uint8_t> expected = before;
    ixcore::put16le(expected.data() + 8, runMode);
    ixcore::put32le(expected.data() + 20, static_cast<uint32_t>(remaining.size()));
    uint32_t link = oldHeader.freeListHead;
    for (const Membership& m : deleted) {
        // The fixture's list must name slots that were active before the run.
        ASSERT_NE(before[m.pos], ixcore::deletedMark) << m.pos;
        EXPECT_EQ(memberAt(before, m.pos), m);
        expected[m.pos] = ixcore::deletedMark;
        ixcore::put32le(expected.data() + m.pos + 1, link);
        link = m.pos;
    }
    ixcore::put32le(expected.data() + 24, link);
    EXPECT_EQ(newHeader.freeListHead, link);
    for (size_t i = 0; i < after.size(); ++i)
        if (expected[i] != after[i]) {
            ADD_FAILURE() << "MEMBER.DAT byte " << i << " is " << int(after[i]) << ", expected "
                          << int(expected[i]);
            break;
        }
    EXPECT_EQ(activeMemberships(after), remaining);
}

// Every header of MEMBER.IDX closed cleanly; the host holds the run's mode.
void checkMemberIndexHeaders(const std::vector<uint8_t>& after) {
    ASSERT_GE(after.size(), 128u);
    const ixcore::FileHeader host = headerOf(after);
    EXPECT_EQ(host.fileMode, runMode);
    EXPECT_EQ(host.memberCount, 1);
    for (unsigned k = 0; k <= static_cast<unsigned>(host.memberCount); ++k)
        EXPECT_EQ(headerOf(after, 64 * k).updateFlag, 0) << "header " << k;
}

std::vector<KeyEntry> without(const std::vector<KeyEntry>& entries, const std::set<uint32_t>& gone) {
    std::vector<KeyEntry> out;
    for (const KeyEntry& e : entries)
        if (gone.count(e.pos) == 0) out.push_back(e);
    return out;
}

TEST_P(PackFixture, PrintsTheExpectedListingAndLeavesExactlyTheRemainingMemberships) {
    const std::string fixture = GetParam();
    const std::string source = ixtest::fixturesDir() + "/" + fixture;
    ixtest::TempDir dir;
    ixtest::copyFixture(fixture, dir.path);
    const bool hadLockFile = ixtest::fileExists(source + "/DATA/DUMMYLOK.DAT");

    const ixtest::RunResult r = runPack(dir.path, {"30"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, ixtest::readText(source + "/expected-30.txt"));
    EXPECT_EQ(r.err, "");

    const std::vector<Membership> deleted = readList(source + "/deleted-30.txt");
    const std::vector<Membership> remaining = readList(source + "/remaining-30.txt");
    ASSERT_FALSE(deleted.empty());
    ASSERT_FALSE(remaining.empty());

    const std::string before = source + "/DATA/";
    const std::string after = dir / "DATA/";
    checkMemberData(ixtest::readFile(before + "MEMBER.DAT"), ixtest::readFile(after + "MEMBER.DAT"), deleted,
                    remaining);
    checkMemberIndexHeaders(ixtest::readFile(after + "MEMBER.IDX"));
    expectSameButMode(ixtest::readFile(before + "USERS.DAT"), ixtest::readFile(after + "USERS.DAT"), runMode,
                      "USERS.DAT");
    expectSameButMode(ixtest::readFile(before + "USERS.IDX"), ixtest::readFile(after + "USERS.IDX"), runMode,
                      "USERS.IDX");
    EXPECT_TRUE(ixtest::readFile(before + "FORUM.DAT") == ixtest::readFile(after + "FORUM.DAT"));
    EXPECT_TRUE(ixtest::readFile(source + "/VELMOR.CNF") == ixtest::readFile(dir / "VELMOR.CNF"));

    // The lock file: packnet opens it, making it when the board has none;
    // packsolo never touches it.
    const std::string lockFile = after + "DUMMYLOK.DAT";
    if (ixcore::multiUser) {
        ASSERT_TRUE(ixtest::fileExists(lockFile));
        const std::vector<uint8_t> lock = ixtest::readFile(lockFile);
        if (hadLockFile) {
            expectSameButMode(ixtest::readFile(before + "DUMMYLOK.DAT"), lock, 3, "DUMMYLOK.DAT");
        } else {
            ASSERT_EQ(lock.size(), 128u);
            const ixcore::FileHeader h = headerOf(lock);
            EXPECT_EQ(h.formatMarker, ixcore::formatMarkerValue);
            EXPECT_EQ(h.recordLength, 128);
            EXPECT_EQ(h.fileMode, 3);
            EXPECT_EQ(h.fileKind, ixcore::fixedData);
            EXPECT_EQ(h.updateFlag, 0);
            EXPECT_EQ(h.entryCount, 0u);
        }
    } else if (hadLockFile) {
        EXPECT_TRUE(ixtest::readFile(before + "DUMMYLOK.DAT") == ixtest::readFile(lockFile));
    } else {
        EXPECT_FALSE(ixtest::fileExists(lockFile));
    }

    // Both MEMBER indexes hold what they held before, less the keys of the
    // deleted memberships.
    const MemberIndexes was = readMemberIndexes(source + "/DATA");
    const MemberIndexes is = readMemberIndexes(dir / "DATA");
    std::set<uint32_t> gone;
    for (const Membership& m : deleted) gone.insert(m.pos);
    for (const std::vector<KeyEntry>* list : {&was.usernum, &was.forum}) {
        std::set<uint32_t> present;
        for (const KeyEntry& e : *list) present.insert(e.pos);
        for (uint32_t pos : gone) EXPECT_EQ(present.count(pos), 1u) << "fixture index lacks " << pos;
    }
    // Every membership has a usernum_idx key but the one of user 0 in forum 0.
    EXPECT_EQ(was.usernum.size(), remaining.size() + deleted.size() - 1);
    EXPECT_TRUE(is.usernum == without(was.usernum, gone));
    EXPECT_TRUE(is.forum == without(was.forum, gone));
}

INSTANTIATE_TEST_SUITE_P(Boards, PackFixture, ::testing::Values("board-small", "board-medium"));

// The argument is read up to its first non-digit, after blanks and tabs.
TEST(PackArguments, LooseDayCountsPackLikeThirty) {
    const std::string source = ixtest::fixturesDir() + "/board-small";
    for (const char* arg : {"30x", "  30", "\t 30days", "+30", "030"}) {
        SCOPED_TRACE(arg);
        ixtest::TempDir dir;
        ixtest::copyFixture("board-small", dir.path);
        const ixtest::RunResult r = runPack(dir.path, {arg, "ignored"});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, ixtest::readText(source + "/expected-30.txt"));
        EXPECT_EQ(activeMemberships(ixtest::readFile(dir / "DATA/MEMBER.DAT")),
                  readList(source + "/remaining-30.txt"));
    }
}

// A day count of -1 puts the cut-off one day after now: every dated
// membership of an active forum from before then goes.
TEST(PackArguments, MinusOneDeletesEveryDatedMembershipOfAnActiveForumBeforeTomorrow) {
    ixcore::Isam ix;
    ixtest::TempDir dir;
    ixtest::copyFixture("board-small", dir.path);
    const std::vector<uint8_t> before = ixtest::readFile(dir / "DATA/MEMBER.DAT");
    const std::vector<uint8_t> forums = ixtest::readFile(dir / "DATA/FORUM.DAT");
    const int32_t cutOff = frozenNow + 86400;
    auto stale = [&](const Membership& m) {
        const uint32_t offset = (uint32_t(m.forum) - 1u) * 213u;
        if (m.forum == 0 || offset + 213u > forums.size() || forums[offset + 158] != 'Y') return false;
        uint32_t joined = static_cast<uint32_t>(m.lastJoined);
        if (static_cast<int32_t>(joined) < 0) joined += 0x7C543000u;
        return joined != 0 && cutOff > static_cast<int32_t>(joined);
    };
    std::vector<Membership> kept;
    size_t expectedDeleted = 0;
    for (const Membership& m : activeMemberships(before)) {
        // user 0 in forum 0 has no key and is never visited
        if (m.user == 0 && m.forum == 0) {
            kept.push_back(m);
            continue;
        }
        if (stale(m))
            ++expectedDeleted;
        else
            kept.push_back(m);
    }
    ASSERT_GT(expectedDeleted, 7u);   // more than a day count of 30 takes

    const ixtest::RunResult r = runPack(dir.path, {"-1"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.out.starts_with(frozenTimeLine));
    EXPECT_TRUE(r.out.ends_with(reportLine(static_cast<long>(expectedDeleted)))) << r.out;
    EXPECT_EQ(activeMemberships(ixtest::readFile(dir / "DATA/MEMBER.DAT")), kept);
}

// The largest day counts either way are accepted; their cut-offs lie before
// every date of the board (24855 days back, or wrapped round from 24855
// days ahead), so nothing goes.
TEST(PackArguments, ExtremeDayCountsRunAndDeleteNothing) {
    for (const char* arg : {"24855", "-24855"}) {
        SCOPED_TRACE(arg);
        ixtest::TempDir dir;
        ixtest::copyFixture("board-small", dir.path);
        const std::vector<uint8_t> before = ixtest::readFile(dir / "DATA/MEMBER.DAT");
        const ixtest::RunResult r = runPack(dir.path, {arg});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, frozenTimeLine + reportLine(0));
        EXPECT_EQ(activeMemberships(ixtest::readFile(dir / "DATA/MEMBER.DAT")), activeMemberships(before));
    }
}

}  // namespace
