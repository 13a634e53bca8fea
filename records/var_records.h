// SPDX-License-Identifier: MIT
// Variable-length records: spaces handed out, written, read, released and
// merged through the file's own space index.
#pragma once

#include <cstdint>

#include "files/types.h"
#include "records/records.h"

namespace ixcore {

// Length and position of a free space, high bytes first: the space index
// orders free spaces by length, then by position.
inline constexpr uint16_t spaceKeyLength = 6;

// The functions below clear ioError first and return their result with the
// error left in ioError. No current record is kept. Locks are byte locks of
// the lock file, taken only in packnet (packsolo: none); the header lock is
// the record lock of position 0. Each search or change of the file's space
// index takes and gives back its own node locks (addKey, deleteKey).

// The space index key of a space: length, then position, high bytes first.
// Pure; returns its length (spaceKeyLength).
uint16_t makeSpaceKey(RecordPos pos, const uint16_t* length, uint8_t* key);
// Marks the space at pos free, joined with a free follower (whose record
// lock is taken and given back), and enters its key. packnet: the space's
// own record lock, held or not, is given back.
int16_t releaseSpace(RecordLayer& ix, FileNo fileNo, RecordPos pos);
// A space of at least length bytes: a keyed free one (its key taken out of
// the index) or a new one at the end, the serial number counted
// (lastSerialNumber); 0 on failure. packnet: on return the space's record
// lock is held (none after a failure); a new space takes the header lock and
// gives it back.
RecordPos newSpace(RecordLayer& ix, FileNo fileNo, uint16_t length);
// The record written into the space at pos; an excess worth a space of its
// own is split off and released. No lock taken on entry: packnet's caller
// holds the space's record lock, and keeps it.
int16_t writeVarRecord(RecordLayer& ix, FileNo fileNo, RecordPos pos, const void* buffer, uint16_t length);
// The record in the space at pos (BUFFER_TOO_SHORT when longer than
// bufferLength) / its length (0 on failure). No lock taken or given.
int16_t readVarRecord(RecordLayer& ix, FileNo fileNo, RecordPos pos, void* buffer, uint16_t bufferLength);
uint16_t varRecordLength(RecordLayer& ix, FileNo fileNo, RecordPos pos);

}  // namespace ixcore
