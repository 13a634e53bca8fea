// SPDX-License-Identifier: MIT
// The tests' fault injection behind platform/test_hooks.h: the fault table,
// the kill before the nth write, and the power cut with its undo log of the
// sectors written since their file's last durable point. Only the builds
// with IXCORE_FAULT_INJECTION compile this file.
#include "platform/test_hooks.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

static_assert(ixcore::faultInjection, "platform/test_hooks.cpp belongs only to builds with fault injection");

namespace ixcore {

namespace {

struct Fault {
    uint32_t seen = 0;
    uint32_t failAt = 0;        // 0 = no fault planned
    bool repeat = false;
};

// A file the power cut may have to put back, found by its identity (several
// handles, or a closed one, may have written it). fd is the model's own open
// file description of it, without locks, kept until the cut.
struct CutFile {
    dev_t device = 0;
    ino_t inode = 0;
    int fd = -1;
    bool flushesDevice = false;   // its fdatasync also flushes the device
    uint64_t durableSize = 0;     // its size at its last durable point
    uint64_t size = 0;            // its size after the writes made so far
};

// The bytes one sector held before one write, while that write is not durable.
struct UndoEntry {
    size_t file;
    uint64_t sector;
    bool writtenOut;              // on the device, not yet flushed
    std::vector<uint8_t> before;  // zeros past the file's end at the time
};

// Everything the hooks keep, one per process (the test builds' only other
// state beside the platform's own).
struct HookState {
    Fault faults[static_cast<int>(DosOp::count)];
    uint64_t killAt = 0;        // the write the kill comes before, 0 never
    uint64_t killPoints = 0;    // file writes and console writes, as the kill counts them
    uint64_t cutAt = 0;         // the point the power goes before, 0 never
    uint64_t cutSeed = 0;
    uint32_t sectorSize = 4096;
    uint64_t points = 0;        // file writes and console writes
    std::vector<CutFile> cutFiles;
    std::vector<UndoEntry> undoLog;
    char reportPath[4096] = {};
    DosCacheShape cacheShapeAsked;
    bool dateSieveTurnedOff = false;
    uint64_t sectorsLogged = 0, sectorsReverted = 0, filesTruncated = 0;
    alignas(4096) uint8_t sectorBuffer[65536];
};
HookState hooks;

// The model's descriptors stay clear of the numbers the layer hands out.
constexpr int firstModelFd = 600;

uint64_t numberIn(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || text[0] == '\0') return 0;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(text, &end, 10);
    return *end == '\0' ? n : 0;
}

bool validSector(uint64_t size) { return size >= 512 && size <= sizeof hooks.sectorBuffer && (size & (size - 1)) == 0; }

// At exit, or at the cut: what the model saw and did.
void writePointsReport() {
    std::FILE* f = std::fopen(hooks.reportPath, "w");
    if (f == nullptr) return;
    std::fprintf(f, "points=%llu\nlogged=%llu\nreverted=%llu\ntruncated=%llu\n",
                 static_cast<unsigned long long>(hooks.points), static_cast<unsigned long long>(hooks.sectorsLogged),
                 static_cast<unsigned long long>(hooks.sectorsReverted), static_cast<unsigned long long>(hooks.filesTruncated));
    std::fclose(f);
}

// "off", or "COUNTxSIZE" (anything else gives no shape).
DosCacheShape cacheShapeIn(const char* text) {
    DosCacheShape shape;
    if (text == nullptr || text[0] == '\0') return shape;
    if (std::strcmp(text, "off") == 0) {
        shape.off = true;
        return shape;
    }
    char* end = nullptr;
    const unsigned long long count = std::strtoull(text, &end, 10);
    if (*end != 'x') return shape;
    const unsigned long long size = std::strtoull(end + 1, &end, 10);
    if (*end != '\0') return shape;
    shape.blockCount = count;
    shape.blockSize = size;
    return shape;
}

// Read once at start-up, so that nothing the program does later can move them.
[[maybe_unused]] const bool knobsRead = [] {
    hooks.cacheShapeAsked = cacheShapeIn(std::getenv(dosBlockCacheVariable));
    const char* sieve = std::getenv(dosDateSieveVariable);
    hooks.dateSieveTurnedOff = sieve != nullptr && std::strcmp(sieve, "off") == 0;
    hooks.killAt = numberIn(dosKillAfterWritesVariable);
    hooks.cutAt = numberIn(dosPowerCutAtVariable);
    const char* seed = std::getenv(dosPowerCutSeedVariable);
    hooks.cutSeed = seed != nullptr && seed[0] != '\0' ? numberIn(dosPowerCutSeedVariable) : hooks.cutAt;
    const uint64_t sector = numberIn(dosPowerCutSectorVariable);
    if (validSector(sector)) hooks.sectorSize = static_cast<uint32_t>(sector);
    const char* report = std::getenv(dosCutPointsReportVariable);
    if (report != nullptr && report[0] != '\0' && std::strlen(report) < sizeof hooks.reportPath) {
        std::strcpy(hooks.reportPath, report);
        std::atexit(writePointsReport);
    }
    return true;
}();

bool onFlushingFileSystem(int fd) {
    struct statfs sf;
    if (::fstatfs(fd, &sf) != 0) return false;
    return sf.f_type == 0xEF53 || sf.f_type == 0x58465342;   // ext2/3/4, XFS
}

// The tracked file fd is open on, -1 when it cannot be told.
long findFile(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    for (size_t i = 0; i < hooks.cutFiles.size(); ++i)
        if (hooks.cutFiles[i].device == st.st_dev && hooks.cutFiles[i].inode == st.st_ino) return static_cast<long>(i);
    return -1;
}

// Tracks the file from its first write on: what it held then counts as
// durable (the model starts with the process). A file the model cannot open
// again is a test that cannot go on.
size_t trackFile(int fd) {
    const long known = findFile(fd);
    if (known >= 0) return static_cast<size_t>(known);
    struct stat st;
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    const int flags = ::fcntl(fd, F_GETFL);
    const int own = ::open(self, O_RDWR | O_CLOEXEC | (flags >= 0 ? flags & O_DIRECT : 0));
    const int moved = own < 0 ? -1 : ::fcntl(own, F_DUPFD_CLOEXEC, firstModelFd);
    if (own >= 0) ::close(own);
    if (moved < 0 || ::fstat(moved, &st) != 0) {
        std::fprintf(stderr, "power-cut model: cannot reopen descriptor %d: %s\n", fd, std::strerror(errno));
        std::abort();
    }
    CutFile f;
    f.device = st.st_dev;
    f.inode = st.st_ino;
    f.fd = moved;
    f.flushesDevice = onFlushingFileSystem(moved);
    f.durableSize = f.size = static_cast<uint64_t>(st.st_size);
    hooks.cutFiles.push_back(f);
    return hooks.cutFiles.size() - 1;
}

// Keeps, for each sector the write touches, the bytes it holds now.
void keepSectorsBefore(int fd, uint64_t offset, uint64_t length) {
    if (length == 0) return;
    const size_t file = trackFile(fd);
    CutFile& f = hooks.cutFiles[file];
    for (uint64_t s = offset / hooks.sectorSize; s <= (offset + length - 1) / hooks.sectorSize; ++s) {
        UndoEntry e{file, s, false, std::vector<uint8_t>(hooks.sectorSize, 0)};
        ssize_t n;
        do {
            n = ::pread(f.fd, hooks.sectorBuffer, hooks.sectorSize, static_cast<off_t>(s * hooks.sectorSize));
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            std::fprintf(stderr, "power-cut model: cannot read a sector: %s\n", std::strerror(errno));
            std::abort();
        }
        std::memcpy(e.before.data(), hooks.sectorBuffer, static_cast<size_t>(n));
        hooks.undoLog.push_back(std::move(e));
    }
    if (offset + length > f.size) f.size = offset + length;
}

void putBack(const UndoEntry& e) {
    const CutFile& f = hooks.cutFiles[e.file];
    const uint64_t start = e.sector * hooks.sectorSize;
    if (start >= f.size) return;
    // Never past the file's end: a reverted sector does not grow the file.
    const uint64_t length = std::min<uint64_t>(hooks.sectorSize, f.size - start);
    std::memcpy(hooks.sectorBuffer, e.before.data(), length);
    ssize_t n;
    do {
        n = ::pwrite(f.fd, hooks.sectorBuffer, length, static_cast<off_t>(start));
    } while (n < 0 && errno == EINTR);
}

// The power goes: what the files hold afterwards is put in place through
// the model's own descriptors and made durable, and the process ends
// without any write-back of its own.
[[noreturn]] void cutThePower() {
    std::mt19937_64 random(hooks.cutSeed);
    hooks.sectorsLogged = hooks.undoLog.size();
    for (size_t i = hooks.undoLog.size(); i-- > 0;) {
        if ((random() & 1) == 0) continue;
        putBack(hooks.undoLog[i]);
        ++hooks.sectorsReverted;
    }
    for (const CutFile& f : hooks.cutFiles) {
        if (f.size <= f.durableSize || (random() & 1) == 0) continue;
        (void)::ftruncate(f.fd, static_cast<off_t>(f.durableSize));
        ++hooks.filesTruncated;
    }
    for (const CutFile& f : hooks.cutFiles) (void)::fsync(f.fd);
    if (hooks.reportPath[0] != '\0') writePointsReport();
    ::raise(SIGKILL);
    std::_Exit(137);
}

void dropDurable(size_t file, bool withWrittenOutOfDevice) {
    const CutFile& f = hooks.cutFiles[file];
    std::vector<UndoEntry> kept;
    kept.reserve(hooks.undoLog.size());
    for (UndoEntry& e : hooks.undoLog) {
        const CutFile& g = hooks.cutFiles[e.file];
        const bool durable = e.file == file || (withWrittenOutOfDevice && e.writtenOut && g.flushesDevice &&
                                                 g.device == f.device);
        if (!durable) kept.push_back(std::move(e));
    }
    hooks.undoLog.swap(kept);
}

void countPoint() {
    ++hooks.points;
    if (hooks.cutAt != 0 && hooks.points == hooks.cutAt) cutThePower();
}

}  // namespace

