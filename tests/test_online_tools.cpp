// SPDX-License-Identifier: MIT
// ixcheck --online and ixrepair --online on real boards and processes: each
// kind of damage a dead process leaves is found and mended, a sound board
// under load (boardload processes and a packnet) is never reported damaged,
// and mending goes on while the load does, without losing a record.
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "files/build.h"
#include "files/bytes.h"
#include "files/errors.h"
#include "files/file_control.h"
#include "files/file_header.h"
#include "files/file_io.h"
#include "index/delete.h"
#include "isam/isam.h"
#include "isam/keys.h"
#include "locks/byte_locks.h"
#include "pack/board.h"
#include "records/records.h"
#include "support/pack_board.h"
#include "support/test_support.h"

namespace {

using namespace ixcore;
namespace fs = std::filesystem;

constexpr unsigned memberFirstSlot = 130;

// Active MEMBER slots: position -> the record's bytes.
std::map<uint32_t, std::string> activeMembers(const std::string& dir) {
    const std::vector<uint8_t> b = ixtest::readFile(dir + "/DATA/MEMBER.DAT");
    std::map<uint32_t, std::string> out;
    for (size_t at = memberFirstSlot; at + memberRecordLength <= b.size(); at += memberRecordLength)
        if (b[at] != deletedMark)
            out[static_cast<uint32_t>(at)] = std::string(reinterpret_cast<const char*>(&b[at]), memberRecordLength);
    return out;
}

ixtest::RunResult tool(const std::string& name, const std::vector<std::string>& args) {
    return ixtest::runProgram(ixtest::toolPath(name), args, "");
}

std::string makeBoard(const std::string& name, const std::vector<std::string>& options) {
    // Named after this process, so that both builds' test programs (and other
    // checkouts) running at once never share a board.
    const std::string dir =
        (fs::path(::testing::TempDir()) / ("online_" + name + "_" + std::to_string(::getpid()))).string();
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::vector<std::string> args = options;
    args.push_back(dir);
    EXPECT_EQ(tool("mkboard", args).exitCode, 0);
    // The lock file made before processes start together, as packnet makes it.
    EXPECT_EQ(tool("boardload", {"--ops", "0", "--log", dir + "/init.log", dir}).exitCode, 0);
    return dir;
}

// The board opened in this process as its programs open it (lock file,
// MEMBER, USERS), so that its locks are theirs; the handle is its own.
struct LiveBoard {
    Isam ix;
    BoardSets sets;
    FileNo member = -1;
    explicit LiveBoard(const std::string& dir) {
        EXPECT_EQ(startIsam(ix, boardNodeBuffers, boardFileNumbers, boardSectorsPerNode), 0);
        const std::string data = dir + "/DATA/";
        if constexpr (multiUser) {
            std::snprintf(sets.dummylokName, setNameAreaSize, "%sDUMMYLOK", data.c_str());
            EXPECT_EQ(openFileSet(ix, &sets.dummylokSet), 0);
        }
        std::snprintf(sets.memberName, setNameAreaSize, "%sMEMBER", data.c_str());
        EXPECT_EQ(openFileSet(ix, &sets.memberSet), 0) << ix.isamError;
        std::snprintf(sets.usersName, setNameAreaSize, "%sUSERS", data.c_str());
        EXPECT_EQ(openFileSet(ix, &sets.usersSet), 0) << ix.isamError;
        member = sets.memberSet.assignedFileNo;
    }
    ~LiveBoard() { closeAllFiles(ix); }
    FileControl* data() { return getFileControl(ix, member); }
};

// What a deleter that died after taking out the record's keys leaves: the
// record active with no entry in any index. Made under the record's lock.
void removeKeysOf(LiveBoard& b, uint32_t pos) {
    Isam& ix = b.ix;
    ASSERT_EQ(lockRecord(ix, b.data(), pos), 0);
    uint8_t image[memberRecordLength];
    ASSERT_EQ(readRecord(ix, b.member, pos, image), 0);
    for (int i = 0; i < b.sets.memberSet.indexCount; ++i) {
        const FileNo index = dataState(ix, b.member).indexFilesOf[i];
        uint8_t key[maxKeyLength];
        if (buildKey(ix, index, image, key, 0) != 0) {
            EXPECT_EQ(deleteKey(ix, index, key, pos), 0);
        }
    }
    flushDiskBuffers();
    unlockRecord(ix, b.data(), pos);
}

// What a deleter that died after marking the slot leaves: keys gone, the
// slot marked deleted and linked to the chain's head, the header unwritten.
void markWithoutChaining(LiveBoard& b, uint32_t pos) {
    Isam& ix = b.ix;
    removeKeysOf(b, pos);
    ASSERT_EQ(lockRecord(ix, b.data(), pos), 0);
    ASSERT_EQ(lockRecord(ix, b.data(), 0), 0);
    ASSERT_EQ(readHeaders(ix, b.data()), 0);
    uint8_t link[5] = {deletedMark};
    put32le(link + 1, b.data()->header.freeListHead);
    ASSERT_EQ(blockIo(ix, ioWrite, b.data(), pos, link, sizeof link), 0);
    flushDiskBuffers();
    unlockRecord(ix, b.data(), 0);
    unlockRecord(ix, b.data(), pos);
}

// A count written wrong under the header lock.
void miscount(LiveBoard& b, int32_t by) {
    Isam& ix = b.ix;
    ASSERT_EQ(lockRecord(ix, b.data(), 0), 0);
    ASSERT_EQ(readHeaders(ix, b.data()), 0);
    b.data()->header.entryCount = static_cast<uint32_t>(static_cast<int32_t>(b.data()->header.entryCount) + by);
    ASSERT_EQ(writeHeaders(ix, b.data()), 0);
    flushDiskBuffers();
    unlockRecord(ix, b.data(), 0);
}

// A record whose bytes changed without its keys (a rewrite cut short):
// its forum number moved to one no other membership of the user has.
void changeWithoutKeys(LiveBoard& b, uint32_t pos) {
    Isam& ix = b.ix;
    ASSERT_EQ(lockRecord(ix, b.data(), pos), 0);
    uint8_t image[memberRecordLength];
    ASSERT_EQ(readRecord(ix, b.member, pos, image), 0);
    put16le(image + memberForumNumberOffset, 60000);
    ASSERT_EQ(writeRecord(ix, b.member, pos, image), 0);
    flushDiskBuffers();
    unlockRecord(ix, b.data(), pos);
}

struct Damage {
    const char* name;
    std::function<void(LiveBoard&, uint32_t)> plant;
    const char* found;     // in ixcheck --online's output
    bool dropsRecord;      // the plant itself releases the slot
};

const std::vector<Damage>& damages() {
    static const std::vector<Damage> table = {
        {"keys removed, record kept", removeKeysOf, "has no entry in usernum_idx", false},
        {"slot marked, not chained", markWithoutChaining, "is marked deleted but is not on the delete chain", true},
        {"count wrong", [](LiveBoard& b, uint32_t) { miscount(b, 3); }, "entryCount is", false},
        {"record changed, keys not", changeWithoutKeys, "whose key is", false},
    };
    return table;
}

// Fresh memberships of the board's own users: neither the load's nor a
// 30-day pack's to change.
std::vector<uint32_t> untouchedMembers(const std::string& dir, size_t want) {
    const int32_t recent = static_cast<int32_t>(std::time(nullptr)) - 20 * 86400;
    std::vector<uint32_t> out;
    for (const auto& [pos, image] : activeMembers(dir)) {
        const auto* m = reinterpret_cast<const uint8_t*>(image.data());
        const int32_t joined = static_cast<int32_t>(get32le(m + memberLastJoinedOffset));
        if (joined > recent && get32le(m + memberUserNumberOffset) != 0 && out.size() < want) out.push_back(pos);
    }
    return out;
}

TEST(OnlineTools, FindEachKindOfDamageAndMendItWithoutLosingARecord) {
    for (const Damage& d : damages()) {
        SCOPED_TRACE(d.name);
        const std::string dir = makeBoard("quiet", {"--users", "60", "--forums", "8", "--members", "300", "--seed", "4"});
        EXPECT_EQ(tool("ixcheck", {"--online", dir}).exitCode, 0);
        const std::vector<uint32_t> victims = untouchedMembers(dir, 1);
        ASSERT_EQ(victims.size(), 1u);
        {
            LiveBoard b(dir);
            d.plant(b, victims[0]);
        }
        const auto planted = activeMembers(dir);
        const ixtest::RunResult offline = tool("ixcheck", {dir});
        const ixtest::RunResult online = tool("ixcheck", {"--online", dir});
        EXPECT_EQ(online.exitCode, 1) << online.out << online.err;
        EXPECT_NE(online.out.find(d.found), std::string::npos) << online.out;
        // A quiet board: what the on-line check reports, the off-line one
        // reports too (a count that counts a slot left off the chain is that
        // slot's finding, not one of its own).
        std::istringstream lines(online.out);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("DATA/", 0) == 0) {
                EXPECT_NE(offline.out.find(line), std::string::npos) << line;
            }

        const ixtest::RunResult repaired = tool("ixrepair", {"--online", dir});
        EXPECT_EQ(repaired.exitCode, 0) << repaired.out << repaired.err;
        const ixtest::RunResult after = tool("ixcheck", {dir});
        EXPECT_EQ(after.exitCode, 0) << after.out;
        EXPECT_EQ(activeMembers(dir), planted) << "the repair changed or dropped a record";
        EXPECT_EQ(planted.count(victims[0]), d.dropsRecord ? 0u : 1u);
        if (!::testing::Test::HasFailure()) fs::remove_all(dir);  // kept to look at when it failed
    }
}

