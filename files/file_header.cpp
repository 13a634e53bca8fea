// Field-by-field encoding of the 64-byte file header.
#include "files/file_header.h"

#include <cstring>

#include "files/bytes.h"

namespace ixcore {

void decodeHeader(const uint8_t* b, FileHeader& h) {
    h.formatMarker = get16le(b + 0);
    h.nodeSize = get16le(b + 2);
    h.recordLength = get16le(b + 4);
    h.extensionSize = get16le(b + 6);
    h.fileMode = get16le(b + 8);
    h.fileKind = static_cast<int16_t>(get16le(b + 10));
    std::memcpy(h.reserved12, b + 12, 4);
    h.updateFlag = b[16];
    h.keyType = b[17];
    h.duplicateFlag = b[18];
    h.reserved19 = b[19];
    h.entryCount = get32le(b + 20);
    h.freeListHead = get32le(b + 24);
    h.logicalEnd = get32le(b + 28);
    h.physicalEnd = get32le(b + 32);
    h.serialNumber = get32le(b + 36);
    h.rootNode = get32le(b + 40);
    std::memcpy(h.reserved44, b + 44, 6);
    h.leafMaxBytes = get16le(b + 50);
    h.interiorMaxBytes = get16le(b + 52);
    h.leafMaxEntries = static_cast<int16_t>(get16le(b + 54));
    h.interiorMaxEntries = static_cast<int16_t>(get16le(b + 56));
    h.keyLength = static_cast<int16_t>(get16le(b + 58));
    h.memberCount = static_cast<int16_t>(get16le(b + 60));
    h.memberIndex = static_cast<int16_t>(get16le(b + 62));
}

void encodeHeader(const FileHeader& h, uint8_t* b) {
    put16le(b + 0, h.formatMarker);
    put16le(b + 2, h.nodeSize);
    put16le(b + 4, h.recordLength);
    put16le(b + 6, h.extensionSize);
    put16le(b + 8, h.fileMode);
    put16le(b + 10, static_cast<uint16_t>(h.fileKind));
    std::memcpy(b + 12, h.reserved12, 4);
    b[16] = h.updateFlag;
    b[17] = h.keyType;
    b[18] = h.duplicateFlag;
    b[19] = h.reserved19;
    put32le(b + 20, h.entryCount);
    put32le(b + 24, h.freeListHead);
    put32le(b + 28, h.logicalEnd);
    put32le(b + 32, h.physicalEnd);
    put32le(b + 36, h.serialNumber);
    put32le(b + 40, h.rootNode);
    std::memcpy(b + 44, h.reserved44, 6);
    put16le(b + 50, h.leafMaxBytes);
    put16le(b + 52, h.interiorMaxBytes);
    put16le(b + 54, static_cast<uint16_t>(h.leafMaxEntries));
    put16le(b + 56, static_cast<uint16_t>(h.interiorMaxEntries));
    put16le(b + 58, static_cast<uint16_t>(h.keyLength));
    put16le(b + 60, static_cast<uint16_t>(h.memberCount));
    put16le(b + 62, static_cast<uint16_t>(h.memberIndex));
}

}  // namespace ixcore
