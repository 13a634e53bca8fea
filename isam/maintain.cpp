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
#include "platform/dos.h"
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
void restoreReleasedSlot(Isam& ix, FileNo dataFile, RecordPos pos, const uint8_t* buffer, int16_t releaseError) {
    if (releaseError != WRITE_SHORT && releaseError != SEEK_FAILED) return;
    if (writeRecord(ix, dataFile, pos, buffer) != 0) ix.isamError = ROLLBACK_FAILED;
}

// packnet on a network share: the writes of a deletion that no order
// constrains go out together (platform/dos.h, dosBeginWriteGroup): the two
// leaves and the released slot, then the data header, whose write at offset
// 0 waits for them, so the header never names a slot not yet marked free.
// Every one is made before the first lock goes back.
void beginWrites() {
    if constexpr (multiUser) dosBeginWriteGroup();
}

// False when a write of the change failed after the library was told it
// was made: the change is then neither whole nor undone.
bool endWrites() {
    if constexpr (multiUser) return dosEndWriteGroup();
    return true;
}

// A held change that ends early gives its locks back after its undo.
int16_t afterReleases(Isam& ix, int16_t result) {
    if (!endWrites()) ix.isamError = result = ROLLBACK_FAILED;
    releaseHeld(ix);
    return result;
}

}  // namespace

void rollBack(Isam& ix, RollbackKind kind, FileNo dataFile, int16_t steps, const uint8_t* buffer, RecordPos newPos,
              RecordPos oldPos) {
    // Work keys of its own: foundKey stays the key the caller's last search found.
    uint8_t key[maxKeyLength] = {};
    uint8_t previousKey[maxKeyLength] = {};
    if (kind == rollbackAdd || (kind == rollbackRewrite && newPos != oldPos)) {
        // The new record goes first; its release result does not stop the undo.
        if (ix.fileTable[dataFile].header.fileKind == variableData) releaseSpace(ix, dataFile, newPos);
        else releaseRecord(ix, dataFile, newPos);
    }
    for (int j = steps - 1; j >= 0; --j) {
        const FileNo index = dataState(ix, dataFile).indexFilesOf[j];
        switch (kind) {
        case rollbackAdd:
            if (buildKey(ix, index, buffer, key, 0) == 0) break;
            if (deleteKey(ix, index, key, newPos) != 0) ix.isamError = ROLLBACK_FAILED;
            break;
        case rollbackDelete:
            if (buildKey(ix, index, buffer, key, 0) == 0) break;
            if (addKey(ix, index, key, oldPos, 0) != 0) ix.isamError = ROLLBACK_FAILED;
            break;
        case rollbackRewrite: {
            const uint16_t oldKey = buildKey(ix, index, dataState(ix, dataFile).currentBuffer, previousKey, oldPos);
            const uint16_t newKey = buildKey(ix, index, buffer, key, newPos);
            if (newPos == oldPos && compareKeys(key, previousKey, &ix.fileTable[index]) == 0) break;
            if (newKey != 0 && deleteKey(ix, index, key, newPos) != 0) ix.isamError = ROLLBACK_FAILED;
            if (oldKey != 0 && addKey(ix, index, previousKey, oldPos, 0) != 0) ix.isamError = ROLLBACK_FAILED;
            break;
        }
        }
    }
    publishChange();
}

int16_t removeAllKeys(Isam& ix, FileNo dataFile, const uint8_t* buffer, RecordPos pos) {
    uint8_t key[maxKeyLength] = {};
    int i = 0;
    for (; i < maxIndexes; ++i) {
        const FileNo index = dataState(ix, dataFile).indexFilesOf[i];
        if (index < 0) break;
        if (buildKey(ix, index, buffer, key, 0) == 0) continue;   // no key in this index
        const int16_t error = deleteKey(ix, index, key, pos);
        if (error != 0) {
            setIsamError(ix, error, index);
            rollBack(ix, rollbackDelete, dataFile, static_cast<int16_t>(i), buffer, 0, pos);
            return ix.isamError;
        }
    }
    return static_cast<int16_t>(-i);
}

int16_t insertAllKeys(Isam& ix, FileNo dataFile, const uint8_t* buffer, RecordPos pos) {
    uint8_t key[maxKeyLength] = {};
    for (int i = 0; i < maxIndexes; ++i) {
        const FileNo index = dataState(ix, dataFile).indexFilesOf[i];
        if (index < 0) break;
        if (buildKey(ix, index, buffer, key, 0) == 0) continue;
        const int16_t error = addKey(ix, index, key, pos, 0);
        if (error != 0) {
            setIsamError(ix, error, index);
            rollBack(ix, rollbackAdd, dataFile, static_cast<int16_t>(i), buffer, pos, 0);
            return ix.isamError;
        }
    }
    return 0;
}

