// SPDX-License-Identifier: MIT
// Shared test helpers for file images: a started file table, hand-made
// headers and header areas, and whole files read, patched and decoded on disk.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "files/errors.h"
#include "files/file_control.h"
#include "files/file_header.h"
#include "files/file_io.h"
#include "index/start_up.h"
#include "platform/dos.h"
#include "support/index_builder.h"
#include "support/test_support.h"

namespace ixtest {


// The file tests start and release their tables as the index tests do.
using StartedTables = LibrarySession;

// A valid header of a fixed-length data file whose area ends at logicalEnd.
inline ixcore::FileHeader dataHeader(uint16_t recordLength, uint16_t fileMode = 3) {
    ixcore::FileHeader h;
    h.formatMarker = 97;
    h.recordLength = recordLength;
    h.extensionSize = 4096;
    h.fileMode = fileMode;
    h.fileKind = ixcore::fixedData;
    h.duplicateFlag = 1;
    const uint32_t area = recordLength * ((recordLength + 127u) / recordLength);
    h.logicalEnd = h.physicalEnd = area - 1;
    return h;
}

// A valid index host header (1024-byte nodes) with memberCount members.
inline ixcore::FileHeader indexHostHeader(int16_t memberCount, int16_t keyLength = 10, uint16_t fileMode = 3) {
    ixcore::FileHeader h;
    h.formatMarker = 97;
    h.nodeSize = 1024;
    h.extensionSize = 4096;
    h.fileMode = fileMode;
    h.fileKind = ixcore::indexFile;
    h.keyLength = keyLength;
    h.memberCount = memberCount;
    h.logicalEnd = h.physicalEnd = 1023;
    h.interiorMaxBytes = 1010;
    return h;
}

inline ixcore::FileHeader indexMemberHeader(int16_t k, int16_t keyLength = 10) {
    ixcore::FileHeader h = indexHostHeader(0, keyLength, 0xFFFF);
    h.memberCount = -1;
    h.memberIndex = k;
    h.extensionSize = 0xFFFF;
    h.logicalEnd = h.physicalEnd = 0xFFFFFFFFu;
    return h;
}

inline std::vector<uint8_t> encoded(const ixcore::FileHeader& h) {
    std::vector<uint8_t> b(ixcore::fileHeaderSize);
    ixcore::encodeHeader(h, b.data());
    return b;
}

inline ixcore::FileHeader decodedAt(const std::vector<uint8_t>& bytes, size_t offset) {
    ixcore::FileHeader h;
    if (bytes.size() < offset + ixcore::fileHeaderSize) {
        ADD_FAILURE() << "file too short for a header at " << offset;
        return h;
    }
    ixcore::decodeHeader(bytes.data() + offset, h);
    return h;
}

// Writes the headers one after another from offset 0 into a file of size
// bytes (the rest zero).
inline void writeHeaderFile(const std::string& path, const std::vector<ixcore::FileHeader>& headers, size_t size) {
    std::vector<uint8_t> bytes(size, 0);
    for (size_t k = 0; k < headers.size(); ++k) ixcore::encodeHeader(headers[k], bytes.data() + 64 * k);
    writeFile(path, bytes);
}

inline ixcore::FileHeader fixedHeader(uint16_t recordLength, uint16_t extensionSize = 0) {
    ixcore::FileHeader h;
    h.formatMarker = ixcore::formatMarkerValue;
    h.recordLength = recordLength;
    h.extensionSize = extensionSize;
    h.fileMode = ixcore::modePermanent;
    h.fileKind = ixcore::fixedData;
    h.duplicateFlag = 1;
    const uint32_t area = recordLength * ((recordLength + 127u) / recordLength);
    h.logicalEnd = h.physicalEnd = area - 1;
    return h;
}

// A variable-length file: one node of header area, an empty space index of
// 6-byte keys with duplicates.
inline ixcore::FileHeader variableHeader(uint16_t recordLength, uint16_t nodeSize = 256) {
    ixcore::FileHeader h;
    h.formatMarker = ixcore::formatMarkerValue;
    h.nodeSize = nodeSize;
    h.recordLength = recordLength;
    h.extensionSize = 0;
    h.fileMode = ixcore::modePermanent | ixcore::modeVariable;
    h.fileKind = ixcore::variableData;
    h.duplicateFlag = 1;
    h.keyLength = 6;
    const uint16_t room = static_cast<uint16_t>(nodeSize - 14);
    h.interiorMaxBytes = room;
    h.interiorMaxEntries = static_cast<int16_t>(room / 10);
    h.leafMaxEntries = static_cast<int16_t>(room / 6);
    h.leafMaxBytes = static_cast<uint16_t>((h.leafMaxEntries - 1) * 6);
    h.logicalEnd = h.physicalEnd = nodeSize - 1u;
    return h;
}

// An index file of 1024-byte nodes with one member besides its host.
inline std::vector<uint8_t> indexFileBytes() {
    ixcore::FileHeader host;
    host.formatMarker = ixcore::formatMarkerValue;
    host.nodeSize = 1024;
    host.fileMode = ixcore::modePermanent;
    host.fileKind = ixcore::indexFile;
    host.keyLength = 8;
    host.memberCount = 1;
    host.logicalEnd = host.physicalEnd = 1023;
    host.interiorMaxBytes = 1010;
    ixcore::FileHeader member = host;
    member.memberCount = -1;
    member.memberIndex = 1;
    member.fileMode = 0xFFFF;
    member.extensionSize = 0xFFFF;
    member.logicalEnd = member.physicalEnd = 0xFFFFFFFFu;
    std::vector<uint8_t> bytes(1024, 0);
    ixcore::encodeHeader(host, bytes.data());
    ixcore::encodeHeader(member, bytes.data() + 64);
    return bytes;
}

// The header area of a file: the header, then zero bytes up to logicalEnd.
inline std::vector<uint8_t> headerAreaBytes(const ixcore::FileHeader& h) {
    std::vector<uint8_t> bytes(h.logicalEnd + 1u, 0);
    ixcore::encodeHeader(h, bytes.data());
    return bytes;
}

inline void patchHeaderOnDisk(const std::string& path, void (*change)(ixcore::FileHeader&)) {
    std::vector<uint8_t> bytes = readFile(path);
    ixcore::FileHeader h;
    ixcore::decodeHeader(bytes.data(), h);
    change(h);
    ixcore::encodeHeader(h, bytes.data());
    writeFile(path, bytes);
}

// A header as it lies on disk: the host's (member 0) or member k's; a file
// too short for it reads as an empty header.
inline ixcore::FileHeader headerOnDisk(const std::string& path, int member = 0) {
    const Bytes bytes = readFile(path);
    const size_t at = ixcore::fileHeaderSize * static_cast<size_t>(member);
    ixcore::FileHeader h;
    if (bytes.size() >= at + ixcore::fileHeaderSize) ixcore::decodeHeader(bytes.data() + at, h);
    return h;
}

// Bytes of a file read straight from disk, as another process sees them.
inline Bytes fileBytes(const std::string& path, uint32_t offset, uint32_t length) {
    const Bytes all = readFile(path);
    if (offset + length > all.size()) return {};
    return Bytes(all.begin() + offset, all.begin() + offset + length);
}

}  // namespace ixtest
