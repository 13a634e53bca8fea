// SPDX-License-Identifier: MIT
// The pack programs as the sysop meets them: --help and --version, the
// preview (--dry-run, -n) against the real run, NO_COLOR, and the progress
// line on a terminal.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <regex>

#include "support/pack_board.h"

namespace {

using namespace ixtest;

const std::string program = ixcore::multiUser ? "packnet" : "packsolo";

std::string withoutColours(const std::string& text) { return std::regex_replace(text, std::regex("\033\\[[0-9;]*m"), ""); }

// What the preview must print: the real run's output with its report line
// saying "would be".
std::string asPreview(const std::string& real) {
    const std::string from = "Number of records deleted: ";
    const size_t at = real.rfind(from);
    if (at == std::string::npos) return real;
    return real.substr(0, at) + "Number of records that would be deleted: " + real.substr(at + from.size());
}

TEST(PackSysop, HelpVersionAndTheArgumentsTheyLeaveAlone) {
    TempDir dir;
    copyFixture("board-small", dir.path);
    const std::string version = program + " (ixcore) " + IXCORE_VERSION + "\n";
    const struct Case {
        std::vector<std::string> args;
        int code;
        std::string outStart;
    } cases[] = {
        {{"--help"}, 0, "usage: " + program + " [--dry-run | -n] DAYS\n"},
        {{"--help", "30"}, 0, "usage: " + program},
        {{"--version"}, 0, version},
        // Only the exact first argument is an option; the rest read as before.
        {{"--HELP"}, 1, "Can't pack to 0 days.\n"},
        {{"-h"}, 1, "Can't pack to 0 days.\n"},
        {{"x--version"}, 1, "Can't pack to 0 days.\n"},
        {{"--dry-run"}, 1, "Need number of days on command line.\n\n"},
        {{"-n", "0"}, 1, "Can't pack to 0 days.\n"},
        {{"-n", "abc"}, 1, "Can't pack to 0 days.\n"},
        {{"--dry-run", "99999"}, 1, "Day count out of range: 99999"},
        {{"-n", "-n", "30"}, 1, "Can't pack to 0 days.\n"},
    };
    const FileTree before = snapshotTree(dir.path);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const RunResult r = runPack(dir.path, c.args);
        EXPECT_EQ(r.exitCode, c.code) << r.out << r.err;
        EXPECT_EQ(r.out.substr(0, c.outStart.size()), c.outStart) << r.out;
        if (c.args[0] == "--version") {
            // The first line as scripts read it, then the licence.
            EXPECT_NE(r.out.find("\nLicense MIT: <https://opensource.org/licenses/MIT>.\n"), std::string::npos)
                << r.out;
            EXPECT_NE(r.out.find("There is NO WARRANTY"), std::string::npos) << r.out;
        }
        EXPECT_EQ(r.err, "");
    }
    EXPECT_TRUE(snapshotTree(dir.path) == before) << "a stop before the scan changed a file";
    // The usage or version that does not arrive is a failure, said on standard error.
    if (std::filesystem::exists("/dev/full")) {
        for (const char* option : {"--help", "--version"}) {
            const RunResult lost = runProgram("/bin/sh", {"-c", "exec \"$0\" \"$1\" > /dev/full", packPath(), option},
                                              dir.path);
            EXPECT_EQ(lost.exitCode, 1) << option;
            EXPECT_EQ(lost.err, program + ": cannot write standard output: No space left on device\n") << option;
        }
    }
}

// The boards of the preview test: the two fixtures and some of mkboard's.
struct PreviewBoard {
    std::string name;
    std::function<void(const std::string&)> make;
};

std::vector<PreviewBoard> previewBoards() {
    std::vector<PreviewBoard> boards{{"board-small", [](const std::string& d) { copyFixture("board-small", d); }},
                                     {"board-medium", [](const std::string& d) { copyFixture("board-medium", d); }}};
    const struct {
        const char* users;
        const char* forums;
        const char* members;
        const char* seed;
    } made[] = {{"40", "3", "100", "7"}, {"300", "12", "2500", "11"}, {"1000", "30", "6000", "23"}};
    for (const auto& m : made)
        boards.push_back({std::string("mkboard seed ") + m.seed, [m](const std::string& d) {
                              const RunResult r = runProgram(toolPath("mkboard"),
                                                             {"--users", m.users, "--forums", m.forums, "--members",
                                                              m.members, "--seed", m.seed, "--now",
                                                              std::to_string(frozenNow), d},
                                                             "");
                              ASSERT_EQ(r.exitCode, 0) << r.err;
                          }});
    return boards;
}

