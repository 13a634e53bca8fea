// SPDX-License-Identifier: MIT
// Variable-length records: spaces handed out from the space index or the end
// of the file, written with a split of a large excess, released with a merge
// into the following free space, and read back.
#include "records/var_records.h"

#include <cstring>

#include "files/build.h"
#include "files/bytes.h"
#include "files/errors.h"
#include "files/file_control.h"
#include "files/file_io.h"
#include "files/space_header.h"
#include "index/delete.h"
#include "index/insert.h"
#include "index/search.h"
#include "locks/byte_locks.h"
#include "records/records.h"

namespace ixcore {

namespace {

// The largest space whose header and data still fit one 16-bit growth step.
constexpr uint16_t maxNewSpace = 65529;
// A split leaves a free remainder only when it is worth a space of its own.
constexpr uint32_t minSplitExcess = 64;

FileControl* writableVarFile(FileNo fileNo) {
    FileControl* data = getFileControl(fileNo);
    if (data == nullptr || checkWritable(data) != 0) return nullptr;
    return data;
}

// The next serial number, counted in the header: in packnet under the header
// lock on a freshly read header that is written back before the unlock.
int16_t countSerial(FileControl* data) {
    FileHeader& h = data->header;
    if constexpr (multiUser) {
        if (const int16_t error = lockRecord(data, 0)) return error;
        int16_t error = readHeaders(data);
        if (error == 0) {
            ++h.serialNumber;
            lastSerialNumber = h.serialNumber;
            error = h.serialNumber == 0 ? setIoError(SERIAL_EXHAUSTED) : writeHeaders(data);
        }
        if (error != 0) {
            unlockRecord(data, 0);
            return setIoError(error);
        }
        return unlockRecord(data, 0);
    } else {
        ++h.serialNumber;
        lastSerialNumber = h.serialNumber;
        return h.serialNumber == 0 ? setIoError(SERIAL_EXHAUSTED) : 0;
    }
}

// First free space of at least the searched length that this process could
// lock while its key was still in the index (packnet), or simply the first
// one found (packsolo), its key in foundKey. 0 when there is none, or when
// the search failed. The keys span a whole key: the index code reads and
// copies the header's keyLength bytes.
RecordPos findFreeSpace(FileControl* data, FileNo fileNo, uint8_t* searchKey, uint8_t* foundKey) {
    RecordPos candidate = findAtLeast(fileNo, searchKey, foundKey);
    if constexpr (multiUser) {
        while (candidate != 0) {
            const bool locked = lockRecord(data, candidate) == 0;
            // Another process may have taken or merged the space before the lock.
            if (locked && findEqual(fileNo, foundKey) != 0) return candidate;
            if (locked) unlockRecord(data, candidate);
            ioError = 0;
            std::memcpy(searchKey, foundKey, maxKeyLength);
            candidate = findGreater(fileNo, searchKey, foundKey);
        }
    }
    return candidate;
}

// Hands out a keyed free space whole: its key leaves the index, its header
// stays as it is until the record is written. The serial number is counted
// even when taking the space failed.
RecordPos takeFreeSpace(FileControl* data, FileNo fileNo, RecordPos candidate, const uint8_t* foundKey) {
    SpaceHeader space;
    int16_t error = readSpaceHeader(data, candidate, space);
    if (error == 0 && space.mark != markFree) error = setIoError(SPACE_NOT_FREE);
    if (error == 0 && deleteKey(fileNo, foundKey, candidate) != 0) error = setIoError(SPACE_INDEX_FAILED);
    if (error != 0) unlockRecord(data, candidate);

    int16_t countError = markUpdated(data);
    if (countError == 0) countError = countSerial(data);
    if (error == 0 && countError != 0) {
        error = countError;
        unlockRecord(data, candidate);
    }
    if (error == 0) return candidate;
    lastSerialNumber = 0;
    setIoError(error);
    return 0;
}

// A new space at the end of the file, marked used with no data yet.
RecordPos appendSpace(FileControl* data, uint16_t length) {
    const uint16_t total = static_cast<uint16_t>(length + spaceHeaderSize);
    FileHeader& h = data->header;
    if constexpr (multiUser) {
        if (lockRecord(data, 0) != 0) return 0;
        int16_t error = readHeaders(data);
        RecordPos pos = 0;
        bool spaceLocked = false;
        if (error == 0) {
            ++h.serialNumber;
            lastSerialNumber = h.serialNumber;
            if (h.serialNumber == 0) error = setIoError(SERIAL_EXHAUSTED);
        }
        if (error == 0) {
            const RecordPos start = extendFile(data, total);
            if (start == 0) error = ioError;
            else pos = start + spaceHeaderSize;
        }
        if (error == 0) {
            error = lockRecord(data, pos);
            spaceLocked = error == 0;
        }
        if (error == 0) error = writeHeaders(data);
        bool headerLocked = true;
        if (error == 0) {
            error = unlockRecord(data, 0);
            headerLocked = false;
        }
        if (error == 0) error = writeSpaceHeader(data, pos, SpaceHeader{markUsed, length, 0});
        if (error == 0) return pos;
        if (headerLocked) unlockRecord(data, 0);
        if (spaceLocked) unlockRecord(data, pos);
        lastSerialNumber = 0;
        setIoError(error);
        return 0;
    } else {
        int16_t error = markUpdated(data);
        if (error == 0) error = countSerial(data);
        RecordPos pos = 0;
        if (error == 0) {
            const RecordPos start = extendFile(data, total);
            if (start == 0) error = ioError;
            else pos = start + spaceHeaderSize;
        }
        if (error == 0) error = writeSpaceHeader(data, pos, SpaceHeader{markUsed, length, 0});
        if (error == 0) return pos;
        lastSerialNumber = 0;
        setIoError(error);
        return 0;
    }
}

// Joins the free space that follows the space at pos (size bytes) to it and
// returns the joined size; the size unchanged when there is nothing to join.
// A follower that cannot be read, is not free, is held by another process,
// has no key (handed out) or would not fit 16 bits stays as it is.
int16_t mergeForward(FileControl* data, FileNo fileNo, RecordPos pos, uint16_t& size) {
    const RecordPos next = pos + size + spaceHeaderSize;
    if (next <= pos) return 0;
    SpaceHeader follower;
    if (readSpaceHeader(data, next, follower) != 0 || follower.mark != markFree) {
        ioError = 0;
        return 0;
    }
    if (lockRecord(data, next) != 0) {
        ioError = 0;
        return 0;
    }
    uint8_t followerKey[maxKeyLength] = {};
    makeSpaceKey(next, &follower.spaceLength, followerKey);
    bool keyed = true;
    if constexpr (multiUser) keyed = findEqual(fileNo, followerKey) != 0;
    const uint32_t joined = static_cast<uint32_t>(follower.spaceLength) + size + spaceHeaderSize;
    if (keyed && joined <= 0xFFFF) {
        if (deleteKey(fileNo, followerKey, next) != 0) {
            unlockRecord(data, next);
            return setIoError(SPACE_INDEX_FAILED);
        }
        size = static_cast<uint16_t>(joined);
    }
    unlockRecord(data, next);
    ioError = 0;
    return 0;
}

}  // namespace

uint16_t makeSpaceKey(RecordPos pos, const uint16_t* length, uint8_t* key) {
    put16be(key, *length);
    put32be(key + 2, pos);
    return spaceKeyLength;
}

RecordPos newSpace(FileNo fileNo, uint16_t length) {
    ioError = 0;
    lastSerialNumber = 0;
    FileControl* data = writableVarFile(fileNo);
    if (data == nullptr) return 0;
    if (data->header.fileKind != variableData) {
        setIoError(WRONG_FILE_KIND);
        return 0;
    }
    uint8_t searchKey[maxKeyLength] = {};
    uint8_t foundKey[maxKeyLength] = {};
    makeSpaceKey(0, &length, searchKey);
    const RecordPos candidate = findFreeSpace(data, fileNo, searchKey, foundKey);
    if (candidate != 0) return takeFreeSpace(data, fileNo, candidate, foundKey);
    // A space index that could not be read is no proof that nothing is free.
    if (ioError != 0) return 0;
    if (length > maxNewSpace) {
        setIoError(VAR_TOO_LONG);
        return 0;
    }
    return appendSpace(data, length);
}

int16_t writeVarRecord(FileNo fileNo, RecordPos pos, const void* buffer, uint16_t length) {
    ioError = 0;
    FileControl* data = writableVarFile(fileNo);
    if (data == nullptr) return ioError;
    if (pos == 0) return setIoError(VAR_POSITION_ZERO);
    if (buffer == nullptr) return setIoError(NO_BUFFER);
    SpaceHeader header;
    if (const int16_t error = readSpaceHeader(data, pos, header)) return error;
    if (const int16_t error = checkSpaceMark(header)) return error;
    // A node of the space index is never a record's space.
    if (header.mark == markNode) return setIoError(NOT_A_RECORD);
    if (header.spaceLength < length) return setIoError(SPACE_TOO_SMALL);

    FileControl* host = hostOf(data);
    uint32_t excess = header.spaceLength - length;
    if (excess > host->header.recordLength + 6u && excess > minSplitExcess) header.spaceLength = length;
    else excess = 0;

    if (const int16_t error = markUpdated(data)) return error;
    if (const int16_t error = writeSpaceHeader(data, pos, SpaceHeader{markUsed, header.spaceLength, length}))
        return error;
    // blockIo reads a length of 0 as a whole fixed part: an empty record writes no data.
    if (length != 0) {
        if (const int16_t error = blockIo(ioWrite, host, pos, const_cast<void*>(buffer), length)) return error;
    }
    if (excess == 0) return 0;
    const RecordPos rest = pos + length + spaceHeaderSize;
    const SpaceHeader restHeader{markFree, static_cast<uint16_t>(excess - spaceHeaderSize), 0};
    if (const int16_t error = writeSpaceHeader(data, rest, restHeader)) return error;
    return releaseSpace(fileNo, rest);
}

int16_t releaseSpace(FileNo fileNo, RecordPos pos) {
    ioError = 0;
    FileControl* data = writableVarFile(fileNo);
    if (data == nullptr) return ioError;
    SpaceHeader header;
    if (const int16_t error = readSpaceHeader(data, pos, header)) return error;
    if (const int16_t error = checkSpaceMark(header)) return error;
    if (const int16_t error = markUpdated(data)) return error;
    uint16_t size = header.spaceLength;
    if (const int16_t error = mergeForward(data, fileNo, pos, size)) return error;
    if (const int16_t error = writeSpaceHeader(data, pos, SpaceHeader{markFree, size, 0})) return error;
    // The space may never have been locked (the remainder of a split).
    unlockRecord(data, pos);
    ioError = 0;
    uint8_t key[maxKeyLength] = {};
    makeSpaceKey(pos, &size, key);
    return addKey(fileNo, key, pos, 0);
}

int16_t readVarRecord(FileNo fileNo, RecordPos pos, void* buffer, uint16_t bufferLength) {
    ioError = 0;
    FileControl* data = getFileControl(fileNo);
    if (data == nullptr) return ioError;
    if (pos == 0) return setIoError(POSITION_ZERO);
    if (buffer == nullptr) return setIoError(NO_BUFFER);
    SpaceHeader header;
    if (const int16_t error = readSpaceHeader(data, pos, header)) return error;
    if (const int16_t error = checkSpaceMark(header)) return error;
    if (header.usedLength > bufferLength) return setIoError(BUFFER_TOO_SHORT);
    if (header.usedLength == 0) return setIoError(multiUser ? EMPTY_VAR_RECORD_NET : EMPTY_VAR_RECORD_SOLO);
    if (header.mark != markUsed) return setIoError(NOT_A_RECORD);
    return blockIo(ioRead, hostOf(data), pos, buffer, header.usedLength);
}

uint16_t varRecordLength(FileNo fileNo, RecordPos pos) {
    ioError = 0;
    FileControl* data = getFileControl(fileNo);
    if (data == nullptr) return 0;
    if (data->header.fileKind != variableData) {
        setIoError(WRONG_FILE_KIND);
        return 0;
    }
    if (pos == 0) {
        setIoError(POSITION_ZERO);
        return 0;
    }
    SpaceHeader header;
    if (readSpaceHeader(data, pos, header) != 0) return 0;
    if (header.mark != markUsed) {
        setIoError(NOT_A_RECORD);
        return 0;
    }
    return header.usedLength;
}

}  // namespace ixcore
