// SPDX-License-Identifier: MIT
// Deleting, adding and rewriting records with every index kept in step, and
// the rollback of a half-done change.
#pragma once

#include <cstdint>

#include "files/types.h"
#include "isam/isam.h"

namespace ixcore {

// The change a rollBack undoes.
enum RollbackKind : uint8_t { rollbackAdd, rollbackDelete, rollbackRewrite };

int16_t deleteRecord(Isam& ix, FileNo dataFile);
// The new serial number is written into buffer before the record is stored.
int16_t addRecord(Isam& ix, FileNo dataFile, void* buffer);
int16_t rewriteRecord(Isam& ix, FileNo dataFile, const void* buffer);

int16_t removeAllKeys(Isam& ix, FileNo dataFile, const uint8_t* buffer, RecordPos pos);
int16_t insertAllKeys(Isam& ix, FileNo dataFile, const uint8_t* buffer, RecordPos pos);
int16_t changeAllKeys(Isam& ix, FileNo dataFile, const uint8_t* buffer, RecordPos newPos, RecordPos oldPos);
// Undoes the first `steps` indexes of a change of kind `kind`: newPos is the
// record the change added or moved to (0 for a deletion), oldPos the one it
// deleted or moved from (0 for an addition).
void rollBack(Isam& ix, RollbackKind kind, FileNo dataFile, int16_t steps, const uint8_t* buffer, RecordPos newPos,
              RecordPos oldPos);
void fillSerialField(Isam& ix, FileNo dataFile, uint8_t* buffer);

}  // namespace ixcore
