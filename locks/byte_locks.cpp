// SPDX-License-Identifier: MIT
// One-byte locks on the lock file (file number 0): the address of each record,
// node and header, and the waiting lock and single-try unlock on that byte.
#include "locks/byte_locks.h"

#include <cassert>

#include "files/build.h"
#include "files/errors.h"
#include "files/file_io.h"
#include "locks/lock_mode.h"
#include "platform/dos.h"

namespace ixcore {

namespace {

bool takesLocks(const FileControl* owner) { return (owner->header.fileMode & (modeShared | modeReadOnly)) != 0; }

[[maybe_unused]] int keptIndex(LockLayer& ix, uint32_t address) {
    for (unsigned i = 0; i < ix.kept.count; ++i)
        if (ix.kept.bytes[i] == address) return static_cast<int>(i);
    return -1;
}

// Gives the kept bytes back now; the holding goes on. 0, or the unlock's
// error (those bytes stay held until the lock file is closed).
[[maybe_unused]] int16_t giveBackKept(LockLayer& ix, int16_t error) {
    if (ix.kept.count == 0) return 0;
    const unsigned count = ix.kept.count;
    ix.kept.count = 0;
    return dosUnlockBytes(ix.fileTable[0].handle, ix.kept.bytes, count) == DosLockResult::done ? 0
                                                                                               : setIoError(ix, error);
}

// The handle of the lock file, through which every byte lock is taken.
[[maybe_unused]] int16_t lockFileHandle(const LockLayer& ix) {
    return ix.fileTable != nullptr && ix.fileCount > 0 ? ix.fileTable[0].handle : int16_t{-1};
}

// Whether this handle holds the byte and has not given it up: the platform
// keeps the one record of what the lock file's handle holds, and a byte a
// held change has given up (kept) counts as given up, though the lock file
// still holds it.
[[maybe_unused]] bool holdsAddress(LockLayer& ix, uint32_t address) {
    return dosHoldsByte(lockFileHandle(ix), address) && keptIndex(ix, address) < 0;
}

[[maybe_unused]] bool holdsByte(LockLayer& ix, FileControl* owner, uint32_t pos) {
    if (!takesLocks(owner)) return true;
    return holdsAddress(ix, lockByteAddress(owner, pos));
}

// Locks or unlocks the lock file's byte of position pos of owner. A refused
// lock is tried `retries` more times, a second apart; an unlock is one
// attempt, and a layer without locking fails at once.
[[maybe_unused]] int16_t lockByte(LockLayer& ix, FileControl* owner, uint32_t pos, bool lock, int16_t error,
                                  int retries = lockRetries) {
    if (!takesLocks(owner)) return 0;
    assert(ix.fileTable != nullptr && ix.fileCount > 0);
    FileControl* lockFile = &ix.fileTable[0];
    const uint32_t address = lockByteAddress(owner, pos);
    if (ix.kept.holding) {
        const int i = keptIndex(ix, address);
        if (lock && i >= 0) {
            // Given up earlier in this change and still held: taken back.
            ix.kept.bytes[i] = ix.kept.bytes[--ix.kept.count];
            return 0;
        }
        // Given up once already: a second unlock is refused, as for a byte
        // no longer held.
        if (!lock && i >= 0) return setIoError(ix, error);
        if (!lock && ix.kept.count < keptCapacity) {
            ix.kept.bytes[ix.kept.count++] = address;
            return 0;
        }
    }
    // A lock address DOS could not seek to, or a lock file without a handle,
    // is refused as that seek would be.
    if (!dosPositionable(lockFile->handle, address)) return setIoError(ix, SEEK_FAILED);
    if (!lock) return dosUnlockByte(lockFile->handle, address) == DosLockResult::done ? 0 : setIoError(ix, error);
    for (int attempt = 0;; ++attempt) {
        const DosLockResult r = dosLockByte(lockFile->handle, address);
        if (r == DosLockResult::done) return 0;
        if (r == DosLockResult::unsupported || attempt >= retries) return setIoError(ix, error);
        // No byte this change has given up is held through a wait: whoever
        // waits for one would wait a second more for nothing.
        if (ix.kept.holding) giveBackKept(ix, UNLOCK_NODE_FAILED);
        dosSleepSeconds(1);
    }
}

}  // namespace

namespace {

// The lock file's entry when it has an open handle, else null.
const FileControl* openLockFile(const LockLayer& ix) {
    const FileControl* lockFile = &ix.fileTable[0];
    return lockFile->state == stateOpen && lockFile->handle >= 0 ? lockFile : nullptr;
}

}  // namespace

bool lockHeldElsewhere(const LockLayer& ix, const FileControl* owner, uint32_t pos) {
    const FileControl* lockFile = openLockFile(ix);
    return lockFile != nullptr && dosByteLockedElsewhere(lockFile->handle, lockByteAddress(owner, pos));
}

bool lockHeldHere(const LockLayer& ix, const FileControl* owner, uint32_t pos) {
    const FileControl* lockFile = openLockFile(ix);
    return lockFile != nullptr && dosHoldsByte(lockFile->handle, lockByteAddress(owner, pos));
}

bool holdsAnyLock(const LockLayer& ix) {
    const FileControl* lockFile = openLockFile(ix);
    return lockFile != nullptr && dosHeldByteCount(lockFile->handle) != 0;
}

uint32_t lockByteAddress(const FileControl* owner, uint32_t pos) {
    // A damaged header may carry a zero divisor; the unit is then the
    // position itself rather than a division fault.
    uint32_t unit = pos;
    if (owner->header.fileKind == fixedData && owner->header.recordLength != 0)
        unit = pos / owner->header.recordLength;
    else if (owner->header.fileKind == indexFile && owner->header.nodeSize != 0)
        unit = pos / owner->header.nodeSize;
    const uint32_t fileBits = static_cast<uint32_t>(static_cast<uint8_t>(owner->fileNumber)) << 24;
    return unit | fileBits;
}

int16_t lockRecord(LockLayer& ix, FileControl* data, RecordPos pos) {
    if constexpr (!multiUser) {
        (void)data, (void)pos;
        return 0;
    } else {
        return lockByte(ix, data, pos, true, LOCK_RECORD_FAILED);
    }
}

int16_t tryLockRecord(LockLayer& ix, FileControl* data, RecordPos pos) {
    if constexpr (!multiUser) {
        (void)data, (void)pos;
        return 0;
    } else {
        return lockByte(ix, data, pos, true, LOCK_RECORD_FAILED, 0);
    }
}

int16_t unlockRecord(LockLayer& ix, FileControl* data, RecordPos pos) {
    if constexpr (!multiUser) {
        (void)data, (void)pos;
        return 0;
    } else {
        return lockByte(ix, data, pos, false, UNLOCK_RECORD_FAILED);
    }
}

int16_t lockNode(LockLayer& ix, FileControl* index, NodePos pos) {
    if constexpr (!multiUser) {
        (void)index, (void)pos;
        return 0;
    } else {
        // Every member of an index file locks in its host's address space.
        return lockByte(ix, hostOf(ix, index), pos, true, LOCK_NODE_FAILED);
    }
}

int16_t unlockNode(LockLayer& ix, FileControl* index, NodePos pos) {
    if constexpr (!multiUser) {
        (void)index, (void)pos;
        return 0;
    } else {
        return lockByte(ix, hostOf(ix, index), pos, false, UNLOCK_NODE_FAILED);
    }
}

void holdReleases(LockLayer& ix) {
    if constexpr (multiUser) {
        assert(!ix.kept.holding);
        ix.kept.holding = true;
        ix.kept.count = 0;
    }
}

int16_t releaseHeld(LockLayer& ix) {
    if constexpr (!multiUser) {
        return 0;
    } else {
        if (!ix.kept.holding) return 0;
        ix.kept.holding = false;
        assert(ix.fileTable != nullptr && ix.fileCount > 0);
        return giveBackKept(ix, UNLOCK_NODE_FAILED);
    }
}

bool holdsRecordLock(LockLayer& ix, FileControl* data, RecordPos pos) {
    if constexpr (!multiUser) {
        (void)ix, (void)data, (void)pos;
        return true;
    } else {
        return holdsByte(ix, data, pos);
    }
}

bool holdsNodeLock(LockLayer& ix, FileControl* index, NodePos pos) {
    if constexpr (!multiUser) {
        (void)ix, (void)index, (void)pos;
        return true;
    } else {
        return holdsByte(ix, hostOf(ix, index), pos);
    }
}

bool holdsNoNodeLocks(LockLayer& ix, FileControl* index) {
    if constexpr (!multiUser) {
        (void)ix, (void)index;
        return true;
    } else {
        // A variable-length file keeps its space index among its records,
        // whose locks share its address space: only index files are asked.
        const FileControl* host = hostOf(ix, index);
        if (!takesLocks(host) || host->header.fileKind != indexFile) return true;
        // Every lock byte of the file carries its number in the top byte.
        const uint32_t first = static_cast<uint32_t>(static_cast<uint8_t>(host->fileNumber)) << 24;
        uint32_t held[dosMaxHeldBytes];
        const unsigned count = dosHeldBytesIn(lockFileHandle(ix), first, first | 0x00FFFFFFu, held, dosMaxHeldBytes);
        for (unsigned i = 0; i < count && i < dosMaxHeldBytes; ++i)
            if (keptIndex(ix, held[i]) < 0) return false;
        return true;
    }
}

int16_t readLock(FileControl* data, RecordPos pos) {
    // There are no shared read locks: read-shared mode only lists what it reads.
    (void)data, (void)pos;
    return 0;
}

int16_t lockByFileNo(LockLayer& ix, FileNo fileNo, uint16_t mode, RecordPos pos) {
    ix.ioError = 0;
    if constexpr (!multiUser) {
        (void)fileNo, (void)mode, (void)pos;
        return 0;
    } else {
        FileControl* entry = getFileControl(ix, fileNo);
        if (entry == nullptr) return ix.ioError;
        if (entry->header.fileKind == indexFile) return setIoError(ix, WRONG_FILE_KIND);
        int16_t result;
        if (mode == LOCK_OFF) result = unlockRecord(ix, entry, pos);
        else if (mode == LOCK_READ_SHARED) result = readLock(entry, pos);
        else result = lockRecord(ix, entry, pos);
        return setIoError(ix, result);
    }
}

}  // namespace ixcore
