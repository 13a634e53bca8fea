// SPDX-License-Identifier: MIT
// Record reads by key value, in key order and in physical order, and the
// current record of each data file that the next step, delete and rewrite use.
#include "isam/retrieve.h"

#include <cstring>

#include "files/build.h"
#include "files/errors.h"
#include "files/file_io.h"
#include "files/space_header.h"
#include "index/node.h"
#include "index/search.h"
#include "isam/isam.h"
#include "isam/keys.h"
#include "locks/byte_locks.h"
#include "locks/lock_mode.h"
#include "platform/dos.h"
#include "records/records.h"

namespace ixcore {

namespace {

// The key bytes of an index that a copy or a comparison may touch; the open
// of a file refuses longer keys, the clamp only keeps a damaged header from
// reaching past the 64-byte key areas.
[[maybe_unused]] size_t keyBytesOf(const FileControl* index) {
    const int16_t length = index->header.keyLength;
    if (length < 0) return 0;
    return length > static_cast<int16_t>(maxKeyLength) ? maxKeyLength : static_cast<size_t>(length);
}

bool signedBelow(RecordPos pos, uint32_t limit) { return static_cast<int32_t>(pos) < static_cast<int32_t>(limit); }

RecordPos currentOf(const Isam& ix, FileNo dataFile) {
    if (dataFile < 0 || dataFile >= maxFiles) return 0;
    return isamFile(ix, dataFile).data.currentRecord;
}

// packnet: a record another process changed or deleted between the index
// search and the read (160) is the ordinary race of a shared file, so the
// search is made again from the same key, up to 12 times. A deletion takes
// its keys out before it marks the slot, so the first search again gets
// past it. A rewrite enters its new key before it writes the record, so the
// same entry can be refused again while its changer is at work: that
// changer holds the record's lock byte, which is looked at without being
// taken; while it is held the search waits 1, 2, 4 ... ms first, about two
// seconds in all: more than the one second a changer sleeps when one of its
// own locks is refused, so a change that waits once for a lock does not end
// a scan. The same entry refused twice with the byte free is no change in
// progress: index and data disagree, and the 160 stands. Only while reads
// take no lock: under a locking mode the refused record's lock is already
// listed, and the caller decides.
constexpr int changedRecordRetries = multiUser ? 12 : 0;

bool readsTakeNoLock(const Isam& ix) { return ix.lockMode == LOCK_OFF || ix.lockMode == LOCK_SUSPENDED; }

// True when another process holds the lock byte of the record: it is
// changing it. A file not opened shared is changed by nobody else.
bool recordBeingChanged(Isam& ix, FileNo dataFile, RecordPos pos) {
    const FileControl* data = &ix.fileTable[dataFile];
    if ((data->header.fileMode & (modeShared | modeReadOnly)) == 0) return false;
    return lockHeldElsewhere(ix, data, pos);
}

// The record of the first (from none) or next key in the direction, read
// and verified, with the searches made again that the race asks for.
int16_t readNextKey(Isam& ix, FileNo file, const FileControl* index, int16_t direction, const uint8_t* from,
                    void* buffer) {
    const size_t keyBytes = keyBytesOf(index);
    RecordPos refusedPos = 0;
    uint8_t refusedKey[maxKeyLength];
    unsigned waits = 0;
    bool foundFree = false;
    for (int retries = changedRecordRetries;; --retries) {
        RecordPos pos;
        if (from != nullptr)
            pos = direction == directionForward ? findGreater(ix, file, from, ix.foundKey)
                                                : findLess(ix, file, from, ix.foundKey);
        else
            pos = direction == directionForward ? firstKey(ix, file, ix.foundKey) : lastKey(ix, file, ix.foundKey);
        const int16_t status = readFound(ix, file, pos, buffer);
        if (status != RECORD_CHANGED || retries == 0 || !readsTakeNoLock(ix)) return status;
        if (pos != refusedPos || std::memcmp(refusedKey, ix.foundKey, keyBytes) != 0) {
            foundFree = false;
        } else if (recordBeingChanged(ix, dataFileOf(ix, file), pos)) {
            dosSleepMilliseconds(1u << waits++);
            ++ix.changedRecordWaits;
        } else {
            // Free now: its change may have ended just after the read, so
            // one more search; free again, and it is no race.
            if (foundFree) return status;
            foundFree = true;
        }
        refusedPos = pos;
        std::memcpy(refusedKey, ix.foundKey, keyBytes);
        ++ix.changedRecordSearches;
    }
}

// The ends of the file in a physical scan (27 first slot, 30 logical end, 36
// physical end) are no failure of the caller's request: there is no record.
int16_t endsAsNoRecord(Isam& ix, int16_t error) {
    if (error == BEFORE_FIRST_SLOT || error == BEYOND_END || error == READ_SHORT) ix.isamError = NO_RECORD;
    return ix.isamError;
}

}  // namespace

int16_t readVerified(Isam& ix, FileNo dataFile, FileNo reachedBy, RecordPos pos, void* buffer) {
    const int16_t readError = readRecord(ix, dataFile, pos, buffer);
    if (readError != 0) return setIsamError(ix, readError, dataFile);
    const uint8_t* record = static_cast<const uint8_t*>(buffer);
    const FileControl& data = ix.fileTable[dataFile];
    if (record[0] == deletedMark && data.header.fileKind == fixedData)
        return setIsamError(ix, multiUser ? RECORD_CHANGED : RECORD_DELETED, dataFile);
    if constexpr (multiUser) {
        // The record may have changed between the index search and this read:
        // it must still carry the key by which it was found. A record that no
        // longer has a key in the index is not reachable through it at all.
        if (reachedBy != dataFile && !indexState(ix, reachedBy).hasVarSegment) {
            uint8_t key[maxKeyLength];
            const FileControl* index = &ix.fileTable[reachedBy];
            if (buildKey(ix, reachedBy, record, key, pos) == 0 || compareKeys(key, ix.foundKey, index) != 0)
                return setIsamError(ix, RECORD_CHANGED, dataFile);
        }
    }
    // Its header made dataFile a data file here, so the entry is taken as
    // it stands: a file's bytes are no proof for an assert.
    isamFile(ix, dataFile).data.currentRecord = pos;
    isamFile(ix, dataFile).data.currentBuffer = record;
    setIsamError(ix, 0, 0);
    return 0;
}

int16_t readFound(Isam& ix, FileNo index, RecordPos pos, void* buffer) {
    if (pos == 0) return setIsamError(ix, ix.ioError != 0 ? ix.ioError : NO_RECORD, index);
    const FileNo dataFile = dataFileOf(ix, index);
    if (acquireRecordLock(ix, pos, dataFile) != 0) return ix.isamError;
    return readVerified(ix, dataFile, index, pos, buffer);
}

int16_t equalRecord(Isam& ix, FileNo index, const uint8_t* target, void* buffer) {
    ix.isamError = 0;
    if constexpr (multiUser) {
        // readVerified compares the record against the key it was found by.
        if (const FileControl* entry = getFileControl(ix, index)) std::memcpy(ix.foundKey, target, keyBytesOf(entry));
    }
    const RecordPos pos = findEqual(ix, index, target);
    return readFound(ix, index, pos, buffer);
}

int16_t atLeastRecord(Isam& ix, FileNo index, const uint8_t* target, void* buffer) {
    ix.isamError = 0;
    const RecordPos pos = findAtLeast(ix, index, target, ix.foundKey);
    return readFound(ix, index, pos, buffer);
}

int16_t atMostRecord(Isam& ix, FileNo index, const uint8_t* target, void* buffer) {
    ix.isamError = 0;
    const RecordPos pos = findAtMost(ix, index, target, ix.foundKey);
    return readFound(ix, index, pos, buffer);
}

int16_t scanRecords(Isam& ix, FileControl* data, RecordPos pos, void* buffer, int16_t direction) {
    ix.ioError = 0;
    ix.isamError = 0;
    const FileNo dataFile = data->fileNumber;
    if (data->header.fileKind != variableData) {
        const uint16_t length = data->header.recordLength;
        const uint32_t firstSlot = firstSlotOf(length);
        if (direction == directionBackward && signedBelow(pos, firstSlot)) {
            ix.ioError = BEFORE_FIRST_SLOT;
            return setIsamError(ix, ix.ioError, dataFile);
        }
        // One byte per slot tells a deleted slot; the record itself is read
        // once, by readVerified.
        for (;;) {
            uint8_t probe = 0;
            if (blockIo(ix, ioRead, data, pos, &probe, 1) != 0) return setIsamError(ix, ix.ioError, dataFile);
            if (probe != deletedMark) break;
            if (direction == directionForward) {
                pos += length;
                if (checkRecordPos(ix, data, pos) != 0) return setIsamError(ix, ix.ioError, dataFile);
            } else {
                pos -= length;
                if (signedBelow(pos, firstSlot)) {
                    ix.ioError = BEFORE_FIRST_SLOT;
                    return setIsamError(ix, ix.ioError, dataFile);
                }
            }
        }
    } else {
        // Spaces run forward only: free spaces and space-index nodes are passed.
        SpaceHeader header;
        int16_t error = 0;
        for (;;) {
            error = readSpaceHeader(ix, data, pos, header);
            if (error != 0 || (header.mark != markFree && header.mark != markNode)) break;
            pos += header.spaceLength + spaceHeaderSize;
        }
        if (error != 0) return setIsamError(ix, ix.ioError != 0 ? ix.ioError : error, dataFile);
        if (header.mark != markUsed) {
            if (checkRecordPos(ix, data, pos) == 0) ix.ioError = NOT_A_RECORD;
            return setIsamError(ix, ix.ioError, dataFile);
        }
    }
    if (acquireRecordLock(ix, pos, dataFile) != 0) return ix.isamError;
    return readVerified(ix, dataFile, dataFile, pos, buffer);
}

int16_t stepRecord(Isam& ix, int16_t direction, FileNo file, void* buffer) {
    uint8_t from[maxKeyLength] = {};
    ix.isamError = 0;
    FileControl* entry = getFileControl(ix, file);
    if (entry == nullptr) return setIsamError(ix, ix.ioError, file);
    const bool throughIndex = entry->header.fileKind == indexFile;
    const FileNo dataFile = throughIndex ? indexState(ix, file).dataFileOf : file;
    RecordPos pos = currentOf(ix, dataFile);
    if (pos == 0) return setIsamError(ix, NO_CURRENT_RECORD, dataFile);

    if (throughIndex) {
        // The step starts from the current record's key value, not from a
        // place in a node, so it holds when that record was deleted or other
        // keys came and went since it was read.
        if (buildKey(ix, file, isamFile(ix, dataFile).data.currentBuffer, from, pos) == 0)
            return setIsamError(ix, NO_RECORD, file);
        const int16_t status = readNextKey(ix, file, entry, direction, from, buffer);
        if constexpr (!multiUser) {
            // The next step goes on from this record's own key, so a record
            // the index files under another key could send a scan round for
            // ever. packnet refuses such a record in readVerified (another
            // process may have changed it); in packsolo nothing else changes
            // the files, and index and data disagree.
            if (status == 0 && !indexState(ix, file).hasVarSegment) {
                uint8_t key[maxKeyLength];
                const RecordPos stepped = isamFile(ix, dataFile).data.currentRecord;
                if (buildKey(ix, file, static_cast<const uint8_t*>(buffer), key, stepped) == 0 ||
                    compareKeys(key, ix.foundKey, entry) != 0)
                    fatalStop(FATAL_RECORD_KEY);
            }
        }
        return status;
    }
    if (entry->header.fileKind == variableData) {
        if (direction != directionForward) {
            ix.ioError = WRONG_FILE_KIND;
            return setIsamError(ix, WRONG_FILE_KIND, file);
        }
        SpaceHeader header;
        if (readSpaceHeader(ix, entry, pos, header) != 0) return setIsamError(ix, ix.ioError, file);
        pos += header.spaceLength + spaceHeaderSize;
    } else {
        const uint16_t length = entry->header.recordLength;
        pos = direction == directionForward ? pos + length : pos - length;
    }
    return endsAsNoRecord(ix, scanRecords(ix, entry, pos, buffer, direction));
}

int16_t endRecord(Isam& ix, int16_t direction, FileNo file, void* buffer) {
    ix.isamError = 0;
    FileControl* entry = getFileControl(ix, file);
    if (entry == nullptr) return setIsamError(ix, ix.ioError, file);
    if (entry->header.fileKind == indexFile) return readNextKey(ix, file, entry, direction, nullptr, buffer);
    RecordPos pos = 0;
    if (entry->header.fileKind == variableData) {
        if (direction != directionForward) {
            ix.ioError = WRONG_FILE_KIND;
            return setIsamError(ix, WRONG_FILE_KIND, file);
        }
        pos = entry->header.nodeSize + spaceHeaderSize;
    } else if (direction == directionForward) {
        pos = firstSlotOf(entry->header.recordLength);
    } else {
        if constexpr (multiUser) {
            // A position past the known end makes the header be read again,
            // so records other processes appended are seen.
            const int16_t error = checkRecordPos(ix, entry, entry->header.logicalEnd + 1);
            if (error != 0 && error != BEYOND_END) return setIsamError(ix, error, file);
        }
        pos = entry->header.logicalEnd - entry->header.recordLength + 1;
    }
    return endsAsNoRecord(ix, scanRecords(ix, entry, pos, buffer, direction));
}

int16_t firstRecord(Isam& ix, FileNo file, void* buffer) { return endRecord(ix, directionForward, file, buffer); }
int16_t lastRecord(Isam& ix, FileNo file, void* buffer) { return endRecord(ix, directionBackward, file, buffer); }
int16_t nextRecord(Isam& ix, FileNo file, void* buffer) { return stepRecord(ix, directionForward, file, buffer); }
int16_t previousRecord(Isam& ix, FileNo file, void* buffer) { return stepRecord(ix, directionBackward, file, buffer); }

RecordPos currentPosition(Isam& ix, FileNo dataFile) {
    ix.isamError = 0;
    const FileControl* entry = getFileControl(ix, dataFile);
    if (entry == nullptr) {
        setIsamError(ix, ix.ioError, dataFile);
        return 0;
    }
    if (entry->header.fileKind != fixedData) {
        setIsamError(ix, WRONG_FILE_KIND, dataFile);
        return 0;
    }
    const RecordPos pos = dataState(ix, dataFile).currentRecord;
    if (pos == 0) {
        setIsamError(ix, NO_CURRENT_RECORD, dataFile);
        return 0;
    }
    acquireRecordLock(ix, pos, dataFile);
    return ix.isamError == 0 ? pos : 0;
}

int16_t rereadRecord(Isam& ix, FileNo dataFile, void* buffer) {
    ix.isamError = 0;
    const RecordPos pos = currentOf(ix, dataFile);
    if (pos == 0) return setIsamError(ix, NO_CURRENT_RECORD, dataFile);
    if (acquireRecordLock(ix, pos, dataFile) != 0) return ix.isamError;
    return readVerified(ix, dataFile, dataFile, pos, buffer);
}

RecordPos currentRecordOf(const Isam& ix, FileNo dataFile) { return dataState(ix, dataFile).currentRecord; }

void makeCurrentRecord(Isam& ix, FileNo dataFile, RecordPos pos, const uint8_t* buffer) {
    DataFileState& data = dataState(ix, dataFile);
    data.currentRecord = pos;
    data.currentBuffer = buffer;
}

}  // namespace ixcore
