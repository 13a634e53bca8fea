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

bool anyListed() {
    for (const LockEntry& e : LockTable)
        if (e.fileNo >= 0) return true;
    return false;
}

// Unlocks and frees every listed entry. A refusal (a byte already unlocked,
// for instance by releaseRecord of a deleted slot) changes nothing that matters.
void releaseAllListed() {
    for (LockEntry& e : LockTable) {
        if (e.fileNo < 0) continue;
        if (fileTable != nullptr && e.fileNo < fileCount) unlockRecord(&fileTable[e.fileNo], e.pos);
        e.fileNo = freeEntry;
    }
    ioError = 0;
}

}  // namespace

void clearLockTable() {
    for (LockEntry& e : LockTable) e = LockEntry{freeEntry, 0, 0};
}

int16_t setLockMode(uint16_t type) {
    // Requests arrive as 16 bits: a negative type reads as one above 6 and,
    // like those, changes nothing.
    switch (type) {
        case LOCK_OFF:
            releaseAllListed();
            LockMode = LOCK_OFF;
            break;
        case LOCK_RELEASE_ON_READ:
            releaseAllListed();
            LockMode = LOCK_ON_READ;
            break;
        case LOCK_ON_READ:
            if (anyListed()) return setIsamError(LOCKS_HELD, 0);
            LockMode = LOCK_ON_READ;
            break;
        case LOCK_SUSPENDED:
            if (LockMode == LOCK_ON_READ || LockMode == LOCK_READ_SHARED) LockMode = LOCK_SUSPENDED;
            break;
        case LOCK_RESUME:
            if (LockMode == LOCK_SUSPENDED) LockMode = LOCK_ON_READ;
            break;
        case LOCK_RESUME_SHARED:
            if (LockMode == LOCK_SUSPENDED) LockMode = LOCK_READ_SHARED;
            break;
        case LOCK_READ_SHARED:
            if (LockMode == LOCK_ON_READ) LockMode = LOCK_READ_SHARED;
            break;
        default:
            break;
    }
    isamError = 0;
    return 0;
}

int16_t acquireRecordLock(RecordPos pos, FileNo fileNo) {
    const uint16_t skip = lockSkipOnce;
    lockSkipOnce = 0;
    if (LockMode == LOCK_OFF || LockMode == LOCK_SUSPENDED) return 0;

    LockEntry* taken = nullptr;
    LockEntry* firstFree = nullptr;
    for (LockEntry& e : LockTable) {
        if (e.fileNo < 0) {
            if (firstFree == nullptr) firstFree = &e;
            continue;
        }
        if (e.fileNo == fileNo && e.pos == pos) {
            // Held already in this mode: a second lock of the byte would be refused.
            if (e.mode == LockMode) return 0;
            taken = &e;
            break;
        }
    }
    if (taken == nullptr) taken = firstFree;
    if (taken == nullptr) return setIsamError(LOCK_TABLE_FULL, fileNo);

    if (skip == 0) {
        FileControl* entry = getFileControl(fileNo);
        if (entry == nullptr) return setIsamError(ioError, fileNo);
        if (LockMode == LOCK_ON_READ) {
            if (lockRecord(entry, pos) != 0) return setIsamError(ioError, fileNo);
        } else if (LockMode == LOCK_READ_SHARED) {
            readLock(entry, pos);
        }
    }
    *taken = LockEntry{fileNo, LockMode, pos};
    return 0;
}

}  // namespace ixcore
