// SPDX-License-Identifier: MIT
// Refusals that say why: an empty data directory, a VELMOR.CNF or FORUM.DAT
// that is no regular file (a FIFO must not hang the run), and a set left
// marked by a crash, whose refusal names the repair tool.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <csignal>
#include <thread>

#include "support/pack_board.h"

namespace {

using namespace ixtest;
namespace fs = std::filesystem;

// runPack, but a run that hangs is killed after limit and reported as such.
ixtest::RunResult runPackWithin(const std::string& dir, std::chrono::seconds limit,
                                const std::vector<std::string>& args = {"30"}) {
    std::atomic<bool> finished{false};
    // A FIFO nobody writes would block the open for ever: a writer that opens
    // it late unblocks such an open, so a hang shows as a failure, not a stall.
    std::thread watchdog([&] {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!finished && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (finished) return;
        for (const char* fifo : {"VELMOR.CNF", "DATA/FORUM.DAT", "DATA/MEMBER.DAT", "DATA/MEMBER.IDX", "DATA/USERS.DAT",
                                 "DATA/USERS.IDX", "DATA/DUMMYLOK.DAT"}) {
            const std::string path = dir + "/" + fifo;
            struct stat st;
            if (::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
                const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
            }
        }
    });
    const auto started = std::chrono::steady_clock::now();
    ixtest::RunResult r = runPack(dir, args);
    finished = true;
    watchdog.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, limit) << "the run hung";
    return r;
}

TEST(PackRefusals, EmptyDataDirectoryStopsBeforeAnythingIsMade) {
    for (const std::string field : {"", "     "}) {
        SCOPED_TRACE("\"" + field + "\"");
        ixtest::TempDir dir;
        writeConfig(dir.path, field);
        const bool rootHadLockFile = fs::exists("/DUMMYLOK.DAT");
        const ixtest::RunResult r = runPack(dir.path, {"30"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "VELMOR.CNF holds no data directory: the text at offset 232 is empty.\n");
        // Nothing was made, here or in the root the empty field points to.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
        EXPECT_EQ(fs::exists("/DUMMYLOK.DAT"), rootHadLockFile);
    }
}

// A FIFO is found without opening it; a directory or device is named too.
// Standard output keeps the can't-open stop as the operators know it;
// standard error says what the file is.
TEST(PackRefusals, ConfigurationAndForumTableMustBeRegularFiles) {
    enum class Make { fifo, directory, device };
    struct Case {
        const char* file;      // under the board directory
        Make make;
        const char* dosPath;   // as the stop names it
        const char* what;
    };
    const Case cases[] = {
        {"VELMOR.CNF", Make::fifo, "VELMOR.CNF", "a FIFO"},
        {"VELMOR.CNF", Make::directory, "VELMOR.CNF", "a directory"},
        {"VELMOR.CNF", Make::device, "VELMOR.CNF", "a device"},
        {"DATA/FORUM.DAT", Make::fifo, "DATA\\FORUM.DAT", "a FIFO"},
        {"DATA/FORUM.DAT", Make::directory, "DATA\\FORUM.DAT", "a directory"},
        {"DATA/FORUM.DAT", Make::device, "DATA\\FORUM.DAT", "a device"},
    };
    const std::string program = ixcore::multiUser ? "packnet" : "packsolo";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " as " + c.what);
        ixtest::TempDir dir;
        ixtest::copyFixture("board-small", dir.path);
        const std::vector<uint8_t> memberBefore = ixtest::readFile(dir / "DATA/MEMBER.DAT");
        const std::string path = dir / c.file;
        fs::remove(path);
        if (c.make == Make::fifo) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        }
        if (c.make == Make::directory) fs::create_directory(path);
        if (c.make == Make::device) fs::create_symlink("/dev/null", path);
        const ixtest::RunResult r = runPackWithin(dir.path, std::chrono::seconds(20));
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, cantOpen(c.dosPath));
        EXPECT_EQ(r.err, program + ": cannot open " + c.file + ": not a regular file (" + c.what + ")\n");
        // Nothing deleted; at most the open of MEMBER recorded its mode.
        std::vector<uint8_t> expected = memberBefore;
        if (std::string(c.file) == "DATA/FORUM.DAT") ixcore::put16le(expected.data() + 8, runMode);
        EXPECT_TRUE(ixtest::readFile(dir / "DATA/MEMBER.DAT") == expected);
    }
}

