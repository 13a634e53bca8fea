// SPDX-License-Identifier: MIT
// The pack run's own routines, and every way it stops before the scan: the
// argument, VELMOR.CNF, the data directory and the files it opens.
#include <fcntl.h>
#include <unistd.h>

#include "pack/pack_run.h"
#include "support/pack_board.h"

namespace {

using namespace ixtest;

TEST(PackTrim, RemovesOnlyTrailingSpaces) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"", ""},           {"   ", ""},         {"DATA   ", "DATA"},      {"DATA", "DATA"},
        {"  DATA ", "  DATA"}, {"A B  ", "A B"}, {"TAB\t", "TAB\t"},      {"TAB\t  ", "TAB\t"},
        {" ", ""},          {"x", "x"},
    };
    for (const Case& c : cases) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%s", c.in);
        EXPECT_EQ(ixcore::trimTrailingSpaces(buf), buf) << '"' << c.in << '"';
        EXPECT_STREQ(buf, c.out) << '"' << c.in << '"';
    }
}

TEST(PackDayCount, ConvertsLikeTheBoardsOwnTools) {
    struct Case {
        const char* text;
        bool fits;
        int32_t value;
    };
    const Case cases[] = {
        {"30", true, 30},
        {"30x", true, 30},
        {"  30", true, 30},
        {"\t\t 30", true, 30},
        {"+30", true, 30},
        {"-1", true, -1},
        {"-0", true, 0},
        {"0", true, 0},
        {"", true, 0},
        {"abc", true, 0},
        {"+", true, 0},
        {"- 5", true, 0},          // a sign must be followed by the digits
        {"\n30", true, 0},         // only blanks and tabs are skipped
        {"0000000000000030", true, 30},
        {"24856", true, 24856},    // range is the caller's affair
        {"2147483647", true, 2147483647},
        {"-2147483648", true, INT32_MIN},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"4294967326", false, 0},  // 30 + 2^32 must not wrap to 30
        {"99999999999999999999999999", false, 0},
    };
    for (const Case& c : cases) {
        int32_t value = 12345;
        EXPECT_EQ(ixcore::parseDayCount(c.text, value), c.fits) << '"' << c.text << '"';
        if (c.fits) {
            EXPECT_EQ(value, c.value) << '"' << c.text << '"';
        }
    }
}

// Argument stops happen before anything is opened: the directory is empty.
TEST(PackArguments, BadArgumentsStopWithTheirMessage) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const std::string zero = "Can't pack to 0 days.\n";
    const auto range = [](const std::string& arg) {
        return "Day count out of range: " + arg + " (at most 24855 days either way).\n";
    };
    const Case cases[] = {
        {{}, "Need number of days on command line.\n\n"},
        {{"0"}, zero},
        {{"-0"}, zero},
        {{"abc"}, zero},
        {{""}, zero},
        {{"24856"}, range("24856")},
        {{"-24856"}, range("-24856")},
        {{"4294967326"}, range("4294967326")},
        {{"123456789012345678901234567890"}, range("123456789012345678901234567890")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        ixtest::TempDir dir;
        const ixtest::RunResult r = runPack(dir.path, c.args, false);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(std::filesystem::is_empty(dir.path));
    }
}

// An option after the day count is refused before anything is opened: no
// lock file made, no header's mode recorded. Whoever types "30 -n" means a
// preview, and a run would delete.
TEST(PackArguments, OptionAfterTheDayCountIsRefusedAndNothingOpened) {
    const std::string name = ixcore::multiUser ? "packnet" : "packsolo";
    const std::vector<std::vector<std::string>> refused = {
        {"30", "--dry-run"}, {"30", "-n"},          {"30", "--help"},      {"30", "--version"},
        {"30", "-x"},        {"30", "extra", "-N"}, {"30x", "--Dry-Run"},  {"-1", "-n"},
        {"-n", "30", "-n"},  {"--dry-run", "30", "--help"},                {"30", "--verbose"},
        {"0", "-n"},         {"30", "-n30"},
    };
    TempDir dir;
    copyFixture("board-small", dir.path);
    std::filesystem::remove(dir / "DATA/DUMMYLOK.DAT");
    const FileTree before = snapshotTree(dir.path);
    for (const std::vector<std::string>& args : refused) {
        std::string line;
        for (const std::string& a : args) line += a + " ";
        SCOPED_TRACE(line);
        const RunResult r = runPack(dir.path, args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "");
        const std::string word = args.back();
        EXPECT_EQ(r.err, name + ": \"" + word + "\" after the day count: options go before it (usage: " + name +
                             " [--dry-run | -n] DAYS, or " + name + " --help | --version); nothing was done.\n");
    }
    EXPECT_TRUE(snapshotTree(dir.path) == before) << "a refused command line opened or changed a file";

    // Any other later word is ignored, as it always was: these run for real.
    const std::string expected = readText(fixturesDir() + "/board-small/expected-30.txt");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"30", "extra"}, {"30", "-5"}, {"30", "-"}, {"30", "--"}, {"30x", "7"}}) {
        SCOPED_TRACE(args[1]);
        TempDir run;
        copyFixture("board-small", run.path);
        const RunResult r = runPack(run.path, args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err, "");
    }
}

