// Variable-length records: spaces handed out, written, read, released and
// merged through the file's own space index.
#pragma once

#include <cstdint>

#include "files/types.h"

namespace ixcore {

uint16_t makeSpaceKey(RecordPos pos, const uint16_t* length, uint8_t* key);
int16_t releaseSpace(FileNo fileNo, RecordPos pos);
RecordPos newSpace(FileNo fileNo, uint16_t length);
int16_t writeVarRecord(FileNo fileNo, RecordPos pos, const void* buffer, uint16_t length);
int16_t readVarRecord(FileNo fileNo, RecordPos pos, void* buffer, uint16_t bufferLength);
uint16_t varRecordLength(FileNo fileNo, RecordPos pos);

}  // namespace ixcore
