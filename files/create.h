// SPDX-License-Identifier: MIT
// Creation of data files and index files with their members, and the header
// values and node limits creation decides.
#pragma once

#include <cstdint>

#include "files/file_header.h"
#include "files/file_control.h"
#include "files/types.h"

namespace ixcore {

int16_t createDataFile(FileLayer& ix, FileNo fileNo, const char* name, uint16_t recordLength, uint16_t extensionSize,
                       uint16_t mode);
int16_t createIndexFile(FileLayer& ix, FileNo fileNo, const char* name, int16_t keyLength, uint16_t keyType,
                        uint16_t duplicates, int16_t memberCount, uint16_t extensionSize, uint16_t mode);
int16_t addIndexMember(FileLayer& ix, FileNo hostFileNo, int16_t keyLength, uint16_t keyType, uint16_t duplicates,
                       int16_t memberIndex);

// The four node limits for a node size, key length, key type and duplicates
// flag, written into the header.
void setNodeLimits(FileHeader& header, uint16_t nodeSize, int16_t keyLength, uint16_t keyType, uint16_t duplicates);

}  // namespace ixcore
