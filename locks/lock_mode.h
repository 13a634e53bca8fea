// SPDX-License-Identifier: MIT
// The ISAM lock mode and the table of record locks it has taken.
#pragma once

#include <cstdint>

#include "files/file_control.h"
#include "files/types.h"

namespace ixcore {

inline constexpr uint16_t LOCK_OFF = 0;
inline constexpr uint16_t LOCK_ON_READ = 2;
inline constexpr uint16_t LOCK_SUSPENDED = 3;
inline constexpr uint16_t LOCK_READ_SHARED = 6;

// Requests to setLockMode. Those that lead to one mode from any state it
// can be left carry that mode's name (and number); the other three say what
// they do.
inline constexpr uint16_t LOCK_RELEASE_ON_READ = 1;  // release every listed lock, then LOCK_ON_READ
inline constexpr uint16_t LOCK_RESUME = 4;           // LOCK_SUSPENDED back to LOCK_ON_READ
inline constexpr uint16_t LOCK_RESUME_SHARED = 5;    // LOCK_SUSPENDED on to LOCK_READ_SHARED

inline constexpr int lockTableSize = 32;

struct LockEntry {
    FileNo fileNo;      // -1 = free
    uint16_t mode;      // lockMode under which it was made
    RecordPos pos;
};


// The bytes a change has given up but still holds (holdReleases). Bounded:
// an unlock beyond it is made at once, as outside a held change.
inline constexpr unsigned keptCapacity = 64;
struct KeptReleases {
    bool holding = false;
    unsigned count = 0;
    uint32_t bytes[keptCapacity] = {};
};

// The locks layer's state over the files layer's.
struct LockLayer : FileLayer {
    uint16_t lockMode = LOCK_OFF;             // the ISAM lock mode (setLockMode)
    LockEntry lockTable[lockTableSize] = {};  // the record locks the lock mode took
    bool lockSkipOnce = false;                // the next acquireRecordLock lists the record without locking it
    KeptReleases kept;                        // packnet: the byte unlocks a held change defers
};

// Marks every entry free (ISAM start-up, and after the files were abandoned:
// no lock outlives the lock file's handle, whose close drops them all).
void clearLockTable(LockLayer& ix);
int16_t setLockMode(LockLayer& ix, uint16_t type);
int16_t acquireRecordLock(LockLayer& ix, RecordPos pos, FileNo fileNo);

}  // namespace ixcore
