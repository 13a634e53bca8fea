// SPDX-License-Identifier: MIT
// Record deletion, addition and rewriting with every index kept in step with
// the data file, and the rollback that undoes a change that failed part-way.
#include "isam/maintain.h"

#include "files/build.h"
#include "files/bytes.h"
#include "files/errors.h"
#include "files/file_control.h"
#include "files/file_io.h"
#include "index/delete.h"
#include "index/insert.h"
#include "index/node.h"
#include "isam/isam.h"
#include "isam/keys.h"
#include "isam/retrieve.h"
#include "locks/byte_locks.h"
#include "locks/lock_mode.h"
#include "records/records.h"
#include "records/var_records.h"

namespace ixcore {

namespace {

// Other processes read the files through DOS's buffers of their own machine:
// every completed change and every undo is pushed to the disk at once.
void publishChange() {
    if constexpr (multiUser) flushDiskBuffers();
}

// packnet: the file a change wrote first starts on its way to the disk while
// the other is written; publishChange then waits for both.
void startPublishing() {
    if constexpr (multiUser) startDiskWrites();
}

// packnet's release marks the slot deleted before it writes the header; when
// that write (or its seek) fails, the slot reads as deleted while it is on no
// chain and the keys are about to be put back. The record as last read goes
// back into the slot. Other failures come before the mark is written.
void restoreReleasedSlot(FileNo dataFile, RecordPos pos, const uint8_t* buffer, int16_t releaseError) {
    if (releaseError != WRITE_SHORT && releaseError != SEEK_FAILED) return;
    if (writeRecord(dataFile, pos, buffer) != 0) isamError = ROLLBACK_FAILED;
}

// A held change that ends early gives its locks back after its undo.
int16_t afterReleases(int16_t result) {
    releaseHeld();
    return result;
}

}  // namespace

void rollBack(int16_t type, FileNo dataFile, int16_t steps, const uint8_t* buffer, RecordPos a, RecordPos b) {
    uint8_t key[maxKeyLength] = {};
    if (type == rollbackAdd || (type == rollbackRewrite && a != b)) {
        // The new record goes first; its release result does not stop the undo.
        if (fileTable[dataFile].header.fileKind == variableData) releaseSpace(dataFile, a);
        else releaseRecord(dataFile, a);
    }
    for (int j = steps - 1; j >= 0; --j) {
        const FileNo index = indexFilesOf[dataFile][j];
        switch (type) {
        case rollbackAdd:
            if (buildKey(index, buffer, key, 0) == 0) break;
            if (deleteKey(index, key, a) != 0) isamError = ROLLBACK_FAILED;
            break;
        case rollbackDelete:
            if (buildKey(index, buffer, key, 0) == 0) break;
            if (addKey(index, key, b, 0) != 0) isamError = ROLLBACK_FAILED;
            break;
        case rollbackRewrite: {
            const uint16_t oldKey = buildKey(index, currentBuffer[dataFile], foundKey, b);
            const uint16_t newKey = buildKey(index, buffer, key, a);
            if (a == b && compareKeys(key, foundKey, &fileTable[index]) == 0) break;
            if (newKey != 0 && deleteKey(index, key, a) != 0) isamError = ROLLBACK_FAILED;
            if (oldKey != 0 && addKey(index, foundKey, b, 0) != 0) isamError = ROLLBACK_FAILED;
            break;
        }
        default:
            break;
        }
    }
    publishChange();
}

int16_t removeAllKeys(FileNo dataFile, const uint8_t* buffer, RecordPos pos) {
    uint8_t key[maxKeyLength] = {};
    int i = 0;
    for (; i < maxIndexes; ++i) {
        const FileNo index = indexFilesOf[dataFile][i];
        if (index < 0) break;
        if (buildKey(index, buffer, key, 0) == 0) continue;   // no key in this index
        const int16_t error = deleteKey(index, key, pos);
        if (error != 0) {
            setIsamError(error, index);
            rollBack(rollbackDelete, dataFile, static_cast<int16_t>(i), buffer, 0, pos);
            return isamError;
        }
    }
    return static_cast<int16_t>(-i);
}

int16_t insertAllKeys(FileNo dataFile, const uint8_t* buffer, RecordPos pos) {
    uint8_t key[maxKeyLength] = {};
    for (int i = 0; i < maxIndexes; ++i) {
        const FileNo index = indexFilesOf[dataFile][i];
        if (index < 0) break;
        if (buildKey(index, buffer, key, 0) == 0) continue;
        const int16_t error = addKey(index, key, pos, 0);
        if (error != 0) {
            setIsamError(error, index);
            rollBack(rollbackAdd, dataFile, static_cast<int16_t>(i), buffer, pos, 0);
            return isamError;
        }
    }
    return 0;
}

int16_t changeAllKeys(FileNo dataFile, const uint8_t* buffer, RecordPos newPos, RecordPos oldPos) {
    uint8_t key[maxKeyLength] = {};
    int i = 0;
    for (; i < maxIndexes; ++i) {
        const FileNo index = indexFilesOf[dataFile][i];
        if (index < 0) break;
        const uint16_t oldKey = buildKey(index, currentBuffer[dataFile], foundKey, oldPos);
        const uint16_t newKey = buildKey(index, buffer, key, newPos);
        if (newPos == oldPos && compareKeys(key, foundKey, &fileTable[index]) == 0) continue;
        if (oldKey != 0) {
            const int16_t error = deleteKey(index, foundKey, oldPos);
            if (error != 0) {
                setIsamError(error, index);
                rollBack(rollbackRewrite, dataFile, static_cast<int16_t>(i), buffer, newPos, oldPos);
                return isamError;
            }
        }
        if (newKey != 0) {
            const int16_t error = addKey(index, key, newPos, 0);
            if (error != 0) {
                setIsamError(error, index);
                // This index lost its old key above; it goes back before the
                // earlier indexes are undone.
                if (oldKey != 0 && addKey(index, foundKey, oldPos, 0) != 0) isamError = ROLLBACK_FAILED;
                rollBack(rollbackRewrite, dataFile, static_cast<int16_t>(i), buffer, newPos, oldPos);
                return isamError;
            }
        }
    }
    return static_cast<int16_t>(-i);
}

void fillSerialField(FileNo dataFile, uint8_t* buffer) {
    const int16_t offset = fileTable[dataFile].serialOffset;
    if (offset != 0) put32le(buffer + offset - 1, lastSerialNumber);
}

int16_t deleteRecord(FileNo dataFile) {
    const RecordPos pos = currentPosition(dataFile);
    if (pos == 0) return isamError;
    holdReleases();
    // The keys come from the record as the caller last read it.
    const uint8_t* buffer = currentBuffer[dataFile];
    const int16_t done = removeAllKeys(dataFile, buffer, pos);
    if (done > 0) return afterReleases(isamError);
    startPublishing();
    const int16_t error = releaseRecord(dataFile, pos);
    if (error != 0) {
        setIsamError(error, dataFile);
        restoreReleasedSlot(dataFile, pos, buffer, error);
        rollBack(rollbackDelete, dataFile, static_cast<int16_t>(-done), buffer, 0, pos);
        return afterReleases(isamError);
    }
    // currentRecord and currentBuffer stay on the deleted record, so that the
    // next step goes on from its key. Every write of the deletion is made
    // (on a network share: at the server), so its locks go back together;
    // a byte that cannot go back stays held, and the deletion stands.
    releaseHeld();
    publishChange();
    return 0;
}

int16_t addRecord(FileNo dataFile, void* buffer) {
    isamError = 0;
    const FileControl* entry = getFileControl(dataFile);
    if (entry == nullptr) return setIsamError(ioError, dataFile);
    if (entry->header.fileKind != fixedData) return setIsamError(WRONG_FILE_KIND, dataFile);
    uint8_t* record = static_cast<uint8_t*>(buffer);

    const RecordPos pos = newRecord(dataFile);
    if (pos == 0) return setIsamError(ioError, dataFile);
    fillSerialField(dataFile, record);
    // newRecord hands the slot out locked: it is listed without a second lock.
    lockSkipOnce = 1;
    if (acquireRecordLock(pos, dataFile) != 0) {
        // The slot is taken already; giving it back keeps the file as it was.
        rollBack(rollbackAdd, dataFile, 0, record, pos, 0);
        return isamError;
    }
    const int16_t writeError = writeRecord(dataFile, pos, record);
    if (writeError != 0) {
        setIsamError(writeError, dataFile);
        rollBack(rollbackAdd, dataFile, 0, record, pos, 0);
        return isamError;
    }
    startPublishing();
    if (insertAllKeys(dataFile, record, pos) != 0) return isamError;
    currentRecord[dataFile] = pos;
    currentBuffer[dataFile] = record;
    publishChange();
    return 0;
}

int16_t rewriteRecord(FileNo dataFile, const void* buffer) {
    const RecordPos pos = currentPosition(dataFile);
    if (pos == 0) return isamError;
    const uint8_t* record = static_cast<const uint8_t*>(buffer);
    const int16_t done = changeAllKeys(dataFile, record, pos, pos);
    if (done > 0) return isamError;
    startPublishing();
    const int16_t writeError = writeRecord(dataFile, pos, record);
    if (writeError != 0) {
        setIsamError(writeError, dataFile);
        rollBack(rollbackRewrite, dataFile, static_cast<int16_t>(-done), record, pos, pos);
        return isamError;
    }
    currentRecord[dataFile] = pos;
    currentBuffer[dataFile] = record;
    publishChange();
    return 0;
}

}  // namespace ixcore
