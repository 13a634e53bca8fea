// SPDX-License-Identifier: MIT
// packnet's lock file made whole or not at all, through real runs: leftovers
// of stopped runs, runs killed while making it, a run that finds another
// making it, and runs that start together on a board without one.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "files/build.h"
#include "platform/dos.h"
#include "platform/process.h"
#include "support/test_support.h"
#include "support/pack_board.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

class LockFile : public ::testing::Test {
protected:
    void SetUp() override {
        if constexpr (!ixcore::multiUser) GTEST_SKIP() << "only packnet makes the lock file";
    }
};

// The board-small fixture without its lock file.
std::string boardWithoutLockFile(const ixtest::TempDir& tmp, const std::string& name = "board") {
    const std::string dir = tmp / name;
    ixtest::copyFixture("board-small", dir);
    fs::remove(dir + "/DATA/DUMMYLOK.DAT");
    return dir;
}

// The 64-byte header every whole lock file starts with, as the fixture's
// writer made it; the rest is filler of no meaning.
Bytes fixtureHeader() {
    const Bytes b = ixtest::readFile(ixtest::fixturesDir() + "/board-small/DATA/DUMMYLOK.DAT");
    return Bytes(b.begin(), b.begin() + 64);
}

// Bytes 8-9 hold the mode of the last open: 2 as creation stores it, 3 once
// a run has opened the file shared.
void expectWholeLockFile(const std::string& dir) {
    Bytes b = ixtest::readFile(dir + "/DATA/DUMMYLOK.DAT");
    ASSERT_EQ(b.size(), 128u);
    EXPECT_TRUE(b[8] == 2 || b[8] == 3) << int{b[8]};
    b[8] = 3;
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 64), fixtureHeader());
    EXPECT_FALSE(ixtest::fileExists(dir + "/DATA/DUMMYLOK.TMP"));
}

ixtest::RunResult packnet(const std::string& dir) {
    return ixtest::runProgram(ixtest::packnetPath(), {"30"}, dir, {"TZ=UTC"}, ixtest::frozenClock);
}

pid_t spawnPacknet(const std::string& dir, const std::string& outPath) {
    return ixtest::spawnProgram(ixtest::packnetPath(), {"30"}, dir, outPath);
}

int waitFor(pid_t pid) { return ixtest::waitExitCode(pid); }