TEST(PackSysop, PreviewListsWhatTheRunDeletesAndChangesNoByte) {
    for (const PreviewBoard& board : previewBoards()) {
        SCOPED_TRACE(board.name);
        TempDir preview, real;
        board.make(preview.path);
        board.make(real.path);
        const FileTree before = snapshotTree(preview.path);
        ASSERT_TRUE(snapshotTree(real.path) == before);
        for (const char* flag : {"--dry-run", "-n"}) {
            const RunResult p = runPack(preview.path, {flag, "30"});
            EXPECT_EQ(p.exitCode, 0) << p.out << p.err;
            EXPECT_EQ(p.err, "");
            EXPECT_TRUE(snapshotTree(preview.path) == before) << flag << " changed the tree of files";
            const RunResult r = runPack(real.path, {"30"});
            if (std::string(flag) == "--dry-run") {
                ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
                EXPECT_EQ(p.out, asPreview(r.out));
                EXPECT_NE(r.out.find("User Name: "), std::string::npos) << "a board without deletions proves little";
            } else {
                // The board is packed now: the same preview finds nothing more.
                EXPECT_EQ(r.out, frozenTimeLine + reportLine(0));
            }
        }
    }
}

TEST(PackSysop, PreviewOpensNeitherTheLockFileNorAnythingForWriting) {
    TempDir dir;
    copyFixture("board-small", dir.path);
    // A lock file that cannot be opened at all stops the real run of packnet.
    const std::string lockFile = dir / "DATA/DUMMYLOK.DAT";
    std::filesystem::remove(lockFile);
    std::filesystem::create_directory(lockFile);
    const std::string expected = asPreview(readText(fixturesDir() + "/board-small/expected-30.txt"));
    if constexpr (ixcore::multiUser) {
        const RunResult real = runPack(dir.path, {"30"});
        EXPECT_EQ(real.exitCode, 1);
    }
    const FileTree before = snapshotTree(dir.path);
    // The board's programs hold every set file shared meanwhile.
    std::vector<int> held;
    for (const char* name : {"MEMBER.DAT", "MEMBER.IDX", "USERS.DAT", "USERS.IDX", "FORUM.DAT"}) {
        const int fd = ::open((dir / "DATA/" + name).c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0) << name;
        ASSERT_TRUE(holdSharing(fd, false)) << name;
        held.push_back(fd);
    }
    const RunResult p = runPack(dir.path, {"-n", "30"});
    EXPECT_EQ(p.exitCode, 0) << p.out << p.err;
    EXPECT_EQ(p.out, expected);
    EXPECT_TRUE(snapshotTree(dir.path) == before);
    for (int fd : held) ::close(fd);

    // A program that holds MEMBER.DAT exclusively (packsolo, ixrepair) keeps
    // the preview out, as it keeps out every other open.
    const int fd = ::open((dir / "DATA/MEMBER.DAT").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(holdSharing(fd, true));
    const RunResult refused = runPack(dir.path, {"-n", "30"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.out, cantOpen("DATA\\MEMBER"));
    ::close(fd);
}

// Previews run again and again while packnet deletes: each succeeds (with
// whatever state of the board it met), and the run's listing and the board
// it leaves are exactly those of a run alone, since a preview takes no lock
// and writes nothing. Whether a preview overlapped the run is not assumed.
TEST(PackSysop, PreviewsBesideARunningPacknetChangeNothingOfItsWork) {
    if constexpr (!ixcore::multiUser) GTEST_SKIP() << "packsolo holds its files exclusively";
    const std::vector<std::string> env = fakedClockEnvironment(frozenClock);
    if (env.empty()) GTEST_SKIP() << "faketime is not installed";
    TempDir alone, busy;
    for (const std::string& d : {alone.path, busy.path})
        ASSERT_EQ(runProgram(toolPath("mkboard"),
                             {"--users", "500", "--forums", "10", "--members", "4000", "--seed", "31", "--now",
                              std::to_string(frozenNow), d},
                             "")
                      .exitCode,
                  0);
    const RunResult expected = runPack(alone.path, {"30"});
    ASSERT_EQ(expected.exitCode, 0) << expected.err;
    const pid_t run = spawnProgram(packnetPath(), {"30"}, busy.path, busy / "pack.out", env);
    int status = 0;
    bool reaped = false;
    for (int previews = 0; previews < 50 && !reaped; ++previews) {
        const RunResult p = runProgram(packnetPath(), {"-n", "30"}, busy.path, env);
        EXPECT_EQ(p.exitCode, 0) << p.out << p.err;
        EXPECT_NE(p.out.find("Number of records that would be deleted: "), std::string::npos) << p.out;
        reaped = ::waitpid(run, &status, WNOHANG) == run;
    }
    const int code = reaped ? (WIFEXITED(status) ? WEXITSTATUS(status) : -1) : waitExitCode(run);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(readText(busy / "pack.out"), expected.out);
    std::filesystem::remove(busy / "pack.out");
    EXPECT_TRUE(snapshotTree(busy.path) == snapshotTree(alone.path)) << "the board differs from a run alone";
}

TEST(PackSysop, NoColorLeavesOutEverySequenceAndOnlyWhenSet) {
    TempDir dir;
    copyFixture("board-medium", dir.path);
    const std::string expected = readText(fixturesDir() + "/board-medium/expected-30.txt");
    const auto run = [&](const std::vector<std::string>& args, const std::vector<std::string>& env) {
        return runProgram(packPath(), args, dir.path, env, frozenClock);
    };
    const RunResult empty = run({"-n", "30"}, {"TZ=UTC", "NO_COLOR="});
    EXPECT_EQ(empty.out, asPreview(expected));
    const RunResult plainPreview = run({"-n", "30"}, {"TZ=UTC", "NO_COLOR=1"});
    EXPECT_EQ(plainPreview.out, withoutColours(asPreview(expected)));
    EXPECT_EQ(plainPreview.out.find('\033'), std::string::npos);
    const RunResult plain = run({"30"}, {"TZ=UTC", "NO_COLOR=yes"});
    EXPECT_EQ(plain.exitCode, 0);
    EXPECT_EQ(plain.out, withoutColours(expected));
    std::filesystem::remove(dir / "VELMOR.CNF");
    const RunResult stop = run({"30"}, {"TZ=UTC", "NO_COLOR=1"});
    EXPECT_EQ(stop.exitCode, 1);
    EXPECT_EQ(stop.out, "\nCan't open VELMOR.CNF!\n");
}

// Runs the pack with standard error on a pseudo-terminal and standard
// output in a file; returns what the terminal received.
std::string runWithTerminal(const std::string& dir, const std::string& outPath, int& exitCode) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return "";
    const std::string slave = ::ptsname(master);
    const std::vector<std::string> env = fakedClockEnvironment(frozenClock);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int err = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err < 0 || out < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::unsetenv("NO_COLOR");
        for (const std::string& e : env) ::putenv(::strdup(e.c_str()));
        const std::string path = packPath();
        ::execl(path.c_str(), path.c_str(), "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The terminal reads until the last handle of its other side is gone.
    std::string seen;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(master, buffer, sizeof buffer)) > 0) seen.append(buffer, static_cast<size_t>(n));
    exitCode = waitExitCode(pid);
    ::close(master);
    return seen;
}

