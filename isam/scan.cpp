// SPDX-License-Identifier: MIT
// The scan in key order: one read per leaf and one per record.
//
// It is sound under other processes for the reasons a B-link tree's
// page-at-a-time scan is: keys only ever move right (a split moves the upper
// half of a node to a new node on its right), so every key that is in the
// index throughout the scan and lies in the copied leaf's range was in the
// leaf when it was copied, or lies right of it and is met through the right
// link, which was read together with the keys. Keys entered after the copy
// may be missed; keys removed after it show as records that no longer
// carry their key, which the checked read refuses.
//
// The place lives in the caller's cursor; the index's own current key is
// set only where the scan hands a record out as a step would have, through
// setIndexPosition, so that the library's step from that record (nextRecord)
// starts where it would have after stepping there itself.
#include "isam/scan.h"

#include <cstring>

#include "files/build.h"
#include "files/errors.h"
#include "files/file_control.h"
#include "index/node.h"
#include "index/search.h"
#include "isam/isam.h"
#include "isam/keys.h"
#include "isam/retrieve.h"

namespace ixcore {

namespace {

FileControl* indexOf(Isam& ix, const ScanCursor& cursor) { return &ix.fileTable[cursor.index]; }

// After a read by the library (first or next record), the copy is taken of
// the leaf that read ended in, positioned after the key it handed out. A
// copy that cannot be taken is left empty: the next call then steps through
// the library again.
void copyCurrentLeaf(Isam& ix, ScanCursor& cursor) {
    FileControl* index = indexOf(ix, cursor);
    cursor.next = 0;
    std::memcpy(cursor.lastKey, ix.foundKey, static_cast<size_t>(index->header.keyLength));
    cursor.walk = startWalk(ix, index);
    const NodePos node = index->currentNode;
    if (node == 0 || copyLeaf(ix, index, node, cursor.leaf) != LeafCopyResult::copied) {
        clearLeafCopy(cursor.leaf);
        return;
    }
    while (cursor.next < cursor.leaf.count &&
           compareKeys(copiedKeyAt(cursor.leaf, cursor.next), cursor.lastKey, index) <= 0)
        ++cursor.next;
}

// packsolo: nothing else changes the files, so a record without the key it
// was found by means index and data disagree; a scan going on from that
// record's own key could circle for ever (as nextRecord stops there too).
void checkOwnKey(Isam& ix, const ScanCursor& cursor, const void* buffer, RecordPos pos) {
    if constexpr (!multiUser) {
        const FileNo index = cursor.index;
        if (indexState(ix, index).hasVarSegment) return;
        uint8_t key[maxKeyLength];
        if (buildKey(ix, index, static_cast<const uint8_t*>(buffer), key, pos) == 0 ||
            compareKeys(key, ix.foundKey, &ix.fileTable[index]) != 0)
            fatalStop(FATAL_RECORD_KEY);
    } else {
        (void)cursor, (void)buffer, (void)pos;
    }
}

// The record handed out last is where the library's step starts from, so
// the entry passed by last is read and made the current record, as handing
// it out would have: an entry only the caller's test answered is then read
// and checked as every other. Returns 0 or the read's error (buffer unchanged;
// in packnet a refused read is no error, see below).
int16_t takeUpPassed(Isam& ix, ScanCursor& cursor, void* buffer) {
    if (cursor.passedPos == 0) return 0;
    FileControl* index = indexOf(ix, cursor);
    const size_t keyBytes = static_cast<size_t>(index->header.keyLength);
    std::memcpy(cursor.saved, buffer, cursor.savedBytes);
    std::memcpy(ix.foundKey, cursor.lastKey, keyBytes);
    const int16_t status = readFound(ix, cursor.index, cursor.passedPos, buffer);
    if (status != 0) {
        std::memcpy(buffer, cursor.saved, cursor.savedBytes);
        if constexpr (multiUser) {
            // packnet: the passed record was deleted or changed since the
            // caller judged it. The step then starts from the record handed
            // out before it, which the buffer and the current record still
            // are; the entries passed since come again, and the test passes
            // them or the caller judges them once more.
            cursor.passedPos = 0;
            ix.isamError = 0;
            return 0;
        }
        return status;
    }
    checkOwnKey(ix, cursor, buffer, cursor.passedPos);
    setIndexPosition(ix, index, cursor.passedNode, cursor.passedSlot);
    cursor.passedPos = 0;
    return 0;
}

// The library's step from the last record handed out, and a fresh copy of
// the leaf it ended in.
int16_t stepByLibrary(Isam& ix, ScanCursor& cursor, void* buffer) {
    if (const int16_t taken = takeUpPassed(ix, cursor, buffer); taken != 0) {
        clearLeafCopy(cursor.leaf);
        return taken;
    }
    const int16_t status = nextRecord(ix, cursor.index, buffer);
    if (status == 0) copyCurrentLeaf(ix, cursor);
    else clearLeafCopy(cursor.leaf);
    return status;
}

enum class EntryRead : uint8_t { handedOut, passedBy, askLibrary, failed };

// The entry (the copy's next, key and pos) goes by as one the caller keeps:
// the scan's place moves on as after handing it out.
void passBy(Isam& ix, ScanCursor& cursor, const uint8_t* key, RecordPos pos) {
    FileControl* index = indexOf(ix, cursor);
    ++cursor.next;
    std::memcpy(cursor.lastKey, key, static_cast<size_t>(cursor.leaf.keyLength));
    cursor.passedPos = pos;
    cursor.passedNode = cursor.leaf.node;
    cursor.passedSlot = cursor.next;
    ++cursor.passedOver;
    cursor.walk = startWalk(ix, index);
}

// Reads the record of the copy's next entry into buffer.
EntryRead readEntry(Isam& ix, ScanCursor& cursor, void* buffer, int16_t& status) {
    FileControl* index = indexOf(ix, cursor);
    const size_t keyBytes = static_cast<size_t>(cursor.leaf.keyLength);
    const uint8_t* key = copiedKeyAt(cursor.leaf, cursor.next);
    const RecordPos pos = cursor.leaf.records[static_cast<size_t>(cursor.next)];
    // Keys out of order are the library's to judge.
    if (compareKeys(key, cursor.lastKey, index) <= 0) return EntryRead::askLibrary;
    if (cursor.passBy.passes != nullptr && cursor.passBy.passes(cursor.passBy.context, ix, pos, key)) {
        passBy(ix, cursor, key, pos);
        return EntryRead::passedBy;
    }
    ++cursor.next;
    std::memcpy(cursor.saved, buffer, cursor.savedBytes);
    std::memcpy(ix.foundKey, key, keyBytes);
    status = readFound(ix, cursor.index, pos, buffer);
    if (status == 0) {
        checkOwnKey(ix, cursor, buffer, pos);
        cursor.passedPos = 0;
        std::memcpy(cursor.lastKey, key, keyBytes);
        setIndexPosition(ix, index, cursor.leaf.node, cursor.next);
        cursor.walk = startWalk(ix, index);
        return EntryRead::handedOut;
    }
    // A refused read left its bytes in the buffer; the step that follows
    // goes on from the key of the record handed out before.
    std::memcpy(buffer, cursor.saved, cursor.savedBytes);
    std::memcpy(ix.foundKey, cursor.lastKey, keyBytes);
    if (multiUser && status == RECORD_CHANGED) {
        ++cursor.copyRefusals;
        return EntryRead::askLibrary;
    }
    return EntryRead::failed;
}

}  // namespace

int16_t scanFirst(Isam& ix, ScanCursor& cursor, FileNo index, void* buffer, ScanPassBy passBy) {
    cursor.index = index;
    cursor.started = false;
    cursor.next = 0;
    cursor.copyRefusals = 0;
    cursor.passBy = passBy;
    cursor.passedOver = 0;
    cursor.passedPos = 0;
    clearLeafCopy(cursor.leaf);
    const FileControl* entry = getFileControl(ix, index);
    if (entry == nullptr || entry->header.fileKind != indexFile) return firstRecord(ix, index, buffer);
    cursor.savedBytes = dataFileControl(ix, index).header.recordLength;
    const int16_t status = firstRecord(ix, index, buffer);
    if (cursor.savedBytes > scanSavedRecordBytes || indexState(ix, index).hasVarSegment) return status;
    if (status != 0) return status;
    // Every later record is handed out by the key of the one before it, so
    // the first must carry its own key too.
    checkOwnKey(ix, cursor, buffer, dataState(ix, dataFileOf(ix, index)).currentRecord);
    cursor.started = true;
    copyCurrentLeaf(ix, cursor);
    return 0;
}

int16_t scanNext(Isam& ix, ScanCursor& cursor, void* buffer) {
    cursor.passedOver = 0;
    if (!cursor.started) return nextRecord(ix, cursor.index, buffer);
    ix.isamError = 0;
    for (;;) {
        while (cursor.next < cursor.leaf.count) {
            int16_t status = 0;
            switch (readEntry(ix, cursor, buffer, status)) {
            case EntryRead::handedOut:
                return 0;
            case EntryRead::passedBy:
                continue;
            case EntryRead::failed:
                return status;
            case EntryRead::askLibrary:
                return stepByLibrary(ix, cursor, buffer);
            }
        }
        if (cursor.leaf.node == 0) return stepByLibrary(ix, cursor, buffer);
        if (cursor.leaf.rightLink == 0) return setIsamError(ix, NO_RECORD, cursor.index);
        // Empty leaves stay linked after deletions: the walk passes them, and
        // a chain of leaves that never ends stops the program.
        stepWalk(ix, cursor.walk);
        const NodePos right = cursor.leaf.rightLink;
        cursor.next = 0;
        if (copyLeaf(ix, indexOf(ix, cursor), right, cursor.leaf) != LeafCopyResult::copied)
            return stepByLibrary(ix, cursor, buffer);
    }
}

IndexedSlots indexedSlotsOf(Isam& ix, FileNo index) {
    const FileControl* entry = getFileControl(ix, index);
    if (entry == nullptr || entry->header.fileKind != indexFile || indexState(ix, index).hasVarSegment) return {};
    IndexedSlots found;
    found.slots = slotRangeOf(dataFileControl(ix, index).header);
    found.keyLength = static_cast<uint16_t>(entry->header.keyLength);
    return found;
}

SlotPassEnd passIndexedSlots(Isam& ix, FileNo index, const SlotRange& slots, SlotVisitor visit, void* context) {
    const SlotPassEnd end = passSlots(ix, &dataFileControl(ix, index), slots, visit, context);
    ix.ioError = 0;
    return end;
}

}  // namespace ixcore
