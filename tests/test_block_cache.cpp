// SPDX-License-Identifier: MIT
// The block cache against real files: what a reader sees and what the file
// holds after a flush equal plain positioned I/O on a twin file, whatever
// the shape; a header write (offset 0) reaches the file after every change
// held before it; a write across a block boundary reaches the file in one
// call; a failed write-back loses nothing; memory never passes the bound.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "files/build.h"
#include "platform/block_cache.h"
#include "platform/dos.h"
#include "support/crash_runs.h"
#include "support/test_support.h"

namespace {

using namespace ixcore;

// What the cache asked of the system, for the tests to look at; a write can
// be made to fail.
struct Call {
    bool write;
    int fd;
    uint64_t offset;
    uint64_t length;
};
std::vector<Call> calls;
int failWritesOf = -1;   // fd whose writes fail, -1 none

int64_t recordedRead(int fd, uint8_t* buffer, uint32_t length, uint64_t offset) {
    calls.push_back({false, fd, offset, length});
    return ::pread(fd, buffer, length, static_cast<off_t>(offset));
}

int64_t recordedWrite(int fd, const BlockPiece* pieces, unsigned count, uint64_t offset) {
    uint64_t total = 0;
    std::vector<uint8_t> joined;
    for (unsigned i = 0; i < count; ++i) {
        joined.insert(joined.end(), pieces[i].bytes, pieces[i].bytes + pieces[i].length);
        total += pieces[i].length;
    }
    calls.push_back({true, fd, offset, total});
    if (fd == failWritesOf) return -1;
    return ::pwrite(fd, joined.data(), joined.size(), static_cast<off_t>(offset));
}

constexpr BlockIo recordedIo{recordedRead, recordedWrite};

// A cache of count blocks of size bytes with its own storage.
struct TestCache {
    std::vector<uint8_t> arena;
    std::vector<CacheBlock> slots;
    std::vector<int32_t> buckets;
    BlockCache cache;
    TestCache(uint32_t size, uint32_t count) : arena(size_t{size} * count), slots(count), buckets(64) {
        cacheStart(cache, size, count, arena.data(), slots.data(), buckets.data(), 64);
    }
};

std::vector<uint8_t> fileBytes(const std::string& path) { return ixtest::readFile(path); }

int openFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    ixtest::writeFile(path, bytes);
    return ::open(path.c_str(), O_RDWR);
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

struct Shape {
    uint32_t blockSize;
    uint32_t blockCount;
};

class BlockCacheShapes : public ::testing::TestWithParam<Shape> {};

// Random reads, writes (inside, across blocks, past the end, at offset 0)
// and flushes on a cached file and the same on its twin with pread/pwrite:
// every read gives the same bytes and count, and the flushed file is the twin.
TEST_P(BlockCacheShapes, ServesWhatPlainIoWouldAndLeavesTheSameFile) {
    const Shape shape = GetParam();
    ixtest::TempDir tmp;
    const std::vector<uint8_t> start = pattern(5000, 3);
    const int fd = openFile(tmp / "cached", start);
    const int twin = openFile(tmp / "twin", start);
    ASSERT_GE(fd, 0);
    ASSERT_GE(twin, 0);
    TestCache t(shape.blockSize, shape.blockCount);
    cacheAttach(t.cache, fd, start.size());
    std::mt19937 random(shape.blockSize * 31 + shape.blockCount);
    for (int step = 0; step < 4000; ++step) {
        const unsigned kind = random() % 10;
        const uint64_t offset = kind == 0 ? 0 : random() % 7000;
        const uint32_t length = 1 + random() % (kind == 1 ? 3000 : 300);
        if (kind < 5) {
            const std::vector<uint8_t> bytes = pattern(length, static_cast<uint8_t>(step));
            ASSERT_EQ(cacheWrite(t.cache, recordedIo, fd, bytes.data(), length, offset), length);
            ASSERT_EQ(::pwrite(twin, bytes.data(), length, static_cast<off_t>(offset)), length);
        } else if (kind < 9) {
            std::vector<uint8_t> got(length, 0xAA), want(length, 0xAA);
            const int64_t n = cacheRead(t.cache, recordedIo, fd, got.data(), length, offset);
            const ssize_t m = ::pread(twin, want.data(), length, static_cast<off_t>(offset));
            ASSERT_EQ(n, m) << "step " << step;
            ASSERT_TRUE(got == want) << "step " << step;
        } else {
            ASSERT_TRUE(cacheFlush(t.cache, recordedIo, fd));
            ASSERT_TRUE(fileBytes(tmp / "cached") == fileBytes(tmp / "twin")) << "step " << step;
        }
        ASSERT_LE(cacheBlocksHeld(t.cache), shape.blockCount);
    }
    ASSERT_TRUE(cacheDetach(t.cache, recordedIo, fd));
    EXPECT_EQ(cacheBlocksHeld(t.cache), 0u);
    EXPECT_TRUE(fileBytes(tmp / "cached") == fileBytes(tmp / "twin"));
    ::close(fd);
    ::close(twin);
}

INSTANTIATE_TEST_SUITE_P(Shapes, BlockCacheShapes,
                         ::testing::Values(Shape{512, 2}, Shape{512, 4}, Shape{4096, 3}, Shape{100, 16},
                                           Shape{4096, 64}));

TEST(BlockCache, AHeaderWriteReachesTheFileAfterEveryChangeHeldBeforeIt) {
    ixtest::TempDir tmp;
    const int fd = openFile(tmp / "f", pattern(8192, 1));
    TestCache t(1024, 8);
    cacheAttach(t.cache, fd, 8192);
    calls.clear();
    const uint8_t mark[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    // The mark, first: on the file at once, before anything else changes.
    ASSERT_EQ(cacheWrite(t.cache, recordedIo, fd, mark, 4, 0), 4);
    ASSERT_EQ(std::count_if(calls.begin(), calls.end(), [](const Call& c) { return c.write; }), 1);
    EXPECT_EQ(fileBytes(tmp / "f")[0], 0xFF);
    const uint8_t change[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    ASSERT_EQ(cacheWrite(t.cache, recordedIo, fd, change, 8, 5000), 8);
    ASSERT_EQ(cacheWrite(t.cache, recordedIo, fd, change, 8, 2000), 8);
    EXPECT_EQ(fileBytes(tmp / "f")[5000], pattern(8192, 1)[5000]) << "a change reached the file before its time";
    // The header again (the unmark at close): both changes go first.
    calls.clear();
    const uint8_t clear[4] = {0, 0, 0, 0};
    ASSERT_EQ(cacheWrite(t.cache, recordedIo, fd, clear, 4, 0), 4);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_TRUE(calls[0].write && calls[0].offset == 2000);
    EXPECT_TRUE(calls[1].write && calls[1].offset == 5000);
    EXPECT_TRUE(calls[2].write && calls[2].offset == 0 && calls[2].length == 4);
    EXPECT_EQ(cacheBlocksChanged(t.cache), 0u);
    ::close(fd);
}

TEST(BlockCache, AWriteAcrossABlockBoundaryReachesTheFileInOneCall) {
    ixtest::TempDir tmp;
    const int fd = openFile(tmp / "f", pattern(4096, 2));
    TestCache t(512, 4);
    cacheAttach(t.cache, fd, 4096);
    const std::vector<uint8_t> record = pattern(26, 40);
    ASSERT_EQ(cacheWrite(t.cache, recordedIo, fd, record.data(), 26, 1024 - 10), 26);
    // Other blocks push both halves out: the first eviction writes the pair.
    calls.clear();
    uint8_t byte = 0;
    for (uint64_t at = 2048; at < 4096; at += 512) ASSERT_EQ(cacheRead(t.cache, recordedIo, fd, &byte, 1, at), 1);
    std::vector<Call> writes;
    for (const Call& c : calls)
        if (c.write) writes.push_back(c);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].offset, 1014u);
    EXPECT_EQ(writes[0].length, 26u);
    const std::vector<uint8_t> on = fileBytes(tmp / "f");
    EXPECT_TRUE(std::equal(record.begin(), record.end(), on.begin() + 1014));
    ::close(fd);
}

TEST(BlockCache, AFailedWriteBackKeepsTheChangeAndFailsOnlyTheCallThatNeededRoom) {
    ixtest::TempDir tmp;
    const std::vector<uint8_t> start = pattern(4096, 5);
    const int fd = openFile(tmp / "f", start);
    TestCache t(1024, 2);
    cacheAttach(t.cache, fd, 4096);
    const uint8_t change[3] = {7, 7, 7};
    ASSERT_EQ(cacheWrite(t.cache, recordedIo, fd, change, 3, 100), 3);
    uint8_t byte = 0;
    ASSERT_EQ(cacheRead(t.cache, recordedIo, fd, &byte, 1, 1500), 1);
    failWritesOf = fd;
    // Block 0 (changed, least recently used) must go for block 2: refused.
    EXPECT_EQ(cacheRead(t.cache, recordedIo, fd, &byte, 1, 2500), -1);
    EXPECT_FALSE(cacheFlush(t.cache, recordedIo, fd));
    uint8_t back[3] = {};
    ASSERT_EQ(cacheRead(t.cache, recordedIo, fd, back, 3, 100), 3);
    EXPECT_EQ(std::memcmp(back, change, 3), 0);
    EXPECT_EQ(fileBytes(tmp / "f"), start);
    failWritesOf = -1;
    ASSERT_TRUE(cacheDetach(t.cache, recordedIo, fd));
    EXPECT_EQ(fileBytes(tmp / "f")[100], 7);
    ::close(fd);
}

// The platform's own cache, as packsolo uses it: reads served from memory
// count no call, a change reaches the file at the close, in one write; a
// file larger than the cache is left to direct reads and writes. It is
// started once per process and never stopped, so a child process starts it.
TEST(BlockCache, ThePlatformCacheServesHandlesOpenedAfterItStarts) {
    ixtest::TempDir tmp;
    const std::string path = tmp / "A.DAT";
    ixtest::writeFile(path, pattern(20000, 1));
    ixtest::writeFile(tmp / "LARGE.DAT", std::vector<uint8_t>(2u << 20, 0x41));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dosStartBlockCache();
        const int16_t h = dosOpen(path.c_str(), DosAccess::readWrite, DosSharing::compatibility);
        int failed = h >= 0 && dosCachedHandle(h) ? 0 : 1;
        uint8_t buffer[26];
        resetDosCounters();
        for (uint32_t at = 0; failed == 0 && at + 26 <= 4096; at += 26)
            failed = dosReadAt(h, at, buffer, 26) == 26 ? 0 : 2;
        if (failed == 0 && dosCounters.reads != 1) failed = 3;
        const uint8_t change[2] = {1, 2};
        if (failed == 0 && !(dosWriteAt(h, 10000, change, 2) == 2 && dosCounters.writes == 0))
            failed = 4;
        if (failed == 0 && ixtest::readFile(path)[10000] == 1) failed = 5;
        if (failed == 0 && !(dosClose(h) == 0 && dosCounters.writes == 1)) failed = 6;
        if (failed == 0 && ixtest::readFile(path)[10000] != 1) failed = 7;
        const int16_t large = dosOpen((tmp / "LARGE.DAT").c_str(), DosAccess::readWrite, DosSharing::compatibility);
        if (failed == 0 && (large < 0 || dosCachedHandle(large))) failed = 8;
        ::_exit(failed);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's step that failed";
}

// packsolo with its cache, of its own shape and so small that it evicts
// all through the run, against packsolo without it: the same output and
// the same files, byte for byte, on both fixtures and a mkboard board; and
// served from memory, the run reads far less often than it visits.
TEST(BlockCachePacksolo, ARunLeavesTheFilesAndListingOfARunWithoutIt) {
    if constexpr (ixcore::multiUser) GTEST_SKIP() << "packsolo's cache; packnet has none";
    const std::vector<std::string> clock = ixtest::fakedClockEnvironment("2026-12-22 12:00:00");
    if (clock.empty()) GTEST_SKIP() << "faketime is not installed";
    ixtest::TempDir tmp;
    for (const char* board : {"board-small", "board-medium", "mkboard"}) {
        const std::string original = tmp / board;
        if (std::string(board) == "mkboard") {
            const ixtest::RunResult made = ixtest::runProgram(
                ixtest::toolPath("mkboard"),
                {"--users", "300", "--forums", "40", "--members", "3000", "--seed", "5", "--now", "1797940800", original},
                "");
            ASSERT_EQ(made.exitCode, 0) << made.err;
        } else {
            ixtest::copyFixture(board, original);
        }
        std::string outOff;
        ixtest::FileTree filesOff;
        uint64_t readsOff = 0;
        for (const char* shape : {"off", "", "4x512", "3x100"}) {
            SCOPED_TRACE(std::string(board) + " with the cache " + (shape[0] == 0 ? "as built" : shape));
            const std::string dir = tmp / (std::string(board) + "-" + shape);
            ixtest::restoreTree(dir, ixtest::snapshotTree(original));
            std::vector<std::string> env = clock;
            env.push_back(std::string(dosBlockCacheVariable) + "=" + shape);
            env.push_back(std::string(dosSyscallReportVariable) + "=" + tmp / "calls.txt");
            const ixtest::RunResult r = ixtest::runProgram(ixtest::packsoloPath(), {"30"}, dir, env);
            ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
            ASSERT_NE(r.out.find("User Name"), std::string::npos);
            const std::string calls = ixtest::readText(tmp / "calls.txt");
            const size_t at = calls.find("reads=");
            ASSERT_NE(at, std::string::npos);
            const uint64_t reads = std::stoull(calls.substr(at + 6));
            if (shape == std::string("off")) {
                outOff = r.out;
                filesOff = ixtest::snapshotTree(dir);
                readsOff = reads;
                continue;
            }
            EXPECT_EQ(r.out, outOff);
            EXPECT_TRUE(ixtest::snapshotTree(dir) == filesOff);
            if (shape[0] == 0) {
                EXPECT_LE(reads * 4, readsOff) << "the blocks read against the reads without the cache";
            }
        }
    }
}

}  // namespace
