// SPDX-License-Identifier: MIT
// Two library handles in one process: two boards open at once, each handle
// keeping its own current records, error numbers, file table and files; two
// handles on one board keeping each other out as two processes do; and the
// pack run on two boards from one process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "files/build.h"
#include "files/errors.h"
#include "files/file_control.h"
#include "isam/isam.h"
#include "isam/maintain.h"
#include "isam/retrieve.h"
#include "locks/byte_locks.h"
#include "locks/lock_mode.h"
#include "pack/board.h"
#include "pack/pack_run.h"
#include "records/records.h"
#include "support/test_support.h"
#include "tools/check_board.h"

namespace {

using namespace ixcore;

constexpr FileNo usernumIndex = memberFileNo + usernumIndexOffset;
constexpr FileNo sequenceIndex = usersFileNo + sequenceIndexOffset;

void setName(char* area, const std::string& path) {
    ASSERT_LT(path.size(), setNameAreaSize);
    std::snprintf(area, setNameAreaSize, "%s", path.c_str());
}

// Starts the library in ix and opens the board's USERS and MEMBER sets (and
// packnet's lock file first) from the board directory dir; readOnly opens
// them as the pack's preview does, which writes nothing to the files.
void openBoard(Isam& ix, BoardSets& sets, const std::string& dir, bool readOnly) {
    ASSERT_EQ(startIsam(ix, boardNodeBuffers, boardFileNumbers, boardSectorsPerNode), 0);
    if (readOnly) {
        for (FileSetDef* def : {&sets.usersSet, &sets.memberSet}) {
            def->dataMode = static_cast<uint16_t>(def->dataMode | modeShared | modeReadOnly);
            def->indexMode = static_cast<uint16_t>(def->indexMode | modeShared | modeReadOnly);
        }
    } else if constexpr (multiUser) {
        setName(sets.dummylokName, dir + "/DATA/DUMMYLOK");
        ASSERT_EQ(openFileSet(ix, &sets.dummylokSet), 0) << ix.isamError;
    }
    setName(sets.usersName, dir + "/DATA/USERS");
    setName(sets.memberName, dir + "/DATA/MEMBER");
    ASSERT_EQ(openFileSet(ix, &sets.usersSet), 0) << ix.isamError;
    ASSERT_EQ(openFileSet(ix, &sets.memberSet), 0) << ix.isamError;
    ASSERT_EQ(sets.memberSet.assignedFileNo, memberFileNo);
}

// What a handle shows its caller: the error numbers, the current records and
// their buffers, and the file table byte for byte.
struct Visible {
    int16_t ioError = 0;
    int16_t isamError = 0;
    FileNo isamErrorFile = 0;
    std::vector<RecordPos> current;
    std::vector<const uint8_t*> buffers;
    std::vector<uint8_t> table;
    bool operator==(const Visible&) const = default;
};

Visible visibleOf(const Isam& ix) {
    Visible v;
    v.ioError = ix.ioError;
    v.isamError = ix.isamError;
    v.isamErrorFile = ix.isamErrorFile;
    for (const IsamFile& f : ix.isamFiles) {
        v.current.push_back(f.data.currentRecord);
        v.buffers.push_back(f.data.currentBuffer);
    }
    if (ix.fileTable != nullptr) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(ix.fileTable);
        v.table.assign(bytes, bytes + static_cast<size_t>(ix.fileCount) * sizeof(FileControl));
    }
    return v;
}

// The current membership deleted as the pack run deletes one: packnet reads
// it again under its record lock first.
int16_t deleteCurrentMembership(Isam& ix, uint8_t* member) {
    if constexpr (multiUser) {
        setLockMode(ix, LOCK_ON_READ);
        int16_t error = rereadRecord(ix, memberFileNo, member);
        if (error == 0) error = deleteRecord(ix, memberFileNo);
        setLockMode(ix, LOCK_OFF);
        return error;
    } else {
        return deleteRecord(ix, memberFileNo);
    }
}