// The standard-output line stays as the operators know it; standard error
// says why and what to run.
TEST(PackRefusals, MarkedSetIsRefusedWithTheRepairToolNamed) {
    struct Case {
        const char* file;
        std::string set;
    };
    std::vector<Case> cases = {
        {"MEMBER.DAT", "DATA\\MEMBER"},
        {"MEMBER.IDX", "DATA\\MEMBER"},
        {"USERS.IDX", "DATA\\USERS"},
    };
    if (ixcore::multiUser) cases.push_back({"DUMMYLOK.DAT", "DATA\\DUMMYLOK"});
    const std::string program = ixcore::multiUser ? "packnet" : "packsolo";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ixtest::TempDir dir;
        ixtest::copyFixture("board-small", dir.path);
        if (ixcore::multiUser && !ixtest::fileExists(dir / "DATA/DUMMYLOK.DAT")) {
            // packnet makes it, deleting nothing.
            ASSERT_EQ(runPack(dir.path, {"24855"}).exitCode, 0);
        }
        std::vector<uint8_t> bytes = ixtest::readFile(dir / ("DATA/" + std::string(c.file)));
        ASSERT_GT(bytes.size(), 16u);
        bytes[16] = 0xFF;   // updateFlag: changed and never closed
        ixtest::writeFile(dir / ("DATA/" + std::string(c.file)), bytes);
        const ixtest::RunResult r = runPack(dir.path, {"30"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, cantOpen(c.set));
        std::string host = c.set;
        std::replace(host.begin(), host.end(), '\\', '/');
        EXPECT_EQ(r.err, c.set + " was not closed cleanly (a program stopped while changing it); repair it with "
                                 "\"ixrepair " + host + "\", then run " + program + " again.\n");
    }

    // A set that is merely missing gets no such line, only its cause.
    ixtest::TempDir dir;
    ixtest::copyFixture("board-small", dir.path);
    fs::remove(dir / "DATA/MEMBER.IDX");
    const ixtest::RunResult r = runPack(dir.path, {"30"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, cantOpen("DATA\\MEMBER"));
    EXPECT_EQ(r.err, program + ": cannot open DATA/MEMBER.IDX: No such file or directory\n");
}

// A refused open keeps its message on standard output exactly; standard
// error names the file and the cause: what it is when it is no regular
// file, a link to nothing, another program's hold.
TEST(PackRefusals, ARefusedOpenSaysWhyOnStandardError) {
    enum class Make { fifo, directory, dangling, held };
    struct Case {
        const char* file;   // under DATA/
        Make make;
        std::string set;
        std::string cause;
    };
    std::vector<Case> cases = {
        {"MEMBER.DAT", Make::fifo, "DATA\\MEMBER", "DATA/MEMBER.DAT: not a regular file (a FIFO)"},
        {"MEMBER.IDX", Make::directory, "DATA\\MEMBER", "DATA/MEMBER.IDX: not a regular file (a directory)"},
        {"USERS.DAT", Make::dangling, "DATA\\USERS", "DATA/USERS.DAT: a link to nothing"},
    };
    // Another program's shared hold refuses packsolo's exclusive open; a
    // dangling lock file refuses packnet's open and its making of one.
    if (!ixcore::multiUser) cases.push_back({"USERS.IDX", Make::held, "DATA\\USERS", "DATA/USERS.IDX: held by another program"});
    if (ixcore::multiUser)
        cases.push_back({"DUMMYLOK.DAT", Make::dangling, "DATA\\DUMMYLOK", "DATA/DUMMYLOK.DAT: a link to nothing"});
    const std::string program = ixcore::multiUser ? "packnet" : "packsolo";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cause);
        ixtest::TempDir dir;
        ixtest::copyFixture("board-small", dir.path);
        const std::string path = dir / ("DATA/" + std::string(c.file));
        int16_t hold = -1;
        if (c.make == Make::held) {
            hold = ixcore::dosOpen(path.c_str(), ixcore::DosAccess::readOnly, ixcore::DosSharing::denyNone);
            ASSERT_GE(hold, 0);
        } else {
            fs::remove(path);
        }
        if (c.make == Make::fifo) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        }
        if (c.make == Make::directory) fs::create_directory(path);
        if (c.make == Make::dangling) fs::create_symlink(dir / "DATA/nothing-here", path);
        const ixtest::RunResult r = runPackWithin(dir.path, std::chrono::seconds(20));
        if (hold >= 0) ixcore::dosClose(hold);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, cantOpen(c.set));
        EXPECT_EQ(r.err, program + ": cannot open " + c.cause + "\n");
    }
}

