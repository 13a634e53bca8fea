// SPDX-License-Identifier: MIT
// The DOS stand-in's own state, one per process, and the steps its services
// share: only platform/'s sources include this header.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "platform/block_cache.h"
#include "platform/dos.h"
#include "platform/process.h"

namespace ixcore::dos_detail {

// Bytes a handle holds locked: DOS refuses to unlock a byte that the handle
// does not hold, Linux does not, so the layer remembers them. This set is the
// one record of them: the layers above ask it (dosHoldsByte, dosHeldBytesIn).
inline constexpr int heldLockCapacity = static_cast<int>(dosMaxHeldBytes);

struct HandleState {
    bool open = false;
    bool direct = false;        // O_DIRECT: transfers go through directBuffer
    bool readOnly = false;      // opened for reading: writes are refused, as on DOS
    bool written = false;       // written since the last disk reset
    bool started = false;       // its write-out started since its last write
    // Disk-reset facts, learnt once at open. rangeSafe: the file lies on a
    // file system whose fdatasync always ends with a device flush, and has no
    // holes or inline data, so an overwrite inside it changes no metadata.
    bool flushFs = false;       // fdatasync here ends with a flush of `device`
    bool rangeSafe = false;
    // True until this handle's own fdatasync succeeds after its size changed
    // (or since open, when the size as of the file's last sync is unknown);
    // sync_file_range writes no metadata, so such a handle needs fdatasync.
    bool sizeChanged = true;
    dev_t device = 0;
    uint64_t knownSize = 0;     // size at open, extended by this handle's writes
    uint16_t heldCount = 0;
    uint32_t held[heldLockCapacity] = {};
};

// The block cache of the single-user run (dosStartBlockCache). Its arena
// holds up to dosBlockCacheLimit and is touched only as blocks come into
// use, so a cache costs the memory of the blocks it took. Its owner sizes
// it: without a size, cacheBlockLimit blocks (1 MiB) serving only files
// that fit, since blocks of a larger file read at random leave again before
// they serve twice; the pack run, whose scan reads no record it keeps by
// date, sizes it after its board and lets it serve every file. A page per
// block keeps the cost of a block's copy low where blocks come and go.
inline constexpr uint32_t cacheBlockSize = 4096;
inline constexpr uint32_t cacheBlockLimit = 256;
inline constexpr size_t cacheArenaBytes = dosBlockCacheLimit;
inline constexpr uint32_t cacheSlotLimit = 8192;

struct CacheState {
    alignas(4096) uint8_t arena[cacheArenaBytes];
    CacheBlock slots[cacheSlotLimit];
    int32_t buckets[2 * cacheSlotLimit];
    BlockCache cache;
    bool on = false;
    uint64_t admitsUpTo = 0;   // largest file (at open) the cache serves
};

// The writes of one change (dosBeginWriteGroup): each write is kept, in its
// own aligned copy, until something needs it made (dos.h lists what). Writes
// kept together touch different bytes, so their order cannot change what the
// files hold once all are made.
inline constexpr unsigned groupCapacity = 8;
inline constexpr uint32_t groupSlotBytes = 65536;

struct KeptWrite {
    int16_t handle;
    uint32_t position;
    uint32_t length;
};

struct WriteGroupState {
    alignas(4096) uint8_t arena[groupCapacity][groupSlotBytes];
    KeptWrite kept[groupCapacity];
    unsigned keptCount = 0;
    bool on = false;
    bool failed = false;   // a kept write failed or fell short since the group began
};

// Every direct transfer goes through this buffer, aligned for any device or
// client that wants aligned memory for O_DIRECT.
inline constexpr size_t directBufferBytes = 65536;

// The names a stop removes (dosArmScratch): a tool's scratch directory and the
// files it builds there. A signal handler and an exit hook remove them, and
// those take no parameters, so the names live here.
inline constexpr size_t scratchPathRoom = 4096;
inline constexpr unsigned scratchFileLimit = 2;

struct ScratchNames {
    char directory[scratchPathRoom] = {};
    char files[scratchFileLimit][scratchPathRoom] = {};
    unsigned fileCount = 0;
    volatile std::sig_atomic_t armed = 0;   // 1 while the names are what a stop must remove
    bool hooked = false;                    // the exit hook and the signal handlers are in place
};

// What the layer keeps between calls. It is the process's, as on DOS the
// handle table and what hangs off it are the process's: a descriptor, its
// locks and the page cache behind it belong to the process, not to one
// library handle, so two library handles in one process share them (one
// disk reset makes both handles' writes durable, a byte locked through one
// is held by the process). Everything mutable of platform/ lives here, apart
// from the stop signal's flag (process.cpp), which a signal handler sets.
struct DosProcessState {
    HandleState handles[dosMaxHandles];
    alignas(4096) uint8_t directBuffer[directBufferBytes];
    DosCounters counters;
    CacheState cache;
    WriteGroupState group;
    DosSyncStep lastSteps[dosMaxSyncSteps];   // the calls of the latest disk reset
    unsigned lastStepCount = 0;
    char reportPath[4096] = {};               // IXCORE_SYSCALL_REPORT, copied at start-up
    DosStopHook fatalStopHook = nullptr;      // dosSetFatalStopHook
    ScratchNames scratch;                     // dosArmScratch
};

// Its arenas lie in zeroed memory that is touched only as it comes into use;
// the fields with a first value of their own get it before main.
extern DosProcessState dosProcess;

inline HandleState* stateOf(int16_t handle) {
    if (handle < 0 || handle >= dosMaxHandles || !dosProcess.handles[handle].open) return nullptr;
    return &dosProcess.handles[handle];
}

// One transfer at an offset, through the aligned buffer when direct.
ssize_t readAt(int fd, void* buffer, uint16_t length, uint32_t position, bool direct);
ssize_t writeAt(int fd, const void* buffer, uint16_t length, uint32_t position, bool direct);
// Every write that reaches the system passes here first: the tests' kill and
// power cut come just before it, and it is counted.
void beforeSystemWrite(int fd, uint64_t offset, uint64_t length);
// What the disk reset must know of n bytes written at position.
void noteWritten(HandleState& h, uint64_t position, uint64_t n);

// The block cache (dos_cache.cpp).
bool cachedHandle(int16_t handle);
void attachToCache(int16_t handle);
void flushCachedHandles();
int64_t cacheReadAt(int16_t handle, uint8_t* buffer, uint32_t length, uint64_t offset);
int64_t cacheWriteAt(int16_t handle, const uint8_t* buffer, uint32_t length, uint64_t offset);
bool cacheFlushHandle(int16_t handle);
bool cacheDetachHandle(int16_t handle);

// The write group (write_group.cpp).
bool overlapsKept(int16_t handle, uint32_t position, uint32_t length);
// Keeps the write when the group can: true when it was kept.
bool keepWrite(int16_t handle, const void* buffer, uint32_t position, uint16_t length);
// Makes every kept write, in the order kept; false when one failed or fell short.
bool issueKept();
// Kept writes to a flushing file system are made, so that a write-out's start covers them.
void issueKeptOfFlushingFiles();

}  // namespace ixcore::dos_detail
