// SPDX-License-Identifier: MIT
// The benchmark's own instruments: the call-counter report of the platform
// layer, and the SQLite program that the pack programs are compared with.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "files/build.h"
#include "platform/dos.h"
#include "support/test_support.h"

namespace {

using ixtest::RunResult;
using ixtest::TempDir;

std::map<std::string, std::string> readPairs(const std::string& path) {
    std::map<std::string, std::string> pairs;
    std::istringstream in(ixtest::readText(path));
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) pairs[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return pairs;
}

uint64_t number(const std::map<std::string, std::string>& pairs, const std::string& name) {
    const auto it = pairs.find(name);
    EXPECT_NE(it, pairs.end()) << "no line " << name;
    return it == pairs.end() ? 0 : std::strtoull(it->second.c_str(), nullptr, 10);
}

TEST(BenchCounterReport, WritesEveryCounterByNameInOrder) {
    TempDir dir;
    const ixcore::DosCounters saved = ixcore::dosCounters;
    ixcore::dosCounters = {1, 2, 3, 4, 5, 6, 8000000000ull, 9, 10};
    const bool written = ixcore::writeDosCounters((dir / "calls.txt").c_str());
    ixcore::dosCounters = saved;
    ASSERT_TRUE(written);
    EXPECT_EQ(ixtest::readText(dir / "calls.txt"),
              "opens=1\ncloses=2\nreads=3\nwrites=4\nlocks=5\nunlocks=6\nsyncs=8000000000\nrange_syncs=9\n"
              "waits=10\n");
    EXPECT_FALSE(ixcore::writeDosCounters((dir / "no-such-dir/calls.txt").c_str()));
}

// Every system call the report counts.
uint64_t callTotal(const std::map<std::string, std::string>& calls) {
    uint64_t total = 0;
    for (const char* name : {"opens", "closes", "reads", "writes", "locks", "unlocks", "syncs"})
        total += number(calls, name);
    return total;
}

// Reads the number from the report line of a pack run's output.
long deletedCountOf(const std::string& out) {
    const std::string label = "Number of records deleted: \033[1;31m";
    const size_t at = out.rfind(label);
    return at == std::string::npos ? -1 : std::strtol(out.c_str() + at + label.size(), nullptr, 10);
}

// The report arrives from a real run of the program under test at its exit,
// and its counts agree with what the run must have done on the small board:
// 24 memberships visited, each needing its record and its forum record
// (packsolo without its block cache, which would serve them from memory,
// and without its date sieve, which would leave the recent ones unread).
TEST(BenchCounterReport, PackRunWritesItsCallsAtExit) {
    TempDir dir;
    ixtest::copyFixture("board-small", dir.path);
    const std::string report = dir / "calls.txt";
    const RunResult r = ixtest::runProgram(ixtest::packPath(), {"30"}, dir.path,
                                           {"TZ=UTC", std::string(ixcore::dosSyscallReportVariable) + "=" + report,
                                            std::string(ixcore::dosBlockCacheVariable) + "=off",
                                            "IXCORE_DATE_SIEVE=off"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    ASSERT_TRUE(ixtest::fileExists(report));
    const auto calls = readPairs(report);
    EXPECT_EQ(calls.size(), 9u);
    const long deleted = deletedCountOf(r.out);
    ASSERT_GT(deleted, 0) << r.out;
    EXPECT_GE(number(calls, "reads"), 2u * 24u);
    EXPECT_GE(number(calls, "writes"), static_cast<uint64_t>(deleted));  // every deleted slot is written
    EXPECT_GE(number(calls, "opens"), 5u);                                // four ISAM files and FORUM.DAT
    if constexpr (ixcore::multiUser) {
        EXPECT_GT(number(calls, "locks"), 0u);
        EXPECT_GT(number(calls, "syncs"), 0u);
        // A range write-out is one kind of sync, and a reset ends with a full one.
        EXPECT_LT(number(calls, "range_syncs"), number(calls, "syncs"));
        // A reset's range write-outs go out together, and so do its
        // fdatasyncs: fewer waits than calls, every other call one wait.
        EXPECT_LT(number(calls, "waits"), callTotal(calls));
        EXPECT_GE(number(calls, "waits"), callTotal(calls) - number(calls, "syncs"));
    } else {
        // Three fdatasyncs for each of the two files it changes (its mark
        // before the first change, then at the close every change before the
        // mark is cleared, and the clearing), none per deletion; each call
        // is waited for by itself.
        EXPECT_EQ(number(calls, "waits"), callTotal(calls));
        EXPECT_EQ(number(calls, "locks"), 0u);
        EXPECT_EQ(number(calls, "unlocks"), 0u);
        EXPECT_EQ(number(calls, "syncs"), 6u);
        EXPECT_EQ(number(calls, "range_syncs"), 0u);
    }
}

std::string sqlitePackPath() { return std::string(TOOLS_DIR) + "/../bench/sqlite_pack"; }

struct SqliteCase {
    const char* board;
    const char* mode;
    const char* journal;
    uint64_t visited, deleted, remaining;
};

// The SQLite program, loaded in one process and run in another, must give
// the independent writer's expected output byte for byte, and delete
// exactly the listed rows, in every mode.
TEST(BenchSqlitePack, MatchesTheFixturesExpectedRun) {
    if (!ixtest::fileExists(sqlitePackPath()))
        GTEST_SKIP() << "bench/sqlite_pack is not built (SQLite missing, or its target not built)";
    const SqliteCase cases[] = {
        {"board-small", "off", "wal", 24, 7, 18},     {"board-small", "full", "wal", 24, 7, 18},
        {"board-small", "full", "delete", 24, 7, 18}, {"board-medium", "off", "wal", 4999, 843, 4157},
        {"board-medium", "full", "wal", 4999, 843, 4157},
    };
    for (const SqliteCase& c : cases) {
        SCOPED_TRACE(std::string(c.board) + " " + c.mode + " " + c.journal);
        TempDir dir;
        ixtest::copyFixture(c.board, dir.path);
        const RunResult load = ixtest::runProgram(
            sqlitePackPath(), {"load", "--mode", c.mode, "--journal", c.journal, "--stats", dir / "load.txt"},
            dir.path, {"TZ=UTC"});
        ASSERT_EQ(load.exitCode, 0) << load.err;
        EXPECT_EQ(load.out, "");
        EXPECT_EQ(number(readPairs(dir / "load.txt"), "visited"), c.visited);
        const RunResult r = ixtest::runProgram(sqlitePackPath(),
                                               {"run", "--mode", c.mode, "--journal", c.journal, "--now",
                                                "1797940800", "--stats", dir / "stats.txt", "--count-remaining", "30"},
                                               dir.path, {"TZ=UTC"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, ixtest::readText(dir / "expected-30.txt"));
        const auto stats = readPairs(dir / "stats.txt");
        EXPECT_EQ(number(stats, "deleted"), c.deleted);
        EXPECT_EQ(number(stats, "remaining"), c.remaining);
        EXPECT_EQ(number(stats, "delete_failures"), 0u);
        EXPECT_EQ(stats.at("journal"), std::string(c.mode) == "off" ? "delete" : c.journal);
        // The run's calls include its open of the database; a durable
        // deletion syncs, the unsynchronised mode never does.
        EXPECT_GE(number(stats, "vfs_opens"), 1u);
        if (std::string(c.mode) == "full")
            EXPECT_GE(number(stats, "vfs_syncs"), c.deleted);
        else
            EXPECT_EQ(number(stats, "vfs_syncs"), 0u);
    }
}

// A run without a loaded database stops with an error instead of packing an
// empty one it would create; so does a step it does not know.
TEST(BenchSqlitePack, RunWithoutALoadedDatabaseFails) {
    if (!ixtest::fileExists(sqlitePackPath()))
        GTEST_SKIP() << "bench/sqlite_pack is not built (SQLite missing, or its target not built)";
    TempDir dir;
    ixtest::copyFixture("board-small", dir.path);
    const RunResult run = ixtest::runProgram(sqlitePackPath(), {"run", "30"}, dir.path, {"TZ=UTC"});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("no database"), std::string::npos) << run.err;
    EXPECT_FALSE(ixtest::fileExists(dir / "bench.sqlite"));
    const RunResult old = ixtest::runProgram(sqlitePackPath(), {"30"}, dir.path, {"TZ=UTC"});
    EXPECT_EQ(old.exitCode, 2);
    EXPECT_EQ(old.out, "");
}

}  // namespace