// Any file of the board as a FIFO: the run and the preview (which opens
// every file read-only, where an open of a FIFO would wait for a writer)
// refuse it at once with the same lines.
TEST(PackRefusals, AFifoAsAnyBoardFileIsRefusedByTheRunAndThePreviewAlike) {
    const struct {
        const char* file;
        const char* dosPath;   // as the can't-open line names it
    } cases[] = {{"DATA/MEMBER.DAT", "DATA\\MEMBER"}, {"DATA/MEMBER.IDX", "DATA\\MEMBER"},
                 {"DATA/USERS.DAT", "DATA\\USERS"},   {"DATA/USERS.IDX", "DATA\\USERS"},
                 {"DATA/FORUM.DAT", "DATA\\FORUM.DAT"}, {"VELMOR.CNF", "VELMOR.CNF"}};
    const std::string program = ixcore::multiUser ? "packnet" : "packsolo";
    for (const auto& c : cases) {
        for (const bool preview : {false, true}) {
            SCOPED_TRACE(std::string(c.file) + (preview ? ", preview" : ""));
            ixtest::TempDir dir;
            ixtest::copyFixture("board-small", dir.path);
            const std::string path = dir / c.file;
            fs::remove(path);
            ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
            const ixtest::FileTree before = ixtest::snapshotTree(dir.path);
            const ixtest::RunResult r = runPackWithin(dir.path, std::chrono::seconds(20),
                                                      preview ? std::vector<std::string>{"-n", "30"}
                                                              : std::vector<std::string>{"30"});
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.out, cantOpen(c.dosPath));
            EXPECT_EQ(r.err, program + ": cannot open " + c.file + ": not a regular file (a FIFO)\n");
            // The preview writes nothing at all; the run no more than the
            // modes its opens record (packsolo's differ from the fixture's).
            if (preview || ixcore::multiUser) {
                EXPECT_TRUE(ixtest::snapshotTree(dir.path) == before);
            }
        }
    }
}

// packnet's lock file: one that is there but holds no header, and one that
// cannot be made, each say why beside the can't-open line.
TEST(PackRefusals, ALockFileThatCannotBeUsedOrMadeSaysWhy) {
    if constexpr (!ixcore::multiUser) GTEST_SKIP() << "packsolo uses no lock file";
    {
        ixtest::TempDir dir;
        ixtest::copyFixture("board-small", dir.path);
        ixtest::writeFile(dir / "DATA/DUMMYLOK.DAT", {});
        const ixtest::RunResult r = runPack(dir.path, {"30"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, cantOpen("DATA\\DUMMYLOK"));
        EXPECT_EQ(r.err, "packnet: cannot open DATA/DUMMYLOK.DAT: its headers cannot be read whole (error 36)\n");
        EXPECT_EQ(fs::file_size(dir / "DATA/DUMMYLOK.DAT"), 0u);
    }
    // A read-only data directory, made in a mount namespace of the run's own
    // where the system allows one.
    ixtest::TempDir dir;
    ixtest::copyFixture("board-small", dir.path);
    fs::remove(dir / "DATA/DUMMYLOK.DAT");
    const std::string data = dir / "DATA";
    const ixtest::RunResult probe =
        ixtest::runProgram("/usr/bin/unshare", {"-m", "sh", "-c", "mount --bind -o ro " + data + " " + data}, dir.path);
    if (probe.exitCode != 0) GTEST_SKIP() << "no mount namespace here: " << probe.err;
    const ixtest::RunResult r = ixtest::runProgram(
        "/usr/bin/unshare",
        {"-m", "sh", "-c", "mount --bind -o ro " + data + " " + data + " && exec " + ixtest::packPath() + " 30"},
        dir.path);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, cantOpen("DATA\\DUMMYLOK"));
    EXPECT_EQ(r.err, "packnet: cannot open DATA/DUMMYLOK.DAT: cannot be made: DATA: Read-only file system\n");
    EXPECT_FALSE(fs::exists(dir / "DATA/DUMMYLOK.DAT"));
}

