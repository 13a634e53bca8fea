// SPDX-License-Identifier: MIT
// The pack programs through a simulated power cut (platform/test_hooks.h):
// every write not yet durable kept or lost per sector at random. packnet cut
// anywhere is finished by a plain second run: a sound board, the memberships
// of an uninterrupted run, no deletion listed twice nor left unlisted.
// packsolo cut anywhere leaves every file it changed marked, so that the
// next run refuses it; ixrepair loses no record, and a second run then
// leaves the uninterrupted result. The same for packnet on the shared volume
// (run by tests/multinode/gluster.sh), and with 512-byte sectors, where a
// node can tear, what ixcheck finds and ixrepair mends.
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "files/build.h"
#include "files/errors.h"
#include "isam/intents.h"
#include "platform/dos.h"
#include "support/crash_runs.h"
#include "support/shared_volume.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// A recovering run lists each deletion whose line the journal does not mark
// as gone out: no deletion goes unlisted. The price is the one moment no
// file can tell apart from the one before it, after the listing's write and
// before the journal's write that marks it (or that write lost to the cut):
// that deletion, the cut run's last line, is listed again.

// 5,000 memberships, a few per cent of them stale: enough deletions to cut
// inside, few enough to run a sample of cuts within the check's time.
std::vector<std::string> largeBoardOptions() {
    return {"--users", "500", "--forums", "20", "--members", "5000", "--stale", "4",
            "--inactive", "20", "--seed", "11", "--now", std::to_string(ixtest::crashNow)};
}

std::string lines(const std::multiset<std::string>& set) {
    std::string s;
    for (const std::string& l : set) s += "  " + l + "\n";
    return s;
}

// The power-cut points of a complete run ("30") in dir: file writes and
// console writes.
uint64_t pointsOfRun(const std::string& program, const std::string& dir, const std::vector<std::string>& env,
                     const std::string& report, std::string& out) {
    std::vector<std::string> withReport = env;
    withReport.push_back(std::string(ixcore::dosCutPointsReportVariable) + "=" + report);
    const ixtest::RunResult r = ixtest::runProgram(program, {"30"}, dir, withReport);
    out = r.out;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    std::istringstream in(ixtest::readText(report));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("points=", 0) == 0) return std::stoull(line.substr(7));
    ADD_FAILURE() << "no point count in " << report;
    return 0;
}

std::vector<std::string> cutEnvironment(const std::vector<std::string>& env, uint64_t point, uint64_t seed,
                                        unsigned sector) {
    std::vector<std::string> e = env;
    e.push_back(std::string(ixcore::dosPowerCutAtVariable) + "=" + std::to_string(point));
    e.push_back(std::string(ixcore::dosPowerCutSeedVariable) + "=" + std::to_string(seed));
    e.push_back(std::string(ixcore::dosPowerCutSectorVariable) + "=" + std::to_string(sector));
    return e;
}

// The deletions a run's output lists, one line each.
std::multiset<std::string> deletionsOf(const std::string& out) { return ixtest::listedDeletions(out); }

struct Tally {
    unsigned cuts = 0, damaged = 0, finished = 0, unlistedRuns = 0, unlisted = 0, listedTwice = 0;
    uint64_t logged = 0, reverted = 0;   // sectors not durable at the cuts, and those given back
};

// A number of the cut's report ("name=value" lines), 0 when missing.
uint64_t reported(const std::string& report, const std::string& name) {
    std::istringstream in(ixtest::fileExists(report) ? ixtest::readText(report) : "");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name + "=", 0) == 0) return std::stoull(line.substr(name.size() + 1));
    return 0;
}

