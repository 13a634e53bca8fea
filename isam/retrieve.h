// SPDX-License-Identifier: MIT
// Reading records by key, in key order or in physical order, and the current
// record of each data file.
#pragma once

#include <cstdint>

#include "files/file_control.h"
#include "files/types.h"

namespace ixcore {

inline constexpr int16_t directionForward = 1;
inline constexpr int16_t directionBackward = 2;

inline uint8_t foundKey[maxKeyLength] = {};
inline uint8_t scratchKey[maxKeyLength] = {};
// Searches of the first, last, next or previous record made again because
// the record found changed before it was read (packnet); for tests and the
// benchmark's accounting.
inline uint64_t changedRecordSearches = 0;
// Of those, the ones that first waited for another process's change of the
// record (its lock byte held) to end.
inline uint64_t changedRecordWaits = 0;

int16_t firstRecord(FileNo file, void* buffer);
int16_t lastRecord(FileNo file, void* buffer);
int16_t nextRecord(FileNo file, void* buffer);
int16_t previousRecord(FileNo file, void* buffer);
int16_t equalRecord(FileNo index, const uint8_t* target, void* buffer);
int16_t atLeastRecord(FileNo index, const uint8_t* target, void* buffer);
int16_t atMostRecord(FileNo index, const uint8_t* target, void* buffer);
int16_t rereadRecord(FileNo dataFile, void* buffer);
RecordPos currentPosition(FileNo dataFile);

int16_t readVerified(FileNo dataFile, FileNo reachedBy, RecordPos pos, void* buffer);
int16_t readFound(FileNo index, RecordPos pos, void* buffer);
int16_t scanRecords(FileControl* data, RecordPos pos, void* buffer, int16_t direction);
int16_t stepRecord(int16_t direction, FileNo file, void* buffer);
int16_t endRecord(int16_t direction, FileNo file, void* buffer);

}  // namespace ixcore
