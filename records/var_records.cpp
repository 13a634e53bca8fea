// SPDX-License-Identifier: MIT
// Variable-length records: spaces handed out from the space index or the end
// of the file, written with a split of a large excess, released with a merge
// into the following free space, and read back.
#include "records/var_records.h"

#include <cassert>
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

FileControl* writableVarFile(RecordLayer& ix, FileNo fileNo) {
    FileControl* data = getFileControl(ix, fileNo);
    if (data == nullptr || checkWritable(ix, data) != 0) return nullptr;
    return data;
}

// The next serial number, counted in the header: in packnet under the header
// lock on a freshly read header that is written back before the unlock.
int16_t countSerial(RecordLayer& ix, FileControl* data) {
    FileHeader& h = data->header;
    if constexpr (multiUser) {
        if (const int16_t error = lockRecord(ix, data, 0)) return error;
        int16_t error = readHeaders(ix, data);
        if (error == 0) {
            ++h.serialNumber;
            ix.lastSerialNumber = h.serialNumber;
            assert(holdsRecordLock(ix, data, 0));
            error = h.serialNumber == 0 ? setIoError(ix, SERIAL_EXHAUSTED) : writeHeaders(ix, data);
        }
        if (error != 0) {
            unlockRecord(ix, data, 0);
            return setIoError(ix, error);
        }
        return unlockRecord(ix, data, 0);
    } else {
        ++h.serialNumber;
        ix.lastSerialNumber = h.serialNumber;
        return h.serialNumber == 0 ? setIoError(ix, SERIAL_EXHAUSTED) : 0;
    }
}

// First free space of at least the searched length that this process could
// lock while its key was still in the index (packnet), or simply the first
// one found (packsolo), its key in foundKey. 0 when there is none, or when
// the search failed. The keys span a whole key: the index code reads and
// copies the header's keyLength bytes.
RecordPos findFreeSpace(RecordLayer& ix, FileControl* data, FileNo fileNo, uint8_t* searchKey, uint8_t* foundKey) {
    RecordPos candidate = findAtLeast(ix, fileNo, searchKey, foundKey);
    if constexpr (multiUser) {
        while (candidate != 0) {
            const bool locked = lockRecord(ix, data, candidate) == 0;
            // Another process may have taken or merged the space before the lock.
            if (locked && findEqual(ix, fileNo, foundKey) != 0) return candidate;
            if (locked) unlockRecord(ix, data, candidate);
            ix.ioError = 0;
            std::memcpy(searchKey, foundKey, maxKeyLength);
            candidate = findGreater(ix, fileNo, searchKey, foundKey);
        }
    }
    return candidate;
}

// Hands out a keyed free space whole: its key leaves the index, its header
// stays as it is until the record is written. The serial number is counted
// even when taking the space failed.
RecordPos takeFreeSpace(RecordLayer& ix, FileControl* data, FileNo fileNo, RecordPos candidate,
                        const uint8_t* foundKey) {
    SpaceHeader space;
    int16_t error = readSpaceHeader(ix, data, candidate, space);
    if (error == 0 && space.mark != markFree) error = setIoError(ix, SPACE_NOT_FREE);
    if (error == 0 && deleteKey(ix, fileNo, foundKey, candidate) != 0) error = setIoError(ix, SPACE_INDEX_FAILED);
    if (error != 0) unlockRecord(ix, data, candidate);

    int16_t countError = markUpdated(ix, data);
    if (countError == 0) countError = countSerial(ix, data);
    if (error == 0 && countError != 0) {
        error = countError;
        unlockRecord(ix, data, candidate);
    }
    if (error == 0) return candidate;
    ix.lastSerialNumber = 0;
    setIoError(ix, error);
    return 0;
}