TEST(PackSysop, ProgressLineOnATerminalIsErasedAndTheListingUntouched) {
    if (fakedClockEnvironment(frozenClock).empty()) GTEST_SKIP() << "faketime is not installed";
    TempDir dir;
    copyFixture("board-medium", dir.path);
    int code = -1;
    const std::string terminal = runWithTerminal(dir.path, dir / "out.txt", code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(readText(dir / "out.txt"), readText(fixturesDir() + "/board-medium/expected-30.txt"));
    // One line at least (the first is drawn at once), rewritten in place and
    // blanked at the end: what follows on the terminal starts clean.
    const std::regex line("\r" + program + ": [0-9]+ visited, [0-9]+ deleted, [0-9]+/s, [0-9]+:[0-9]{2} elapsed *");
    EXPECT_TRUE(std::regex_search(terminal, line)) << terminal;
    ASSERT_GE(terminal.size(), 2u);
    EXPECT_EQ(terminal.back(), '\r');
    const size_t last = terminal.rfind("visited");
    ASSERT_NE(last, std::string::npos);
    const std::string tail = terminal.substr(terminal.find('\r', last));
    EXPECT_TRUE(std::regex_match(tail, std::regex("\r +\r"))) << tail;
    EXPECT_EQ(terminal.find('\n'), std::string::npos) << "only the progress line goes to the terminal";
    EXPECT_EQ(terminal.find('\033'), std::string::npos);
}

}  // namespace