// What two runs listed together against a complete run's listing: nothing
// twice but the cut run's last line, nothing that was not a deletion, nothing
// missing.
void judgeListings(const std::string& first, const std::string& second, const std::multiset<std::string>& reference,
                   Tally& tally) {
    std::multiset<std::string> listed = deletionsOf(first);
    const std::multiset<std::string> again = deletionsOf(second);
    listed.insert(again.begin(), again.end());
    std::multiset<std::string> twice, unknown, missing;
    for (const std::string& l : listed) {
        if (listed.count(l) > 1) twice.insert(l);
        if (reference.count(l) == 0) unknown.insert(l);
    }
    for (const std::string& l : reference)
        if (listed.count(l) == 0) missing.insert(l);
    // Twice only the cut run's last line.
    std::string last;
    std::istringstream in(first);
    for (std::string line; std::getline(in, line);) last = line;
    const std::set<std::string> twiceOnce(twice.begin(), twice.end());
    EXPECT_TRUE(twiceOnce.empty() || (twiceOnce.size() == 1 && *twiceOnce.begin() == last))
        << "listed twice:\n" << lines(twice) << "the cut run's last line:\n  " << last;
    if (!twiceOnce.empty()) ++tally.listedTwice;
    EXPECT_TRUE(unknown.empty()) << "listed, yet no deletion of a complete run:\n" << lines(unknown);
    EXPECT_TRUE(missing.empty()) << "deleted, listed by neither run:\n" << lines(missing);
    if (!missing.empty()) {
        ++tally.unlistedRuns;
        tally.unlisted += static_cast<unsigned>(missing.size());
    }
}

struct CutCase {
    const char* name;
    const char* fixture;                // a fixture board, or nullptr for mkboard's
    std::vector<std::string> mkboard;   // mkboard's options when there is no fixture
    unsigned sample;                    // cut points tried (0 = every one); IXCORE_CRASH_EVERY_WRITE: all
    unsigned sector = 4096;
    const char* cacheShape = nullptr;   // packsolo's block cache made small (IXCORE_BLOCK_CACHE)
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

std::string caseName(const ::testing::TestParamInfo<CutCase>& info) { return info.param.name; }

class PowerCutRuns : public ::testing::TestWithParam<CutCase> {
protected:
    void prepare(const std::string& program) {
        const CutCase& c = GetParam();
        env = ixtest::fakedClockEnvironment(ixtest::crashClock);
        if (env.empty()) GTEST_SKIP() << "faketime is not installed";
        if (c.cacheShape != nullptr) env.push_back(std::string(ixcore::dosBlockCacheVariable) + "=" + c.cacheShape);
        ixtest::makeCrashBoard(c.fixture, c.mkboard, tmp / "board");
        if (HasFatalFailure()) return;
        before = ixtest::snapshotTree(tmp / "board");
        present = ixtest::memberships(tmp / "board");
        const std::string dir = tmp / "complete";
        ixtest::restoreTree(dir, before);
        points = pointsOfRun(program, dir, env, tmp / "points.txt", completeOut);
        ASSERT_GT(points, 5u);
        remaining = ixtest::memberships(dir);
        after = ixtest::snapshotTree(dir);
        reference = deletionsOf(completeOut);
        ASSERT_FALSE(reference.empty());
    }
    bool stopped() const { return IsSkipped() || HasFatalFailure(); }

    // The board restored in run and the program cut there before point n.
    std::string cutBefore(const std::string& program, uint64_t n, Tally& tally) {
        const CutCase& c = GetParam();
        fs::remove_all(run);
        ixtest::restoreTree(run, before);
        const std::string report = tmp / "cut.txt";
        fs::remove(report);
        std::vector<std::string> cutEnv = cutEnvironment(env, n, n * 7919 + 17, c.sector);
        cutEnv.push_back(std::string(ixcore::dosCutPointsReportVariable) + "=" + report);
        std::string out;
        const int signal = ixtest::runToKill(program, run, cutEnv, out);
        EXPECT_EQ(signal, SIGKILL) << "the cut did not end the run\n" << out;
        EXPECT_EQ(reported(report, "points"), n) << "the cut came elsewhere than asked";
        ++tally.cuts;
        tally.logged += reported(report, "logged");
        tally.reverted += reported(report, "reverted");
        return out;
    }

    // No deletion is on disk before its listing line has reached the output.
    void expectNothingDeletedUnlisted(const std::string& cutOut) {
        const ixtest::Memberships now = ixtest::memberships(run);
        size_t gone = 0;
        for (const auto& [pos, bytes] : present) gone += now.count(pos) == 0 ? 1 : 0;
        EXPECT_LE(gone, deletionsOf(cutOut).size()) << cutOut;
    }

