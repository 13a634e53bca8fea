// SPDX-License-Identifier: MIT
// Walks a program owns: through one index in key order, a leaf at a time,
// and slot by slot through the fixed-length data file under an index.
#pragma once

#include <cstddef>
#include <cstdint>

#include "files/types.h"
#include "index/leaf_copy.h"
#include "index/pool.h"
#include "isam/isam.h"
#include "records/slot_pass.h"

namespace ixcore {

// Longest record the walk keeps a copy of; a data file of longer records
// is walked by the library's steps alone.
inline constexpr size_t scanSavedRecordBytes = 4096;

// The caller's test of an entry the walk may pass by unread: true when the
// caller knows already what it would do with the record at pos whose index
// entry is key, and that it would keep it as it is. Such an entry counts as
// handed out (passedOver) and its record is not read. The walk knows
// nothing of why; the test must not call the library on the walk's index.
struct ScanPassBy {
    bool (*passes)(const void* context, Isam& ix, RecordPos pos, const uint8_t* key) = nullptr;
    const void* context = nullptr;
};

// The walk's place, owned by its caller: a copy of the leaf it is in, the
// next entry of that copy to hand out, and the key it handed out last. Each
// key handed out is strictly greater than the one before. scanFirst sets it
// up; the caller reads copyRefusals and passedOver, the rest is the walk's.
// A cursor is not copied (it is large, and touched only where written).
struct ScanCursor {
    FileNo index = -1;
    LeafCopy leaf;
    int16_t next = 0;
    bool started = false;
    uint8_t lastKey[maxKeyLength] = {};
    NodeWalk walk{};
    size_t savedBytes = 0;
    uint8_t saved[scanSavedRecordBytes];   // the caller's record as it was before a read that was refused
    // Records of a copied leaf refused because they changed after the copy
    // was taken (packnet), each then left to the library's step; counted
    // from scanFirst.
    uint64_t copyRefusals = 0;
    // Entries the caller's test passes go by unread, each as if handed out.
    // passedOver counts those of the last scanFirst or scanNext.
    ScanPassBy passBy{};
    uint64_t passedOver = 0;
    // The entry passed by last since a record was handed out (passedPos 0:
    // none), where the library's step must start from (lastKey is its key).
    RecordPos passedPos = 0;
    NodePos passedNode = 0;
    int16_t passedSlot = 0;
};

// The first record of the index into buffer (as firstRecord), then the copy
// of its leaf. Returns 0 or the ISAM error of the read (NO_RECORD: none).
// With a pass-by test, the entries it passes are stepped over without
// reading their records.
int16_t scanFirst(Isam& ix, ScanCursor& cursor, FileNo index, void* buffer, ScanPassBy passBy = {});

// The record of the next key: from the copy while it lasts, then from the
// leaf its right link names, read once. The record read is checked as every
// read through an index is (packnet: still carrying the key it was found
// by); whatever the copy cannot answer for sure (a record changed since the
// copy, a node that is no leaf, a failed node read, keys out of order) is
// answered by nextRecord from the last record handed out, and the copy is
// taken afresh from where that step ended. The caller keeps the buffer's key
// fields as the last record left them, as for nextRecord. Entries the test
// passes before the record handed out (or the end) are counted in
// passedOver; when the library must step after them, the last one passed is
// read first, so that the step starts where it would have without the test
// (packnet: when that record was deleted or changed meanwhile, the step
// starts from the record handed out before, and the entries passed since
// come again).
int16_t scanNext(Isam& ix, ScanCursor& cursor, void* buffer);

// The slots of the data file under an index, for a pass over them, and the
// index's key length. slots.wholeSlots is 0 when there is nothing a pass can
// give: no open index, keys that read variable fields (a slot's bytes alone
// do not give its key), a data file of variable-length records, or no whole
// slot within the logical end.
struct IndexedSlots {
    SlotRange slots;
    uint16_t keyLength = 0;
};
IndexedSlots indexedSlotsOf(Isam& ix, FileNo index);

// One pass over those slots (passSlots: pieces of whole slots up to 64 KiB
// that go past the block cache), each handed to visit. The pass is no read
// of the library's: whatever it met, ioError is 0 on return, and no current
// record or lock changes.
SlotPassEnd passIndexedSlots(Isam& ix, FileNo index, const SlotRange& slots, SlotVisitor visit, void* context);

}  // namespace ixcore