// More findings than the off-line check lists (1000): each is looked at
// again under its lock and mended, and the count says them all.
TEST(OnlineTools, FindingsPastTheThousandthAreEachLookedAtAgainAndMended) {
    const std::string dir =
        makeBoard("many", {"--users", "400", "--forums", "8", "--members", "1600", "--seed", "5"});
    const std::vector<uint32_t> victims = untouchedMembers(dir, 600);
    ASSERT_EQ(victims.size(), 600u);
    {
        LiveBoard b(dir);
        for (const uint32_t pos : victims) removeKeysOf(b, pos);
    }
    const auto planted = activeMembers(dir);
    // Two findings a victim: no entry in usernum_idx, none in forum_idx.
    for (const std::vector<std::string>& args : {std::vector<std::string>{dir}, {"--online", dir}}) {
        const ixtest::RunResult checked = tool("ixcheck", args);
        EXPECT_EQ(checked.exitCode, 1) << args[0];
        EXPECT_NE(checked.out.find("is damaged: 1200 problem(s)"), std::string::npos) << args[0];
        EXPECT_NE(checked.out.find("200 further problem(s) found but not listed"), std::string::npos) << args[0];
    }
    const ixtest::RunResult repaired = tool("ixrepair", {"--online", dir});
    EXPECT_EQ(repaired.exitCode, 0) << repaired.out.substr(0, 2000) << repaired.err.substr(0, 2000);
    const ixtest::RunResult after = tool("ixcheck", {dir});
    EXPECT_EQ(after.exitCode, 0) << after.out.substr(0, 2000);
    EXPECT_EQ(activeMembers(dir), planted) << "the repair changed or dropped a record";
    if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

// A leaf the library stops at (256) wherever it reads it
// (breakTrailingPadRule): looking again at the findings it causes stops it. The stop is a finding of its
// own: both on-line tools report, leave it to the off-line repair, and exit 1;
// the off-line repair then mends the set.
TEST(OnlineTools, AFatalStopWhileLookingAgainIsAFindingLeftToTheOfflineRepair) {
    ixtest::TempDir dir;
    ixtest::copyFixture("board-small", dir.path);
    const std::string idx = dir / "DATA/USERS.IDX";
    const std::vector<uint8_t> patched = ixtest::breakTrailingPadRule(idx);

    const ixtest::RunResult online = tool("ixcheck", {"--online", dir.path});
    EXPECT_EQ(online.exitCode, 1) << online.out << online.err;
    EXPECT_NE(online.out.find("takes bytes the entry before left out as padding"), std::string::npos) << online.out;
    EXPECT_NE(online.out.find("the library met damage: ixcore fatal error #256"), std::string::npos) << online.out;
    EXPECT_EQ(online.out.find("\nixcore fatal error #256.\n"), std::string::npos) << online.out;
    const ixtest::RunResult mended = tool("ixrepair", {"--online", dir.path});
    EXPECT_EQ(mended.exitCode, 1) << mended.out << mended.err;
    EXPECT_NE(mended.out.find("is not sound: 3 problem(s) remain"), std::string::npos) << mended.out;
    EXPECT_NE(mended.err.find("not mended on-line: the off-line ixrepair mends it"), std::string::npos) << mended.err;
    EXPECT_EQ(mended.out.find("\nixcore fatal error #256.\n"), std::string::npos) << mended.out;
    EXPECT_TRUE(ixtest::readFile(idx) == patched) << "the on-line repair wrote into a damaged tree";

    const ixtest::RunResult offline = tool("ixrepair", {dir.path});
    EXPECT_EQ(offline.exitCode, 0) << offline.out << offline.err;
    EXPECT_EQ(tool("ixcheck", {dir.path}).exitCode, 0);
}

bool running(pid_t pid, int& code) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == 0) return true;
    code = r == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
}

