// SPDX-License-Identifier: MIT
// Our stand-in for the DOS file, lock, clock and disk-reset services on Linux.
// Everything above this layer speaks in DOS terms (handles, sharing modes,
// byte locks); only platform/ knows about file descriptors.
#pragma once

#include <cstdint>

#include "platform/test_hooks.h"

namespace ixcore {

// Access and sharing of a DOS open. Sharing is an open-file-description lock
// of the byte at dosShareLockOffset of the file itself: deny-none and
// deny-write hold a read lock there, deny-read-write, compatibility and
// creation a write lock; a refused lock is a refused open. Byte-range locks
// are what network file systems carry to their server, so the sharing holds
// between machines as the record locks do.
enum class DosAccess : uint8_t { readOnly, readWrite };
enum class DosSharing : uint8_t { compatibility, denyReadWrite, denyWrite, denyNone, noLock };

// 2^62: far beyond every offset the format's 32-bit positions and lock
// addresses can reach, and below the largest offset any file system takes.
inline constexpr uint64_t dosShareLockOffset = uint64_t{1} << 62;

// On a network or FUSE file system (learnt by statfs at open) every handle
// opened with a sharing mode bypasses the client's caches (O_DIRECT, through
// an aligned buffer), so that each read asks the server and each write has
// reached it when the call returns. A local file system keeps its page cache.
bool dosDirectHandle(int16_t handle);

// Results below zero are failures. dosCreateNew reports an existing file
// apart from other failures, so creation never truncates what is there.
inline constexpr int16_t dosFailed = -1;
inline constexpr int16_t dosExists = -2;

// Largest handle the layer tracks; descriptors above it are refused.
inline constexpr int dosMaxHandles = 256;

int16_t dosOpen(const char* path, DosAccess access, DosSharing sharing);
int16_t dosCreateNew(const char* path);          // O_CREAT|O_EXCL, read/write, sharing write lock
int16_t dosClose(int16_t handle);                // 0, or -1
// Positions DOS can seek to: 31 bits.
inline constexpr uint32_t dosMaxPosition = 0x7FFFFFFFu;
// Whether a call at position of the handle would be taken: an open handle
// and a position DOS can reach. No call.
bool dosPositionable(int16_t handle, uint32_t position);
// Every transfer carries its offset (pread, pwrite): a handle remembers no
// position, so no call depends on where an earlier one left off. The number
// of bytes transferred, or -1 (also for a position beyond dosMaxPosition,
// which DOS could not seek to).
int32_t dosReadAt(int16_t handle, uint32_t position, void* buffer, uint16_t length);
int32_t dosWriteAt(int16_t handle, uint32_t position, const void* buffer, uint16_t length);
// As dosReadAt, for one pass over a file in large pieces: a handle served by
// the block cache is read past it, so that the pass neither fills the cache
// nor costs a call per block. The file's changed blocks are written first,
// so the bytes read are those the cache would have given.
int32_t dosReadPassingAt(int16_t handle, uint32_t position, void* buffer, uint16_t length);
// The writes of one change, from dosBeginWriteGroup to dosEndWriteGroup:
// each write is kept and answered at once (a fault a test injects still
// fails it at once), and the kept writes are made, in the order they came,
// when anything needs them: a read or write of bytes they cover, a write at
// offset 0 (a header: an ordering point), an unlock, a write-out's start
// (when a local file is among them), a disk reset, a close, or the group's
// end. On a network share (direct handles) they then go out together and
// are waited for once. The crash
// tests' kill still comes just before the write it names, with every write
// before it made. dosEndWriteGroup is false when a kept write failed or
// fell short; a write or read that had to make kept writes first fails
// when one of those did.
void dosBeginWriteGroup();
bool dosEndWriteGroup();
int16_t dosRemove(const char* path);             // 0, or -1
bool dosExistsPath(const char* path);
// Makes every handle written since the last reset durable. Where one device
// flush covers several handles, all but one are only written out
// (sync_file_range) and a single fdatasync, issued last, flushes the device.
void dosDiskReset();
// Starts the write-out of every handle on a flushing file system written
// since the last disk reset and not started since its last write
// (sync_file_range, SYNC_FILE_RANGE_WRITE alone), so that those pages travel
// while the caller goes on; the next disk reset still makes every handle
// durable. A hint: nothing waits.
void dosStartWriteOuts();

// From now on every handle opened with a sharing mode (not noLock) is read
// and written through a bounded block cache (platform/block_cache.h): whole
// blocks, changed ones written when evicted, at a disk reset or when the
// handle closes; a write at offset 0 (a file's header) is written through
// after everything the cache holds of that file. bytes: the cache's size
// (whole blocks, within dosBlockCacheLimit), serving files of any size; 0:
// 1 MiB, serving only files no larger than that at their open. Only for
// files no other process changes while this one runs: the single-user run,
// whose sets are held exclusively on an off-line board. Calls counted are
// the system's: a read served from memory counts nothing.
inline constexpr uint64_t dosBlockCacheLimit = uint64_t{16} << 20;
void dosStartBlockCache(uint64_t bytes = 0);
bool dosCachedHandle(int16_t handle);
// Writes the changed blocks the cache holds of the handle's file (they stay
// in memory, clean): true, or false when a write failed.
bool dosWriteCachedBlocks(int16_t handle);
// At exit, by any path, what the cache holds is written (a fatal stop leaves
// what the library wrote, as without the cache). The tests' shape of it
// (IXCORE_BLOCK_CACHE): platform/test_hooks.h.

// One-byte open-file-description locks at an absolute offset of the handle's
// file. One attempt each; the caller owns the retry policy.
enum class DosLockResult : uint8_t { done, refused, unsupported };
DosLockResult dosLockByte(int16_t handle, uint32_t offset);
DosLockResult dosUnlockByte(int16_t handle, uint32_t offset);
// Gives back every byte of offsets[0..count) this handle holds, in as few
// calls as its locks allow: one unlock over each run of them (in address
// order) that no other byte this handle holds lies inside, so no lock the
// caller keeps goes with them. One unlock counted per call made. done, or
// the result of the first call that failed; each byte of a failed run is
// then tried by itself, and those still refused stay held.
DosLockResult dosUnlockBytes(int16_t handle, const uint32_t* offsets, unsigned count);
void dosSleepSeconds(unsigned seconds);

// Clock: seconds since 1970-01-01 00:00:00 UTC, and its local calendar form.
struct DosTime {
    int year;      // years since 1900
    int month;     // 1..12
    int day;       // 1..31
    int hour, minute, second;
    int weekday;   // 0 = Sunday
};
int32_t dosTimeNow();
// Whether the clock lies within the board's signed 32-bit dates (from
// 1901-12-13 20:45:52 to 2038-01-19 03:14:07 UTC); outside them dosTimeNow
// wraps.
bool dosClockFitsBoardDates();
bool dosLocalTime(int32_t seconds, DosTime& out);

// Path translation: every '\' becomes '/'. The result is NUL-terminated in
// out (at most outSize bytes); false when it does not fit.
bool dosPathToHost(const char* path, char* out, unsigned outSize);

// --- Test and benchmark support -------------------------------------------

// System calls made, by kind, since the last reset.
// `syncs` counts every sync system call; `rangeSyncs` counts those of them
// that were sync_file_range (a write-out, or its start, without a device flush).
// `waits` counts the sequential waits: calls the process waits for one after
// another (on a network share, each a round trip to the server). Calls
// issued together and waited for once count one; a write-out only started
// (it is not waited for) counts none.
struct DosCounters {
    uint64_t opens = 0, closes = 0, reads = 0, writes = 0, locks = 0, unlocks = 0, syncs = 0;
    uint64_t rangeSyncs = 0;
    uint64_t waits = 0;
};
// The process state's counters (platform/dos_state.h).
extern DosCounters& dosCounters;
void resetDosCounters();

// Writes the counters to path, one `name=value` line each, in the order of
// DosCounters (`rangeSyncs` as `range_syncs`). False when the file cannot be
// written.
bool writeDosCounters(const char* path);
// Environment variable naming the file that receives the counters when the
// process exits (normal return or exit()); read once, before main; unset,
// nothing is registered.
inline constexpr const char* dosSyscallReportVariable = "IXCORE_SYSCALL_REPORT";

// Fault injection (failed calls, the kill, the power cut): platform/test_hooks.h.

// The sync system calls of the most recent disk reset, in the order made.
// start: sync_file_range that only starts the write-out of a handle whose
// fdatasync follows, so that its pages travel while the range write-outs wait.
enum class DosSyncKind : uint8_t { range, full, start };   // sync_file_range, fdatasync, sync_file_range
struct DosSyncStep {
    int16_t handle;
    DosSyncKind kind;
};
inline constexpr unsigned dosMaxSyncSteps = 3 * dosMaxHandles;   // a start, a range write-out, a full sync
unsigned dosLastResetSteps(const DosSyncStep*& steps);

}  // namespace ixcore

