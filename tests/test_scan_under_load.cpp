// SPDX-License-Identifier: MIT
// Scans of packnet's record layer under load, through real processes: one
// process adds, rewrites under other keys and deletes memberships all the
// time while this one walks usernum_idx again and again. Every walk must
// reach the end and meet every membership that was there throughout.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "files/build.h"
#include "files/bytes.h"
#include "files/errors.h"
#include "index/pool.h"
#include "isam/isam.h"
#include "isam/maintain.h"
#include "isam/retrieve.h"
#include "isam/scan.h"
#include "locks/lock_mode.h"
#include "pack/board.h"
#include "pack/date_rule.h"
#include "pack/date_sieve.h"
#include "platform/dos.h"
#include "support/test_support.h"

namespace {

using namespace ixcore;
using Key = std::string;   // the 6 stored bytes of usernum_idx: user, then forum

Key keyOf(const uint8_t* record) { return Key(reinterpret_cast<const char*>(record + memberUserNumberOffset), 6); }

Key memberKey(uint32_t user, uint16_t forum) {
    uint8_t k[6];
    put32le(k, user);
    put16le(k + 4, forum);
    return Key(reinterpret_cast<const char*>(k), 6);
}

// The library started in this process on the board in dir, as packnet opens
// it: MEMBER under its fixed number (memberFile()).
bool openBoard(Isam& ix, BoardSets& sets, const std::string& dir) {
    if (startIsam(ix, boardNodeBuffers, boardFileNumbers, boardSectorsPerNode) != 0) return false;
    std::snprintf(sets.dummylokName, sizeof sets.dummylokName, "%s/DATA/DUMMYLOK", dir.c_str());
    std::snprintf(sets.memberName, sizeof sets.memberName, "%s/DATA/MEMBER", dir.c_str());
    return openFileSet(ix, &sets.dummylokSet) == 0 && openFileSet(ix, &sets.memberSet) == 0 &&
           sets.memberSet.assignedFileNo == memberFileNo;
}

FileNo memberFile() { return memberFileNo; }
FileNo usernumIndex() { return static_cast<FileNo>(memberFileNo + usernumIndexOffset); }

// The buffers outlive every call: the library keeps the last one's address.
uint8_t scanBuffer[memberRecordLength];
uint8_t loadBuffer[memberRecordLength];
uint8_t newBuffer[memberRecordLength];

// The load: memberships of board users in forums the board has none of
// (0xF001 .. 0xF004), so their keys lie among the board's own. Each step adds
// one that is missing, or finds one that is there and, under its record lock,
// deletes it or rewrites it under another missing key. The board's own
// memberships are never touched. Runs until stopFile appears; exit 0, or 3
// after a change that failed and was not undone.
[[noreturn]] void runLoad(const std::string& dir, const std::vector<uint32_t>& users, const std::string& stopFile,
                          int readyPipe) {
    Isam ix;
    BoardSets sets;
    if (!openBoard(ix, sets, dir)) ::_exit(2);
    std::mt19937 rng(7);
    std::vector<Key> keys;
    for (uint32_t u : users)
        for (uint16_t forum = 0xF001; forum <= 0xF004; ++forum) keys.push_back(memberKey(u, forum));
    std::set<Key> present;
    auto fill = [&](uint8_t* record, const Key& key) {
        for (unsigned i = 0; i < memberRecordLength; ++i) record[i] = static_cast<uint8_t>(rng() % 255);
        std::memcpy(record + memberUserNumberOffset, key.data(), key.size());
        put32le(record + memberLastJoinedOffset, static_cast<uint32_t>(dosTimeNow()));
    };
    auto missingKey = [&]() -> Key {
        for (int tries = 0; tries < 20; ++tries) {
            const Key& k = keys[rng() % keys.size()];
            if (present.count(k) == 0) return k;
        }
        return Key();
    };
    const char ready = 'r';
    if (::write(readyPipe, &ready, 1) != 1) ::_exit(2);
    ::close(readyPipe);
    int failures = 0;
    while (!ixtest::fileExists(stopFile)) {
        const Key& key = keys[rng() % keys.size()];
        if (present.count(key) == 0) {
            fill(loadBuffer, key);
            setLockMode(ix, LOCK_ON_READ);
            const int16_t e = addRecord(ix, memberFile(), loadBuffer);
            setLockMode(ix, LOCK_OFF);
            if (e == 0) present.insert(key);
            else if (e == ROLLBACK_FAILED) ++failures;
            continue;
        }
        if (equalRecord(ix, usernumIndex(), reinterpret_cast<const uint8_t*>(key.data()), loadBuffer) != 0) continue;
        setLockMode(ix, LOCK_ON_READ);
        int16_t e = rereadRecord(ix, memberFile(), loadBuffer);
        if (e == 0 && keyOf(loadBuffer) == key) {
            const Key other = missingKey();
            if (rng() % 2 == 0 || other.empty()) {
                e = deleteRecord(ix, memberFile());
                if (e == 0) present.erase(key);
            } else {
                fill(newBuffer, other);
                e = rewriteRecord(ix, memberFile(), newBuffer);
                if (e == 0) {
                    present.erase(key);
                    present.insert(other);
                }
            }
            if (e == ROLLBACK_FAILED) ++failures;
        }
        setLockMode(ix, LOCK_OFF);
    }
    const bool closed = closeAllFiles(ix) == 0;
    ::_exit(failures == 0 && closed ? 0 : 3);
}

class ScanUnderLoad : public ::testing::Test {
protected:
    void SetUp() override {
        if constexpr (!multiUser) GTEST_SKIP() << "packsolo has its files to itself";
    }
};

TEST_F(ScanUnderLoad, EveryScanReachesTheEndAndMeetsEveryMembershipThatStayed) {
    ixcore::Isam ix;
    ixtest::TempDir tmp;
    const std::string dir = tmp / "board";
    const ixtest::RunResult made = ixtest::runProgram(
        ixtest::toolPath("mkboard"), {"--users", "300", "--forums", "8", "--members", "1500", "--seed", "19", dir}, "");
    ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
    // A run that deletes nothing makes the lock file before the processes start.
    const ixtest::RunResult first = ixtest::runProgram(ixtest::packnetPath(), {"24000"}, dir);
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;

    // The memberships of the board before the load, by a scan of their own.
    BoardSets sets;
    ASSERT_TRUE(openBoard(ix, sets, dir)) << ix.isamError;
    std::vector<Key> stayed;
    std::vector<int32_t> joined;   // of each stayed membership, as the date rule reads it
    std::set<uint32_t> userSet;
    int16_t e = firstRecord(ix, usernumIndex(), scanBuffer);
    while (e == 0) {
        stayed.push_back(keyOf(scanBuffer));
        joined.push_back(adjustedJoined(get32le(scanBuffer + memberLastJoinedOffset)));
        userSet.insert(get32le(scanBuffer + memberUserNumberOffset));
        e = nextRecord(ix, usernumIndex(), scanBuffer);
    }
    ASSERT_EQ(e, NO_RECORD);
    ASSERT_EQ(closeAllFiles(ix), 0);
    ASSERT_GT(stayed.size(), 1000u);
    // A cut-off in the middle of the board's dates: the sieve's scans pass
    // the younger half by, and must still hand out every older one.
    std::vector<int32_t> sorted = joined;
    std::sort(sorted.begin(), sorted.end());
    const int32_t cutOff = sorted[sorted.size() / 2];
    std::vector<Key> staleStayed;
    for (size_t i = 0; i < stayed.size(); ++i)
        if (joinedBefore(joined[i], cutOff)) staleStayed.push_back(stayed[i]);
    ASSERT_GT(staleStayed.size(), 100u);
    ASSERT_LT(staleStayed.size(), stayed.size() - 100);
    // Every third user gets memberships of the load, spread over the index.
    std::vector<uint32_t> loadUsers;
    for (uint32_t u : userSet)
        if (u % 3 == 0) loadUsers.push_back(u);

    const std::string stopFile = tmp / "stop";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t load = ::fork();
    ASSERT_GE(load, 0);
    if (load == 0) {
        ::close(ready[0]);
        runLoad(dir, loadUsers, stopFile, ready[1]);
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the load process did not start";
    ::close(ready[0]);

    // Scans until the race has been met a few times, at most for 30 s each:
    // first by the library's steps, then by the pack run's leaf-at-a-time
    // cursor, whose copy of a leaf the load makes stale all the time.
    ASSERT_TRUE(openBoard(ix, sets, dir)) << ix.isamError;
    const uint64_t searchesBefore = ix.changedRecordSearches;
    const uint64_t waitsBefore = ix.changedRecordWaits;
    const uint64_t unsettledBefore = ix.unsettledNodeReads;
    int scans = 0;
    uint64_t copyRefusals = 0;   // of every cursor scan so far
    std::vector<std::string> problems;
    uint64_t passedBy = 0;       // entries the sieved scans passed unread
    const auto scanUntil = [&](bool byCursor, const std::function<uint64_t()>& racesMet, bool sieved = false) {
        const uint64_t before = racesMet();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        const std::string how = sieved ? "sieved cursor scan " : byCursor ? "cursor scan " : "scan ";
        while (std::chrono::steady_clock::now() < deadline && racesMet() - before < 20 && problems.empty()) {
            ++scans;
            std::vector<Key> met;
            ScanCursor cursor;
            // The sieve's pass is taken while the load goes on, as packnet
            // takes it: its notes are hints that the load outdates at once.
            ixcore::DateSieve sieve;
            if (sieved) sieve = sieveByDate(ix, usernumIndex(), cutOff);
            e = byCursor ? scanFirst(ix, cursor, usernumIndex(), scanBuffer, passByDate(sieve, usernumIndex()))
                         : firstRecord(ix, usernumIndex(), scanBuffer);
            passedBy += cursor.passedOver;
            while (e == 0) {
                met.push_back(keyOf(scanBuffer));
                e = byCursor ? scanNext(ix, cursor, scanBuffer) : nextRecord(ix, usernumIndex(), scanBuffer);
                passedBy += cursor.passedOver;
            }
            copyRefusals += cursor.copyRefusals;
            const std::string name = how + std::to_string(scans);
            if (sieved) {
                // Every membership older than the cut-off that stayed is
                // handed out, whatever the load did to the slots the pass read.
                std::vector<Key> missedStale;
                std::set_difference(staleStayed.begin(), staleStayed.end(), met.begin(), met.end(),
                                    std::back_inserter(missedStale));
                if (!missedStale.empty())
                    problems.push_back(name + " missed " + std::to_string(missedStale.size()) +
                                       " old memberships that stayed");
                if (!std::is_sorted(met.begin(), met.end()) || std::adjacent_find(met.begin(), met.end()) != met.end())
                    problems.push_back(name + " met keys out of order or twice");
                if (e != NO_RECORD)
                    problems.push_back(name + " stopped with error " + std::to_string(e) + " after " +
                                       std::to_string(met.size()));
                continue;
            }
            if (e != NO_RECORD)
                problems.push_back(name + " stopped with error " + std::to_string(e) + " after " +
                                   std::to_string(met.size()));
            if (!std::is_sorted(met.begin(), met.end()) || std::adjacent_find(met.begin(), met.end()) != met.end())
                problems.push_back(name + " met keys out of order or twice");
            std::vector<Key> missed;
            std::set_difference(stayed.begin(), stayed.end(), met.begin(), met.end(), std::back_inserter(missed));
            if (!missed.empty())
                problems.push_back(name + " missed " + std::to_string(missed.size()) + " memberships that stayed");
        }
        return racesMet() - before;
    };
    scanUntil(false, [&] { return ix.changedRecordSearches; });
    const uint64_t searchesAgain = ix.changedRecordSearches - searchesBefore;
    const uint64_t waited = ix.changedRecordWaits - waitsBefore;
    const int libraryScans = scans;
    const uint64_t staleCopies = scanUntil(true, [&] { return copyRefusals; });
    const int unsievedScans = scans;
    const uint64_t refusalsBefore = copyRefusals;
    scanUntil(true, [&] { return copyRefusals; }, true);
    const uint64_t sievedRefusals = copyRefusals - refusalsBefore;
    const uint64_t unsettled = ix.unsettledNodeReads - unsettledBefore;
    EXPECT_EQ(closeAllFiles(ix), 0);

    // packnet itself under the same load: each run reaches the end.
    for (int run = 0; run < 5; ++run) {
        const ixtest::RunResult r = ixtest::runProgram(ixtest::packnetPath(), {"24000"}, dir);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find("stopped early"), std::string::npos) << r.out;
    }

    ixtest::writeFile(stopFile, {});
    int status = 0;
    ASSERT_EQ(::waitpid(load, &status, 0), load);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "load process status " << status;

    for (const std::string& p : problems) ADD_FAILURE() << p;
    // The load met the scans' reads, also in the middle of a rewrite:
    // without that the test proves nothing.
    EXPECT_GT(searchesAgain, 0u) << libraryScans << " scans";
    EXPECT_GT(waited, 0u) << libraryScans << " scans";
    EXPECT_GT(staleCopies, 0u) << unsievedScans - libraryScans << " cursor scans";
    // The sieve passed the younger half by, while the load made copies stale.
    EXPECT_GE(passedBy, (stayed.size() - staleStayed.size()) * static_cast<uint64_t>(scans - unsievedScans) / 2)
        << scans - unsievedScans << " sieved scans";
    EXPECT_GT(sievedRefusals, 0u) << scans - unsievedScans << " sieved scans";
    std::printf("scan under load: %d scans, %llu searches made again, %llu of them after a wait for a change; "
                "%d cursor scans, %llu records changed after their leaf was copied; "
                "%llu node reads met a write of the node\n",
                libraryScans, static_cast<unsigned long long>(searchesAgain), static_cast<unsigned long long>(waited),
                unsievedScans - libraryScans, static_cast<unsigned long long>(staleCopies),
                static_cast<unsigned long long>(unsettled));
    const ixtest::RunResult check = ixtest::runProgram(ixtest::toolPath("ixcheck"), {dir}, "");
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
}

}  // namespace