// Day counts that pass reach the configuration, which is missing here.
TEST(PackConfig, MissingConfigurationStopsWithCantOpen) {
    for (const char* arg : {"30", "-1", "24855", "-24855", "1x"}) {
        ixtest::TempDir dir;
        const ixtest::RunResult r = runPack(dir.path, {arg}, false);
        EXPECT_EQ(r.exitCode, 1) << arg;
        EXPECT_EQ(r.out, cantOpen("VELMOR.CNF")) << arg;
    }
}

TEST(PackConfig, BrokenConfigurationStopsWithAClearMessage) {
    ixtest::TempDir dir;
    ixtest::copyFixture("board-small", dir.path);
    const std::vector<uint8_t> good = ixtest::readFile(dir / "VELMOR.CNF");
    ASSERT_EQ(good.size(), 1860u);
    const std::vector<uint8_t> before = ixtest::readFile(dir / "DATA/MEMBER.DAT");

    struct Case {
        const char* what;
        std::vector<uint8_t> cnf;
        std::string out;
    };
    std::vector<uint8_t> shortCnf(good.begin(), good.end() - 1);
    std::vector<uint8_t> noNul = good;
    std::fill(noNul.begin() + 232, noNul.begin() + 232 + 82, 'D');
    std::vector<uint8_t> nulJustPast = noNul;   // a NUL at byte 82 of the field is one too far
    nulJustPast[232 + 82] = 0;
    const Case cases[] = {
        {"1859 bytes", shortCnf, "VELMOR.CNF is too short: 1859 bytes read, 1860 needed.\n"},
        {"empty", {}, "VELMOR.CNF is too short: 0 bytes read, 1860 needed.\n"},
        {"no NUL", noNul, "VELMOR.CNF holds no data directory: no NUL within the 82 bytes at offset 232.\n"},
        {"NUL too far", nulJustPast,
         "VELMOR.CNF holds no data directory: no NUL within the 82 bytes at offset 232.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ixtest::writeFile(dir / "VELMOR.CNF", c.cnf);
        const ixtest::RunResult r = runPack(dir.path, {"30"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, c.out);
    }
    EXPECT_TRUE(ixtest::readFile(dir / "DATA/MEMBER.DAT") == before);

    // A longer file is fine: only the first 1860 bytes are read.
    std::vector<uint8_t> longer = good;
    longer.resize(4000, 0x41);
    ixtest::writeFile(dir / "VELMOR.CNF", longer);
    const ixtest::RunResult r = runPack(dir.path, {"30"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, ixtest::readText(ixtest::fixturesDir() + "/board-small/expected-30.txt"));
}

// VELMOR.CNF is read without any lock, so another program holding it
// exclusively does not stop the run.
TEST(PackConfig, ConfigurationIsReadWhileAnotherProgramLocksIt) {
    ixtest::TempDir dir;
    ixtest::copyFixture("board-small", dir.path);
    const int fd = ::open((dir / "VELMOR.CNF").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(ixtest::holdSharing(fd, true));
    const ixtest::RunResult r = runPack(dir.path, {"30"});
    ::close(fd);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, ixtest::readText(ixtest::fixturesDir() + "/board-small/expected-30.txt"));
}

// The directory text is limited so that every set name fits 59 characters.
TEST(PackConfig, DataDirectoryUpToTheLimitWorksAndOneMoreIsRefused) {
    const unsigned limit = ixcore::multiUser ? 50 : 52;
    const std::string source = ixtest::fixturesDir() + "/board-medium";
    for (unsigned length : {limit, limit + 1, 81u}) {
        SCOPED_TRACE(length);
        ixtest::TempDir dir;
        const std::string name(length, 'd');
        ixtest::copyTree(source + "/DATA", dir / name);
        writeConfig(dir.path, name + std::string(length + 3 <= 81 ? 3 : 0, ' '));
        const ixtest::RunResult r = runPack(dir.path, {"30"});
        if (length <= limit) {
            EXPECT_EQ(r.exitCode, 0);
            EXPECT_EQ(r.out, ixtest::readText(source + "/expected-30.txt"));
        } else {
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.out, "Data directory too long (more than " + std::to_string(limit) +
                                 " characters): " + name + "\n");
            // Nothing was opened: no lock file made, MEMBER as it was.
            EXPECT_FALSE(ixtest::fileExists(dir / (name + "/DUMMYLOK.DAT")));
            EXPECT_TRUE(ixtest::readFile(dir / (name + "/MEMBER.DAT")) ==
                        ixtest::readFile(source + "/DATA/MEMBER.DAT"));
        }
    }
}

// Paths are the trimmed directory, a backslash and the name; the message
// shows them as built.
TEST(PackOpen, MissingBoardFilesStopWithTheirPath) {
    struct Case {
        std::vector<std::string> remove;
        std::string path;
    };
    const Case cases[] = {
        {{"MEMBER.DAT"}, "DATA\\MEMBER"},
        {{"MEMBER.IDX"}, "DATA\\MEMBER"},
        {{"USERS.DAT"}, "DATA\\USERS"},
        {{"USERS.IDX"}, "DATA\\USERS"},
        {{"FORUM.DAT"}, "DATA\\FORUM.DAT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ixtest::TempDir dir;
        ixtest::copyFixture("board-small", dir.path);   // "DATA   " in VELMOR.CNF
        for (const std::string& f : c.remove) std::filesystem::remove(dir / ("DATA/" + f));
        const ixtest::RunResult r = runPack(dir.path, {"30"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, cantOpen(c.path));
    }
}

// A FORUM.DAT that another program holds exclusively cannot be opened
// deny-none; the run stops before the scan and deletes nothing.
TEST(PackOpen, ForumTableHeldExclusivelyStopsTheRun) {
    ixtest::TempDir dir;
    ixtest::copyFixture("board-small", dir.path);
    const std::vector<uint8_t> before = ixtest::readFile(dir / "DATA/MEMBER.DAT");
    const int fd = ::open((dir / "DATA/FORUM.DAT").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(ixtest::holdSharing(fd, true));
    const ixtest::RunResult r = runPack(dir.path, {"30"});
    ::close(fd);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, cantOpen("DATA\\FORUM.DAT"));
    // The open of MEMBER records its mode, and nothing else.
    std::vector<uint8_t> expected = before;
    ixcore::put16le(expected.data() + 8, runMode);
    EXPECT_TRUE(ixtest::readFile(dir / "DATA/MEMBER.DAT") == expected);
}

// packnet makes a missing lock file; one it can neither open nor make
// stops the run with its path.
TEST(PackOpen, LockFileIsMadeWhenMissingAndAnUnusableOneStops) {
    if (!ixcore::multiUser) GTEST_SKIP() << "packsolo has no lock file";
    {
        ixtest::TempDir dir;
        ixtest::copyFixture("board-small", dir.path);
        std::filesystem::remove(dir / "DATA/DUMMYLOK.DAT");
        const ixtest::RunResult r = runPack(dir.path, {"30"});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, ixtest::readText(ixtest::fixturesDir() + "/board-small/expected-30.txt"));
        EXPECT_EQ(ixtest::readFile(dir / "DATA/DUMMYLOK.DAT").size(), 128u);
    }
    {
        ixtest::TempDir dir;
        ixtest::copyFixture("board-small", dir.path);
        const std::vector<uint8_t> before = ixtest::readFile(dir / "DATA/MEMBER.DAT");
        ixtest::writeFile(dir / "DATA/DUMMYLOK.DAT", std::vector<uint8_t>(128, 0x55));   // no header
        const ixtest::RunResult r = runPack(dir.path, {"30"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, cantOpen("DATA\\DUMMYLOK"));
        EXPECT_EQ(ixtest::readFile(dir / "DATA/DUMMYLOK.DAT"), std::vector<uint8_t>(128, 0x55));
        EXPECT_TRUE(ixtest::readFile(dir / "DATA/MEMBER.DAT") == before);
    }
}

TEST(PackClock, TimeLineShowsTheLocalTime) {
    ixcore::Isam ix;
    struct Case {
        const char* clock;
        const char* tz;
        std::string line;
    };
    const Case cases[] = {
        {"2026-12-22 12:00:00", "TZ=UTC", "Tuesday, 12/22/126 - Time: 12:00:00"},
        {"1999-12-31 23:59:59", "TZ=UTC", "Friday, 12/31/99 - Time: 23:59:59"},
        {"2005-03-06 07:08:09", "TZ=UTC", "Sunday, 03/06/105 - Time: 07:08:09"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clock);
        ixtest::TempDir dir;
        buildBoard(ix, dir.path, {}, {}, "Y");
        const ixtest::RunResult r = ixtest::runProgram(ixtest::packPath(), {"30"}, dir.path, {c.tz}, c.clock);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, timeLine(c.line) + reportLine(0));
    }
}

}  // namespace