int16_t changeAllKeys(Isam& ix, FileNo dataFile, const uint8_t* buffer, RecordPos newPos, RecordPos oldPos) {
    // The record's keys as they are (previousKey) and as they become (key);
    // foundKey is left to the searches.
    uint8_t key[maxKeyLength] = {};
    uint8_t previousKey[maxKeyLength] = {};
    int i = 0;
    for (; i < maxIndexes; ++i) {
        const FileNo index = dataState(ix, dataFile).indexFilesOf[i];
        if (index < 0) break;
        const uint16_t oldKey = buildKey(ix, index, dataState(ix, dataFile).currentBuffer, previousKey, oldPos);
        const uint16_t newKey = buildKey(ix, index, buffer, key, newPos);
        if (newPos == oldPos && compareKeys(key, previousKey, &ix.fileTable[index]) == 0) continue;
        if (oldKey != 0) {
            const int16_t error = deleteKey(ix, index, previousKey, oldPos);
            if (error != 0) {
                setIsamError(ix, error, index);
                rollBack(ix, rollbackRewrite, dataFile, static_cast<int16_t>(i), buffer, newPos, oldPos);
                return ix.isamError;
            }
        }
        if (newKey != 0) {
            const int16_t error = addKey(ix, index, key, newPos, 0);
            if (error != 0) {
                setIsamError(ix, error, index);
                // This index lost its old key above; it goes back before the
                // earlier indexes are undone.
                if (oldKey != 0 && addKey(ix, index, previousKey, oldPos, 0) != 0) ix.isamError = ROLLBACK_FAILED;
                rollBack(ix, rollbackRewrite, dataFile, static_cast<int16_t>(i), buffer, newPos, oldPos);
                return ix.isamError;
            }
        }
    }
    return static_cast<int16_t>(-i);
}

void fillSerialField(Isam& ix, FileNo dataFile, uint8_t* buffer) {
    const int16_t offset = ix.fileTable[dataFile].serialOffset;
    if (offset != 0) put32le(buffer + offset - 1, ix.lastSerialNumber);
}

int16_t deleteRecord(Isam& ix, FileNo dataFile) {
    const RecordPos pos = currentPosition(ix, dataFile);
    if (pos == 0) return ix.isamError;
    holdReleases(ix);
    beginWrites();
    // The keys come from the record as the caller last read it.
    const uint8_t* buffer = dataState(ix, dataFile).currentBuffer;
    const int16_t done = removeAllKeys(ix, dataFile, buffer, pos);
    if (done > 0) return afterReleases(ix, ix.isamError);
    startPublishing();
    const int16_t error = releaseRecord(ix, dataFile, pos);
    if (error != 0) {
        setIsamError(ix, error, dataFile);
        restoreReleasedSlot(ix, dataFile, pos, buffer, error);
        rollBack(ix, rollbackDelete, dataFile, static_cast<int16_t>(-done), buffer, 0, pos);
        return afterReleases(ix, ix.isamError);
    }
    // currentRecord and currentBuffer stay on the deleted record, so that the
    // next step goes on from its key. Every write of the deletion is made
    // (on a network share: at the server), then the deletion is durable
    // before any of its locks goes back: nobody builds on a change a power
    // cut could still take away (a slot taken from the chain, a leaf written
    // again). Its locks then go back together; a byte that cannot go back
    // stays held, and the deletion stands.
    const bool written = endWrites();
    publishChange();
    releaseHeld(ix);
    if (!written) return setIsamError(ix, ROLLBACK_FAILED, dataFile);
    return 0;
}

int16_t addRecord(Isam& ix, FileNo dataFile, void* buffer) {
    ix.isamError = 0;
    const FileControl* entry = getFileControl(ix, dataFile);
    if (entry == nullptr) return setIsamError(ix, ix.ioError, dataFile);
    if (entry->header.fileKind != fixedData) return setIsamError(ix, WRONG_FILE_KIND, dataFile);
    uint8_t* record = static_cast<uint8_t*>(buffer);

    const RecordPos pos = newRecord(ix, dataFile);
    if (pos == 0) return setIsamError(ix, ix.ioError, dataFile);
    fillSerialField(ix, dataFile, record);
    // newRecord hands the slot out locked: it is listed without a second lock.
    ix.lockSkipOnce = true;
    if (acquireRecordLock(ix, pos, dataFile) != 0) {
        // The slot is taken already; giving it back keeps the file as it was.
        rollBack(ix, rollbackAdd, dataFile, 0, record, pos, 0);
        return ix.isamError;
    }
    const int16_t writeError = writeRecord(ix, dataFile, pos, record);
    if (writeError != 0) {
        setIsamError(ix, writeError, dataFile);
        rollBack(ix, rollbackAdd, dataFile, 0, record, pos, 0);
        return ix.isamError;
    }
    startPublishing();
    if (insertAllKeys(ix, dataFile, record, pos) != 0) return ix.isamError;
    dataState(ix, dataFile).currentRecord = pos;
    dataState(ix, dataFile).currentBuffer = record;
    publishChange();
    return 0;
}

int16_t rewriteRecord(Isam& ix, FileNo dataFile, const void* buffer) {
    const RecordPos pos = currentPosition(ix, dataFile);
    if (pos == 0) return ix.isamError;
    const uint8_t* record = static_cast<const uint8_t*>(buffer);
    const int16_t done = changeAllKeys(ix, dataFile, record, pos, pos);
    if (done > 0) return ix.isamError;
    startPublishing();
    const int16_t writeError = writeRecord(ix, dataFile, pos, record);
    if (writeError != 0) {
        setIsamError(ix, writeError, dataFile);
        rollBack(ix, rollbackRewrite, dataFile, static_cast<int16_t>(-done), record, pos, pos);
        return ix.isamError;
    }
    dataState(ix, dataFile).currentRecord = pos;
    dataState(ix, dataFile).currentBuffer = record;
    publishChange();
    return 0;
}

}  // namespace ixcore
