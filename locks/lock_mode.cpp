// SPDX-License-Identifier: MIT
// The ISAM lock mode and the 32-entry table of the record locks it took: a
// record is locked once, listed once, and every listed lock is released at once.
#include "locks/lock_mode.h"

#include "files/errors.h"
#include "files/file_control.h"
#include "locks/byte_locks.h"

namespace ixcore {

namespace {

constexpr FileNo freeEntry = -1;

bool anyListed(const LockLayer& ix) {
    for (const LockEntry& e : ix.lockTable)
        if (e.fileNo >= 0) return true;
    return false;
}

// Unlocks and frees every listed entry. A refusal (a byte already unlocked,
// for instance by releaseRecord of a deleted slot) changes nothing that matters.
void releaseAllListed(LockLayer& ix) {
    for (LockEntry& e : ix.lockTable) {
        if (e.fileNo < 0) continue;
        if (ix.fileTable != nullptr && e.fileNo < ix.fileCount) unlockRecord(ix, &ix.fileTable[e.fileNo], e.pos);
        e.fileNo = freeEntry;
    }
    ix.ioError = 0;
}

}  // namespace

void clearLockTable(LockLayer& ix) {
    for (LockEntry& e : ix.lockTable) e = LockEntry{freeEntry, 0, 0};
}

int16_t setLockMode(LockLayer& ix, uint16_t type) {
    // Requests arrive as 16 bits: a negative type reads as one above 6 and,
    // like those, changes nothing.
    switch (type) {
        case LOCK_OFF:
            releaseAllListed(ix);
            ix.lockMode = LOCK_OFF;
            break;
        case LOCK_RELEASE_ON_READ:
            releaseAllListed(ix);
            ix.lockMode = LOCK_ON_READ;
            break;
        case LOCK_ON_READ:
            if (anyListed(ix)) return setIsamError(ix, LOCKS_HELD, 0);
            ix.lockMode = LOCK_ON_READ;
            break;
        case LOCK_SUSPENDED:
            if (ix.lockMode == LOCK_ON_READ || ix.lockMode == LOCK_READ_SHARED) ix.lockMode = LOCK_SUSPENDED;
            break;
        case LOCK_RESUME:
            if (ix.lockMode == LOCK_SUSPENDED) ix.lockMode = LOCK_ON_READ;
            break;
        case LOCK_RESUME_SHARED:
            if (ix.lockMode == LOCK_SUSPENDED) ix.lockMode = LOCK_READ_SHARED;
            break;
        case LOCK_READ_SHARED:
            if (ix.lockMode == LOCK_ON_READ) ix.lockMode = LOCK_READ_SHARED;
            break;
        default:
            break;
    }
    ix.isamError = 0;
    return 0;
}

int16_t acquireRecordLock(LockLayer& ix, RecordPos pos, FileNo fileNo) {
    const bool skip = ix.lockSkipOnce;
    ix.lockSkipOnce = false;
    if (ix.lockMode == LOCK_OFF || ix.lockMode == LOCK_SUSPENDED) return 0;

    LockEntry* taken = nullptr;
    LockEntry* firstFree = nullptr;
    for (LockEntry& e : ix.lockTable) {
        if (e.fileNo < 0) {
            if (firstFree == nullptr) firstFree = &e;
            continue;
        }
        if (e.fileNo == fileNo && e.pos == pos) {
            // Held already in this mode: a second lock of the byte would be refused.
            if (e.mode == ix.lockMode) return 0;
            taken = &e;
            break;
        }
    }
    if (taken == nullptr) taken = firstFree;
    if (taken == nullptr) return setIsamError(ix, LOCK_TABLE_FULL, fileNo);

    if (!skip) {
        FileControl* entry = getFileControl(ix, fileNo);
        if (entry == nullptr) return setIsamError(ix, ix.ioError, fileNo);
        if (ix.lockMode == LOCK_ON_READ) {
            if (lockRecord(ix, entry, pos) != 0) return setIsamError(ix, ix.ioError, fileNo);
        } else if (ix.lockMode == LOCK_READ_SHARED) {
            readLock(entry, pos);
        }
    }
    *taken = LockEntry{fileNo, ix.lockMode, pos};
    return 0;
}

}  // namespace ixcore
