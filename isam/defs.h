// SPDX-License-Identifier: MIT
// The definition records by which an application describes a file set: the
// set, its indexes and their key segments. The library writes only
// assignedFileNo.
#pragma once

#include <cstdint>

#include "files/types.h"

namespace ixcore {

struct SegmentDef {
    int16_t segmentOffset;     // byte offset in the record (field number for modes 4, 5)
    int16_t segmentLength;     // bytes of the key
    uint16_t segmentMode;      // low 4 bits the mode, 0x10 descending, 0x20 translated
};

struct IndexDef {
    int16_t keyLength;         // sum of segment lengths, + 4 with duplicates; at most 64
    uint16_t keyType;
    uint16_t allowDuplicates;  // 1 = duplicate values allowed
    uint16_t skipNullKeys;     // 1 = a key made only of fillChar is not entered
    uint16_t fillChar;         // low byte used
    int16_t segmentCount;      // at most 5
    const SegmentDef* segmentList;
    const char* indexName;
};

struct FileSetDef {
    char* setName;             // base path of the set's files, without extension
    FileNo dataFileNo;         // number to use, or -1 for the lowest free run
    uint16_t dataRecordLength;
    uint16_t dataExtension;
    uint16_t dataMode;
    int16_t indexCount;        // 0..10
    uint16_t indexExtension;
    uint16_t indexMode;
    const IndexDef* indexList;
    const char* firstFieldName;
    const char* lastFieldName;
    FileNo assignedFileNo;     // data file number while open, -1 otherwise
};

}  // namespace ixcore
