// SPDX-License-Identifier: MIT
// Key values built from records, byte for byte as the index nodes store and
// order them.
#pragma once

#include <cstdint>

#include "files/types.h"
#include "isam/isam.h"

namespace ixcore {

// Segment modes (low 4 bits) and flags.
inline constexpr uint16_t SEG_COPY = 0;
inline constexpr uint16_t SEG_REVERSED = 1;
inline constexpr uint16_t SEG_UPPERCASE = 2;
inline constexpr uint16_t SEG_SERIAL = 3;
inline constexpr uint16_t SEG_VAR_FIELD = 4;
inline constexpr uint16_t SEG_VAR_FIELD_UPPER = 5;
inline constexpr uint16_t SEG_SIGNED_INT = 8;
inline constexpr uint16_t SEG_FLOAT = 9;
inline constexpr uint16_t SEG_DESCENDING = 0x10;
inline constexpr uint16_t SEG_TRANSLATED = 0x20;
inline constexpr uint16_t segModeMask = 0x0F;

uint16_t buildKey(Isam& ix, FileNo index, const uint8_t* record, uint8_t* key, RecordPos pos);
// As buildKey, reading no record byte at or beyond recordBytes: variable
// fields end there. buildKey itself bounds a record of a variable-length data
// file at recordLength + maxKeyLength bytes, and a fixed-length one at
// recordLength (it has no variable fields).
uint16_t buildKeyWithin(Isam& ix, FileNo index, const uint8_t* record, uint32_t recordBytes, uint8_t* key,
                        RecordPos pos);
uint8_t upcaseAscii(uint8_t byte);
uint8_t* targetToKey(Isam& ix, FileNo index, uint8_t* target);
// Two keys of the index compared as its nodes order them: < 0, 0 or > 0.
int16_t compareIndexKeys(Isam& ix, FileNo index, const uint8_t* a, const uint8_t* b);

}  // namespace ixcore
