// SPDX-License-Identifier: MIT
// Reading records by key, in key order or in physical order, and the current
// record of each data file.
#pragma once

#include <cstdint>

#include "files/file_control.h"
#include "files/types.h"
#include "isam/isam.h"

namespace ixcore {

inline constexpr int16_t directionForward = 1;
inline constexpr int16_t directionBackward = 2;

// Every read below returns 0 or the error, also left in isamError (with
// isamErrorFile). Locks: none of the index's nodes or headers is held on
// entry or on return. A record found is locked by the lock mode before it is
// read (acquireRecordLock: LOCK_ON_READ a record lock, LOCK_READ_SHARED a
// read lock, both listed in the lock table and kept on return, success or
// failure of the read; LOCK_OFF and LOCK_SUSPENDED none). A record read
// becomes its data file's current record (currentRecord, currentBuffer =
// the caller's buffer); a failure leaves the current record as it was.

// The first / last record of `file` (an index: by key, the key in foundKey;
// a data file: by position, deleted slots and free spaces passed; a
// variable-length file runs forward only). No record: NO_RECORD.
int16_t firstRecord(Isam& ix, FileNo file, void* buffer);
int16_t lastRecord(Isam& ix, FileNo file, void* buffer);
// The record after / before the current record of file's data file: by key
// from the current record's key value (an index), or by position. Without a
// current record NO_CURRENT_RECORD.
int16_t nextRecord(Isam& ix, FileNo file, void* buffer);
int16_t previousRecord(Isam& ix, FileNo file, void* buffer);
// The record whose key is the target / the first at least / the last at
// most the target (atLeastRecord and atMostRecord leave the key found in
// foundKey, packnet's equalRecord the target).
int16_t equalRecord(Isam& ix, FileNo index, const uint8_t* target, void* buffer);
int16_t atLeastRecord(Isam& ix, FileNo index, const uint8_t* target, void* buffer);
int16_t atMostRecord(Isam& ix, FileNo index, const uint8_t* target, void* buffer);
// The current record again, locked by the lock mode as a fresh read is.
int16_t rereadRecord(Isam& ix, FileNo dataFile, void* buffer);
// The position of the current record of a fixed-length data file, 0 with
// isamError set when there is none; locks it by the lock mode (kept). The
// current record stays.
RecordPos currentPosition(Isam& ix, FileNo dataFile);

// The data file's current record (0: none).
RecordPos currentRecordOf(const Isam& ix, FileNo dataFile);
// Makes pos, whose image the caller holds in buffer, the data file's current
// record again, as the read that found it left it: for a caller that read on
// past a record and comes back to change it (a change builds the record's
// old keys from that buffer). Takes and leaves no lock.
void makeCurrentRecord(Isam& ix, FileNo dataFile, RecordPos pos, const uint8_t* buffer);

// The record at pos, read into buffer without taking a lock; reachedBy is
// the index it was found by (packnet: the record must still carry foundKey
// in it), or dataFile itself. A deleted slot: RECORD_DELETED (packsolo),
// RECORD_CHANGED (packnet). On success the current record.
int16_t readVerified(Isam& ix, FileNo dataFile, FileNo reachedBy, RecordPos pos, void* buffer);
// The record an index search found at pos (0: none, or the search's
// ioError): locked by the lock mode, then readVerified.
int16_t readFound(Isam& ix, FileNo index, RecordPos pos, void* buffer);
// The first record at pos or beyond it in the direction, passing deleted
// slots (and free spaces and nodes, forward only, in a variable-length
// file); locked by the lock mode and read. Takes no node lock.
int16_t scanRecords(Isam& ix, FileControl* data, RecordPos pos, void* buffer, int16_t direction);
// nextRecord/previousRecord and firstRecord/lastRecord by direction; the
// ends of a physical scan are NO_RECORD.
int16_t stepRecord(Isam& ix, int16_t direction, FileNo file, void* buffer);
int16_t endRecord(Isam& ix, int16_t direction, FileNo file, void* buffer);

}  // namespace ixcore
