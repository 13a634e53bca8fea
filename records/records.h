// SPDX-License-Identifier: MIT
// Fixed-length record slots: the delete chain, and reading, writing, taking
// and releasing slots.
#pragma once

#include <cstdint>

#include "files/file_control.h"
#include "files/types.h"

namespace ixcore {

inline constexpr uint8_t deletedMark = 0xFF;

// The serial number handed out by the last newRecord (0 after a failure).
inline uint32_t lastSerialNumber = 0;

// Position of slot 0: the smallest multiple of recordLength that is at least 128.
uint32_t firstSlotOf(uint16_t recordLength);

RecordPos newRecord(FileNo fileNo);
int16_t releaseRecord(FileNo fileNo, RecordPos pos);
int16_t readRecord(FileNo fileNo, RecordPos pos, void* buffer);
int16_t writeRecord(FileNo fileNo, RecordPos pos, const void* buffer);
int16_t checkRecordPos(FileControl* entry, RecordPos pos);
uint32_t activeRecordCount(FileNo fileNo);

}  // namespace ixcore