// Whatever a stopped run left under the temporary name, the next run removes
// it, makes the lock file whole and packs the board as always.
TEST_F(LockFile, MadeWholeWhateverAStoppedRunLeftUnderTheTemporaryName) {
    const struct {
        const char* name;
        Bytes temporary;   // empty name: no temporary at all
        bool present;
    } cases[] = {
        {"no temporary", {}, false},
        {"an empty temporary (stopped before its first write)", {}, true},
        {"a zeroed temporary (stopped before its header)", Bytes(128, 0), true},
        {"a whole temporary never linked", ixtest::readFile(ixtest::fixturesDir() + "/board-small/DATA/DUMMYLOK.DAT"),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ixtest::TempDir tmp;
        const std::string dir = boardWithoutLockFile(tmp);
        if (c.present) ixtest::writeFile(dir + "/DATA/DUMMYLOK.TMP", c.temporary);
        const ixtest::RunResult r = packnet(dir);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(r.out, ixtest::readText(ixtest::fixturesDir() + "/board-small/expected-30.txt"));
        expectWholeLockFile(dir);
    }
}

// Killed at each write while it makes the lock file, and at the first one
// after: the lock file is then missing or whole, never half made, and the
// next run goes on. Killed before the lock file is in place, the board is
// untouched and the next run gives the full listing.
TEST_F(LockFile, ARunKilledWhileMakingItLeavesNoHalfMadeFile) {
    for (int write = 1; write <= 3; ++write) {
        SCOPED_TRACE("killed before write " + std::to_string(write));
        ixtest::TempDir tmp;
        const std::string dir = boardWithoutLockFile(tmp);
        // Without the fake clock, whose wrapper would report the kill as an exit.
        const ixtest::RunResult killed = ixtest::runProgram(
            ixtest::packnetPath(), {"30"}, dir, {"TZ=UTC", "IXCORE_KILL_AFTER_WRITES=" + std::to_string(write)});
        ASSERT_EQ(killed.signal, SIGKILL) << killed.out << killed.err;
        const bool inPlace = ixtest::fileExists(dir + "/DATA/DUMMYLOK.DAT");
        EXPECT_EQ(inPlace, write > 2);
        if (inPlace) expectWholeLockFile(dir);

        const ixtest::RunResult next = packnet(dir);
        EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
        if (!inPlace) {
            EXPECT_EQ(next.out, ixtest::readText(ixtest::fixturesDir() + "/board-small/expected-30.txt"));
        }
        expectWholeLockFile(dir);
    }
}

// A lock file that is there but not whole (as older runs left it) is never
// replaced or repaired: the run stops as before and leaves it, and nothing else.
TEST_F(LockFile, ALockFileThatIsThereIsNeverReplaced) {
    ixtest::TempDir tmp;
    const std::string dir = boardWithoutLockFile(tmp);
    ixtest::writeFile(dir + "/DATA/DUMMYLOK.DAT", Bytes(37, 0));
    const ixtest::RunResult r = packnet(dir);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("Can't open DATA\\DUMMYLOK!"), std::string::npos) << r.out;
    EXPECT_EQ(ixtest::readFile(dir + "/DATA/DUMMYLOK.DAT"), Bytes(37, 0));
    EXPECT_FALSE(ixtest::fileExists(dir + "/DATA/DUMMYLOK.TMP"));
}

// This process makes the lock file as packnet does, slowly: it holds the
// temporary open from its creation. A run started meanwhile waits, leaves
// the temporary alone, and then opens the very file this process linked into
// place. The clock is the real one: the run sleeps between its looks.
TEST_F(LockFile, ARunThatFindsItBeingMadeWaitsAndOpensTheMakersFile) {
    ixtest::TempDir tmp;
    const std::string dir = boardWithoutLockFile(tmp);
    const std::string temporary = dir + "/DATA/DUMMYLOK.TMP";
    const std::string final = dir + "/DATA/DUMMYLOK.DAT";
    const int16_t handle = ixcore::dosCreateNew(temporary.c_str());
    ASSERT_GE(handle, 0);

    const pid_t run = spawnPacknet(dir, tmp / "run.out");
    // Seen sleeping between two looks, and not ended: it waits for the maker.
    int status = 0;
    pid_t ended = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((ended = ::waitpid(run, &status, WNOHANG)) == 0 && !ixtest::sleepingInLockWait(run) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(ended, 0) << "the run did not wait:\n" << ixtest::readText(tmp / "run.out");
    EXPECT_TRUE(ixtest::sleepingInLockWait(run)) << "the run was never seen waiting";
    EXPECT_FALSE(ixtest::fileExists(final));
    EXPECT_TRUE(ixtest::fileExists(temporary));

    Bytes whole = ixtest::readFile(ixtest::fixturesDir() + "/board-small/DATA/DUMMYLOK.DAT");
    ASSERT_EQ(ixcore::dosWriteAt(handle, 0, whole.data(), static_cast<uint16_t>(whole.size())), 128);
    ASSERT_EQ(ixcore::dosSyncHandle(handle), 0);
    struct stat made;
    ASSERT_EQ(::fstat(handle, &made), 0);
    ASSERT_EQ(ixcore::dosClose(handle), 0);
    ASSERT_EQ(ixcore::dosLinkNew(temporary.c_str(), final.c_str()), 0);
    ASSERT_EQ(ixcore::dosRemove(temporary.c_str()), 0);

    EXPECT_EQ(waitFor(run), 0) << ixtest::readText(tmp / "run.out");
    EXPECT_NE(ixtest::readText(tmp / "run.out").find("Number of records deleted"), std::string::npos);
    struct stat after;
    ASSERT_EQ(::stat(final.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, made.st_ino) << "the run replaced the maker's file";
    expectWholeLockFile(dir);
}

// Runs started together on boards without a lock file, round after round:
// whichever makes it, every run opens it and goes on, and one whole lock file
// is left, with nothing stale for a last run.
TEST_F(LockFile, RunsThatFindItMissingAtOnceAllGoOn) {
    constexpr int rounds = 20;
    constexpr int runsPerRound = 3;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ixtest::TempDir tmp;
        const std::string dir = boardWithoutLockFile(tmp);
        std::vector<pid_t> runs;
        for (int k = 0; k < runsPerRound; ++k) runs.push_back(spawnPacknet(dir, tmp / ("run" + std::to_string(k))));
        for (int k = 0; k < runsPerRound; ++k) {
            const int code = waitFor(runs[static_cast<size_t>(k)]);
            const std::string text = ixtest::readText(tmp / ("run" + std::to_string(k)));
            EXPECT_EQ(code, 0) << text;
            EXPECT_EQ(text.find("Can't open"), std::string::npos) << text;
        }
        expectWholeLockFile(dir);
        // Nothing stale is left for a last run.
        const ixtest::RunResult last = ixtest::runProgram(ixtest::packnetPath(), {"30"}, dir, {"TZ=UTC"});
        EXPECT_EQ(last.exitCode, 0) << last.out;
        EXPECT_NE(last.out.find("Number of records deleted: \033[1;31m0\033[0m"), std::string::npos) << last.out;
    }
}

}  // namespace

