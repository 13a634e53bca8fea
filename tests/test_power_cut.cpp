// SPDX-License-Identifier: MIT
// The power-cut model of the platform layer itself, through its own calls in
// a forked child: after the cut each sector holds one of the versions it had
// since its file's last durable point, a synced sector (by fdatasync, or by a
// range write-out that a later flush of the device covered) its latest
// version, a file grown since its last sync its old or its new size, what
// reached the console before the cut stays, and nothing else changes.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/dos.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace {

constexpr uint32_t sector = 4096;
using Bytes = std::vector<uint8_t>;

Bytes filled(uint32_t length, uint8_t value) { return Bytes(length, value); }

// A file of `sectors` sectors, sector s filled with base + s, made durable
// (and its blocks allocated) before the child opens it.
void makeDurableFile(const std::string& path, unsigned sectors, uint8_t base) {
    Bytes b(size_t{sectors} * sector);
    for (unsigned s = 0; s < sectors; ++s) std::memset(b.data() + size_t{s} * sector, base + s, sector);
    ixtest::writeFile(path, b);
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
}

// In the child: a write of bytes at offset through the layer; any failure
// ends the child with an exit the parent reports.
void put(int16_t handle, uint32_t offset, const Bytes& bytes) {
    if (ixcore::dosWriteAt(handle, offset, bytes.data(), static_cast<uint16_t>(bytes.size())) !=
        static_cast<int32_t>(bytes.size()))
        ::_exit(3);
}

int16_t openShared(const std::string& path) {
    const int16_t h = ixcore::dosOpen(path.c_str(), ixcore::DosAccess::readWrite, ixcore::DosSharing::denyNone);
    if (h < 0) ::_exit(2);
    return h;
}

// Runs body in a child and wants it ended by the cut's SIGKILL.
template <typename Body>
void inChildUntilCut(Body body) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        body();
        ::_exit(4);   // the cut never came
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << (WIFEXITED(status) ? "the child exited " + std::to_string(WEXITSTATUS(status)) : "another signal");
}

Bytes sectorOf(const Bytes& file, unsigned s) {
    if (size_t{s + 1} * sector > file.size()) return {};
    return Bytes(file.begin() + static_cast<ptrdiff_t>(size_t{s} * sector),
                 file.begin() + static_cast<ptrdiff_t>(size_t{s + 1} * sector));
}

// One sector's versions, from the earliest (as the file held it at its last
// durable point) on.
using Versions = std::vector<Bytes>;

// Which of its versions a sector holds after the cut; -1 for none of them.
int versionHeld(const Bytes& got, const Versions& versions) {
    for (size_t v = 0; v < versions.size(); ++v)
        if (got == versions[v]) return static_cast<int>(v);
    return -1;
}

struct Outcome {
    unsigned kept = 0, reverted = 0;
    bool grown = false;
};