    std::vector<std::string> env;
    ixtest::TempDir tmp;
    const std::string run = tmp / "run";
    ixtest::FileTree before, after;   // the board, and what a complete run leaves of it
    ixtest::Memberships present, remaining;
    uint64_t points = 0;
    std::string completeOut;
    std::multiset<std::string> reference;
};

// The tally printed, and held to having met the cut it is about.
void reportTally(const char* what, const CutCase& c, uint64_t points, const Tally& t) {
    std::printf("power cut %s %s (%u-byte sectors): %" PRIu64 " points; %u cut(s), %" PRIu64 " of %" PRIu64
                " sectors not yet durable given back, %u left the board damaged, %u finished by the next run, %u "
                "with %u deletion(s) listed by neither run, %u with the last line listed again\n",
                what, c.name, c.sector, points, t.cuts, t.reverted, t.logged, t.damaged, t.finished, t.unlistedRuns,
                t.unlisted, t.listedTwice);
    EXPECT_GT(t.reverted, 0u) << "no cut gave back a sector: the runs met no power cut";
}

class PowerCutPacknet : public PowerCutRuns {};

TEST_P(PowerCutPacknet, CutAtAnyPointIsFinishedByAPlainSecondRun) {
    if constexpr (!ixcore::multiUser) GTEST_SKIP() << "tests_solo cuts packsolo";
    const CutCase& c = GetParam();
    prepare(ixtest::packnetPath());
    if (stopped()) return;
    Tally tally;
    for (const uint64_t n : ixtest::killPoints(points, c.sample)) {
        SCOPED_TRACE("power cut before point " + std::to_string(n) + " of " + std::to_string(points));
        const std::string cutOut = cutBefore(ixtest::packnetPath(), n, tally);
        if (HasFailure()) break;
        expectNothingDeletedUnlisted(cutOut);
        tally.damaged += ixtest::runProgram(ixtest::toolPath("ixcheck"), {"."}, run).exitCode == 0 ? 0 : 1;

        const ixtest::RunResult again = ixtest::runProgram(ixtest::packnetPath(), {"30"}, run, env);
        ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
        tally.finished += again.err.find("finished the deletion of") != std::string::npos ? 1 : 0;
        EXPECT_EQ(again.err.find("could not finish"), std::string::npos) << again.err;
        const ixtest::RunResult check = ixtest::runProgram(ixtest::toolPath("ixcheck"), {"."}, run);
        EXPECT_EQ(check.exitCode, 0) << check.out;
        EXPECT_TRUE(ixtest::memberships(run) == remaining) << "the memberships differ from a complete run's";
        EXPECT_TRUE(ixtest::intentsIn(run + "/DATA/" + ixcore::intentJournalName).empty());
        judgeListings(cutOut, again.out, reference, tally);
        if (HasFailure()) break;
    }
    reportTally("packnet", c, points, tally);
    EXPECT_GT(tally.damaged, 0u) << "no cut left a deletion half done: the proof met nothing";
}

INSTANTIATE_TEST_SUITE_P(Boards, PowerCutPacknet,
                         ::testing::Values(CutCase{"small", "board-small", {}, 0},
                                           CutCase{"large", nullptr, largeBoardOptions(), 96}),
                         caseName);

class PowerCutPacksolo : public PowerCutRuns {};

// The files a cut of packsolo left marked, space-separated. Every other file
// is as before the run (but for the mode an open records) or as a complete
// run leaves it: a file holding any change of the run without its end is
// marked.
std::string markedAfterCut(const ixtest::FileTree& left, const ixtest::FileTree& before,
                           const ixtest::FileTree& after) {
    std::string names;
    for (const auto& [name, bytes] : before) {
        const auto now = left.find(name);
        if (now == left.end()) {
            ADD_FAILURE() << name << " is gone";
            continue;
        }
        if (ixtest::marked(name, now->second)) {
            names += (names.empty() ? "" : " ") + name;
            continue;
        }
        EXPECT_TRUE(ixtest::sameButOpenMode(now->second, bytes) || now->second == after.at(name))
            << name << " is not marked, yet it is neither as before the run nor as a complete run leaves it";
    }
    return names;
}

// packsolo makes its mark durable before any change of the file reaches it,
// and every change durable before it clears the mark: whatever a cut keeps,
// a file holding part of the run is marked and refused by the next run, which
// changes nothing; ixrepair then keeps every record the cut left active, and
// a second run deletes the rest.
TEST_P(PowerCutPacksolo, CutAtAnyPointLeavesChangedFilesMarkedAndIxrepairLosesNoRecord) {
    if constexpr (ixcore::multiUser) GTEST_SKIP() << "tests_net cuts packnet";
    const CutCase& c = GetParam();
    prepare(ixtest::packsoloPath());
    if (stopped()) return;
    Tally tally;
    unsigned markedCuts = 0;
    for (const uint64_t n : ixtest::killPoints(points, c.sample)) {
        SCOPED_TRACE("power cut before point " + std::to_string(n) + " of " + std::to_string(points));
        const std::string cutOut = cutBefore(ixtest::packsoloPath(), n, tally);
        if (HasFailure()) break;
        expectNothingDeletedUnlisted(cutOut);
        const ixtest::Memberships left = ixtest::memberships(run);
        const ixtest::FileTree leftFiles = ixtest::snapshotTree(run);
        const std::string markedNames = markedAfterCut(leftFiles, before, after);
        const bool damaged = ixtest::runProgram(ixtest::toolPath("ixcheck"), {"."}, run).exitCode != 0;
        tally.damaged += damaged ? 1 : 0;
        if (!markedNames.empty()) {
            ++markedCuts;
            EXPECT_EQ(ixtest::memberOpenError(run), ixcore::FILE_NOT_CLEAN) << markedNames;
            const ixtest::RunResult refused = ixtest::runProgram(ixtest::packsoloPath(), {"30"}, run, env);
            EXPECT_EQ(refused.exitCode, 1) << refused.out << refused.err;
            EXPECT_EQ(refused.out, "\033[1;31m\nCan't open DATA\\MEMBER!\033[0m\n") << refused.err;
            EXPECT_NE(refused.err.find("DATA\\MEMBER was not closed cleanly"), std::string::npos) << refused.err;
            // It may record its mode in a file it opened before the refusal.
            for (const auto& [name, bytes] : ixtest::snapshotTree(run))
                EXPECT_TRUE(leftFiles.count(name) && ixtest::sameButOpenMode(bytes, leftFiles.at(name)))
                    << "the refused run changed " << name;
        } else {
            EXPECT_FALSE(damaged) << "a damaged board with no file marked";
        }
        const ixtest::RunResult repair = ixtest::runProgram(ixtest::toolPath("ixrepair"), {"."}, run);
        ASSERT_EQ(repair.exitCode, 0) << repair.out << repair.err;
        // Every record: each membership the cut left active is there after
        // the repair, and each one there was on the board before the run.
        const ixtest::Memberships repaired = ixtest::memberships(run);
        for (const auto& [pos, bytes] : left) {
            const auto found = repaired.find(pos);
            EXPECT_TRUE(found != repaired.end() && found->second == bytes) << "ixrepair lost the record at " << pos;
        }
        for (const auto& [pos, bytes] : repaired) {
            const auto was = present.find(pos);
            EXPECT_TRUE(was != present.end() && was->second == bytes) << "a record at " << pos << " from nowhere";
        }
        for (const auto& [pos, bytes] : remaining) EXPECT_TRUE(repaired.count(pos)) << "kept membership lost: " << pos;

        const ixtest::RunResult again = ixtest::runProgram(ixtest::packsoloPath(), {"30"}, run, env);
        ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
        EXPECT_TRUE(ixtest::memberships(run) == remaining) << "the memberships differ from a complete run's";
        const ixtest::RunResult check = ixtest::runProgram(ixtest::toolPath("ixcheck"), {"."}, run);
        EXPECT_EQ(check.exitCode, 0) << check.out;
        if (HasFailure()) break;
    }
    reportTally("packsolo", c, points, tally);
    std::printf("power cut packsolo %s: %u cut(s) left a file marked\n", c.name, markedCuts);
    EXPECT_GT(tally.damaged, 0u) << "no cut left anything for ixrepair: the proof met nothing";
    EXPECT_GT(markedCuts, 0u) << "no cut came while the files were marked: the proof met nothing";
}

INSTANTIATE_TEST_SUITE_P(Boards, PowerCutPacksolo,
                         ::testing::Values(CutCase{"small", "board-small", {}, 0},
                                           CutCase{"small_evicting", "board-small", {}, 0, 4096, "4x512"},
                                           CutCase{"small_uncached", "board-small", {}, 0, 4096, "off"},
                                           CutCase{"large", nullptr, largeBoardOptions(), 96},
                                           CutCase{"large_evicting", nullptr, largeBoardOptions(), 96, 4096,
                                                   "8x4096"}),
                         caseName);

class PowerCutSmallSectors : public PowerCutRuns {};

// 512-byte sectors: a 1 KiB index node written in two sectors can tear, one
// half new and one old, which nothing in the journal describes. The second
// packnet may stop early on it or leave it; ixcheck then names the damaged
// index, and ixrepair, off-line, mends it with every record kept, after
// which a run leaves the uninterrupted result.
TEST_P(PowerCutSmallSectors, ATornNodeIsFoundByIxcheckAndMendedByIxrepairKeepingEveryRecord) {
    if constexpr (!ixcore::multiUser) GTEST_SKIP() << "tests_solo cuts packsolo";
    const CutCase& c = GetParam();
    prepare(ixtest::packnetPath());
    if (stopped()) return;
    Tally tally;
    unsigned stoppedEarly = 0;
    for (const uint64_t n : ixtest::killPoints(points, c.sample)) {
        SCOPED_TRACE("power cut before point " + std::to_string(n) + " of " + std::to_string(points));
        const std::string cutOut = cutBefore(ixtest::packnetPath(), n, tally);
        if (HasFailure()) break;
        const ixtest::RunResult again = ixtest::runProgram(ixtest::packnetPath(), {"30"}, run, env);
        ASSERT_TRUE(again.exitCode == 0 || again.exitCode == 1) << again.out << again.err;
        stoppedEarly += again.exitCode == 0 ? 0 : 1;
        const ixtest::RunResult check = ixtest::runProgram(ixtest::toolPath("ixcheck"), {"."}, run);
        ASSERT_NE(check.exitCode, 2) << check.out << check.err;
        if (check.exitCode == 0 && again.exitCode == 0) {
            EXPECT_TRUE(ixtest::memberships(run) == remaining) << "a sound board that differs from a complete run's";
            continue;
        }
        ++tally.damaged;
        // The torn node is named: by what it holds out of order, or as the
        // leaf where a missing entry belongs.
        EXPECT_TRUE(check.exitCode == 0 || check.out.find(": node ") != std::string::npos ||
                    check.out.find("its place is in node ") != std::string::npos)
            << check.out;
        const ixtest::Memberships left = ixtest::memberships(run);
        const ixtest::RunResult repair = ixtest::runProgram(ixtest::toolPath("ixrepair"), {"."}, run);
        ASSERT_EQ(repair.exitCode, 0) << repair.out << repair.err;
        EXPECT_TRUE(ixtest::memberships(run) == left) << "ixrepair did not keep every record";
        const ixtest::RunResult third = ixtest::runProgram(ixtest::packnetPath(), {"30"}, run, env);
        ASSERT_EQ(third.exitCode, 0) << third.out << third.err;
        EXPECT_TRUE(ixtest::memberships(run) == remaining) << "the memberships differ from a complete run's";
        EXPECT_EQ(ixtest::runProgram(ixtest::toolPath("ixcheck"), {"."}, run).exitCode, 0);
        if (HasFailure()) break;
    }
    reportTally("packnet", c, points, tally);
    std::printf("power cut packnet %s (512-byte sectors): %u second run(s) stopped early, %u board(s) mended by "
                "ixrepair\n",
                c.name, stoppedEarly, tally.damaged);
}

// 40 cuts each, as the tear was first tried by hand.
INSTANTIATE_TEST_SUITE_P(Boards, PowerCutSmallSectors,
                         ::testing::Values(CutCase{"small", "board-small", {}, 40, 512},
                                           CutCase{"medium",
                                                   nullptr,
                                                   {"--users", "60", "--forums", "8", "--members", "300", "--stale",
                                                    "30", "--seed", "5", "--now", std::to_string(ixtest::crashNow)},
                                                   40,
                                                   512},
                                           CutCase{"large", nullptr, largeBoardOptions(), 40, 512}),
                         caseName);

// packnet on the shared volume, cut by the server's power: its writes that
// no fdatasync made durable on the brick are lost per sector at random (a
// client's own cut loses no write that returned: those are the client-kill
// trials). The second run goes through another mount; the brick's files
// are judged. A sample of cuts; IXCORE_CRASH_EVERY_WRITE=1 cuts at every point.
constexpr unsigned shareSample = 32;

class PowerCutShare : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ixtest::sharedVolume().present()) GTEST_SKIP() << "no shared volume (run by tests/multinode/gluster.sh)";
        if constexpr (!ixcore::multiUser) GTEST_SKIP() << "packnet on the share; one run of the programs is enough";
        env = ixtest::fakedClockEnvironment(ixtest::crashClock);
        if (env.empty()) GTEST_SKIP() << "faketime is not installed";
    }
    std::vector<std::string> env;
    ixtest::TempDir tmp;
};