// A new space at the end of the file, marked used with no data yet.
RecordPos appendSpace(RecordLayer& ix, FileControl* data, uint16_t length) {
    const uint16_t total = static_cast<uint16_t>(length + spaceHeaderSize);
    FileHeader& h = data->header;
    if constexpr (multiUser) {
        if (lockRecord(ix, data, 0) != 0) return 0;
        int16_t error = readHeaders(ix, data);
        RecordPos pos = 0;
        bool spaceLocked = false;
        if (error == 0) {
            ++h.serialNumber;
            ix.lastSerialNumber = h.serialNumber;
            if (h.serialNumber == 0) error = setIoError(ix, SERIAL_EXHAUSTED);
        }
        if (error == 0) {
            const RecordPos start = extendFile(ix, data, total);
            if (start == 0) error = ix.ioError;
            else pos = start + spaceHeaderSize;
        }
        if (error == 0) {
            error = lockRecord(ix, data, pos);
            spaceLocked = error == 0;
        }
        assert(holdsRecordLock(ix, data, 0));
        if (error == 0) error = writeHeaders(ix, data);
        bool headerLocked = true;
        if (error == 0) {
            error = unlockRecord(ix, data, 0);
            headerLocked = false;
        }
        if (error == 0) error = writeSpaceHeader(ix, data, pos, SpaceHeader{markUsed, length, 0});
        if (error == 0) return pos;
        if (headerLocked) unlockRecord(ix, data, 0);
        if (spaceLocked) unlockRecord(ix, data, pos);
        ix.lastSerialNumber = 0;
        setIoError(ix, error);
        return 0;
    } else {
        int16_t error = markUpdated(ix, data);
        if (error == 0) error = countSerial(ix, data);
        RecordPos pos = 0;
        if (error == 0) {
            const RecordPos start = extendFile(ix, data, total);
            if (start == 0) error = ix.ioError;
            else pos = start + spaceHeaderSize;
        }
        if (error == 0) error = writeSpaceHeader(ix, data, pos, SpaceHeader{markUsed, length, 0});
        if (error == 0) return pos;
        ix.lastSerialNumber = 0;
        setIoError(ix, error);
        return 0;
    }
}

// Joins the free space that follows the space at pos (size bytes) to it and
// returns the joined size; the size unchanged when there is nothing to join.
// A follower that cannot be read, is not free, is held by another process,
// has no key (handed out) or would not fit 16 bits stays as it is.
int16_t mergeForward(RecordLayer& ix, FileControl* data, FileNo fileNo, RecordPos pos, uint16_t& size) {
    const RecordPos next = pos + size + spaceHeaderSize;
    if (next <= pos) return 0;
    SpaceHeader follower;
    if (readSpaceHeader(ix, data, next, follower) != 0 || follower.mark != markFree) {
        ix.ioError = 0;
        return 0;
    }
    if (lockRecord(ix, data, next) != 0) {
        ix.ioError = 0;
        return 0;
    }
    uint8_t followerKey[maxKeyLength] = {};
    makeSpaceKey(next, &follower.spaceLength, followerKey);
    bool keyed = true;
    if constexpr (multiUser) keyed = findEqual(ix, fileNo, followerKey) != 0;
    const uint32_t joined = static_cast<uint32_t>(follower.spaceLength) + size + spaceHeaderSize;
    if (keyed && joined <= 0xFFFF) {
        if (deleteKey(ix, fileNo, followerKey, next) != 0) {
            unlockRecord(ix, data, next);
            return setIoError(ix, SPACE_INDEX_FAILED);
        }
        size = static_cast<uint16_t>(joined);
    }
    unlockRecord(ix, data, next);
    ix.ioError = 0;
    return 0;
}

}  // namespace

uint16_t makeSpaceKey(RecordPos pos, const uint16_t* length, uint8_t* key) {
    put16be(key, *length);
    put32be(key + 2, pos);
    return spaceKeyLength;
}

RecordPos newSpace(RecordLayer& ix, FileNo fileNo, uint16_t length) {
    ix.ioError = 0;
    ix.lastSerialNumber = 0;
    FileControl* data = writableVarFile(ix, fileNo);
    if (data == nullptr) return 0;
    if (data->header.fileKind != variableData) {
        setIoError(ix, WRONG_FILE_KIND);
        return 0;
    }
    uint8_t searchKey[maxKeyLength] = {};
    uint8_t foundKey[maxKeyLength] = {};
    makeSpaceKey(0, &length, searchKey);
    const RecordPos candidate = findFreeSpace(ix, data, fileNo, searchKey, foundKey);
    if (candidate != 0) return takeFreeSpace(ix, data, fileNo, candidate, foundKey);
    // A space index that could not be read is no proof that nothing is free.
    if (ix.ioError != 0) return 0;
    if (length > maxNewSpace) {
        setIoError(ix, VAR_TOO_LONG);
        return 0;
    }
    return appendSpace(ix, data, length);
}