namespace {

// The name services the lock file is made with, on real files.
TEST(PlatformNames, LinkNeverReplacesAndTellsWhatWasThere) {
    ixtest::TempDir tmp;
    const std::string a = tmp / "A.TMP";
    const std::string b = tmp / "B.DAT";
    ixtest::writeFile(a, {1, 2, 3});
    ixtest::writeFile(b, {9});
    EXPECT_EQ(ixcore::dosLinkNew(a.c_str(), b.c_str()), ixcore::dosExists);
    EXPECT_EQ(ixtest::readFile(b), Bytes{9});
    EXPECT_EQ(ixcore::dosLinkNew((tmp / "NONE.TMP").c_str(), (tmp / "C.DAT").c_str()), ixcore::dosMissing);
    EXPECT_FALSE(ixtest::fileExists(tmp / "C.DAT"));

    const std::string c = tmp / "C.DAT";
    ASSERT_EQ(ixcore::dosLinkNew(a.c_str(), c.c_str()), 0);
    const int16_t handle = ixcore::dosOpen(a.c_str(), ixcore::DosAccess::readOnly, ixcore::DosSharing::noLock);
    ASSERT_GE(handle, 0);
    EXPECT_TRUE(ixcore::dosSameFile(handle, c.c_str()));
    EXPECT_FALSE(ixcore::dosSameFile(handle, b.c_str()));
    EXPECT_EQ(ixcore::dosRemove(a.c_str()), 0);
    EXPECT_FALSE(ixcore::dosSameFile(handle, a.c_str()));
    EXPECT_EQ(ixtest::readFile(c), (Bytes{1, 2, 3}));
    EXPECT_EQ(ixcore::dosSyncHandle(handle), 0);
    EXPECT_EQ(ixcore::dosSyncDirectoryOf(c.c_str()), 0);
    EXPECT_EQ(ixcore::dosClose(handle), 0);
}

// A lock byte is seen held only when another open file description holds
// it, and looking takes nothing: the holder's own unlock and a third open's
// lock go through as before.
TEST(PlatformNames, LockByteHeldElsewhereIsSeenWithoutTakingIt) {
    ixtest::TempDir tmp;
    const std::string path = tmp / "LOCK.DAT";
    ixtest::writeFile(path, Bytes(128, 0));
    using ixcore::DosAccess;
    using ixcore::DosSharing;
    const int16_t mine = ixcore::dosOpen(path.c_str(), DosAccess::readWrite, DosSharing::noLock);
    const int16_t other = ixcore::dosOpen(path.c_str(), DosAccess::readWrite, DosSharing::noLock);
    ASSERT_GE(mine, 0);
    ASSERT_GE(other, 0);
    constexpr uint32_t address = 0x0B000042;
    EXPECT_FALSE(ixcore::dosByteLockedElsewhere(mine, address));
    ASSERT_EQ(ixcore::dosLockByte(other, address), ixcore::DosLockResult::done);
    EXPECT_TRUE(ixcore::dosByteLockedElsewhere(mine, address));
    EXPECT_FALSE(ixcore::dosByteLockedElsewhere(mine, address + 1));
    EXPECT_FALSE(ixcore::dosByteLockedElsewhere(other, address));   // its own lock
    EXPECT_EQ(ixcore::dosUnlockByte(other, address), ixcore::DosLockResult::done);
    EXPECT_FALSE(ixcore::dosByteLockedElsewhere(mine, address));
    EXPECT_EQ(ixcore::dosLockByte(mine, address), ixcore::DosLockResult::done);
    EXPECT_EQ(ixcore::dosUnlockByte(mine, address), ixcore::DosLockResult::done);
    EXPECT_EQ(ixcore::dosClose(other), 0);
    EXPECT_EQ(ixcore::dosClose(mine), 0);
}

// The bytes a handle holds in a range are its own, both ends included, and
// leave with their unlock and with the handle; the set never misses a byte,
// since a lock it has no room for is refused.
TEST(PlatformNames, HeldBytesOfARangeAreTheHandlesOwn) {
    ixtest::TempDir tmp;
    const std::string path = tmp / "LOCK.DAT";
    ixtest::writeFile(path, Bytes(128, 0));
    using ixcore::DosAccess;
    using ixcore::DosLockResult;
    using ixcore::DosSharing;
    const int16_t mine = ixcore::dosOpen(path.c_str(), DosAccess::readWrite, DosSharing::noLock);
    const int16_t other = ixcore::dosOpen(path.c_str(), DosAccess::readWrite, DosSharing::noLock);
    ASSERT_GE(mine, 0);
    ASSERT_GE(other, 0);
    for (const uint32_t a : {0x0B000000u, 0x0BFFFFFFu, 0x0C000000u, 0x0AFFFFFFu})
        ASSERT_EQ(ixcore::dosLockByte(mine, a), DosLockResult::done);
    ASSERT_EQ(ixcore::dosLockByte(other, 0x0B000001u), DosLockResult::done);

    uint32_t got[4] = {};
    ASSERT_EQ(ixcore::dosHeldBytesIn(mine, 0x0B000000u, 0x0BFFFFFFu, got, 4), 2u);
    std::sort(got, got + 2);
    EXPECT_EQ(got[0], 0x0B000000u);
    EXPECT_EQ(got[1], 0x0BFFFFFFu);
    EXPECT_EQ(ixcore::dosHeldBytesIn(mine, 0x0B000001u, 0x0BFFFFFEu, got, 4), 0u);   // the other's byte is not mine
    EXPECT_EQ(ixcore::dosHeldBytesIn(other, 0x0B000000u, 0x0BFFFFFFu, got, 4), 1u);
    // The count is all of them even where the list has room for fewer.
    got[1] = 0;
    EXPECT_EQ(ixcore::dosHeldBytesIn(mine, 0, 0xFFFFFFFFu, got, 1), 4u);
    EXPECT_EQ(got[1], 0u);
    EXPECT_TRUE(ixcore::dosHoldsByte(mine, got[0]));
    ASSERT_EQ(ixcore::dosUnlockByte(mine, 0x0BFFFFFFu), DosLockResult::done);
    EXPECT_EQ(ixcore::dosHeldBytesIn(mine, 0x0B000000u, 0x0BFFFFFFu, got, 4), 1u);

    // Filled up to its bound, the set refuses a lock rather than forget one.
    for (uint32_t a = 1; ixcore::dosHeldByteCount(mine) < static_cast<int>(ixcore::dosMaxHeldBytes); ++a)
        ASSERT_EQ(ixcore::dosLockByte(mine, 0x01000000u + a), DosLockResult::done);
    EXPECT_EQ(ixcore::dosLockByte(mine, 0x02000000u), DosLockResult::refused);
    EXPECT_FALSE(ixcore::dosHoldsByte(mine, 0x02000000u));
    EXPECT_EQ(ixcore::dosLockByte(other, 0x02000000u), DosLockResult::done);   // nothing was taken

    EXPECT_EQ(ixcore::dosClose(mine), 0);
    EXPECT_EQ(ixcore::dosHeldBytesIn(mine, 0, 0xFFFFFFFFu, got, 4), 0u);
    EXPECT_EQ(ixcore::dosClose(other), 0);
}

}  // namespace

