// SPDX-License-Identifier: MIT
// The slot-by-slot pass over a fixed-length data file, in pieces of whole
// slots that go past the block cache.
#include "records/slot_pass.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>

#include "files/file_io.h"

namespace ixcore {

namespace {

// passingRead's largest transfer.
constexpr uint32_t passPieceBytes = 65535;

}  // namespace

SlotRange slotRangeOf(const FileHeader& h) {
    if (h.fileKind != fixedData || h.recordLength == 0) return {};
    const int32_t end = static_cast<int32_t>(h.logicalEnd);
    const uint32_t first = firstSlotOf(h.recordLength);
    if (end < 0 || static_cast<uint32_t>(end) + 1 < first) return {};
    return {first, h.recordLength, (static_cast<uint32_t>(end) + 1 - first) / h.recordLength};
}

SlotPassEnd passSlots(RecordLayer& ix, FileControl* data, const SlotRange& range, SlotVisitor visit, void* context) {
    if (range.wholeSlots == 0 || range.recordLength == 0) return SlotPassEnd::complete;
    const uint32_t slotsPerRead = passPieceBytes / range.recordLength;
    // Left uninitialised: every byte handed out was read first.
    std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[size_t{slotsPerRead} * range.recordLength]);
    if (!piece) return SlotPassEnd::noRoom;
    for (uint32_t slot = 0; slot < range.wholeSlots;) {
        const uint32_t count = std::min(slotsPerRead, range.wholeSlots - slot);
        const RecordPos pos = range.firstSlot + slot * range.recordLength;
        if (passingRead(ix, data, pos, piece.get(), static_cast<uint16_t>(count * range.recordLength)) != 0)
            return SlotPassEnd::readFailed;
        for (uint32_t i = 0; i < count; ++i) visit(context, slot + i, piece.get() + size_t{i} * range.recordLength);
        slot += count;
    }
    return SlotPassEnd::complete;
}

}  // namespace ixcore