// Steps through usernum_idx from the current record to its end; the number
// of records read.
int walkToEnd(Isam& ix, uint8_t* member) {
    int read = 0;
    while (nextRecord(ix, usernumIndex, member) == 0) ++read;
    EXPECT_EQ(ix.isamError, NO_RECORD);
    return read;
}

// Memberships the fixture's usernum_idx holds: the remaining and deleted
// lists of its expected run (a line a membership, after a '#' heading), less
// the null-keyed membership of user 0 in forum 0, which no index holds.
int indexedMemberships(const std::string& fixture) {
    int count = 0;
    for (const char* list : {"/remaining-30.txt", "/deleted-30.txt"}) {
        std::istringstream text(ixtest::readText(ixtest::fixturesDir() + "/" + fixture + list));
        for (std::string line; std::getline(text, line);)
            count += !line.empty() && line[0] != '#' && line.rfind("0 0 ", 0) != 0;
    }
    return count;
}

void expectSound(const std::string& board) {
    Isam checker;
    const CheckReport report = checkBoard(checker, board);
    EXPECT_EQ(checkExitCode(report), checkSound) << board << ": " << report.cannotRun
                                                 << (report.problems.empty() ? "" : formatProblem(report.problems[0]));
}

TEST(TwoHandles, TwoBoardsOpenAtOnceKeepTheirOwnState) {
    ixtest::TempDir tmp;
    const std::string small = tmp / "small", medium = tmp / "medium";
    ixtest::copyFixture("board-small", small);
    ixtest::copyFixture("board-medium", medium);
    // Both handles use the same file numbers: only their own tables tell
    // the two boards apart.
    auto a = std::make_unique<Isam>();
    auto b = std::make_unique<Isam>();
    BoardSets setsA, setsB;
    ASSERT_NO_FATAL_FAILURE(openBoard(*a, setsA, small, false));
    ASSERT_NO_FATAL_FAILURE(openBoard(*b, setsB, medium, true));

    uint8_t memberA[memberRecordLength] = {}, memberB[memberRecordLength] = {};
    ASSERT_EQ(firstRecord(*b, usernumIndex, memberB), 0);
    const Visible bAfterFirst = visibleOf(*b);
    EXPECT_EQ(bAfterFirst.buffers[memberFileNo], memberB);

    // Reads and a deletion through a leave b as it was.
    ASSERT_EQ(firstRecord(*a, usernumIndex, memberA), 0);
    ASSERT_EQ(nextRecord(*a, usernumIndex, memberA), 0);
    EXPECT_EQ(visibleOf(*b), bAfterFirst);
    const uint32_t activeBefore = activeRecordCount(*a, memberFileNo);
    ASSERT_EQ(deleteCurrentMembership(*a, memberA), 0) << a->isamError;
    EXPECT_EQ(activeRecordCount(*a, memberFileNo), activeBefore - 1);
    EXPECT_EQ(visibleOf(*b), bAfterFirst);

    // An error in one handle is that handle's alone: a user number no
    // board has, then a file number nothing is open under.
    const Visible aBefore = visibleOf(*a);
    const uint8_t noUser[4] = {0xF1, 0xF2, 0xF3, 0x7F};
    uint8_t user[userRecordLength] = {};
    EXPECT_NE(equalRecord(*b, sequenceIndex, noUser, user), 0);
    EXPECT_NE(b->isamError, 0);
    EXPECT_EQ(visibleOf(*a), aBefore);
    const int16_t bError = b->isamError;
    EXPECT_NE(firstRecord(*a, 21, memberA), 0);
    EXPECT_NE(a->isamError, 0);
    EXPECT_EQ(b->isamError, bError);
    EXPECT_EQ(dataState(*b, memberFileNo).currentRecord, bAfterFirst.current[memberFileNo]);

    // Closing a leaves b reading on from its own current record.
    ASSERT_EQ(closeAllFiles(*a), 0);
    EXPECT_EQ(a->fileTable, nullptr);
    ASSERT_NE(b->fileTable, nullptr);
    EXPECT_EQ(1 + walkToEnd(*b, memberB), indexedMemberships("board-medium"));
    ASSERT_EQ(closeAllFiles(*b), 0);

    expectSound(small);
    expectSound(medium);
    EXPECT_TRUE(ixtest::snapshotTree(medium) == ixtest::snapshotTree(ixtest::fixturesDir() + "/board-medium"))
        << "the board only read through b changed";
    // The deletion reached a's board, and only the MEMBER set there.
    const ixtest::FileTree shipped = ixtest::snapshotTree(ixtest::fixturesDir() + "/board-small");
    for (const auto& [name, bytes] : ixtest::snapshotTree(small)) {
        if (name.find("MEMBER.") != std::string::npos) continue;
        std::vector<uint8_t> seen = bytes;
        if (name.find("USERS.") != std::string::npos && seen.size() >= 10) {
            // Opened as the pack opens it: the host header keeps that mode
            // (bytes 8-9), and nothing else changes.
            seen[8] = shipped.at(name)[8];
            seen[9] = shipped.at(name)[9];
        }
        EXPECT_TRUE(seen == shipped.at(name)) << name;
    }
    EXPECT_FALSE(ixtest::snapshotTree(small).at("DATA/MEMBER.DAT") == shipped.at("DATA/MEMBER.DAT"));
}

