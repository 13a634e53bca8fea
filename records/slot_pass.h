// SPDX-License-Identifier: MIT
// A pass over the slots of a fixed-length data file in large reads that
// leave the block cache as it is: every whole slot up to the logical end,
// in order, each handed to the caller once.
#pragma once

#include <cstdint>

#include "files/file_control.h"
#include "files/file_header.h"
#include "files/types.h"
#include "records/records.h"

namespace ixcore {

// The slots of a fixed-length data file as a pass reads them: slot n lies at
// firstSlot + n × recordLength, and wholeSlots counts those whose every byte
// lies within the logical end. All 0 for a file of another kind, a header
// that names no record length or an end before the first slot.
struct SlotRange {
    RecordPos firstSlot = 0;
    uint16_t recordLength = 0;
    uint32_t wholeSlots = 0;
};

SlotRange slotRangeOf(const FileHeader& h);

// Handed each slot of a pass in turn: its number and its recordLength bytes
// as read (the first one deletedMark for a deleted slot), valid for the call.
using SlotVisitor = void (*)(void* context, uint32_t slot, const uint8_t* bytes);

enum class SlotPassEnd : uint8_t { complete, readFailed, noRoom };

// Reads the range's slots in pieces of whole slots of at most 65535 bytes
// through passingRead, and hands each slot to visit in order. A failed read
// ends the pass (readFailed, its error in ioError): the slots handed out
// before stay handed out, none after it is. noRoom: no memory for a piece,
// nothing read. Takes no lock and reads no header: the range is as the
// caller's header image gave it, and the bytes are as they stood when read.
SlotPassEnd passSlots(RecordLayer& ix, FileControl* data, const SlotRange& range, SlotVisitor visit, void* context);

}  // namespace ixcore
