// SPDX-License-Identifier: MIT
// Field-by-field encoding of the 64-byte file header.
#include "files/file_header.h"

#include <cstring>

#include "files/bytes.h"

namespace ixcore {

// Translates a header between its 64 bytes on disk and a FileHeader, one field at a time at fixed
// offsets, so that neither struct padding nor the processor's byte order reaches the file.
// Decoding refuses nothing: openFile decodes the host and member headers first and judges the
// values afterwards, in validateHeaders. The two functions mirror each other, so a field added or
// moved must change in both.
void decodeHeader(const uint8_t* b, FileHeader& h) {
    h.formatMarker = get16le(b + headerAtFormatMarker);
    h.nodeSize = get16le(b + headerAtNodeSize);
    h.recordLength = get16le(b + headerAtRecordLength);
    h.extensionSize = get16le(b + headerAtExtensionSize);
    h.fileMode = get16le(b + headerAtFileMode);
    // The cast keeps the bit pattern: a stored 0xFFFF becomes -1, which matches no file kind and
    // is refused on open.
    h.fileKind = static_cast<int16_t>(get16le(b + headerAtFileKind));
    std::memcpy(h.reserved12, b + headerAtReserved12, 4);
    h.updateFlag = b[headerAtUpdateFlag];
    h.keyType = b[headerAtKeyType];
    h.duplicateFlag = b[headerAtDuplicateFlag];
    h.reserved19 = b[headerAtReserved19];
    h.entryCount = get32le(b + headerAtEntryCount);
    h.freeListHead = get32le(b + headerAtFreeListHead);
    h.logicalEnd = get32le(b + headerAtLogicalEnd);
    h.physicalEnd = get32le(b + headerAtPhysicalEnd);
    h.serialNumber = get32le(b + headerAtSerialNumber);
    h.rootNode = get32le(b + headerAtRootNode);
    std::memcpy(h.reserved44, b + headerAtReserved44, 6);
    h.leafMaxBytes = get16le(b + headerAtLeafMaxBytes);
    h.interiorMaxBytes = get16le(b + headerAtInteriorMaxBytes);
    h.leafMaxEntries = static_cast<int16_t>(get16le(b + headerAtLeafMaxEntries));
    h.interiorMaxEntries = static_cast<int16_t>(get16le(b + headerAtInteriorMaxEntries));
    h.keyLength = static_cast<int16_t>(get16le(b + headerAtKeyLength));
    // A member's header stores 0xFFFF here, which decodes to -1; the count to loop over is the
    // host's.
    h.memberCount = static_cast<int16_t>(get16le(b + headerAtMemberCount));
    h.memberIndex = static_cast<int16_t>(get16le(b + headerAtMemberIndex));
}

// Fills all 64 bytes, the reserved ones included, so the buffer needs no clearing beforehand and a
// decoded header encodes back to the same bytes.
void encodeHeader(const FileHeader& h, uint8_t* b) {
    put16le(b + headerAtFormatMarker, h.formatMarker);
    put16le(b + headerAtNodeSize, h.nodeSize);
    put16le(b + headerAtRecordLength, h.recordLength);
    put16le(b + headerAtExtensionSize, h.extensionSize);
    put16le(b + headerAtFileMode, h.fileMode);
    put16le(b + headerAtFileKind, static_cast<uint16_t>(h.fileKind));
    std::memcpy(b + headerAtReserved12, h.reserved12, 4);
    b[headerAtUpdateFlag] = h.updateFlag;
    b[headerAtKeyType] = h.keyType;
    b[headerAtDuplicateFlag] = h.duplicateFlag;
    b[headerAtReserved19] = h.reserved19;
    put32le(b + headerAtEntryCount, h.entryCount);
    put32le(b + headerAtFreeListHead, h.freeListHead);
    put32le(b + headerAtLogicalEnd, h.logicalEnd);
    put32le(b + headerAtPhysicalEnd, h.physicalEnd);
    put32le(b + headerAtSerialNumber, h.serialNumber);
    put32le(b + headerAtRootNode, h.rootNode);
    std::memcpy(b + headerAtReserved44, h.reserved44, 6);
    put16le(b + headerAtLeafMaxBytes, h.leafMaxBytes);
    put16le(b + headerAtInteriorMaxBytes, h.interiorMaxBytes);
    // The casts undo those of decodeHeader: a memberCount of -1 goes out as FF FF again.
    put16le(b + headerAtLeafMaxEntries, static_cast<uint16_t>(h.leafMaxEntries));
    put16le(b + headerAtInteriorMaxEntries, static_cast<uint16_t>(h.interiorMaxEntries));
    put16le(b + headerAtKeyLength, static_cast<uint16_t>(h.keyLength));
    put16le(b + headerAtMemberCount, static_cast<uint16_t>(h.memberCount));
    put16le(b + headerAtMemberIndex, static_cast<uint16_t>(h.memberIndex));
}

}  // namespace ixcore
