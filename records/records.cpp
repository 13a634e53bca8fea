// SPDX-License-Identifier: MIT
// Fixed-length record slots: validation of positions, the LIFO delete chain,
// and taking, releasing, reading and writing slots.
#include "records/records.h"

#include <cassert>

#include "files/build.h"
#include "files/bytes.h"
#include "files/errors.h"
#include "files/file_io.h"
#include "locks/byte_locks.h"

namespace ixcore {

namespace {

constexpr uint16_t chainLinkSize = 5;   // deleted mark and the next slot's position

// Takes the slot for a new record: the head of the delete chain, or new space
// at the end of the file. 0 with ioError set when neither can be had.
RecordPos takeSlot(RecordLayer& ix, FileControl* data) {
    FileHeader& h = data->header;
    if (h.freeListHead == 0) return extendFile(ix, data, h.recordLength);
    const RecordPos head = h.freeListHead;
    // The head is handed out as a slot and written over whole: one that is
    // not a slot of the file (in the header area, across two slots, past the
    // end) is a damaged chain like one whose slot lacks the deleted mark.
    const uint32_t first = firstSlotOf(h.recordLength);
    const uint64_t slotEnd = static_cast<uint64_t>(head) + h.recordLength - 1;
    if (head < first || h.recordLength == 0 || (head - first) % h.recordLength != 0 ||
        static_cast<int32_t>(h.logicalEnd) < 0 || slotEnd > h.logicalEnd) {
        setIoError(ix, CHAIN_DAMAGED);
        return 0;
    }
    uint8_t link[chainLinkSize];   // the deleted mark and the next slot's position
    if (blockIo(ix, ioRead, data, head, link, chainLinkSize) != 0) return 0;
    if (link[0] != deletedMark) {
        setIoError(ix, CHAIN_DAMAGED);
        return 0;
    }
    h.freeListHead = get32le(link + 1);
    return head;
}

// Marks the slot deleted with a link to the old head; only once that is on
// disk does the slot become the head, so a failed write leaves the chain whole.
int16_t pushSlot(RecordLayer& ix, FileControl* data, RecordPos pos) {
    FileHeader& h = data->header;
    uint8_t link[chainLinkSize];
    link[0] = deletedMark;
    put32le(link + 1, h.freeListHead);
    if (const int16_t error = blockIo(ix, ioWrite, data, pos, link, chainLinkSize)) return error;
    h.freeListHead = pos;
    return 0;
}

// Entry of a file that may be changed; none with ioError set.
FileControl* writableFile(RecordLayer& ix, FileNo fileNo) {
    FileControl* data = getFileControl(ix, fileNo);
    if (data == nullptr || checkWritable(ix, data) != 0) return nullptr;
    return data;
}

[[maybe_unused]] RecordPos newRecordShared(RecordLayer& ix, FileControl* data) {
    FileHeader& h = data->header;
    if (lockRecord(ix, data, 0) != 0) return 0;
    if (readHeaders(ix, data) != 0) {
        const int16_t error = ix.ioError;
        unlockRecord(ix, data, 0);
        setIoError(ix, error);
        return 0;
    }
    ++h.entryCount;
    ++h.serialNumber;
    ix.lastSerialNumber = h.serialNumber;

    RecordPos pos = 0;
    bool slotLocked = false;
    bool headerLocked = true;
    int16_t error = 0;
    if (h.serialNumber == 0) error = setIoError(ix, SERIAL_EXHAUSTED);
    if (error == 0) {
        pos = takeSlot(ix, data);
        if (pos == 0) error = ix.ioError;
    }
    if (error == 0) {
        error = lockRecord(ix, data, pos);
        slotLocked = error == 0;
    }
    assert(holdsRecordLock(ix, data, 0));
    if (error == 0) error = writeHeaders(ix, data);
    if (error == 0) {
        error = unlockRecord(ix, data, 0);
        headerLocked = false;
    }
    if (error == 0) return pos;

    --h.entryCount;
    ix.lastSerialNumber = 0;
    if (headerLocked) unlockRecord(ix, data, 0);
    if (slotLocked) unlockRecord(ix, data, pos);
    setIoError(ix, error);
    return 0;
}

[[maybe_unused]] RecordPos newRecordSolo(RecordLayer& ix, FileControl* data) {
    FileHeader& h = data->header;
    if (markUpdated(ix, data) != 0) return 0;
    ++h.entryCount;
    ++h.serialNumber;
    ix.lastSerialNumber = h.serialNumber;
    // A wrapped serial number stays 0 in memory: the next call hands out 1.
    RecordPos pos = 0;
    if (h.serialNumber == 0) setIoError(ix, SERIAL_EXHAUSTED);
    else pos = takeSlot(ix, data);
    if (pos != 0) return pos;
    --h.entryCount;
    ix.lastSerialNumber = 0;
    return 0;
}

[[maybe_unused]] int16_t releaseRecordShared(RecordLayer& ix, FileControl* data, RecordPos pos) {
    FileHeader& h = data->header;
    if (const int16_t error = lockRecord(ix, data, 0)) return error;
    if (const int16_t error = readHeaders(ix, data)) {
        unlockRecord(ix, data, 0);
        return setIoError(ix, error);
    }
    --h.entryCount;
    if (h.freeListHead == pos) {
        unlockRecord(ix, data, 0);
        ++h.entryCount;
        return setIoError(ix, ALREADY_RELEASED);
    }
    int16_t error = pushSlot(ix, data, pos);
    if (error == 0) {
        // The slot's own record lock goes with it; it may never have been taken.
        unlockRecord(ix, data, pos);
        ix.ioError = 0;
        assert(holdsRecordLock(ix, data, 0));
        error = writeHeaders(ix, data);
    }
    if (error == 0) {
        error = unlockRecord(ix, data, 0);
        if (error != 0) {
            ++h.entryCount;
            return error;
        }
        return 0;
    }
    unlockRecord(ix, data, 0);
    ++h.entryCount;
    return setIoError(ix, error);
}

[[maybe_unused]] int16_t releaseRecordSolo(RecordLayer& ix, FileControl* data, RecordPos pos) {
    FileHeader& h = data->header;
    if (const int16_t error = markUpdated(ix, data)) return error;
    if (h.freeListHead == pos) return setIoError(ix, ALREADY_RELEASED);
    if (const int16_t error = pushSlot(ix, data, pos)) return error;
    --h.entryCount;
    return 0;
}

}  // namespace

uint32_t firstSlotOf(uint16_t recordLength) {
    // A zero length names no slots; the header area still ends at 128.
    if (recordLength == 0) return 128;
    return recordLength * ((recordLength + 127u) / recordLength);
}

int16_t checkRecordPos(RecordLayer& ix, FileControl* entry, RecordPos pos) {
    if (pos == 0) return setIoError(ix, POSITION_ZERO);
    FileControl* host = hostOf(ix, entry);
    if (static_cast<int32_t>(pos) <= static_cast<int32_t>(host->header.logicalEnd)) return 0;
    if constexpr (multiUser) {
        // Another process may have grown the file since the header was read.
        if (const int16_t error = readHeaders(ix, host)) return error;
        if (static_cast<int32_t>(pos) <= static_cast<int32_t>(host->header.logicalEnd)) return 0;
    }
    return setIoError(ix, BEYOND_END);
}

RecordPos newRecord(RecordLayer& ix, FileNo fileNo) {
    ix.ioError = 0;
    ix.lastSerialNumber = 0;
    FileControl* data = writableFile(ix, fileNo);
    if (data == nullptr) return 0;
    if (data->header.fileKind != fixedData) {
        setIoError(ix, WRONG_FILE_KIND);
        return 0;
    }
    if constexpr (multiUser) return newRecordShared(ix, data);
    else return newRecordSolo(ix, data);
}

int16_t releaseRecord(RecordLayer& ix, FileNo fileNo, RecordPos pos) {
    ix.ioError = 0;
    FileControl* data = writableFile(ix, fileNo);
    if (data == nullptr) return ix.ioError;
    if (const int16_t error = checkRecordPos(ix, data, pos)) return error;
    if (data->header.fileKind != fixedData) return setIoError(ix, WRONG_FILE_KIND);
    if constexpr (multiUser) return releaseRecordShared(ix, data, pos);
    else return releaseRecordSolo(ix, data, pos);
}

int16_t readRecord(RecordLayer& ix, FileNo fileNo, RecordPos pos, void* buffer) {
    ix.ioError = 0;
    FileControl* entry = getFileControl(ix, fileNo);
    if (entry == nullptr) return ix.ioError;
    if (const int16_t error = checkRecordPos(ix, entry, pos)) return error;
    if (buffer == nullptr) return setIoError(ix, NO_BUFFER);
    FileControl* host = hostOf(ix, entry);
    return blockIo(ix, ioRead, host, pos, buffer, host->header.recordLength);
}

int16_t writeRecord(RecordLayer& ix, FileNo fileNo, RecordPos pos, const void* buffer) {
    ix.ioError = 0;
    FileControl* entry = writableFile(ix, fileNo);
    if (entry == nullptr) return ix.ioError;
    if (const int16_t error = checkRecordPos(ix, entry, pos)) return error;
    if (const int16_t error = markUpdated(ix, entry)) return error;
    if (buffer == nullptr) return setIoError(ix, NO_BUFFER);
    FileControl* host = hostOf(ix, entry);
    // blockIo only reads from a write buffer.
    return blockIo(ix, ioWrite, host, pos, const_cast<void*>(buffer), host->header.recordLength);
}

uint32_t activeRecordCount(RecordLayer& ix, FileNo fileNo) {
    ix.ioError = 0;
    FileControl* data = getFileControl(ix, fileNo);
    if (data == nullptr) return 0;
    if (data->header.fileKind != fixedData) {
        setIoError(ix, WRONG_FILE_KIND);
        return 0;
    }
    if constexpr (multiUser) {
        if ((data->header.fileMode & modeShared) && readHeaders(ix, data) != 0) return 0;
    }
    return data->header.entryCount;
}

}  // namespace ixcore
