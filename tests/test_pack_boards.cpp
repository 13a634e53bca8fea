// SPDX-License-Identifier: MIT
// The pack run on small boards made with the library, for the cases the
// fixtures do not reach: odd forums, missing users, names that fill their
// fields, the date rule at its edges, failed deletions and a failed scan.
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "platform/dos.h"
#include "support/pack_board.h"

namespace {

using namespace ixtest;

constexpr int32_t year2001 = 1000000000;   // 2001-09-09, listed as 09/09/101
const std::string date2001 = "09/09/101";

std::vector<std::pair<uint32_t, uint16_t>> keysOf(const std::vector<Membership>& list) {
    std::vector<std::pair<uint32_t, uint16_t>> out;
    for (const Membership& m : list) out.emplace_back(m.user, m.forum);
    return out;
}

// A forum without a whole record is not active, and no membership is judged
// by the record of the membership before it.
TEST(PackBoards, ForumWithoutAWholeRecordKeepsItsMemberships) {
    ixcore::Isam ix;
    ixtest::TempDir dir;
    std::vector<uint8_t> partial(200, 0x20);   // forum 3: 200 of 213 bytes, 'Y' at 158
    partial[158] = 'Y';
    buildBoard(ix, dir.path, {{"Ann", "Lee"}, {"Bob", "Ray"}},
               {{1, 2, year2001}, {1, 3, year2001}, {1, 65535, year2001}, {2, 0, year2001}}, "YY", partial);
    const ixtest::RunResult r = runPack(dir.path, {"30"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, frozenTimeLine + listingLine("Ann", "Lee", 2, date2001) + reportLine(1));
    EXPECT_EQ(keysOf(activeOf(dir.path)),
              (std::vector<std::pair<uint32_t, uint16_t>>{{1, 3}, {1, 65535}, {2, 0}}));
}

// Names are taken within their 16-byte fields, cut at a NUL and trimmed of
// trailing spaces; a user missing from USERS is listed without names.
TEST(PackBoards, NamesStayInTheirFieldsAndAMissingUserHasNone) {
    ixcore::Isam ix;
    ixtest::TempDir dir;
    const std::vector<BoardUser> users = {
        {"ABCDEFGHIJKLMNOP", "QRSTUVWXYZabcdef"},
        {"Al              ", std::string("Bo\0junkjunkjunk", 16)},
        {"  Cy  ", "Tab\t   "},
    };
    buildBoard(ix, dir.path, users, {{1, 1, year2001}, {2, 1, year2001}, {3, 1, year2001}, {9, 1, year2001}}, "Y");
    const ixtest::RunResult r = runPack(dir.path, {"30"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, frozenTimeLine + listingLine("ABCDEFGHIJKLMNOP", "QRSTUVWXYZabcdef", 1, date2001) +
                         listingLine("Al", "Bo", 1, date2001) + listingLine("  Cy", "Tab\t", 1, date2001) +
                         listingLine("", "", 1, date2001) + reportLine(4));
    EXPECT_TRUE(activeOf(dir.path).empty());
}

// The date rule at its edges, for a cut-off one day ahead and 30 days back
// (now is 1797940800).
TEST(PackBoards, DateRuleAtItsEdges) {
    ixcore::Isam ix;
    const std::vector<BoardMember> members = {
        {1, 1, 1798027199},    // one second before now + 1 day
        {1, 2, 5},             // forum 2 is 'y': never packed
        {2, 1, 1798027200},    // exactly now + 1 day
        {3, 1, 0},             // no date
        {4, 1, INT32_MIN},     // raised to 0xFC543000, still negative: 1968
        {5, 1, -2085892096},   // raised to exactly 0: no date
        {6, 1, frozenNow + 3600},
        {7, 1, 1795348799},    // one second before now - 30 days
        {8, 1, 1795348800},    // exactly now - 30 days
    };
    std::vector<BoardUser> users;
    for (int i = 1; i <= 8; ++i) users.push_back({"U" + std::to_string(i), "L"});
    struct Case {
        const char* days;
        std::string listing;
        long count;
        std::vector<std::pair<uint32_t, uint16_t>> kept;
    };
    const Case cases[] = {
        {"-1",
         listingLine("U1", "L", 1, "12/23/126") + listingLine("U4", "L", 1, "01/19/68") +
             listingLine("U6", "L", 1, "12/22/126") + listingLine("U7", "L", 1, "11/22/126") +
             listingLine("U8", "L", 1, "11/22/126"),
         5,
         {{1, 2}, {2, 1}, {3, 1}, {5, 1}}},
        {"30", listingLine("U4", "L", 1, "01/19/68") + listingLine("U7", "L", 1, "11/22/126"), 2,
         {{1, 1}, {1, 2}, {2, 1}, {3, 1}, {5, 1}, {6, 1}, {8, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.days);
        ixtest::TempDir dir;
        buildBoard(ix, dir.path, users, members, "Yy");
        const ixtest::RunResult r = runPack(dir.path, {c.days});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, frozenTimeLine + c.listing + reportLine(c.count));
        EXPECT_EQ(keysOf(activeOf(dir.path)), c.kept);
    }
}

// A deletion that fails is listed, said to be kept, and not counted; the
// record keeps every key and the scan goes on.
TEST(PackBoards, FailedDeletionIsReportedKeptAndNotCounted) {
    ixcore::Isam ix;
    ixtest::TempDir dir;
    const BuiltBoard b = buildBoard(ix, dir.path, {{"Ann", "Lee"}, {"Bob", "Ray"}, {"Cid", "Fox"}},
                                    {{1, 1, year2001}, {2, 1, year2001}, {3, 1, year2001}}, "Y", {}, true);
    ASSERT_FALSE(HasFailure());
    // Take the second membership's key out of forum_idx, so that its deletion
    // fails there after usernum_idx's key was removed.
    {
        using namespace ixcore;
        const FileNo forumIndex = static_cast<FileNo>(b.memberFile + 2);
        const std::vector<uint8_t> rec = memberRecord({2, 1, year2001});
        uint8_t key[maxKeyLength] = {};
        ASSERT_NE(buildKey(ix, forumIndex, rec.data(), key, 0), 0);
        ASSERT_EQ(deleteKey(ix, forumIndex, key, b.memberPos[1]), 0) << ix.ioError;
        ASSERT_EQ(closeAllFiles(ix), 0);
    }
    const ixtest::RunResult r = runPack(dir.path, {"30"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, frozenTimeLine + listingLine("Ann", "Lee", 1, date2001) +
                         listingLine("Bob", "Ray", 1, date2001) +
                         "  (kept: its index entries do not match the record; error 4)\n" +
                         listingLine("Cid", "Fox", 1, date2001) + reportLine(2));
    EXPECT_EQ(keysOf(activeOf(dir.path)), (std::vector<std::pair<uint32_t, uint16_t>>{{2, 1}}));
    const MemberIndexes idx = readMemberIndexes(dir / "DATA");
    ASSERT_EQ(idx.usernum.size(), 1u);
    EXPECT_EQ(idx.usernum[0].pos, b.memberPos[1]);
    EXPECT_TRUE(idx.forum.empty());
}

// A scan that fails for another reason than the end of the index reports
// what it deleted, says why it stopped, closes the files and exits with 1.
TEST(PackBoards, ScanFailureStopsWithAMessageAndExitCodeOne) {
    ixcore::Isam ix;
    ixtest::TempDir dir;
    const BuiltBoard b = buildBoard(ix, dir.path, {{"Ann", "Lee"}, {"Bob", "Ray"}, {"Cid", "Fox"}},
                                    {{1, 1, year2001}, {2, 1, year2001}, {3, 1, year2001}}, "Y", {}, true);
    ASSERT_FALSE(HasFailure());
    // Delete the second membership, then put its usernum_idx key back: the
    // index now leads to a deleted slot.
    {
        using namespace ixcore;
        const FileNo m = b.memberFile;
        const FileNo usernum = static_cast<FileNo>(m + 1);
        static uint8_t buffer[memberRecordLength];
        const uint8_t target[6] = {2, 0, 0, 0, 1, 0};
        ASSERT_EQ(equalRecord(ix, usernum, target, buffer), 0) << ix.isamError;
        ASSERT_EQ(deleteRecord(ix, m), 0) << ix.isamError;
        ASSERT_EQ(addKey(ix, usernum, target, b.memberPos[1], 0), 0) << ix.ioError;
        ASSERT_EQ(closeAllFiles(ix), 0);
    }
    const ixtest::RunResult r = runPack(dir.path, {"30"});
    EXPECT_EQ(r.exitCode, 1);
    const int error = ixcore::multiUser ? 160 : 114;
    EXPECT_EQ(r.out, frozenTimeLine + listingLine("Ann", "Lee", 1, date2001) + reportLine(1) +
                         "The scan stopped early: the next membership could not be read (the membership "
                         "changed or was deleted since it was read; error " +
                         std::to_string(error) + "); the memberships after it were not examined.\n");
    EXPECT_EQ(keysOf(activeOf(dir.path)), (std::vector<std::pair<uint32_t, uint16_t>>{{3, 1}}));
    // The files were closed as usual.
    const std::vector<uint8_t> data = ixtest::readFile(dir / "DATA/MEMBER.DAT");
    const std::vector<uint8_t> index = ixtest::readFile(dir / "DATA/MEMBER.IDX");
    EXPECT_EQ(headerOf(data).updateFlag, 0);
    EXPECT_EQ(headerOf(data).entryCount, 1u);
    EXPECT_EQ(headerOf(index).updateFlag, 0);
    EXPECT_EQ(headerOf(index, 64).updateFlag, 0);
}

// packnet deletes under the record's lock. Another program holding that
// lock keeps the membership; one that renews it before letting go keeps it
// too, since its date is judged again as re-read. Its forum was judged
// moments before and is not read again, nor is the next stale membership's,
// which the scan has already reached (its intent goes out with this
// deletion): a forum closed while the run waits stops only the memberships
// the scan reaches afterwards. Real clock: the run waits on a lock.
TEST(PackBoards, PacknetKeepsAMembershipLockedOrRenewedByAnotherProgram) {
    ixcore::Isam ix;
    if (!ixcore::multiUser) GTEST_SKIP() << "packsolo takes no locks";
    const RealClockDates dates = realClockDates();
    const int32_t now = dates.now;
    const int32_t old = dates.old;
    const std::string& oldDate = dates.oldListed;

    enum class Other { holds, renews, closesForum };
    struct Case {
        const char* name;
        Other other;
        std::string after;   // the output after the first listing line
        std::vector<std::pair<uint32_t, uint16_t>> kept;
    };
    const Case cases[] = {
        {"locked", Other::holds,
         "  (kept: another user holds a lock on it; error 42)\n" + listingLine("Bob", "Ray", 1, oldDate) +
             reportLine(1),
         {{1, 1}}},
        {"renewed", Other::renews,
         "  (kept: the membership changed since it was read)\n" + listingLine("Bob", "Ray", 1, oldDate) +
             reportLine(1),
         {{1, 1}}},
        {"forum closed", Other::closesForum, listingLine("Bob", "Ray", 1, oldDate) + reportLine(2), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ixtest::TempDir dir;
        const BuiltBoard b =
            buildBoard(ix, dir.path, {{"Ann", "Lee"}, {"Bob", "Ray"}}, {{1, 1, old}, {2, 1, old}}, "Y");
        ASSERT_FALSE(HasFailure());
        // The record lock of MEMBER (file 11): one byte at 11 << 24 | slot.
        const int lockFd = ::open((dir / "DATA/DUMMYLOK.DAT").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(lockFd, 0);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = static_cast<off_t>((11u << 24) | (b.memberPos[0] / 26u));
        fl.l_len = 1;
        ASSERT_EQ(::fcntl(lockFd, F_OFD_SETLK, &fl), 0);
        const std::string outPath = dir / "run.out";
        const pid_t run = ixtest::spawnProgram(packPath(), {"30"}, dir.path, outPath, {"TZ=UTC"});
        if (c.other != Other::holds) {
            // Once the run waits for the lock: change the files, then let go.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!ixtest::sleepingInLockWait(run) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_TRUE(ixtest::sleepingInLockWait(run)) << "the run was never seen waiting for the lock";
            if (c.other == Other::renews) {
                const int fd = ::open((dir / "DATA/MEMBER.DAT").c_str(), O_RDWR);
                uint8_t joined[4];
                ixcore::put32le(joined, static_cast<uint32_t>(now));
                EXPECT_EQ(::pwrite(fd, joined, 4, static_cast<off_t>(b.memberPos[0] + 14)), 4);
                ::close(fd);
            } else {
                const int fd = ::open((dir / "DATA/FORUM.DAT").c_str(), O_RDWR);
                EXPECT_EQ(::pwrite(fd, "N", 1, ixcore::forumActiveFlagOffset), 1);
                ::close(fd);
            }
            struct flock un = fl;
            un.l_type = F_UNLCK;
            ::fcntl(lockFd, F_OFD_SETLK, &un);
        }
        ixtest::RunResult r;
        r.exitCode = ixtest::waitExitCode(run);
        r.out = ixtest::readText(outPath);
        ::close(lockFd);
        EXPECT_EQ(r.exitCode, 0);
        const size_t scan = r.out.find("\n\n");
        ASSERT_NE(scan, std::string::npos) << r.out;
        EXPECT_EQ(r.out.substr(scan + 2), listingLine("Ann", "Lee", 1, oldDate) + c.after);
        EXPECT_EQ(keysOf(activeOf(dir.path)), c.kept);
    }
}

}  // namespace

namespace {

using namespace ixtest;

// Each listing line names its own user: several memberships of one user,
// a missing user's (no names, never the previous user's) and users one
// after the other.
TEST(PackBoards, ConsecutiveMembershipsOfOneUserListTheirOwnNames) {
    ixcore::Isam ix;
    ixtest::TempDir dir;
    buildBoard(ix, dir.path, {{"Ann", "Lee"}, {"Bob", "Ray"}, {"Cid", "Fox"}},
               {{1, 1, year2001}, {1, 2, year2001}, {1, 3, year2001}, {2, 1, year2001}, {3, 1, year2001},
                {3, 3, year2001}, {9, 1, year2001}, {9, 3, year2001}, {10, 1, year2001}},
               "YyY");
    const ixtest::RunResult r = runPack(dir.path, {"30"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, frozenTimeLine + listingLine("Ann", "Lee", 1, date2001) + listingLine("Ann", "Lee", 3, date2001) +
                         listingLine("Bob", "Ray", 1, date2001) + listingLine("Cid", "Fox", 1, date2001) +
                         listingLine("Cid", "Fox", 3, date2001) + listingLine("", "", 1, date2001) +
                         listingLine("", "", 3, date2001) + listingLine("", "", 1, date2001) + reportLine(8));
    EXPECT_EQ(keysOf(activeOf(dir.path)), (std::vector<std::pair<uint32_t, uint16_t>>{{1, 2}}));
}

uint64_t readsOfRun(const std::string& dir) {
    const std::string report = dir + "/calls.txt";
    const ixtest::RunResult r =
        ixtest::runProgram(ixtest::packPath(), {"30"}, dir,
                           {"TZ=UTC", std::string(ixcore::dosSyscallReportVariable) + "=" + report,
                            // The scan's own reads, not the blocks packsolo's cache reads for them,
                            // of every record (packsolo's date sieve off).
                            std::string(ixcore::dosBlockCacheVariable) + "=off", "IXCORE_DATE_SIEVE=off"},
                           frozenClock);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    std::istringstream in(ixtest::readText(report));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("reads=", 0) == 0) return std::stoull(line.substr(6));
    ADD_FAILURE() << "no reads line in " << report;
    return 0;
}

// Five stale memberships of one user against five of five users, on boards
// of the same shape: packsolo, alone on USERS, reads the one user once;
// packnet reads the user again for every listing line.
TEST(PackBoards, PacksoloLooksUpAUserOnceForItsConsecutiveMemberships) {
    ixcore::Isam ix;
    const std::vector<BoardUser> users = {{"A", "A"}, {"B", "B"}, {"C", "C"}, {"D", "D"}, {"E", "E"}};
    ixtest::TempDir oneUser, fiveUsers;
    buildBoard(ix, oneUser.path, users,
               {{1, 1, year2001}, {1, 2, year2001}, {1, 3, year2001}, {1, 4, year2001}, {1, 5, year2001}}, "YYYYY");
    buildBoard(ix, fiveUsers.path, users,
               {{1, 1, year2001}, {2, 2, year2001}, {3, 3, year2001}, {4, 4, year2001}, {5, 5, year2001}}, "YYYYY");
    ASSERT_FALSE(HasFailure());
    const uint64_t one = readsOfRun(oneUser.path), five = readsOfRun(fiveUsers.path);
    if constexpr (ixcore::multiUser)
        EXPECT_EQ(one, five);
    else
        EXPECT_GE(five, one + 4);   // at least the four user records not read again
    EXPECT_TRUE(activeOf(oneUser.path).empty());
    EXPECT_TRUE(activeOf(fiveUsers.path).empty());
}

}  // namespace

namespace {

// Memberships of users 1 .. count/5 in forums 1 .. 5; those of forum 5 (not
// active) are dated 2001 when oldOnes is set, every other one a day before
// the frozen clock. Nothing is deleted.
std::vector<BoardMember> recentMembers(unsigned count, bool oldOnes) {
    constexpr int32_t dayBeforeClock = 1797940800 - 86400;
    std::vector<BoardMember> members;
    for (unsigned i = 0; i < count; ++i) {
        const uint16_t forum = static_cast<uint16_t>(1 + i % 5);
        members.push_back({1 + i / 5, forum, oldOnes && forum == 5 ? year2001 : dayBeforeClock});
    }
    return members;
}

}  // namespace

// The scan takes each leaf of usernum_idx with one read and each membership
// with one more; the forum record is read only for a membership old enough
// to go. Counted on boards that differ in one thing each.
TEST(PackBoards, ScanReadsEachMembershipOnceAndTheForumOnlyOfOldOnes) {
    ixcore::Isam ix;
    std::vector<BoardUser> users;
    for (int i = 1; i <= 120; ++i) users.push_back({"U" + std::to_string(i), "U"});
    ixtest::TempDir small, large, someOld;
    buildBoard(ix, small.path, users, recentMembers(300, false), "YYYYn");
    buildBoard(ix, large.path, users, recentMembers(600, false), "YYYYn");
    buildBoard(ix, someOld.path, users, recentMembers(300, true), "YYYYn");
    ASSERT_FALSE(HasFailure());
    const uint64_t reads300 = readsOfRun(small.path), reads600 = readsOfRun(large.path);
    const uint64_t readsOld = readsOfRun(someOld.path);
    // 300 memberships more: their records, and the few leaves that hold them.
    EXPECT_GE(reads600 - reads300, 300u);
    EXPECT_LE(reads600 - reads300, 330u);
    // 60 old memberships of an inactive forum: one forum read each, kept.
    EXPECT_EQ(readsOld - reads300, 60u);
    EXPECT_EQ(activeOf(someOld.path).size(), 300u);
}