TEST_F(PowerCutShare, PacknetCutAtASampleOfPointsIsFinishedByAPlainRunThroughAnotherMount) {
    const ixtest::SharedVolume& volume = ixtest::sharedVolume();
    const std::string board = tmp / "board";
    ixtest::makeCrashBoard("board-small", {}, board);
    if (HasFatalFailure()) return;
    const std::string base = "powercut-" + std::to_string(::getpid());
    const ixtest::Memberships present = ixtest::memberships(board);

    // The complete run on the volume: its points, listing and result.
    const std::string whole = volume.mounts[0] + "/" + base + "-complete";
    ixtest::publishTree(board, whole);
    std::string completeOut;
    const uint64_t points = pointsOfRun(ixtest::packnetPath(), whole, env, tmp / "points.txt", completeOut);
    ASSERT_GT(points, 5u);
    const ixtest::Memberships remaining = ixtest::memberships(volume.server + "/" + base + "-complete");
    const std::multiset<std::string> reference = deletionsOf(completeOut);
    fs::remove_all(whole);

    Tally tally;
    for (const uint64_t n : ixtest::killPoints(points, shareSample)) {
        SCOPED_TRACE("power cut before point " + std::to_string(n) + " of " + std::to_string(points));
        const std::string name = base + "-" + std::to_string(n);
        ixtest::publishTree(board, volume.mounts[0] + "/" + name);
        const std::string truth = volume.server + "/" + name;
        const std::string report = tmp / "cut.txt";
        fs::remove(report);
        std::vector<std::string> cutEnv = cutEnvironment(env, n, n * 7919 + 17, 4096);
        cutEnv.push_back(std::string(ixcore::dosCutPointsReportVariable) + "=" + report);
        std::string cutOut;
        ASSERT_EQ(ixtest::runToKill(ixtest::packnetPath(), volume.mounts[0] + "/" + name, cutEnv, cutOut), SIGKILL)
            << cutOut;
        ++tally.cuts;
        tally.logged += reported(report, "logged");
        tally.reverted += reported(report, "reverted");
        const ixtest::Memberships now = ixtest::memberships(truth);
        size_t gone = 0;
        for (const auto& [pos, bytes] : present) gone += now.count(pos) == 0 ? 1 : 0;
        EXPECT_LE(gone, deletionsOf(cutOut).size()) << cutOut;
        tally.damaged += ixtest::runProgram(ixtest::toolPath("ixcheck"), {truth}, "").exitCode == 0 ? 0 : 1;

        const ixtest::RunResult again =
            ixtest::runProgram(ixtest::packnetPath(), {"30"}, volume.mounts[1] + "/" + name, env);
        ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
        tally.finished += again.err.find("finished the deletion of") != std::string::npos ? 1 : 0;
        const ixtest::RunResult check = ixtest::runProgram(ixtest::toolPath("ixcheck"), {truth}, "");
        EXPECT_EQ(check.exitCode, 0) << check.out;
        EXPECT_TRUE(ixtest::memberships(truth) == remaining) << "the memberships differ from a complete run's";
        EXPECT_TRUE(ixtest::intentsIn(truth + "/DATA/" + ixcore::intentJournalName).empty());
        judgeListings(cutOut, again.out, reference, tally);
        fs::remove_all(volume.mounts[0] + "/" + name);
        if (HasFailure()) break;
    }
    const CutCase shown{"share", "board-small", {}, shareSample};
    reportTally("packnet", shown, points, tally);
    EXPECT_GT(tally.damaged, 0u) << "no cut left a deletion half done: the proof met nothing";
}

}  // namespace