TEST(OnlineTools, SoundUnderLoadAndMendedWhileTheLoadGoesOn) {
    if constexpr (!multiUser) GTEST_SKIP() << "the load's processes share a board through the multi-user build";
    const std::string dir =
        makeBoard("load", {"--users", "300", "--forums", "10", "--members", "2500", "--stale", "30", "--seed", "9"});
    const std::vector<uint32_t> victims = untouchedMembers(dir, damages().size());
    ASSERT_EQ(victims.size(), damages().size());
    const auto before = activeMembers(dir);
    constexpr int loaderCount = 3;
    std::vector<pid_t> loaders;
    std::vector<int> loaderExit(loaderCount, -1);
    for (int k = 0; k < loaderCount; ++k)
        loaders.push_back(ixtest::spawnProgram(
            ixtest::toolPath("boardload"),
            {"--id", std::to_string(k), "--loaders", std::to_string(loaderCount), "--seed", "5", "--seconds", "40",
             "--users", "100", "--log", dir + "/load" + std::to_string(k) + ".log", dir},
            dir, dir + "/load" + std::to_string(k) + ".out", {"TZ=UTC"}));
    const pid_t pack = ixtest::spawnProgram(ixtest::packnetPath(), {"30"}, dir, dir + "/pack.out", {"TZ=UTC"});
    auto loadRunning = [&] {
        bool any = false;
        for (int k = 0; k < loaderCount; ++k)
            if (loaderExit[k] < 0 && running(loaders[k], loaderExit[k])) any = true;
        return any;
    };

    // Sound board, changing: every on-line check finds it sound.
    int checks = 0;
    for (; checks < 6 && loadRunning(); ++checks) {
        const ixtest::RunResult r = tool("ixcheck", {"--online", dir});
        EXPECT_EQ(r.exitCode, 0) << "check " << checks << ":\n" << r.out << r.err;
    }
    EXPECT_GT(checks, 0) << "the load ended before the first check";

    // Each kind planted beside the load, found, then mended under it.
    {
        LiveBoard b(dir);
        for (size_t i = 0; i < damages().size(); ++i) damages()[i].plant(b, victims[i]);
    }
    const ixtest::RunResult found = tool("ixcheck", {"--online", dir});
    EXPECT_EQ(found.exitCode, 1) << found.out;
    for (const Damage& d : damages()) EXPECT_NE(found.out.find(d.found), std::string::npos) << d.name << "\n" << found.out;
    const bool mendedUnderLoad = loadRunning();
    const ixtest::RunResult repaired = tool("ixrepair", {"--online", dir});
    EXPECT_EQ(repaired.exitCode, 0) << repaired.out << repaired.err;

    while (loadRunning()) {
        const ixtest::RunResult r = tool("ixcheck", {"--online", dir});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    ixtest::waitExitCode(pack);
    const ixtest::RunResult after = tool("ixcheck", {dir});
    EXPECT_EQ(after.exitCode, 0) << after.out;
    const auto now = activeMembers(dir);
    for (size_t i = 0; i < victims.size(); ++i) {
        if (damages()[i].dropsRecord) continue;
        const auto it = now.find(victims[i]);
        ASSERT_TRUE(it != now.end()) << damages()[i].name << ": the record was dropped";
        if (std::string(damages()[i].name) != "record changed, keys not") {
            EXPECT_EQ(it->second, before.at(victims[i])) << damages()[i].name;
        }
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(dir);  // kept to look at when it failed
    // What the test can know: whether the load was still going when the
    // repair started. When it was not, the mending was not shown under load.
    if (!mendedUnderLoad) GTEST_SKIP() << "the load ended before the repair started (a slow machine)";
}

}  // namespace
