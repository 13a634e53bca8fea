// SPDX-License-Identifier: MIT
// Creation of data files, index files and index members: every header value
// a new file starts with, and the node limits the index code relies on.
#include "files/create.h"

#include <cstring>

#include "files/errors.h"
#include "files/file_control.h"
#include "files/file_io.h"
#include "platform/dos.h"

namespace ixcore {

namespace {

// Creation never takes the sharing bits: the new handle is exclusive anyway.
constexpr uint16_t creationModeMask = 0xFFF6;

// Writes length zero bytes at offset 0 of a new file (the header area's
// filler, whose content carries no meaning).
void writeFiller(FileLayer& ix, FileControl* host, uint32_t length) {
    static const uint8_t zeros[4096] = {};
    for (uint32_t at = 0; at < length;) {
        const uint32_t part = length - at < sizeof zeros ? length - at : static_cast<uint32_t>(sizeof zeros);
        if (blockIo(ix, ioWrite, host, at, const_cast<uint8_t*>(zeros), static_cast<uint16_t>(part)) != 0) break;
        at += part;
    }
    // Whether the filler reached the disk is not a result of creation; the
    // header write that follows is.
    ix.ioError = 0;
}

bool storeName(FileControl* entry, const char* name) {
    const size_t length = std::strlen(name);
    if (length >= fileNameSize) return false;
    std::memcpy(entry->fileName, name, length + 1);
    return true;
}

// The new file's handle; existsError when a file of that name is there
// (also one that appeared after the test: it is never truncated),
// createError when it cannot be made.
int16_t createNew(FileLayer& ix, FileControl* entry, int16_t existsError, int16_t createError) {
    if (dosExistsPath(entry->fileName)) return existsError;
    const int16_t handle = createDosFile(ix, entry);
    if (handle == dosExists) return existsError;
    if (handle < 0) return createError;
    entry->handle = handle;
    return 0;
}

// The error of an unusable index definition, in the order they take precedence.
int16_t checkIndexDefinition(const FileHeader& h, int16_t keyLength, uint16_t keyType) {
    if (h.interiorMaxEntries < 3) return NODE_TOO_SMALL;
    // A key needs at least one byte: the node formulas divide by its length.
    if (keyLength < 1 || keyLength > static_cast<int16_t>(maxKeyLength)) return KEY_TOO_LONG;
    if (keyType == 2 || keyType == 3) return BAD_KEY_TYPE;
    return 0;
}

}  // namespace

void setNodeLimits(FileHeader& header, uint16_t nodeSize, int16_t keyLength, uint16_t keyType, uint16_t duplicates) {
    const int32_t h = nodeSize > 14 ? nodeSize - 14 : 0;
    int32_t l = keyLength;
    if (keyType & 0x04) ++l;
    if (keyType & 0x08) ++l;
    // A divisor of 0 or less can hold no entry at all.
    const auto fit = [h](int32_t per) -> int32_t { return per > 0 ? h / per : 0; };
    const int32_t interiorEntries = fit(l + 4);
    int32_t leafEntries;
    int32_t leafBytes;
    if (duplicates == 1) {
        leafEntries = fit(l);
        leafBytes = (leafEntries - 1) * l;
    } else {
        leafEntries = interiorEntries;
        leafBytes = (l + 4) * leafEntries - l;
    }
    header.interiorMaxBytes = static_cast<uint16_t>(h);
    header.interiorMaxEntries = static_cast<int16_t>(interiorEntries);
    header.leafMaxEntries = static_cast<int16_t>(leafEntries);
    header.leafMaxBytes = static_cast<uint16_t>(leafBytes > 0 ? leafBytes : 0);
}

namespace {

// The header of a data file just made, beside the node size and limits,
// record length and mode set before it was made: empty, its first record (or
// space) after the header area.
void fillNewDataHeader(FileHeader& h, uint16_t recordLength, uint16_t extensionSize, bool variable) {
    h.freeListHead = 0;
    h.memberCount = 0;
    h.memberIndex = 0;
    if (variable) {
        h.logicalEnd = h.nodeSize - 1u;
        h.fileKind = variableData;
        h.keyLength = 6;
    } else {
        // The first record starts at the first multiple of recordLength from 128.
        const uint32_t area = recordLength * ((recordLength + 127u) / recordLength);
        h.logicalEnd = area - 1;
        h.fileKind = fixedData;
        h.keyLength = 0;
        h.nodeSize = 0;
    }
    h.physicalEnd = h.logicalEnd;
    h.extensionSize = extensionSize;
    h.updateFlag = 0;
    h.formatMarker = formatMarkerValue;
    h.rootNode = 0;
    h.keyType = 0;
    h.serialNumber = 0;
    h.entryCount = 0;
    h.duplicateFlag = 1;
}

}  // namespace

int16_t createDataFile(FileLayer& ix, FileNo fileNo, const char* name, uint16_t recordLength, uint16_t extensionSize,
                       uint16_t mode) {
    ix.ioError = 0;
    mode &= creationModeMask;
    if (fileNo < 0 || fileNo >= ix.fileCount) return setIoError(ix, BAD_FILE_NUMBER);
    FileControl* entry = &ix.fileTable[fileNo];
    if (entry->state != stateFree) return setIoError(ix, FILE_NUMBER_IN_USE);

    FileHeader& h = entry->header;
    h = FileHeader{};
    const bool variable = (mode & modeVariable) != 0;
    if (variable) {
        h.nodeSize = ix.sectorsPerNode >= 2 ? 256 : 128;
        setNodeLimits(h, h.nodeSize, 6, 0, 1);
        if (h.interiorMaxEntries < 3) return setIoError(ix, NODE_TOO_SMALL);
    } else if (recordLength < 5) {
        return setIoError(ix, RECORD_TOO_SHORT);
    }
    h.recordLength = recordLength;
    h.fileMode = mode;
    entry->fileNumber = fileNo;
    entry->lastUse = 0;
    if (!storeName(entry, name)) return setIoError(ix, DATA_CREATE_FAILED);
    if (const int16_t error = createNew(ix, entry, DATA_EXISTS, DATA_CREATE_FAILED)) return setIoError(ix, error);

    entry->state = stateOpen;
    fillNewDataHeader(h, recordLength, extensionSize, variable);

    const uint32_t fillerLimit =
        static_cast<uint32_t>(ix.bufferCount) * static_cast<uint32_t>(ix.sectorsPerNode) * 128u;
    const uint32_t filler = h.logicalEnd + 1u;
    writeFiller(ix, entry, filler < fillerLimit ? filler : fillerLimit);
    if (const int16_t error = writeHeaders(ix, entry)) return error;

    entry->serialOffset = 0;
    entry->currentNode = 0;
    entry->currentSlot = 0;
    entry->lastUse = stampUse(ix, entry);
    return 0;
}

int16_t createIndexFile(FileLayer& ix, FileNo fileNo, const char* name, int16_t keyLength, uint16_t keyType,
                        uint16_t duplicates, int16_t memberCount, uint16_t extensionSize, uint16_t mode) {
    ix.ioError = 0;
    if (memberCount < 0 || memberCount > 31) return setIoError(ix, BAD_MEMBER);
    if (fileNo < 0 || fileNo + memberCount >= ix.fileCount) return setIoError(ix, BAD_FILE_NUMBER);
    for (int16_t k = 0; k <= memberCount; ++k)
        if (ix.fileTable[fileNo + k].state != stateFree) return setIoError(ix, FILE_NUMBER_IN_USE);
    mode &= creationModeMask;

    FileControl* host = &ix.fileTable[fileNo];
    FileHeader& h = host->header;
    h = FileHeader{};
    h.memberIndex = 0;
    h.nodeSize = static_cast<uint16_t>(128 * ix.sectorsPerNode);
    setNodeLimits(h, h.nodeSize, keyLength, keyType, duplicates);
    if (const int16_t error = checkIndexDefinition(h, keyLength, keyType)) return setIoError(ix, error);

    h.fileMode = mode;
    host->lastUse = 0;
    if (!storeName(host, name)) return setIoError(ix, INDEX_CREATE_FAILED);
    if (const int16_t error = createNew(ix, host, INDEX_EXISTS, INDEX_CREATE_FAILED)) return setIoError(ix, error);

    h.memberCount = memberCount;
    host->state = stateOpen;
    host->fileNumber = fileNo;
    h.rootNode = 0;
    h.keyLength = keyLength;
    h.keyType = static_cast<uint8_t>(keyType);
    h.serialNumber = 0;
    h.entryCount = 0;
    h.extensionSize = extensionSize;
    // 64 bytes per header, taken up to the next multiple of nodeSize.
    const uint32_t area = h.nodeSize * ((64u * static_cast<uint32_t>(memberCount) + h.nodeSize + 63u) / h.nodeSize);
    h.logicalEnd = area - 1;
    h.physicalEnd = area - 1;
    h.duplicateFlag = static_cast<uint8_t>(duplicates);
    h.updateFlag = 0;
    h.formatMarker = formatMarkerValue;
    h.fileKind = indexFile;

    // The member slots keep all-zero images until addIndexMember defines them;
    // those zeros are what goes to disk as their placeholders.
    for (int16_t k = 1; k <= memberCount; ++k) {
        FileControl& m = host[k];
        m.header = FileHeader{};
        m.fileNumber = static_cast<FileNo>(fileNo + k);
        m.handle = -1;
        m.lastUse = 0;
    }
    writeFiller(ix, host, area);
    if (const int16_t error = writeHeaders(ix, host)) return error;

    host->currentNode = 0;
    host->currentSlot = 0;
    host->lastUse = stampUse(ix, host);
    for (int16_t k = 1; k <= memberCount; ++k) host[k].state = stateReserved;
    return 0;
}

int16_t addIndexMember(FileLayer& ix, FileNo hostFileNo, int16_t keyLength, uint16_t keyType, uint16_t duplicates,
                       int16_t memberIndex) {
    ix.ioError = 0;
    FileControl* host = getFileControl(ix, hostFileNo);
    if (host == nullptr) return ix.ioError;
    if (host->header.fileKind != indexFile) return setIoError(ix, WRONG_FILE_KIND);
    if (memberIndex <= 0 || memberIndex > host->header.memberCount) return setIoError(ix, BAD_MEMBER);
    FileControl* member = host + memberIndex;
    if (member->state != stateReserved) return setIoError(ix, FILE_NUMBER_IN_USE);

    // Built apart, so a refused definition leaves the slot's placeholder as it was.
    FileHeader h{};
    h.memberCount = -1;
    h.memberIndex = memberIndex;
    h.nodeSize = static_cast<uint16_t>(128 * ix.sectorsPerNode);
    setNodeLimits(h, h.nodeSize, keyLength, keyType, duplicates);
    if (const int16_t error = checkIndexDefinition(h, keyLength, keyType)) return setIoError(ix, error);

    h.fileMode = 0xFFFF;
    h.rootNode = 0;
    h.keyLength = keyLength;
    h.keyType = static_cast<uint8_t>(keyType);
    h.serialNumber = 0;
    h.entryCount = 0;
    h.extensionSize = 0xFFFF;
    h.logicalEnd = 0xFFFFFFFFu;
    h.physicalEnd = 0xFFFFFFFFu;
    h.duplicateFlag = static_cast<uint8_t>(duplicates);
    h.updateFlag = 0;
    h.formatMarker = formatMarkerValue;
    h.fileKind = indexFile;
    member->header = h;
    member->handle = -1;
    member->lastUse = 0;
    member->state = stateOpen;
    member->fileNumber = static_cast<FileNo>(hostFileNo + memberIndex);

    if (const int16_t error = writeHeaders(ix, member)) return error;
    member->currentNode = 0;
    member->currentSlot = 0;
    return 0;
}

}  // namespace ixcore
