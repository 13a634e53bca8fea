// SPDX-License-Identifier: MIT
// Variable-length records: spaces handed out, written, read, released and
// merged through the file's own space index.
#pragma once

#include <cstdint>

#include "files/types.h"

namespace ixcore {

// Length and position of a free space, high bytes first: the space index
// orders free spaces by length, then by position.
inline constexpr uint16_t spaceKeyLength = 6;

// The search key and the found key of newSpace and releaseSpace. They span a
// whole key: the index code reads and copies the header's keyLength bytes.
inline uint8_t spaceSearchKey[maxKeyLength] = {};
inline uint8_t spaceFoundKey[maxKeyLength] = {};

uint16_t makeSpaceKey(RecordPos pos, const uint16_t* length, uint8_t* key);
int16_t releaseSpace(FileNo fileNo, RecordPos pos);
RecordPos newSpace(FileNo fileNo, uint16_t length);
int16_t writeVarRecord(FileNo fileNo, RecordPos pos, const void* buffer, uint16_t length);
int16_t readVarRecord(FileNo fileNo, RecordPos pos, void* buffer, uint16_t bufferLength);
uint16_t varRecordLength(FileNo fileNo, RecordPos pos);

}  // namespace ixcore
