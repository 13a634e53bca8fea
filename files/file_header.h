// SPDX-License-Identifier: MIT
// The 64-byte header at the start of every data and index file (and of each
// index member), its mode bits and file kinds.
#pragma once

#include <cstdint>

namespace ixcore {

// On disk, little-endian:
//
// | Offset | Size | Field              | Meaning                                              |
// |--------|------|--------------------|------------------------------------------------------|
// | 0      | 2    | formatMarker       | always 97                                            |
// | 2      | 2    | nodeSize           | bytes per node (index, space index); 0 fixed data    |
// | 4      | 2    | recordLength       | data files: record length; index headers: 0          |
// | 6      | 2    | extensionSize      | growth step of extendFile; members 0xFFFF            |
// | 8      | 2    | fileMode           | mode of the last open or creation; members 0xFFFF    |
// | 10     | 2    | fileKind           | 0 fixed data, 1 index, 2 variable data               |
// | 12     | 4    | reserved           | carried unchanged                                    |
// | 16     | 1    | updateFlag         | 0 closed cleanly; 0xFF changes under way             |
// | 17     | 1    | keyType            | index key type (0x04 lead, 0x08 trail compression)   |
// | 18     | 1    | duplicateFlag      | 1 when the index allows duplicates; data files 1     |
// | 19     | 1    | reserved           | carried unchanged                                    |
// | 20     | 4    | entryCount         | data files: active records                           |
// | 24     | 4    | freeListHead       | delete chain (data) or free-node list (index host)   |
// | 28     | 4    | logicalEnd         | last byte in use; members 0xFFFFFFFF                 |
// | 32     | 4    | physicalEnd        | last byte written or reserved; members 0xFFFFFFFF    |
// | 36     | 4    | serialNumber       | last serial number handed out                        |
// | 40     | 4    | rootNode           | root of the index (or space index); 0 = empty        |
// | 44     | 6    | reserved           | carried unchanged                                    |
// | 50     | 2    | leafMaxBytes       | entry-area byte limit of a leaf                      |
// | 52     | 2    | interiorMaxBytes   | entry-area byte limit of an interior node            |
// | 54     | 2    | leafMaxEntries     | entries a leaf may hold                              |
// | 56     | 2    | interiorMaxEntries | entries an interior node may hold                    |
// | 58     | 2    | keyLength          | key bytes (index), 6 (variable data), 0 (fixed data) |
// | 60     | 2    | memberCount        | further members of an index file; members 0xFFFF     |
// | 62     | 2    | memberIndex        | 0 in host and data headers, k in member k            |
// Byte offsets of the fields above, for code that reads or names a field in place.
inline constexpr unsigned headerAtFormatMarker = 0;
inline constexpr unsigned headerAtNodeSize = 2;
inline constexpr unsigned headerAtRecordLength = 4;
inline constexpr unsigned headerAtExtensionSize = 6;
inline constexpr unsigned headerAtFileMode = 8;
inline constexpr unsigned headerAtFileKind = 10;
inline constexpr unsigned headerAtReserved12 = 12;
inline constexpr unsigned headerAtUpdateFlag = 16;
inline constexpr unsigned headerAtKeyType = 17;
inline constexpr unsigned headerAtDuplicateFlag = 18;
inline constexpr unsigned headerAtReserved19 = 19;
inline constexpr unsigned headerAtEntryCount = 20;
inline constexpr unsigned headerAtFreeListHead = 24;
inline constexpr unsigned headerAtLogicalEnd = 28;
inline constexpr unsigned headerAtPhysicalEnd = 32;
inline constexpr unsigned headerAtSerialNumber = 36;
inline constexpr unsigned headerAtRootNode = 40;
inline constexpr unsigned headerAtReserved44 = 44;
inline constexpr unsigned headerAtLeafMaxBytes = 50;
inline constexpr unsigned headerAtInteriorMaxBytes = 52;
inline constexpr unsigned headerAtLeafMaxEntries = 54;
inline constexpr unsigned headerAtInteriorMaxEntries = 56;
inline constexpr unsigned headerAtKeyLength = 58;
inline constexpr unsigned headerAtMemberCount = 60;
inline constexpr unsigned headerAtMemberIndex = 62;

struct FileHeader {
    uint16_t formatMarker = 0;
    uint16_t nodeSize = 0;
    uint16_t recordLength = 0;
    uint16_t extensionSize = 0;
    uint16_t fileMode = 0;
    int16_t fileKind = 0;
    uint8_t reserved12[4] = {};
    uint8_t updateFlag = 0;
    uint8_t keyType = 0;
    uint8_t duplicateFlag = 0;
    uint8_t reserved19 = 0;
    uint32_t entryCount = 0;
    uint32_t freeListHead = 0;
    uint32_t logicalEnd = 0;
    uint32_t physicalEnd = 0;
    uint32_t serialNumber = 0;
    uint32_t rootNode = 0;
    uint8_t reserved44[6] = {};
    uint16_t leafMaxBytes = 0;
    uint16_t interiorMaxBytes = 0;
    int16_t leafMaxEntries = 0;
    int16_t interiorMaxEntries = 0;
    int16_t keyLength = 0;
    int16_t memberCount = 0;
    int16_t memberIndex = 0;
};

inline constexpr unsigned fileHeaderSize = 64;

// Why an open refused a file's headers: the error, which header (0 the host
// or data header, k member k), the field (nullptr when the headers could not
// be read whole) with its offset within that header, and the value found.
struct HeaderRefusal {
    int16_t error = 0;
    int16_t header = 0;
    const char* field = nullptr;
    unsigned offset = 0;
    uint32_t value = 0;
};
inline constexpr uint16_t formatMarkerValue = 97;

void decodeHeader(const uint8_t* bytes, FileHeader& out);
void encodeHeader(const FileHeader& header, uint8_t* bytes);

// FileMode bits; the high byte is carried along unchanged.
inline constexpr uint16_t modeShared = 0x01;
inline constexpr uint16_t modePermanent = 0x02;
inline constexpr uint16_t modeVariable = 0x04;
inline constexpr uint16_t modeReadOnly = 0x08;

// FileKind values.
inline constexpr int16_t fixedData = 0;
inline constexpr int16_t indexFile = 1;
inline constexpr int16_t variableData = 2;

// updateFlag values.
inline constexpr uint8_t updateUnderWay = 0xFF;
inline constexpr uint8_t updateFlaggedC = 99;   // 'c'

}  // namespace ixcore