int16_t writeVarRecord(RecordLayer& ix, FileNo fileNo, RecordPos pos, const void* buffer, uint16_t length) {
    ix.ioError = 0;
    FileControl* data = writableVarFile(ix, fileNo);
    if (data == nullptr) return ix.ioError;
    if (pos == 0) return setIoError(ix, VAR_POSITION_ZERO);
    if (buffer == nullptr) return setIoError(ix, NO_BUFFER);
    SpaceHeader header;
    if (const int16_t error = readSpaceHeader(ix, data, pos, header)) return error;
    if (const int16_t error = checkSpaceMark(ix, header)) return error;
    // A node of the space index is never a record's space.
    if (header.mark == markNode) return setIoError(ix, NOT_A_RECORD);
    if (header.spaceLength < length) return setIoError(ix, SPACE_TOO_SMALL);

    FileControl* host = hostOf(ix, data);
    uint32_t excess = header.spaceLength - length;
    if (excess > host->header.recordLength + 6u && excess > minSplitExcess) header.spaceLength = length;
    else excess = 0;

    if (const int16_t error = markUpdated(ix, data)) return error;
    if (const int16_t error = writeSpaceHeader(ix, data, pos, SpaceHeader{markUsed, header.spaceLength, length}))
        return error;
    // blockIo reads a length of 0 as a whole fixed part: an empty record writes no data.
    if (length != 0) {
        if (const int16_t error = blockIo(ix, ioWrite, host, pos, const_cast<void*>(buffer), length)) return error;
    }
    if (excess == 0) return 0;
    const RecordPos rest = pos + length + spaceHeaderSize;
    const SpaceHeader restHeader{markFree, static_cast<uint16_t>(excess - spaceHeaderSize), 0};
    if (const int16_t error = writeSpaceHeader(ix, data, rest, restHeader)) return error;
    return releaseSpace(ix, fileNo, rest);
}

int16_t releaseSpace(RecordLayer& ix, FileNo fileNo, RecordPos pos) {
    ix.ioError = 0;
    FileControl* data = writableVarFile(ix, fileNo);
    if (data == nullptr) return ix.ioError;
    SpaceHeader header;
    if (const int16_t error = readSpaceHeader(ix, data, pos, header)) return error;
    if (const int16_t error = checkSpaceMark(ix, header)) return error;
    if (const int16_t error = markUpdated(ix, data)) return error;
    uint16_t size = header.spaceLength;
    if (const int16_t error = mergeForward(ix, data, fileNo, pos, size)) return error;
    if (const int16_t error = writeSpaceHeader(ix, data, pos, SpaceHeader{markFree, size, 0})) return error;
    // The space may never have been locked (the remainder of a split).
    unlockRecord(ix, data, pos);
    ix.ioError = 0;
    uint8_t key[maxKeyLength] = {};
    makeSpaceKey(pos, &size, key);
    return addKey(ix, fileNo, key, pos, 0);
}

int16_t readVarRecord(RecordLayer& ix, FileNo fileNo, RecordPos pos, void* buffer, uint16_t bufferLength) {
    ix.ioError = 0;
    FileControl* data = getFileControl(ix, fileNo);
    if (data == nullptr) return ix.ioError;
    if (pos == 0) return setIoError(ix, POSITION_ZERO);
    if (buffer == nullptr) return setIoError(ix, NO_BUFFER);
    SpaceHeader header;
    if (const int16_t error = readSpaceHeader(ix, data, pos, header)) return error;
    if (const int16_t error = checkSpaceMark(ix, header)) return error;
    if (header.usedLength > bufferLength) return setIoError(ix, BUFFER_TOO_SHORT);
    if (header.usedLength == 0) return setIoError(ix, multiUser ? EMPTY_VAR_RECORD_NET : EMPTY_VAR_RECORD_SOLO);
    if (header.mark != markUsed) return setIoError(ix, NOT_A_RECORD);
    return blockIo(ix, ioRead, hostOf(ix, data), pos, buffer, header.usedLength);
}

uint16_t varRecordLength(RecordLayer& ix, FileNo fileNo, RecordPos pos) {
    ix.ioError = 0;
    FileControl* data = getFileControl(ix, fileNo);
    if (data == nullptr) return 0;
    if (data->header.fileKind != variableData) {
        setIoError(ix, WRONG_FILE_KIND);
        return 0;
    }
    if (pos == 0) {
        setIoError(ix, POSITION_ZERO);
        return 0;
    }
    SpaceHeader header;
    if (readSpaceHeader(ix, data, pos, header) != 0) return 0;
    if (header.mark != markUsed) {
        setIoError(ix, NOT_A_RECORD);
        return 0;
    }
    return header.usedLength;
}

}  // namespace ixcore
