// SPDX-License-Identifier: MIT
// packsolo and packnet killed before a write of a run: what packsolo leaves is
// refused at the next open (the files it had marked) or exactly as before the
// run or as a complete run leaves it; after either, ixrepair and a second run
// leave exactly the memberships of a complete run, and a sound board.
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "files/build.h"
#include "files/errors.h"
#include "files/file_header.h"
#include "isam/isam.h"
#include "pack/board.h"
#include "platform/dos.h"
#include "records/records.h"
#include "support/crash_runs.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr unsigned updateFlagOffset = 16;
constexpr unsigned fileModeOffset = 8;

using Files = ixtest::FileTree;   // path under the board -> bytes
using ixtest::everyWrite;
using ixtest::killPoints;
using ixtest::Memberships;
using ixtest::memberships;

bool isSetFile(const std::string& name) {
    const std::string ext = name.size() > 4 ? name.substr(name.size() - 4) : "";
    return ext == ".DAT" || ext == ".IDX";
}

bool marked(const std::string& name, const std::vector<uint8_t>& bytes) {
    return isSetFile(name) && name != "DATA/FORUM.DAT" && bytes.size() > updateFlagOffset &&
           bytes[updateFlagOffset] != 0;
}

// Equal, or equal but for the file mode that an open records in the host
// header (bytes 8-9) when it differs from the mode stored there.
bool sameButOpenMode(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && (i < fileModeOffset || i > fileModeOffset + 1)) return false;
    return true;
}

ixtest::RunResult packsolo(const std::string& dir, const std::vector<std::string>& env, const std::string& days = "30") {
    return ixtest::runProgram(ixtest::packsoloPath(), {days}, dir, env);
}

// The library's own verdict on opening the MEMBER set in dir.
int16_t memberOpenError(const std::string& dir) {
    using namespace ixcore;
    const fs::path was = fs::current_path();
    fs::current_path(dir);
    int16_t error = -1;
    Isam ix;
    if (startIsam(ix, boardNodeBuffers, boardFileNumbers, boardSectorsPerNode) == 0) {
        BoardSets sets;
        std::snprintf(sets.memberName, sizeof sets.memberName, "DATA\\MEMBER");
        error = openFileSet(ix, &sets.memberSet) == 0 ? 0 : ix.isamError;
        closeAllFiles(ix);
    }
    fs::current_path(was);
    return error;
}

std::vector<std::string> keptCopies(const Files& files) {
    std::vector<std::string> kept;
    for (const auto& [name, bytes] : files)
        if (name.find(".kept") != std::string::npos) kept.push_back(name);
    return kept;
}

// After a kill: ixrepair brings the board back (its exit 0 is the checker's
// verdict; it keeps each file it changes as the kill left it and touches
// nothing of a sound board), and a second run of the same program leaves
// what a complete run leaves: the same memberships, USERS byte for byte, a
// sound board.
void repairThenPackAgain(const std::string& program, const std::string& run, const std::vector<std::string>& env,
                         const Files& left, bool soundBefore, const Files& complete, const Memberships& reference) {
    const ixtest::RunResult repair = ixtest::runProgram(ixtest::toolPath("ixrepair"), {"."}, run);
    ASSERT_EQ(repair.exitCode, 0) << repair.out << repair.err;
    EXPECT_NE(repair.out.find("ixrepair: . is sound\n"), std::string::npos) << repair.out;
    const Files repaired = ixtest::snapshotTree(run);
    for (const std::string& name : keptCopies(repaired)) {
        const std::string original = name.substr(0, name.find(".kept"));
        ASSERT_TRUE(left.count(original)) << name;
        EXPECT_TRUE(repaired.at(name) == left.at(original)) << name << " is not the file as the kill left it";
    }
    if (soundBefore) {
        EXPECT_TRUE(repaired == left) << "ixrepair changed a sound board:\n" << repair.out;
    } else {
        EXPECT_FALSE(keptCopies(repaired).empty()) << repair.out;
    }

    const ixtest::RunResult again = ixtest::runProgram(program, {"30"}, run, env);
    ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
    const Memberships remaining = memberships(run);
    EXPECT_EQ(remaining.size(), reference.size());
    EXPECT_TRUE(remaining == reference) << "the memberships differ from a complete run's";
    const Files final = ixtest::snapshotTree(run);
    for (const char* name : {"DATA/USERS.DAT", "DATA/USERS.IDX", "DATA/FORUM.DAT", "VELMOR.CNF"})
        EXPECT_TRUE(final.at(name) == complete.at(name)) << name << " differs from a complete run's";
    const ixtest::RunResult after = ixtest::runProgram(ixtest::toolPath("ixcheck"), {"."}, run);
    EXPECT_EQ(after.exitCode, 0) << after.out;
}