// The tools find the data directory through the programs' own rules: a
// VELMOR.CNF the programs refuse is refused by ixcheck (a problem, exit 1)
// and ixrepair (exit 2, nothing changed) with the programs' own reason,
// and a file that is there but no regular file is named as what it is.
TEST(PackRefusals, TheToolsRefuseTheConfigurationsTheProgramsRefuse) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;   // given the board directory
        std::string reason;                              // the programs' line, without its newline
    };
    auto config = [](const std::string& dir, size_t size, const std::string& field, bool nul) {
        std::vector<uint8_t> b(std::max<size_t>(size, 232 + field.size() + 1), 'x');
        std::copy(field.begin(), field.end(), b.begin() + 232);
        if (nul) b[232 + field.size()] = 0;
        b.resize(size);
        ixtest::writeFile(dir + "/VELMOR.CNF", b);
    };
    const std::string long51(51, 'D');
    const Case cases[] = {
        {"300 bytes", [&](const std::string& d) { config(d, 300, "DATA", true); },
         "VELMOR.CNF is too short: 300 bytes read, 1860 needed."},
        {"1859 bytes", [&](const std::string& d) { config(d, 1859, "DATA", true); },
         "VELMOR.CNF is too short: 1859 bytes read, 1860 needed."},
        {"82 characters, no NUL", [&](const std::string& d) { config(d, 1860, std::string(82, 'D'), false); },
         "VELMOR.CNF holds no data directory: no NUL within the 82 bytes at offset 232."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ixtest::TempDir dir;
        ixtest::copyFixture("board-small", dir.path);
        c.make(dir.path);
        const ixtest::FileTree before = ixtest::snapshotTree(dir.path);
        const ixtest::RunResult packed = runPack(dir.path, {"30"});
        EXPECT_EQ(packed.exitCode, 1);
        EXPECT_EQ(packed.out, c.reason + "\n");
        for (const std::vector<std::string>& args : {std::vector<std::string>{"."}, {"--online", "."}}) {
            const ixtest::RunResult checked = ixtest::runProgram(ixtest::toolPath("ixcheck"), args, dir.path);
            EXPECT_EQ(checked.exitCode, 1) << args[0] << checked.out << checked.err;
            EXPECT_NE(checked.out.find("VELMOR.CNF: offset 232: " + c.reason), std::string::npos) << checked.out;
        }
        const ixtest::RunResult repaired = ixtest::runProgram(ixtest::toolPath("ixrepair"), {"."}, dir.path);
        EXPECT_EQ(repaired.exitCode, 2) << repaired.out << repaired.err;
        EXPECT_NE(repaired.err.find(c.reason), std::string::npos) << repaired.err;
        EXPECT_TRUE(ixtest::snapshotTree(dir.path) == before);
    }
    // Directories of 51 and 52 characters are too long for packnet's paths
    // (the lock file's name adds 9) and not for packsolo's (MEMBER adds 7):
    // the tools say which program refuses, ixcheck and ixcheck --online
    // alike; ixrepair mends the sets and reports what it cannot mend. One
    // of 53 characters both refuse.
    for (const size_t length : {51u, 52u, 53u}) {
        SCOPED_TRACE(length);
        const std::string name(length, 'D');
        ixtest::TempDir dir;
        ixtest::copyFixture("board-small", dir.path);
        fs::rename(dir / "DATA", dir / name);
        config(dir.path, 1860, name, true);
        const bool soloRuns = length <= 52;
        const std::string packnetReason = "Data directory too long (more than 50 characters): " + name;
        const std::string bothReason = "Data directory too long (more than 52 characters): " + name;
        const ixtest::RunResult packed = runPack(dir.path, {"30"});
        if (ixcore::multiUser || !soloRuns) {
            EXPECT_EQ(packed.exitCode, 1);
            EXPECT_EQ(packed.out, (ixcore::multiUser ? packnetReason : bothReason) + "\n");
        } else {
            EXPECT_EQ(packed.exitCode, 0) << packed.out << packed.err;
        }
        const std::string said =
            soloRuns ? packnetReason + " (packnet refuses to run; packsolo runs)" : bothReason + " (both pack programs refuse to run)";
        for (const std::vector<std::string>& args : {std::vector<std::string>{"."}, {"--online", "."}}) {
            const ixtest::RunResult checked = ixtest::runProgram(ixtest::toolPath("ixcheck"), args, dir.path);
            EXPECT_EQ(checked.exitCode, 1) << args[0] << checked.out << checked.err;
            EXPECT_NE(checked.out.find(said), std::string::npos) << checked.out;
        }
        const ixtest::RunResult repaired = ixtest::runProgram(ixtest::toolPath("ixrepair"), {"."}, dir.path);
        EXPECT_EQ(repaired.exitCode, soloRuns ? 1 : 2) << repaired.out << repaired.err;
        EXPECT_NE((repaired.out + repaired.err).find(soloRuns ? packnetReason : bothReason), std::string::npos)
            << repaired.out << repaired.err;
    }
    // Files that are there but no regular files, and a dangling lock file.
    const struct {
        const char* file;
        const char* what;
    } odd[] = {{"VELMOR.CNF", "VELMOR.CNF is a FIFO, not a regular file"},
               {"DATA/FORUM.DAT", "DATA/FORUM.DAT is a directory, not a regular file"},
               {"DATA/MEMBER.DAT", "DATA/MEMBER.DAT is a FIFO, not a regular file"},
               {"DATA/DUMMYLOK.DAT", "DATA/DUMMYLOK.DAT is a link to nothing"}};
    for (const auto& o : odd) {
        SCOPED_TRACE(o.file);
        ixtest::TempDir dir;
        ixtest::copyFixture("board-small", dir.path);
        const std::string path = dir / o.file;
        fs::remove(path);
        if (std::string(o.what).find("FIFO") != std::string::npos) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        } else if (std::string(o.what).find("directory") != std::string::npos) {
            fs::create_directory(path);
        } else {
            fs::create_symlink(dir / "DATA/nothing-here", path);
        }
        const ixtest::RunResult checked = ixtest::runProgram(ixtest::toolPath("ixcheck"), {"."}, dir.path);
        EXPECT_NE(checked.exitCode, 0);
        EXPECT_NE((checked.out + checked.err).find(o.what), std::string::npos) << checked.out << checked.err;
        // ixrepair does not use FORUM.DAT: it repairs the sets, and its
        // final check reports the file (exit 1); the others stop it (exit 2).
        const ixtest::RunResult repaired = ixtest::runProgram(ixtest::toolPath("ixrepair"), {"."}, dir.path);
        EXPECT_EQ(repaired.exitCode, std::string(o.file) == "DATA/FORUM.DAT" ? 1 : 2);
        EXPECT_NE((repaired.out + repaired.err).find(o.what), std::string::npos) << repaired.out << repaired.err;
    }
}

}  // namespace