// The scenario: file a (16 sectors) synced in part and then written more,
// one sector twice, one write across a sector boundary, and grown by two
// sectors; file b written and closed without a sync; the cut comes before a
// last write that must never show.
Outcome cutAndCheck(const std::string& dir, uint64_t seed) {
    Outcome o;
    const std::string a = dir + "/a.dat", b = dir + "/b.dat";
    makeDurableFile(a, 16, 0x10);
    makeDurableFile(b, 4, 0x60);
    const Bytes before = ixtest::readFile(a), beforeB = ixtest::readFile(b);
    inChildUntilCut([&] {
        // Six writes, the cut before the seventh.
        ixcore::dosArmPowerCut(7, seed, sector);
        const int16_t ha = openShared(a), hb = openShared(b);
        put(ha, 0, filled(4 * sector, 0xA1));                 // sectors 0-3, then synced
        ixcore::dosDiskReset();
        put(ha, 4 * sector, filled(8 * sector, 0xB1));        // sectors 4-11
        put(ha, 6 * sector, filled(2 * sector, 0xB2));        // 6-7 again
        put(ha, 12 * sector + 4000, filled(200, 0xB3));       // the end of 12, the start of 13
        put(ha, 16 * sector, filled(2 * sector, 0xB4));       // grows the file to 18 sectors
        put(hb, 0, filled(4 * sector, 0xC1));
        ixcore::dosClose(hb);
        put(ha, 0, filled(sector, 0xEE));                     // never reaches the file
    });
    const Bytes after = ixtest::readFile(a);
    EXPECT_TRUE(after.size() == 16 * sector || after.size() == 18 * sector) << after.size();
    o.grown = after.size() == 18 * sector;
    for (unsigned s = 0; s < after.size() / sector; ++s) {
        SCOPED_TRACE("sector " + std::to_string(s) + ", seed " + std::to_string(seed));
        const Bytes old = s < 16 ? sectorOf(before, s) : filled(sector, 0);
        Versions v{old};
        if (s <= 3) v = {filled(sector, 0xA1)};   // durable: only its latest version
        if (s >= 4 && s <= 11) v.push_back(filled(sector, 0xB1));
        if (s == 6 || s == 7) v.push_back(filled(sector, 0xB2));
        if (s == 12 || s == 13) {
            Bytes part = old;
            const uint32_t from = s == 12 ? 4000 : 0, to = s == 12 ? sector : 104;
            std::memset(part.data() + from, 0xB3, to - from);
            v.push_back(part);
        }
        if (s >= 16) v.push_back(filled(sector, 0xB4));
        const int held = versionHeld(sectorOf(after, s), v);
        EXPECT_GE(held, 0) << "a sector holds bytes that were never its own";
        if (s >= 4 && v.size() > 1) (held == static_cast<int>(v.size()) - 1 ? o.kept : o.reverted) += 1;
    }
    const Bytes afterB = ixtest::readFile(b);
    EXPECT_EQ(afterB.size(), beforeB.size());
    for (unsigned s = 0; s < 4; ++s) {
        const int held = versionHeld(sectorOf(afterB, s), {sectorOf(beforeB, s), filled(sector, 0xC1)});
        EXPECT_GE(held, 0) << "b, sector " << s;
        (held == 1 ? o.kept : o.reverted) += 1;
    }
    return o;
}

bool onFlushingFileSystem(const std::string& dir) {
    struct statfs sf;
    return ::statfs(dir.c_str(), &sf) == 0 && (sf.f_type == 0xEF53 || sf.f_type == 0x58465342);
}

TEST(PowerCut, EachSectorHoldsOneOfItsVersionsAndSyncedSectorsTheirLatest) {
    Outcome all;
    std::set<bool> sizes;
    for (uint64_t seed = 1; seed <= 12; ++seed) {
        ixtest::TempDir tmp;
        const Outcome o = cutAndCheck(tmp.path, seed);
        if (HasFailure()) return;
        // With any one seed, some unsynced sectors stay and some go back.
        EXPECT_GT(o.kept, 0u) << "seed " << seed;
        EXPECT_GT(o.reverted, 0u) << "seed " << seed;
        all.kept += o.kept;
        all.reverted += o.reverted;
        sizes.insert(o.grown);
    }
    EXPECT_EQ(sizes.size(), 2u) << "the grown file always kept the same size";
}

