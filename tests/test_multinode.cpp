// SPDX-License-Identifier: MIT
// The programs on one board seen through several mounts of a shared volume,
// as on the machines of a board on-line: what one writes the others read at
// once, and the sharing modes and lock bytes hold between them. Run by the
// harness tests/multinode/gluster.sh; skipped without it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "files/build.h"
#include "files/bytes.h"
#include "files/file_header.h"
#include "platform/dos.h"
#include "support/shared_volume.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using ixtest::TempDir;

class MultiNode : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ixtest::sharedVolume().present()) GTEST_SKIP() << "no shared volume (run by tests/multinode/gluster.sh)";
    }
    // A directory of this test on every mount, and the server's copy of it.
    std::vector<std::string> on;
    std::string server;
    void place(const std::string& name) {
        const ixtest::SharedVolume& v = ixtest::sharedVolume();
        const std::string dir = name + "-" + std::to_string(::getpid());
        for (const std::string& m : v.mounts) on.push_back(m + "/" + dir);
        server = v.server + "/" + dir;
    }
};

constexpr off_t shareByte = off_t{1} << 62;

int ofdLock(int fd, short type, off_t at) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &fl);
}

// A change made through one mount and read at once through another, by the
// library's handles: every read sees the bytes last written, records, node
// sized blocks and headers alike. The share byte of the writer's open is seen
// held from the other mount.
TEST_F(MultiNode, ReadsThroughOneMountSeeWritesThroughAnotherAtOnce) {
    place("coherence");
    ixtest::publishTree(ixtest::fixturesDir() + "/board-small/DATA", on[0]);
    const std::string name = "/MEMBER.DAT";
    const int16_t writer = ixcore::dosOpen((on[0] + name).c_str(), ixcore::DosAccess::readWrite,
                                           ixcore::DosSharing::denyNone);
    const int16_t reader = ixcore::dosOpen((on[1] + name).c_str(), ixcore::DosAccess::readWrite,
                                           ixcore::DosSharing::denyNone);
    ASSERT_GE(writer, 0);
    ASSERT_GE(reader, 0);
    EXPECT_TRUE(ixcore::dosDirectHandle(writer));
    EXPECT_TRUE(ixcore::dosDirectHandle(reader));
    {
        const int other = ::open((on[on.size() - 1] + name).c_str(), O_RDWR);
        ASSERT_GE(other, 0);
        EXPECT_EQ(ofdLock(other, F_WRLCK, shareByte), -1) << "the shared opens' read locks are not seen";
        EXPECT_EQ(ofdLock(other, F_RDLCK, shareByte), 0);
        ::close(other);
    }
    // A cached descriptor of the same file on the reading mount, as the
    // layer had before: counted, to show what the direct reads are for.
    const int cached = ::open((on[1] + name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(cached, 0);

    struct Shape {
        uint32_t at;
        uint16_t length;
    };
    const Shape shapes[] = {{0, 64}, {130, 26}, {1040, 26}, {2048, 1024}, {3000, 700}};
    unsigned stale = 0, cachedStale = 0, rounds = 0;
    std::vector<uint8_t> out(1024), in(1024);
    for (unsigned i = 0; i < 600; ++i) {
        const Shape s = shapes[i % 5];
        for (uint16_t k = 0; k < s.length; ++k) out[k] = static_cast<uint8_t>(i * 7 + k);
        ASSERT_EQ(ixcore::dosWriteAt(writer, s.at, out.data(), s.length), s.length);
        ASSERT_EQ(ixcore::dosReadAt(reader, s.at, in.data(), s.length), s.length);
        if (std::memcmp(in.data(), out.data(), s.length) != 0) ++stale;
        if (::pread(cached, in.data(), s.length, s.at) != s.length ||
            std::memcmp(in.data(), out.data(), s.length) != 0)
            ++cachedStale;
        ++rounds;
    }
    EXPECT_EQ(stale, 0u) << "of " << rounds << " reads through the other mount";
    std::printf("coherence: %u writes; direct reads on another mount stale: %u; cached reads stale: %u\n", rounds,
                stale, cachedStale);
    ::close(cached);
    ixcore::dosClose(reader);
    ixcore::dosClose(writer);
    // And the server holds the last write.
    const std::vector<uint8_t> onServer = ixtest::readFile(server + name);
    const Shape last = shapes[(rounds - 1) % 5];
    ASSERT_GE(onServer.size(), last.at + last.length);
    EXPECT_EQ(std::memcmp(onServer.data() + last.at, out.data(), last.length), 0);
}

// On the volume every open with a sharing mode is direct, exclusive ones and
// creation too (an exclusive open must see what another machine wrote before
// it); the configuration file's unlocked read keeps the cache.
TEST_F(MultiNode, EveryOpenWithASharingModeIsDirect) {
    place("direct");
    ixtest::publishTree(ixtest::fixturesDir() + "/board-small/DATA", on[0]);
    using ixcore::DosAccess;
    using ixcore::DosSharing;
    struct Case {
        DosAccess access;
        DosSharing sharing;
        bool direct;
    };
    const Case cases[] = {{DosAccess::readWrite, DosSharing::denyNone, true},
                          {DosAccess::readOnly, DosSharing::denyWrite, true},
                          {DosAccess::readWrite, DosSharing::denyReadWrite, true},
                          {DosAccess::readWrite, DosSharing::compatibility, true},
                          {DosAccess::readOnly, DosSharing::noLock, false}};
    for (const Case& c : cases) {
        const int16_t h = ixcore::dosOpen((on[1] + "/FORUM.DAT").c_str(), c.access, c.sharing);
        ASSERT_GE(h, 0) << static_cast<int>(c.sharing);
        EXPECT_EQ(ixcore::dosDirectHandle(h), c.direct) << static_cast<int>(c.sharing);
        EXPECT_EQ((::fcntl(h, F_GETFL) & O_DIRECT) != 0, c.direct) << static_cast<int>(c.sharing);
        // A record-sized read at an odd offset works direct.
        uint8_t record[213];
        EXPECT_EQ(ixcore::dosReadAt(h, 213, record, sizeof record), static_cast<int32_t>(sizeof record));
        ixcore::dosClose(h);
    }
    const int16_t made = ixcore::dosCreateNew((on[1] + "/NEW.DAT").c_str());
    ASSERT_GE(made, 0);
    EXPECT_TRUE(ixcore::dosDirectHandle(made));
    const uint8_t bytes[26] = {1, 2, 3};
    EXPECT_EQ(ixcore::dosWriteAt(made, 130, bytes, sizeof bytes), 26);
    ixcore::dosClose(made);
    const std::vector<uint8_t> onServer = ixtest::readFile(server + "/NEW.DAT");
    ASSERT_EQ(onServer.size(), 156u);
    EXPECT_EQ(onServer[130], 1);
}

// --- Programs on different mounts -------------------------------------------------

pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
            const std::string& outPath) {
    return ixtest::spawnProgram(program, args, cwd, outPath, {"TZ=UTC"});
}

int waitFor(pid_t pid) { return ixtest::waitExitCode(pid); }

template <typename Done>
bool waitUntil(Done done, std::chrono::seconds most) {
    return ixtest::waitUntil(done, most, 10ms);
}

// Active memberships on the server's copy of MEMBER.DAT.
size_t activeMemberships(const std::string& dataDir) {
    const std::vector<uint8_t> file = ixtest::readFile(dataDir + "/MEMBER.DAT");
    if (file.size() < ixcore::fileHeaderSize) return 0;
    ixcore::FileHeader h;
    ixcore::decodeHeader(file.data(), h);
    size_t n = 0;
    for (uint64_t pos = 130; pos + 25 <= h.logicalEnd && pos + 26 <= file.size(); pos += 26)
        if (file[pos] != 0xFF) ++n;
    return n;
}

long reportedDeletions(const std::string& out) {
    const size_t at = out.find("Number of records deleted: \033[1;31m");
    return at == std::string::npos ? -1 : std::strtol(out.c_str() + out.find("\033[1;31m", at) + 7, nullptr, 10);
}

// A board for the current time on the volume, its lock file made.
void makeSharedBoard(const TempDir& tmp, const std::string& to) {
    const std::string local = tmp / "board";
    ixtest::makeBoardWithLockFile(
        {"--users", "200", "--forums", "8", "--members", "1200", "--stale", "30", "--seed", "7"}, local,
        tmp / "init.log");
    if (::testing::Test::HasFatalFailure()) return;
    ixtest::publishTree(local, to);
}

// A byte of the lock file held by another program through one mount makes
// packnet on another wait and then go on; while it runs, packsolo on a third
// mount is refused at its first open and changes nothing.
TEST_F(MultiNode, PacknetWaitsForALockByteOfAnotherMountAndPacksoloIsRefused) {
    if constexpr (!ixcore::multiUser) GTEST_SKIP() << "one run of the programs is enough";
    TempDir tmp;
    place("lockwait");
    makeSharedBoard(tmp, on[0]);
    if (HasFatalFailure()) return;
    const size_t before = activeMemberships(server + "/DATA");

    // The header byte of MEMBER.DAT (file 11), which every deletion locks.
    const int lockFile = ::open((on[0] + "/DATA/DUMMYLOK.DAT").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lockFile, 0);
    ASSERT_EQ(ofdLock(lockFile, F_WRLCK, 0x0B000000), 0);
    const pid_t pack = spawn(ixtest::packnetPath(), {"30"}, on[1], tmp / "packnet.out");
    const bool waited = waitUntil([&] { return ixtest::sleepingInLockWait(pack); }, 60s);
    const ixtest::RunResult solo = ixtest::runProgram(ixtest::packsoloPath(), {"30"}, on[2 % on.size()]);
    // Held well into the retries, then let go: the run must go on.
    std::this_thread::sleep_for(3s);
    ::close(lockFile);
    const int packExit = waitFor(pack);
    const std::string out = ixtest::readText(tmp / "packnet.out");

    EXPECT_TRUE(waited) << "packnet never waited for the held byte\n" << out;
    EXPECT_EQ(solo.exitCode, 1) << solo.out;
    EXPECT_NE(solo.out.find("Can't open"), std::string::npos) << solo.out;
    EXPECT_EQ(packExit, 0) << out;
    const long reported = reportedDeletions(out);
    EXPECT_GT(reported, 100) << out;
    // Every deletion is packnet's: packsolo changed nothing.
    EXPECT_EQ(activeMemberships(server + "/DATA") + static_cast<size_t>(reported), before);
    const ixtest::RunResult check = ixtest::runProgram(ixtest::toolPath("ixcheck"), {server}, "");
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
}

// packsolo holds the board through one mount: packnet through another is
// refused at its first open and changes nothing, and packsolo finishes.
TEST_F(MultiNode, PacksoloOnOneMountRefusesPacknetOnAnother) {
    if constexpr (!ixcore::multiUser) GTEST_SKIP() << "one run of the programs is enough";
    TempDir tmp;
    place("solo");
    makeSharedBoard(tmp, on[0]);
    if (HasFatalFailure()) return;
    const size_t before = activeMemberships(server + "/DATA");

    const pid_t solo = spawn(ixtest::packsoloPath(), {"30"}, on[0], tmp / "packsolo.out");
    // Stopped once another program sees its exclusive open of MEMBER.DAT.
    const int probe = ::open((on[2 % on.size()] + "/DATA/MEMBER.DAT").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    const bool held = waitUntil(
        [&] {
            struct flock fl;
            std::memset(&fl, 0, sizeof fl);
            fl.l_type = F_RDLCK;
            fl.l_whence = SEEK_SET;
            fl.l_start = shareByte;
            fl.l_len = 1;
            return ::fcntl(probe, F_OFD_GETLK, &fl) == 0 && fl.l_type == F_WRLCK;
        },
        30s);
    ::close(probe);
    // packsolo may delete between the probe's look and the stop: the count
    // that packnet must leave alone is the one taken once packsolo is seen
    // stopped. A stopped process is between two system calls, and each of
    // its writes through a mount of the volume has reached the server.
    ::kill(solo, SIGSTOP);
    int status = 0;
    const bool stopped = ::waitpid(solo, &status, WUNTRACED) == solo && WIFSTOPPED(status);
    const size_t atStop = activeMemberships(server + "/DATA");
    const ixtest::RunResult net = ixtest::runProgram(ixtest::packnetPath(), {"30"}, on[1]);
    const size_t whileStopped = activeMemberships(server + "/DATA");
    ::kill(solo, SIGCONT);
    // Not stopped: waitpid has already reaped it.
    const int soloExit = stopped ? waitFor(solo) : (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    const std::string soloOut = ixtest::readText(tmp / "packsolo.out");

    EXPECT_TRUE(held) << "packsolo's exclusive open was never seen\n" << soloOut;
    EXPECT_TRUE(stopped) << "packsolo ended before it could be stopped\n" << soloOut;
    EXPECT_LE(atStop, before);
    EXPECT_EQ(net.exitCode, 1) << net.out;
    EXPECT_NE(net.out.find("Can't open"), std::string::npos) << net.out;
    EXPECT_EQ(net.out.find("User Name:"), std::string::npos) << net.out;
    EXPECT_EQ(whileStopped, atStop) << "a change reached the server while packsolo was stopped";
    EXPECT_EQ(soloExit, 0) << soloOut;
    const long reported = reportedDeletions(soloOut);
    EXPECT_GT(reported, 100) << soloOut;
    EXPECT_EQ(activeMemberships(server + "/DATA") + static_cast<size_t>(reported), before);
    const ixtest::RunResult check = ixtest::runProgram(ixtest::toolPath("ixcheck"), {server}, "");
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
}

}  // namespace