namespace {

// From 2038-01-19 03:14:08 UTC the board's 32-bit dates cannot hold the
// clock; a wrapped one would put the cut-off before every date and delete
// every dated membership of every active forum. The run refuses before it
// opens anything; one second earlier it goes on as ever (here to the
// missing VELMOR.CNF).
TEST(PackRefusals, AClockPastTheBoardsDatesIsRefusedBeforeAnyOpen) {
    ixtest::TempDir dir;
    ixtest::copyFixture("board-small", dir.path);
    const ixtest::FileTree before = ixtest::snapshotTree(dir.path);
    const ixtest::RunResult past =
        ixtest::runProgram(ixtest::packPath(), {"30"}, dir.path, {"TZ=UTC"}, "2038-01-19 03:14:08");
    EXPECT_EQ(past.exitCode, 1);
    EXPECT_EQ(past.out,
              "The clock is outside the board's dates (1901-12-13 20:45:52 to 2038-01-19 03:14:07 UTC); nothing was "
              "done.\n");
    EXPECT_TRUE(ixtest::snapshotTree(dir.path) == before);

    ixtest::TempDir empty;
    const ixtest::RunResult last =
        ixtest::runProgram(ixtest::packPath(), {"30"}, empty.path, {"TZ=UTC"}, "2038-01-19 03:14:07");
    EXPECT_EQ(last.exitCode, 1);
    EXPECT_NE(last.out.find("Can't open VELMOR.CNF!"), std::string::npos) << last.out;
}

}  // namespace
