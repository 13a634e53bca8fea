// Helpers of the files/ tests: a started file table that is torn down again,
// and hand-made header images written to real files.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "files/errors.h"
#include "files/file_control.h"
#include "files/file_header.h"
#include "files/file_io.h"
#include "platform/dos.h"
#include "support/test_support.h"

namespace ixtest {

// Starts the file table for one test and releases it (closing any handle
// still open, without writing anything) when the test ends.
struct StartedTables {
    explicit StartedTables(int16_t buffers = 12, int16_t files = 22, int16_t sectors = 8) {
        ixcore::clearDosFaults();
        ixcore::ioError = 0;
        EXPECT_EQ(ixcore::initFileTables(buffers, files, sectors), 0);
    }
    ~StartedTables() {
        ixcore::clearDosFaults();
        if (ixcore::fileTable == nullptr) return;
        for (int16_t i = 0; i < ixcore::fileCount; ++i) {
            ixcore::FileControl& e = ixcore::fileTable[i];
            if (e.state == ixcore::stateOpen && e.header.memberIndex == 0 && e.handle >= 0) ixcore::dosClose(e.handle);
        }
        ixcore::releaseFileTables();
    }
    StartedTables(const StartedTables&) = delete;
    StartedTables& operator=(const StartedTables&) = delete;
};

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

}  // namespace ixtest