namespace test_hooks {

bool failNow(DosOp op) {
    Fault& f = hooks.faults[static_cast<int>(op)];
    ++f.seen;
    if (f.failAt == 0) return false;
    if (f.seen == f.failAt) return true;
    return f.repeat && f.seen > f.failAt;
}

void beforeFileWrite(int fd, uint64_t offset, uint64_t length) {
    if (hooks.killAt != 0 && ++hooks.killPoints == hooks.killAt) ::raise(SIGKILL);
    countPoint();
    if (hooks.cutAt != 0) keepSectorsBefore(fd, offset, length);
}

void beforeConsoleWrite() {
    if (hooks.killAt != 0 && ++hooks.killPoints == hooks.killAt) ::raise(SIGKILL);
    countPoint();
}

bool stopArmed() { return hooks.killAt != 0 || hooks.cutAt != 0; }

DosCacheShape cacheShape() { return hooks.cacheShapeAsked; }

bool dateSieveOff() { return hooks.dateSieveTurnedOff; }

void afterDataSync(int fd) {
    if (hooks.cutAt == 0) return;
    const long file = findFile(fd);
    if (file < 0) return;
    CutFile& f = hooks.cutFiles[static_cast<size_t>(file)];
    f.durableSize = f.size;
    dropDurable(static_cast<size_t>(file), f.flushesDevice);
}

void afterRangeWriteOut(int fd) {
    if (hooks.cutAt == 0) return;
    const long file = findFile(fd);
    if (file < 0) return;
    for (UndoEntry& e : hooks.undoLog)
        if (e.file == static_cast<size_t>(file)) e.writtenOut = true;
}

}  // namespace test_hooks

void injectDosFault(DosOp op, uint32_t nth, bool repeat) {
    Fault& f = hooks.faults[static_cast<int>(op)];
    f.failAt = f.seen + nth;
    f.repeat = repeat;
}

void clearDosFaults() {
    for (Fault& f : hooks.faults) f = Fault{};
}

uint32_t dosCallsSeen(DosOp op) { return hooks.faults[static_cast<int>(op)].seen; }

void dosArmPowerCut(uint64_t at, uint64_t seed, uint32_t sector) {
    hooks.cutAt = at == 0 ? 0 : hooks.points + at;
    hooks.cutSeed = seed;
    hooks.sectorSize = validSector(sector) ? sector : 4096;
}

uint64_t dosCutPointsSeen() { return hooks.points; }

}  // namespace ixcore