struct CrashCase {
    const char* name;
    const char* fixture;                 // a fixture board, or nullptr for a board made by mkboard
    std::vector<std::string> mkboard;    // mkboard's options when there is no fixture
    bool asShipped;                      // no run before: the first open records its mode
    unsigned sample;                     // kill points tried by default (0 = every write)
    unsigned repairs;                    // of those, repaired and run again by default (0 = all)
    bool withoutLockFile = false;        // DUMMYLOK.DAT removed: packnet creates it
    // packsolo's block cache made this small ("COUNTxSIZE"), so that changed
    // blocks are evicted, and so written, all through the run rather than
    // only at the close: every such write is a kill point.
    const char* cacheShape = nullptr;
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

// Every membership stale: packsolo's host and member headers both change at
// close.
const std::vector<std::string> emptiedBoard = ixtest::emptiedBoardOptions();

std::vector<CrashCase> packsoloCases() {
    return {
        {"small_as_shipped", "board-small", {}, true, 0, 0},
        {"small", "board-small", {}, false, 0, 0},
        {"medium", "board-medium", {}, false, 120, 10},
        {"emptied", nullptr, emptiedBoard, false, 120, 10},
        {"small_evicting", "board-small", {}, false, 0, 0, false, "4x512"},
        {"medium_evicting", "board-medium", {}, false, 120, 10, false, "6x256"},
        {"emptied_evicting", nullptr, emptiedBoard, false, 120, 10, false, "4x512"},
    };
}

// packnet writes about four times per deletion, and flushes after each.
std::vector<CrashCase> packnetCases() {
    return {
        {"small", "board-small", {}, true, 0, 0},
        {"small_without_lock_file", "board-small", {}, true, 0, 0, true},
        {"medium", "board-medium", {}, true, 12, 0},
        {"emptied", nullptr, emptiedBoard, true, 12, 0},
    };
}

// The board of a case in dir, without the fixture's notes.
void makeBoard(const CrashCase& c, const std::string& board) {
    ixtest::makeCrashBoard(c.fixture, c.mkboard, board);
    if (c.withoutLockFile) fs::remove(board + "/DATA/DUMMYLOK.DAT");
}

// A board last packed by packsolo: a run that deletes nothing records its
// open mode and leaves every other byte as it was.
void packOnceDeletingNothing(const std::string& board, const std::vector<std::string>& env) {
    const Files shipped = ixtest::snapshotTree(board);
    const ixtest::RunResult r = packsolo(board, env, "24855");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    ASSERT_NE(r.out.find("Number of records deleted: \033[1;31m0"), std::string::npos) << r.out;
    for (const auto& [name, bytes] : ixtest::snapshotTree(board))
        ASSERT_TRUE(sameButOpenMode(bytes, shipped.at(name))) << name;
}

// What both crash tests start from: the case's board, and what a complete
// run of the program makes of it (a fixture's listing is its expected one).
class CrashRuns : public ::testing::TestWithParam<CrashCase> {
protected:
    // A fatal failure, or a skip without faketime, when the test cannot go on.
    void prepare(const std::string& program) {
        const CrashCase& c = GetParam();
        env = ixtest::fakedClockEnvironment(ixtest::crashClock);
        if (env.empty()) GTEST_SKIP() << "faketime is not installed";
        if (c.cacheShape != nullptr) env.push_back(std::string(ixcore::dosBlockCacheVariable) + "=" + c.cacheShape);
        makeBoard(c, board);
        if (HasFatalFailure()) return;
        if (!c.asShipped) packOnceDeletingNothing(board, env);
        if (HasFatalFailure()) return;
        before = ixtest::snapshotTree(board);
        present = memberships(board);
        ixtest::runComplete(program, before, tmp.path, env, complete);
        if (HasFatalFailure()) return;
        if (c.fixture != nullptr) {
            EXPECT_EQ(complete.out, ixtest::readText(ixtest::fixturesDir() + "/" + c.fixture + "/expected-30.txt"));
        }
    }
    bool stopped() const { return IsSkipped() || HasFatalFailure(); }

