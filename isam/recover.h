// SPDX-License-Identifier: MIT
// Finishing a deletion that a dead run recorded in the intent journal and
// left half done, under the record, node and header locks of a live board.
#pragma once

#include <cstdint>

#include "files/file_control.h"
#include "files/types.h"
#include "isam/isam.h"

namespace ixcore {

enum class FinishOutcome : uint8_t {
    finished,      // something of the deletion was left and has been done now
    alreadyDone,   // the deletion was complete: keys gone, slot on the delete chain
    notThere,      // the slot holds another record now: nothing of ours to finish
    failed,        // a step failed (error given): the intent must stay
    declined,      // ours, but the caller's check before the first change said no
};

// Called under the slot's lock once the slot is seen to hold the image
// (active: its release not begun) or its released form, before any change:
// false leaves everything as it is.
using BeforeFinish = bool (*)(void* context, bool active);

// Finishes the deletion of the record at pos of the fixed-length data file,
// whose image (recordLength bytes, as its deleter read it) gives its keys.
// Every step tolerates its work being done already, so that a finish cut
// short is finished by the next run: each index loses the record's key if it
// still has it, and the slot is released unless it is on the delete chain.
// A slot that is active with other bytes is another record and is left.
FinishOutcome finishDeletion(Isam& ix, FileNo dataFile, RecordPos pos, const uint8_t* image, int16_t& error,
                             BeforeFinish before = nullptr, void* context = nullptr);

// Whether pos is a slot of the fixed-length data file whose records are
// recordLength bytes: on a slot boundary past the header area, the whole
// slot at or below logicalEnd (the header read again, under its lock). 0
// with why empty when it is, 0 with why set when not, or an I/O error.
int16_t checkSlotOf(Isam& ix, FileNo dataFile, RecordPos pos, uint16_t recordLength, const char*& why);

// Whether pos is on the data file's delete chain, walked under the header
// lock (taken and given back here) from the header as on disk now. A chain
// that leaves the file or does not end is CHAIN_DAMAGED.
int16_t onDeleteChain(Isam& ix, FileControl* data, RecordPos pos, bool& found);

}  // namespace ixcore