TEST(TwoHandles, OneBoardTwoHandlesKeepEachOtherOutAsProcessesDo) {
    ixtest::TempDir tmp;
    const std::string board = tmp / "board";
    ixtest::copyFixture("board-small", board);
    auto a = std::make_unique<Isam>();
    auto b = std::make_unique<Isam>();
    BoardSets setsA, setsB;
    ASSERT_NO_FATAL_FAILURE(openBoard(*a, setsA, board, false));
    uint8_t memberA[memberRecordLength] = {};
    ASSERT_EQ(firstRecord(*a, usernumIndex, memberA), 0);
    const RecordPos pos = dataState(*a, memberFileNo).currentRecord;

    if constexpr (multiUser) {
        // Each handle has the lock file open on its own: a's record lock
        // refuses b's, and b takes it once a has given it back.
        ASSERT_NO_FATAL_FAILURE(openBoard(*b, setsB, board, false));
        FileControl* dataA = getFileControl(*a, memberFileNo);
        FileControl* dataB = getFileControl(*b, memberFileNo);
        ASSERT_NE(dataA, nullptr);
        ASSERT_NE(dataB, nullptr);
        ASSERT_EQ(lockRecord(*a, dataA, pos), 0);
        EXPECT_EQ(tryLockRecord(*b, dataB, pos), LOCK_RECORD_FAILED);
        EXPECT_EQ(b->ioError, LOCK_RECORD_FAILED);
        EXPECT_EQ(a->ioError, 0);
        ASSERT_EQ(unlockRecord(*a, dataA, pos), 0);
        EXPECT_EQ(tryLockRecord(*b, dataB, pos), 0);
        EXPECT_EQ(tryLockRecord(*a, dataA, pos), LOCK_RECORD_FAILED);
        EXPECT_EQ(unlockRecord(*b, dataB, pos), 0);
        ASSERT_EQ(closeAllFiles(*b), 0);
    } else {
        // packsolo holds its files alone: a second handle cannot open them.
        const Visible aBefore = visibleOf(*a);
        ASSERT_EQ(startIsam(*b, boardNodeBuffers, boardFileNumbers, boardSectorsPerNode), 0);
        setName(setsB.memberName, board + "/DATA/MEMBER");
        EXPECT_NE(openFileSet(*b, &setsB.memberSet), 0);
        EXPECT_NE(b->isamError, 0);
        EXPECT_EQ(visibleOf(*a), aBefore);
        ASSERT_EQ(closeAllFiles(*b), 0);
    }
    // a goes on as if b had not been there.
    ASSERT_EQ(nextRecord(*a, usernumIndex, memberA), 0);
    ASSERT_EQ(closeAllFiles(*a), 0);
    expectSound(board);
}

