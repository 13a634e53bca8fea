// SPDX-License-Identifier: MIT
// Fixed-length record slots: the delete chain, and reading, writing, taking
// and releasing slots.
#pragma once

#include <cstdint>

#include "files/file_control.h"
#include "files/types.h"
#include "index/pool.h"

namespace ixcore {

inline constexpr uint8_t deletedMark = 0xFF;

// The record layer's state over the index layer's.
struct RecordLayer : IndexLayer {
    uint32_t lastSerialNumber = 0;   // the serial number handed out by the last newRecord (0 after a failure)
};

// Position of slot 0: the smallest multiple of recordLength that is at least 128.
uint32_t firstSlotOf(uint16_t recordLength);

// The functions below clear ioError first and return 0 or the error (left
// in ioError); none of them has a current record or touches the ISAM
// layer's. Locks are byte locks of the lock file, taken only in packnet
// (packsolo: none on entry or on return); the header lock is the record
// lock of position 0.

// A slot for a new record (the delete chain's head, or new space at the
// end), the entry count and the serial number (lastSerialNumber) counted;
// 0 on failure, nothing counted. packnet: the header lock is taken and
// given back; on return the new slot's record lock is held (none after a
// failure).
RecordPos newRecord(RecordLayer& ix, FileNo fileNo);
// The slot back onto the delete chain, the entry count one less. packnet:
// the header lock is taken and given back, and the slot's record lock, held
// or not, is given back once the slot is on the chain (kept when that write
// fails).
int16_t releaseRecord(RecordLayer& ix, FileNo fileNo, RecordPos pos);
// The record at pos, whole. No lock taken or given: the caller holds what
// the read needs (the ISAM layer's lock mode).
int16_t readRecord(RecordLayer& ix, FileNo fileNo, RecordPos pos, void* buffer);
// The record written at pos, the file marked updated. No lock taken or
// given: packnet's caller holds the record's lock.
int16_t writeRecord(RecordLayer& ix, FileNo fileNo, RecordPos pos, const void* buffer);
// 0 when pos lies within the file (packnet reads the header again before it
// refuses a position past the end it knew). No lock.
int16_t checkRecordPos(RecordLayer& ix, FileControl* entry, RecordPos pos);
// The active records of a fixed-length data file (packnet: the header read
// again for a shared file). No lock.
uint32_t activeRecordCount(RecordLayer& ix, FileNo fileNo);

}  // namespace ixcore
