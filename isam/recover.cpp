// SPDX-License-Identifier: MIT
// Finishing a half-done deletion found in the intent journal. A deletion
// removes the record's keys index by index, then marks the slot deleted with
// a link to the chain's head, then writes the header that makes it the head;
// a run that died anywhere in between left a prefix of these steps (or, when
// its undo was cut short too, some keys put back). Each step is done again
// only where it is missing, so finishing is safe to repeat.
#include "isam/recover.h"

#include <cstring>

#include "files/bytes.h"
#include "files/errors.h"
#include "files/file_control.h"
#include "files/file_io.h"
#include "index/delete.h"
#include "isam/intents.h"
#include "isam/isam.h"
#include "isam/keys.h"
#include "locks/byte_locks.h"
#include "records/records.h"

namespace ixcore {

namespace {

constexpr unsigned chainLinkSize = 5;   // deleted mark, then the next slot's position

// Takes out every key the image gives that an index still holds for pos. A
// key absent (4) or held by another record (3) is not ours to remove.
int16_t removeKeysLeft(Isam& ix, FileNo dataFile, const uint8_t* image, RecordPos pos, bool& removedAny) {
    for (int i = 0; i < maxIndexes; ++i) {
        const FileNo index = dataState(ix, dataFile).indexFilesOf[i];
        if (index < 0) break;
        uint8_t key[maxKeyLength];
        if (buildKey(ix, index, image, key, 0) == 0) continue;
        const int16_t error = deleteKey(ix, index, key, pos);
        if (error == 0) removedAny = true;
        else if (error != KEY_NOT_FOUND && error != KEY_OTHER_RECORD) return error;
    }
    return 0;
}

// The slot step of the deletion, for a slot that reads as the image
// (active) or as its deleted form (released, maybe not yet on the chain).
// The slot's own lock is held on entry and given up on every path.
FinishOutcome releaseSlotLeft(Isam& ix, FileNo dataFile, FileControl* data, RecordPos pos, bool active,
                              bool removedKeys, int16_t& error) {
    bool chained = false;
    if (!active) {
        error = onDeleteChain(ix, data, pos, chained);
        if (error != 0) {
            unlockRecord(ix, data, pos);
            return FinishOutcome::failed;
        }
    }
    if (chained) {
        unlockRecord(ix, data, pos);
        flushDiskBuffers();
        return removedKeys ? FinishOutcome::finished : FinishOutcome::alreadyDone;
    }
    // Off the chain nobody can take the slot, so the walk's verdict holds.
    // The release pushes it (and gives up its lock), with entryCount one
    // less: a release cut short never wrote its header.
    error = releaseRecord(ix, dataFile, pos);
    if (error != 0) {
        unlockRecord(ix, data, pos);
        return FinishOutcome::failed;
    }
    flushDiskBuffers();
    return FinishOutcome::finished;
}

}  // namespace

// Whether pos is on the data file's delete chain, walked under the header
// lock from the header as on disk now. A chain that leaves the file or does
// not end is CHAIN_DAMAGED.
int16_t onDeleteChain(Isam& ix, FileControl* data, RecordPos pos, bool& found) {
    found = false;
    if (const int16_t error = lockRecord(ix, data, 0)) return error;
    int16_t error = readHeaders(ix, data);
    const FileHeader& h = data->header;
    // No chain is longer than the file has slots.
    uint64_t stepsLeft = h.recordLength == 0 ? 0 : uint64_t{h.logicalEnd} / h.recordLength + 1;
    for (RecordPos at = h.freeListHead; error == 0 && at != 0 && !found; --stepsLeft) {
        if (stepsLeft == 0 || at > h.logicalEnd) {
            error = setIoError(ix, CHAIN_DAMAGED);
            break;
        }
        if (at == pos) {
            found = true;
            break;
        }
        uint8_t link[chainLinkSize] = {};
        error = blockIo(ix, ioRead, data, at, link, chainLinkSize);
        if (error == 0 && link[0] != deletedMark) error = setIoError(ix, CHAIN_DAMAGED);
        at = get32le(link + 1);
    }
    unlockRecord(ix, data, 0);
    return error;
}

int16_t checkSlotOf(Isam& ix, FileNo dataFile, RecordPos pos, uint16_t recordLength, const char*& why) {
    why = "";
    FileControl* data = getFileControl(ix, dataFile);
    if (data == nullptr) return ix.ioError;
    if (data->header.fileKind != fixedData) return setIoError(ix, WRONG_FILE_KIND);
    if (recordLength != data->header.recordLength) {
        why = "its record length is not the set's";
        return 0;
    }
    if (const int16_t error = lockRecord(ix, data, 0)) return error;
    const int16_t error = readHeaders(ix, data);
    unlockRecord(ix, data, 0);
    if (error != 0) return error;
    const uint32_t first = firstSlotOf(recordLength);
    const uint64_t slotEnd = uint64_t{pos} + recordLength - 1;
    if (pos < first) why = "its position lies in the header area";
    else if ((pos - first) % recordLength != 0) why = "its position is not on a slot boundary";
    else if (slotEnd > data->header.logicalEnd) why = "its position lies past the set's logical end";
    return 0;
}

FinishOutcome finishDeletion(Isam& ix, FileNo dataFile, RecordPos pos, const uint8_t* image, int16_t& error,
                             BeforeFinish before, void* context) {
    error = 0;
    FileControl* data = getFileControl(ix, dataFile);
    if (data == nullptr || data->header.fileKind != fixedData) {
        error = data == nullptr ? ix.ioError : setIoError(ix, WRONG_FILE_KIND);
        return FinishOutcome::failed;
    }
    const uint16_t length = data->header.recordLength;
    // Every change below is made under the slot's own lock, as a deleter's.
    if ((error = lockRecord(ix, data, pos)) != 0) return FinishOutcome::failed;
    uint8_t slot[intentImageMax];
    if (length > sizeof slot || (error = readRecord(ix, dataFile, pos, slot)) != 0) {
        if (error == 0) error = setIoError(ix, RECORD_TOO_SHORT);
        unlockRecord(ix, data, pos);
        return FinishOutcome::failed;
    }
    // Active with the image's bytes: ours, its release not begun. Deleted
    // with the image's bytes past the chain link: ours, released at least in
    // part. Anything else is a record added to the slot after our deletion.
    const bool active = slot[0] != deletedMark && std::memcmp(slot, image, length) == 0;
    const bool released = slot[0] == deletedMark &&
                          (length <= chainLinkSize ||
                           std::memcmp(slot + chainLinkSize, image + chainLinkSize, length - chainLinkSize) == 0);
    if (!active && !released) {
        unlockRecord(ix, data, pos);
        return FinishOutcome::notThere;
    }
    if (before != nullptr && !before(context, active)) {
        unlockRecord(ix, data, pos);
        return FinishOutcome::declined;
    }
    bool removedKeys = false;
    if ((error = removeKeysLeft(ix, dataFile, image, pos, removedKeys)) != 0) {
        unlockRecord(ix, data, pos);
        flushDiskBuffers();
        return FinishOutcome::failed;
    }
    return releaseSlotLeft(ix, dataFile, data, pos, active, removedKeys, error);
}

}  // namespace ixcore
