// SPDX-License-Identifier: MIT
// Fault injection for the tests: failed calls, a kill before the nth write
// and a simulated power cut. Compiled in only where IXCORE_FAULT_INJECTION is
// 1 (the builds with the tests); elsewhere every hook below is an empty
// inline call and the programs carry no knob at all.
#pragma once

#include <cstdint>

#ifndef IXCORE_FAULT_INJECTION
#define IXCORE_FAULT_INJECTION 0
#endif

namespace ixcore {

inline constexpr bool faultInjection = IXCORE_FAULT_INJECTION != 0;

enum class DosOp : uint8_t { open, read, write, lock, sync, count };

// Defined in platform/test_hooks.cpp, which only the builds with fault
// injection compile; called only from the gated hooks below.
namespace test_hooks {
bool failNow(DosOp op);
void beforeFileWrite(int fd, uint64_t offset, uint64_t length);
void beforeConsoleWrite();
void afterDataSync(int fd);
void afterRangeWriteOut(int fd);
bool stopArmed();
}  // namespace test_hooks

// The block cache's shape the tests ask for (IXCORE_BLOCK_CACHE, read at
// start-up): "off" none at all; "COUNTxSIZE" COUNT blocks of SIZE bytes
// serving files of any size (blockCount 0: not given, or not of that form).
struct DosCacheShape {
    bool off = false;
    uint64_t blockCount = 0;
    uint64_t blockSize = 0;
};
namespace test_hooks {
DosCacheShape cacheShape();
bool dateSieveOff();
}  // namespace test_hooks

// The platform layer's call sites: one call each, nothing in a build
// without fault injection.

// True when a test asked this call of op to fail as the system would.
inline bool dosFaultNow(DosOp op) {
    if constexpr (faultInjection) return test_hooks::failNow(op);
    else return false;
}
// Just before length bytes at offset of fd reach the system: a kill or a
// power-cut point; the power cut keeps the bytes these will replace.
inline void dosBeforeFileWrite(int fd, uint64_t offset, uint64_t length) {
    if constexpr (faultInjection) test_hooks::beforeFileWrite(fd, offset, length);
}
// Just before a console write: a power-cut point.
inline void dosBeforeConsoleWrite() {
    if constexpr (faultInjection) test_hooks::beforeConsoleWrite();
}
// After an fdatasync or fsync of fd succeeded: the file's writes so far are
// durable, and on a file system whose fdatasync flushes its device, so is
// every range written out on that device.
inline void dosAfterDataSync(int fd) {
    if constexpr (faultInjection) test_hooks::afterDataSync(fd);
}
// After a complete sync_file_range write-out of fd: its writes so far are on
// the device, in its volatile cache until the next flush there.
inline void dosAfterRangeWriteOut(int fd) {
    if constexpr (faultInjection) test_hooks::afterRangeWriteOut(fd);
}

// The tests' block cache shape; the built-in one in a build without them.
inline DosCacheShape dosTestCacheShape() {
    if constexpr (faultInjection) return test_hooks::cacheShape();
    else return DosCacheShape{};
}
// True when the tests turned packsolo's date sieve off (IXCORE_DATE_SIEVE=off),
// so that a run reads every record; never in a build without them.
inline bool dosTestDateSieveOff() {
    if constexpr (faultInjection) return test_hooks::dateSieveOff();
    else return false;
}

// True when a kill or a power cut is armed: writes that would go out
// together then go out one by one, each just after its own hook.
inline bool dosStopArmed() {
    if constexpr (faultInjection) return test_hooks::stopArmed();
    else return false;
}

// --- What the tests use (defined only in builds with fault injection) -----

// Makes the nth call (1 = the next one) of op from now on fail the way the
// system would: an open is refused, a read or write transfers nothing, a lock
// is refused (a waiting lock then keeps being refused), a sync fails.
// With repeat set, every call from the nth on fails.
void injectDosFault(DosOp op, uint32_t nth, bool repeat = false);
void clearDosFaults();
// The number of calls of op seen since the last clearDosFaults().
uint32_t dosCallsSeen(DosOp op);

// When this variable holds n > 0 at start-up, the process kills itself with
// SIGKILL just before its nth write reaches the system (a file write, counted
// as dosCounters.writes is, or a console write), leaving the files as a
// killed process leaves them.
inline constexpr const char* dosKillAfterWritesVariable = "IXCORE_KILL_AFTER_WRITES";

// The power cut. Its points are the file writes and the console writes, in
// one count. When IXCORE_POWER_CUT_AT holds n > 0 at start-up, the power goes
// just before point n: every sector written and not yet durable (see
// platform/README.md for which call makes what durable) is, newest write
// first, kept or given back its earlier bytes at random (seeded by
// IXCORE_POWER_CUT_SEED, default n), each file grown since its last durable
// point keeps its new size or goes back to that size at random, and the
// process ends with SIGKILL: nothing it holds in memory reaches a file.
// Sectors lie at absolute multiples of IXCORE_POWER_CUT_SECTOR (default
// 4096; a power of two from 512 to 65536).
inline constexpr const char* dosPowerCutAtVariable = "IXCORE_POWER_CUT_AT";
inline constexpr const char* dosPowerCutSeedVariable = "IXCORE_POWER_CUT_SEED";
inline constexpr const char* dosPowerCutSectorVariable = "IXCORE_POWER_CUT_SECTOR";
// Names a file that gets "points=N" (the power-cut points seen) at exit, and
// at a cut also what the cut found and did: "logged=" sectors not durable,
// "reverted=" of them given back their earlier bytes, "truncated=" files.
inline constexpr const char* dosCutPointsReportVariable = "IXCORE_CUT_POINTS_REPORT";

// The knobs of the block cache's shape and of the date sieve (above).
inline constexpr const char* dosBlockCacheVariable = "IXCORE_BLOCK_CACHE";
inline constexpr const char* dosDateSieveVariable = "IXCORE_DATE_SIEVE";

// The same power cut armed from inside a process (a forked child of a test):
// before point `at` counted from this call.
void dosArmPowerCut(uint64_t at, uint64_t seed, uint32_t sectorSize);
// Power-cut points seen since start-up.
uint64_t dosCutPointsSeen();

}  // namespace ixcore