namespace {

// A scratch armed is removed (files, then the directory) by dosRemoveScratch
// and by a stop signal, which then ends the process as it would have; once
// removed, or when refused, nothing more is removed. Each case runs in a child,
// since arming puts the process's signal handlers in place.
TEST(PlatformScratch, ArmedNamesGoAtRemovalAndAtAStopSignal) {
    ixtest::TempDir tmp;
    const std::string dir = tmp / "scratch";
    const std::string data = dir + "/SET.DAT", index = dir + "/SET.IDX";
    const auto make = [&] {
        fs::create_directories(dir);
        ixtest::writeFile(data, Bytes(16, 1));
        ixtest::writeFile(index, Bytes(16, 2));
    };
    const char* const files[] = {data.c_str(), index.c_str()};
    // The child's exit status: 0 when every check in it held, else the first
    // that failed. It ends by exit, so that its exit hooks run.
    const auto inChild = [](const auto& body) {
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) std::exit(body());
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    };

    make();
    const int removals = inChild([&] {
        if (!ixcore::dosArmScratch(dir.c_str(), files, 2)) return 1;
        ixcore::dosRemoveScratch();
        if (fs::exists(dir)) return 2;
        make();
        ixcore::dosRemoveScratch();   // disarmed by the first removal
        if (!fs::exists(data) || !fs::exists(index)) return 3;
        // Refused: more files than it keeps, a path longer than it keeps.
        const char* const three[] = {data.c_str(), index.c_str(), data.c_str()};
        if (ixcore::dosArmScratch(dir.c_str(), three, 3)) return 4;
        const std::string longPath(5000, 'x');
        const char* const tooLong[] = {longPath.c_str()};
        if (ixcore::dosArmScratch(dir.c_str(), tooLong, 1)) return 5;
        ixcore::dosRemoveScratch();
        if (!fs::exists(data) || !fs::exists(index)) return 6;
        // Armed at exit: the exit hook removes it.
        return ixcore::dosArmScratch(dir.c_str(), files, 2) ? 0 : 7;
    });
    ASSERT_TRUE(WIFEXITED(removals));
    EXPECT_EQ(WEXITSTATUS(removals), 0);
    EXPECT_FALSE(fs::exists(dir)) << "the exit left the armed scratch";

    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        make();
        const int status = inChild([&] {
            if (!ixcore::dosArmScratch(dir.c_str(), files, 2)) return 3;
            ::raise(signal);
            return 4;   // not reached: the signal ends the process
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), signal);
        EXPECT_FALSE(fs::exists(dir));
    }
}

}  // namespace