// A range write-out is durable once a later fdatasync of another file on the
// same device (which flushes it) has returned; the writes after it are not.
TEST(PowerCut, ARangeWriteOutIsDurableAfterTheDeviceFlushThatFollowsIt) {
    ixtest::TempDir tmp;
    if (!onFlushingFileSystem(tmp.path)) GTEST_SKIP() << "range write-outs are taken only on ext2/3/4 and XFS";
    const std::string a = tmp / "a.dat", b = tmp / "b.dat";
    makeDurableFile(a, 4, 0x10);
    makeDurableFile(b, 4, 0x20);
    const std::string stepsPath = tmp / "steps";
    inChildUntilCut([&] {
        ixcore::dosArmPowerCut(6, 5, sector);
        const int16_t ha = openShared(a), hb = openShared(b);
        // The first reset gives both their own fdatasync (nothing synced
        // since open); the second writes one out and flushes with the other.
        put(ha, 0, filled(sector, 0xA1));
        put(hb, 0, filled(sector, 0xB1));
        ixcore::dosDiskReset();
        put(ha, sector, filled(2 * sector, 0xA2));
        put(hb, sector, filled(2 * sector, 0xB2));
        ixcore::dosDiskReset();
        const ixcore::DosSyncStep* steps = nullptr;
        const unsigned n = ixcore::dosLastResetSteps(steps);
        std::string kinds;
        for (unsigned i = 0; i < n; ++i) kinds += steps[i].kind == ixcore::DosSyncKind::range ? 'r' : 'f';
        ixtest::writeFile(stepsPath, Bytes(kinds.begin(), kinds.end()));
        put(ha, 3 * sector, filled(sector, 0xA3));            // after the reset: not durable
        put(ha, 0, filled(sector, 0xEE));                     // the cut comes before this one
    });
    const std::string kinds = ixtest::readText(stepsPath);
    ASSERT_NE(kinds.find('r'), std::string::npos) << "the second reset used no range write-out: " << kinds;
    const Bytes fa = ixtest::readFile(a), fb = ixtest::readFile(b);
    EXPECT_EQ(sectorOf(fa, 0), filled(sector, 0xA1));
    EXPECT_EQ(sectorOf(fb, 0), filled(sector, 0xB1));
    for (unsigned s = 1; s <= 2; ++s) {
        EXPECT_EQ(sectorOf(fa, s), filled(sector, 0xA2)) << s;
        EXPECT_EQ(sectorOf(fb, s), filled(sector, 0xB2)) << s;
    }
    EXPECT_GE(versionHeld(sectorOf(fa, 3), {filled(sector, 0x13), filled(sector, 0xA3)}), 0);
}

// A console write is a point of the cut too: what was written before it has
// reached the output, the line it would have written has not, and a sector
// written since the last sync may still go back.
TEST(PowerCut, AConsoleWriteIsACutPoint) {
    std::set<int> seen;
    for (uint64_t seed = 1; seed <= 8; ++seed) {
        ixtest::TempDir tmp;
        const std::string a = tmp / "a.dat", out = tmp / "out.txt";
        makeDurableFile(a, 2, 0x10);
        inChildUntilCut([&] {
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(2);
            ixcore::dosArmPowerCut(3, seed, sector);
            const int16_t ha = openShared(a);
            ixcore::dosConsoleWrite(ixcore::DosStream::output, "first\n", 6);
            put(ha, sector, filled(sector, 0xA1));
            ixcore::dosConsoleWrite(ixcore::DosStream::output, "second\n", 7);
        });
        EXPECT_EQ(ixtest::readText(out), "first\n");
        const int held = versionHeld(sectorOf(ixtest::readFile(a), 1), {filled(sector, 0x11), filled(sector, 0xA1)});
        EXPECT_GE(held, 0);
        seen.insert(held);
    }
    EXPECT_EQ(seen.size(), 2u) << "the unsynced sector was always kept, or always reverted";
}

// 512-byte sectors: a write of 1 KiB may keep one half and lose the other.
TEST(PowerCut, SmallSectorsTearAWriteOfTwo) {
    std::set<std::string> shapes;
    for (uint64_t seed = 1; seed <= 16; ++seed) {
        ixtest::TempDir tmp;
        const std::string a = tmp / "a.dat";
        makeDurableFile(a, 1, 0x10);
        inChildUntilCut([&] {
            ixcore::dosArmPowerCut(2, seed, 512);
            const int16_t ha = openShared(a);
            put(ha, 1024, filled(1024, 0xA1));
            put(ha, 0, filled(1, 0xEE));
        });
        const Bytes f = ixtest::readFile(a);
        ASSERT_EQ(f.size(), size_t{sector});
        std::string shape;
        for (unsigned half = 0; half < 2; ++half) {
            const Bytes got(f.begin() + 1024 + half * 512, f.begin() + 1536 + half * 512);
            shape += got == filled(512, 0xA1) ? 'n' : got == filled(512, 0x10) ? 'o' : '?';
        }
        EXPECT_EQ(shape.find('?'), std::string::npos) << shape;
        EXPECT_EQ(f[0], 0x10);
        shapes.insert(shape);
    }
    EXPECT_TRUE(shapes.count("no") || shapes.count("on")) << "no write was ever torn";
}

}  // namespace