// The environment variable that makes the test below run the pack itself:
// the two board directories, ':' between them.
constexpr const char* packBoardsVariable = "IXCORE_TWO_HANDLES_PACK_BOARDS";

// One pack run in this process on the board in dir (its VELMOR.CNF in
// dir), with handle ix and run state state; the listing into dir/out.txt.
int packHere(Isam& ix, RunState& state, const std::string& dir) {
    const int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int out = ::open((dir + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::fflush(stdout);
    const int saved = ::dup(1);
    if (here < 0 || out < 0 || saved < 0 || ::dup2(out, 1) < 0 || ::chdir(dir.c_str()) != 0) return -1;
    char program[] = "pack", days[] = "30";
    char* argv[] = {program, days, nullptr};
    const int code = packRun(ix, state, 2, argv);
    std::fflush(stdout);
    const bool back = ::dup2(saved, 1) >= 0 && ::fchdir(here) == 0;
    ::close(saved);
    ::close(out);
    ::close(here);
    return back ? code : -1;
}

// Started by the test below under a frozen clock: both boards packed from
// this one process, each through its own handle and run state, both
// handles alive throughout.
TEST(TwoHandles, PackTwoBoardsInOneProcess) {
    const char* boards = std::getenv(packBoardsVariable);
    if (boards == nullptr) GTEST_SKIP() << "run by TwoHandles.PackRunsOfOneProcessAreThoseOfTwo";
    const std::string both = boards;
    const size_t colon = both.find(':');
    ASSERT_NE(colon, std::string::npos);
    auto ixSmall = std::make_unique<Isam>(), ixMedium = std::make_unique<Isam>();
    auto runSmall = std::make_unique<RunState>(), runMedium = std::make_unique<RunState>();
    EXPECT_EQ(packHere(*ixSmall, *runSmall, both.substr(0, colon)), 0);
    EXPECT_EQ(packHere(*ixMedium, *runMedium, both.substr(colon + 1)), 0);
}

TEST(TwoHandles, PackRunsOfOneProcessAreThoseOfTwo) {
    if (std::getenv(packBoardsVariable) != nullptr) GTEST_SKIP() << "the inner run";
    const std::vector<std::string> env = ixtest::fakedClockEnvironment("2026-12-22 12:00:00");
    if (env.empty()) GTEST_SKIP() << "faketime is not installed";
    ixtest::TempDir tmp;
    const std::vector<std::string> fixtures{"board-small", "board-medium"};
    for (const std::string& f : fixtures) {
        ixtest::copyFixture(f, tmp / ("one-" + f));
        ixtest::copyFixture(f, tmp / ("two-" + f));
    }
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::vector<std::string> innerEnv = env;
    innerEnv.push_back(std::string(packBoardsVariable) + "=" + (tmp / "one-board-small") + ":" +
                       (tmp / "one-board-medium"));
    const ixtest::RunResult inner =
        ixtest::runProgram(self, {"--gtest_filter=TwoHandles.PackTwoBoardsInOneProcess"}, tmp.path, innerEnv);
    ASSERT_EQ(inner.exitCode, 0) << inner.out << inner.err;

    for (const std::string& f : fixtures) {
        const std::string one = tmp / ("one-" + f), two = tmp / ("two-" + f);
        const std::string expected = ixtest::readText(ixtest::fixturesDir() + "/" + f + "/expected-30.txt");
        EXPECT_EQ(ixtest::readText(one + "/out.txt"), expected) << f;
        // The same program as a process of its own on the other copy leaves
        // the same files.
        const ixtest::RunResult apart = ixtest::runProgram(ixtest::packPath(), {"30"}, two, env);
        ASSERT_EQ(apart.exitCode, 0) << apart.out << apart.err;
        EXPECT_EQ(apart.out, expected) << f;
        ixtest::FileTree inOne = ixtest::snapshotTree(one);
        inOne.erase("out.txt");
        EXPECT_TRUE(inOne == ixtest::snapshotTree(two)) << f;
        expectSound(one);
    }
}

}  // namespace