// --- Names: making a file whole under one name and linking it into place ----

namespace ixcore {

// dosLinkNew's answer when the existing name is gone.
inline constexpr int16_t dosMissing = -3;

// Gives the file at existing the further name newName, never replacing a
// file of that name: 0, dosExists when newName is taken, dosMissing when
// existing (or its directory) is not there, dosFailed otherwise (also where
// the file system has no hard links). Both names then lead to the same file.
int16_t dosLinkNew(const char* existing, const char* newName);
// A side file of our own beside the sets (the intent journal), opened for
// reading and writing with deny-none sharing without following a link and
// without waiting on a FIFO, and kept only when it is a regular file with
// one name: handle >= 0, or error (an errno) and, for a file that is not
// ours to use, refusal in words ("a symbolic link", "a FIFO", "a file with
// more than one name"; the second name a GlusterFS brick keeps of each file,
// known by its gfid, is not counted). A missing file: error ENOENT. A file whose sharing lock another
// open holds (its maker, until it is whole): EAGAIN.
struct DosOwnOpen {
    int16_t handle = -1;
    int error = 0;
    const char* refusal = nullptr;
    unsigned long links = 0;
};
DosOwnOpen dosOpenOwnFile(const char* path);
// Makes the file, never over an existing name (a link there included): the
// handle holds the compatibility sharing lock, so other opens are refused
// until it is closed; error EEXIST when the name is taken.
DosOwnOpen dosCreateOwnFile(const char* path);
// Makes the handle's data and metadata durable (fsync): 0, or -1.
int16_t dosSyncHandle(int16_t handle);
// Makes every write of the handle so far durable, those the block cache
// still holds included (written first), with its size (fdatasync): 0, or -1.
int16_t dosSyncData(int16_t handle);
// Makes the directory holding path durable, so that names linked or removed
// there survive a power cut: 0, or -1.
int16_t dosSyncDirectoryOf(const char* path);
// True when path names the very file the handle is open on.
bool dosSameFile(int16_t handle, const char* path);
// Waits, for polls shorter than a second.
void dosSleepMilliseconds(unsigned milliseconds);
// True when another open file description holds a lock that a one-byte
// write lock at offset of the handle's file would meet (F_OFD_GETLK). Takes
// no lock, so no other process is ever refused for it; false also when it
// cannot be told. Counted as a lock call.
bool dosByteLockedElsewhere(int16_t handle, uint32_t offset);
// The byte locks the handle holds (taken by dosLockByte, not yet given back).
// The layer keeps them in a set of its own, so the answers below make no
// call. A handle holds at most dosMaxHeldBytes: a lock beyond is refused.
inline constexpr unsigned dosMaxHeldBytes = 128;
int dosHeldByteCount(int16_t handle);
// Whether the handle holds the byte at offset.
bool dosHoldsByte(int16_t handle, uint32_t offset);
// How many bytes from first to last (both included) the handle holds; the
// first `capacity` of them, in no set order, go to out.
unsigned dosHeldBytesIn(int16_t handle, uint32_t first, uint32_t last, uint32_t* out, unsigned capacity);

}  // namespace ixcore
