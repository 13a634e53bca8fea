// Refusals that say why: an empty data directory, a VELMOR.CNF or FORUM.DAT
// that is no regular file (a FIFO must not hang the run), and a set left
// marked by a crash, whose refusal names the repair tool.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "support/pack_board.h"

namespace {

using namespace ixtest;
namespace fs = std::filesystem;

// runPack, but a run that hangs is killed after limit and reported as such.
ixtest::RunResult runPackWithin(const std::string& dir, std::chrono::seconds limit) {
    std::atomic<bool> finished{false};
    // A FIFO nobody writes would block the open for ever: a writer that opens
    // it late unblocks such an open, so a hang shows as a failure, not a stall.
    std::thread watchdog([&] {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!finished && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (finished) return;
        for (const char* fifo : {"VELMOR.CNF", "DATA/FORUM.DAT"}) {
            const std::string path = dir + "/" + fifo;
            struct stat st;
            if (::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
                const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
            }
        }
    });
    const auto started = std::chrono::steady_clock::now();
    ixtest::RunResult r = runPack(dir, {"30"});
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
TEST(PackRefusals, ConfigurationAndForumTableMustBeRegularFiles) {
    enum class Make { fifo, directory, device };
    struct Case {
        const char* file;      // under the board directory
        Make make;
        std::string out;
    };
    const Case cases[] = {
        {"VELMOR.CNF", Make::fifo, "VELMOR.CNF is a FIFO, not a regular file.\n"},
        {"VELMOR.CNF", Make::directory, "VELMOR.CNF is a directory, not a regular file.\n"},
        {"VELMOR.CNF", Make::device, "VELMOR.CNF is a device, not a regular file.\n"},
        {"DATA/FORUM.DAT", Make::fifo, "DATA\\FORUM.DAT is a FIFO, not a regular file.\n"},
        {"DATA/FORUM.DAT", Make::directory, "DATA\\FORUM.DAT is a directory, not a regular file.\n"},
        {"DATA/FORUM.DAT", Make::device, "DATA\\FORUM.DAT is a device, not a regular file.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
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
        EXPECT_EQ(r.out, c.out);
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

    // A set that is merely missing gets no such line.
    ixtest::TempDir dir;
    ixtest::copyFixture("board-small", dir.path);
    fs::remove(dir / "DATA/MEMBER.IDX");
    const ixtest::RunResult r = runPack(dir.path, {"30"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, cantOpen("DATA\\MEMBER"));
    EXPECT_EQ(r.err, "");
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
