// SPDX-License-Identifier: MIT
// One-byte locks on the lock file (file number 0) for the records, nodes and
// headers of shared files. The address formula is a protocol between processes.
#pragma once

#include <cstdint>

#include "files/file_control.h"
#include "files/types.h"
#include "locks/lock_mode.h"

namespace ixcore {

inline constexpr int lockRetries = 10;   // further tries of a refused lock, one second apart

// Lock address of position pos of the owning entry (a data file or an index host).
uint32_t lockByteAddress(const FileControl* owner, uint32_t pos);

// The locks below are packnet's; in packsolo each is a no-op returning 0.
// They lock only for a file opened shared or read-only (else 0 and nothing
// taken), touch no current record, and return 0 or the error, set in
// ioError (otherwise left as it was).

// Takes the record's lock byte (a refused lock is tried lockRetries more
// times, a second apart): on return held, or not after LOCK_RECORD_FAILED.
int16_t lockRecord(LockLayer& ix, FileControl* data, RecordPos pos);
// One attempt, no wait: LOCK_RECORD_FAILED while another process holds it.
int16_t tryLockRecord(LockLayer& ix, FileControl* data, RecordPos pos);
// Gives the record's lock byte back (one attempt): on return not held by
// this process, or still held after UNLOCK_RECORD_FAILED.
int16_t unlockRecord(LockLayer& ix, FileControl* data, RecordPos pos);
// The node's lock byte, in the address space of the index's host (node 0:
// the headers' lock); as lockRecord / unlockRecord, with LOCK_NODE_FAILED
// and UNLOCK_NODE_FAILED.
int16_t lockNode(LockLayer& ix, FileControl* index, NodePos pos);
int16_t unlockNode(LockLayer& ix, FileControl* index, NodePos pos);
// Whether this handle holds the lock byte of the record, or of the node
// (node 0: the headers), as taken by the calls above and not given up since;
// for the assertions of the contracts that need them. True in packsolo and
// for a file that takes no locks.
bool holdsRecordLock(LockLayer& ix, FileControl* data, RecordPos pos);
bool holdsNodeLock(LockLayer& ix, FileControl* index, NodePos pos);
// Whether this handle holds no lock byte of the index's file (its nodes and
// headers): so at the end of every change of an index that succeeded. True
// for the space index of a variable-length file, whose bytes its records share.
bool holdsNoNodeLocks(LockLayer& ix, FileControl* index);
// There are no shared read locks: takes and gives nothing, returns 0.
int16_t readLock(FileControl* data, RecordPos pos);
// The programs' lock call by file number (clears ioError first): LOCK_OFF
// unlocks the record, LOCK_READ_SHARED takes nothing, any other mode locks
// it. An index file is WRONG_FILE_KIND.
int16_t lockByFileNo(LockLayer& ix, FileNo fileNo, uint16_t mode, RecordPos pos);

// Whether another process holds the lock byte of position pos of owner: a
// peek (F_OFD_GETLK) that takes nothing, so that no other process is ever
// refused for it; counted as a lock call. False when the lock file is not
// open, or when it cannot be told.
bool lockHeldElsewhere(const LockLayer& ix, const FileControl* owner, uint32_t pos);
// Whether this process holds that byte, and whether it holds any byte of the
// lock file: from the platform's own set of held bytes, no call.
bool lockHeldHere(const LockLayer& ix, const FileControl* owner, uint32_t pos);
bool holdsAnyLock(const LockLayer& ix);

// packnet: a change whose locks all go back at its end. From holdReleases on,
// each unlock of a byte lock is kept rather than made (the byte stays held),
// and a lock of a kept byte takes it back without a call; releaseHeld gives
// every kept byte back at once (dosUnlockBytes) and ends the holding, and a
// lock that must wait gives them back before its first wait. The
// order in which bytes are locked does not change, only when they are given
// back: locks/README.md says why no wait can then close a cycle. A byte that
// cannot be given back stays held until the lock file is closed. packsolo:
// no-ops.
void holdReleases(LockLayer& ix);
int16_t releaseHeld(LockLayer& ix);

}  // namespace ixcore