    std::vector<std::string> env;
    ixtest::TempDir tmp;
    const std::string board = tmp / "board";
    const std::string run = tmp / "run";
    Files before;
    Memberships present;   // the memberships before the run
    ixtest::CompleteRun complete;
};

// The files a packsolo kill left marked, space-separated; every other file
// is as before the run or as a complete run leaves it.
std::string markedAfterKill(const CrashCase& c, const Files& left, const Files& before, const Files& after) {
    std::string markedNames;
    for (const auto& [name, bytes] : left) {
        if (marked(name, bytes)) {
            markedNames += (markedNames.empty() ? "" : " ") + name;
            EXPECT_TRUE(name == "DATA/MEMBER.DAT" || name == "DATA/MEMBER.IDX") << name << " was marked";
            continue;
        }
        const bool asBefore = c.asShipped ? sameButOpenMode(bytes, before.at(name)) : bytes == before.at(name);
        EXPECT_TRUE(asBefore || bytes == after.at(name))
            << name << " is not marked, yet it is neither as before the run nor as a complete run leaves it";
    }
    return markedNames;
}

// Marked files are refused as designed: by the library (error 14), by the
// next run, and named by the checker; the refused run changes nothing. An
// unmarked board is sound.
void expectMarkedRefused(const std::string& run, const std::vector<std::string>& env, const Files& left,
                         const std::string& markedNames) {
    const ixtest::RunResult check = ixtest::runProgram(ixtest::toolPath("ixcheck"), {"."}, run);
    if (markedNames.empty()) {
        EXPECT_EQ(check.exitCode, 0) << check.out;
        return;
    }
    EXPECT_EQ(memberOpenError(run), ixcore::FILE_NOT_CLEAN);
    const ixtest::RunResult again = packsolo(run, env);
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(again.out, "\033[1;31m\nCan't open DATA\\MEMBER!\033[0m\n");
    EXPECT_TRUE(ixtest::snapshotTree(run) == left);
    EXPECT_EQ(check.exitCode, 1) << check.out;
    // The checker lists at most 1000 problems; a marked data file's slots
    // (deleted on disk, its delete chain only in memory) can fill them.
    const bool cut = check.out.find("further problem(s) found but not listed") != std::string::npos;
    std::istringstream names(markedNames);
    for (std::string name; names >> name;)
        EXPECT_TRUE(cut || check.out.find(name + ": offset 16: updateFlag is 0xFF") != std::string::npos)
            << name << "\n" << check.out;
}

class CrashPacksolo : public CrashRuns {};

TEST_P(CrashPacksolo, KilledAtAnyWriteLeavesMarkedFilesRefusedAndIxrepairBringsTheRunBack) {
    if constexpr (ixcore::multiUser) GTEST_SKIP() << "tests_net runs the crash test of packnet";
    const CrashCase& c = GetParam();
    prepare(ixtest::packsoloPath());
    if (stopped()) return;
    ASSERT_EQ(complete.out.find("(kept"), std::string::npos) << complete.out;
    const uint64_t writes = complete.writes;

    std::map<std::string, unsigned> states;   // which files were marked -> kill points
    const std::vector<uint64_t> points = killPoints(writes, c.sample);
    // The repair runs at every kill point, or by default at every stride-th
    // one and the last of the sample.
    const size_t stride = c.repairs == 0 || everyWrite() || points.size() <= c.repairs ? 1 : points.size() / c.repairs;
    unsigned repaired = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        const uint64_t n = points[i];
        SCOPED_TRACE("killed before write " + std::to_string(n) + " of " + std::to_string(writes));
        std::string killedOut;
        ixtest::killBeforeWrite(ixtest::packsoloPath(), n, run, before, env, killedOut);
        if (HasFatalFailure()) return;

        const Files left = ixtest::snapshotTree(run);
        ASSERT_EQ(left.size(), before.size());
        // No deletion is on disk before its listing line has reached the output.
        const Memberships now = memberships(run);
        size_t gone = 0;
        for (const auto& [pos, bytes] : present) gone += now.count(pos) == 0 ? 1 : 0;
        EXPECT_LE(gone, ixtest::listedDeletions(killedOut).size()) << killedOut;
        const std::string markedNames = markedAfterKill(c, left, before, complete.after);
        ++states[markedNames.empty() ? "none" : markedNames];
        expectMarkedRefused(run, env, left, markedNames);
        if (i % stride == 0 || i + 1 == points.size()) {
            repairThenPackAgain(ixtest::packsoloPath(), run, env, left, markedNames.empty(), complete.after,
                                complete.remaining);
            ++repaired;
        }
        if (HasFailure()) break;
    }
    std::string summary;
    for (const auto& [which, count] : states) summary += " [" + which + "]: " + std::to_string(count);
    std::printf("crash packsolo %s: %" PRIu64 " writes;%s; %u repaired and run again\n", c.name, writes,
                summary.c_str(), repaired);
    // A run is marked from its first change to its close; a kill there must
    // have been seen.
    EXPECT_GT(states.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Boards, CrashPacksolo, ::testing::ValuesIn(packsoloCases()),
                         [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

// packnet marks nothing: a kill between the writes of one deletion leaves it
// half done (a record gone from one index or both while still active, a
// released slot off the delete chain with entryCount one off), which no open
// refuses. ixrepair finds and mends each of these.
class CrashPacknet : public CrashRuns {};

TEST_P(CrashPacknet, KilledAtAnyWriteIsBroughtBackByIxrepairAndASecondRun) {
    if constexpr (!ixcore::multiUser) GTEST_SKIP() << "tests_solo runs the crash test of packsolo";
    const CrashCase& c = GetParam();
    prepare(ixtest::packnetPath());
    if (stopped()) return;
    const uint64_t writes = complete.writes;

    unsigned damaged = 0;
    unsigned tried = 0;
    for (const uint64_t n : killPoints(writes, c.sample)) {
        SCOPED_TRACE("killed before write " + std::to_string(n) + " of " + std::to_string(writes));
        std::string killedOut;
        ixtest::killBeforeWrite(ixtest::packnetPath(), n, run, before, env, killedOut);
        if (HasFatalFailure()) return;
        ++tried;

        const Files left = ixtest::snapshotTree(run);
        for (const auto& [name, bytes] : left) EXPECT_FALSE(marked(name, bytes)) << name << " was marked";
        const ixtest::RunResult check = ixtest::runProgram(ixtest::toolPath("ixcheck"), {"."}, run);
        ASSERT_NE(check.exitCode, 2) << check.out << check.err;
        const bool sound = check.exitCode == 0;
        damaged += sound ? 0 : 1;
        repairThenPackAgain(ixtest::packnetPath(), run, env, left, sound, complete.after, complete.remaining);
        if (HasFailure()) break;
    }
    std::printf("crash packnet %s: %" PRIu64 " writes; %u kill point(s), %u left the board damaged\n", c.name, writes,
                tried, damaged);
    // Deletions are under way through most of the run: some kill must have
    // cut one in half.
    EXPECT_GT(damaged, 0u);
}

INSTANTIATE_TEST_SUITE_P(Boards, CrashPacknet, ::testing::ValuesIn(packnetCases()),
                         [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

}  // namespace
