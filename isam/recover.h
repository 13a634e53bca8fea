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
};

// Finishes the deletion of the record at pos of the fixed-length data file,
// whose image (recordLength bytes, as its deleter read it) gives its keys.
// Every step tolerates its work being done already, so that a finish cut
// short is finished by the next run: each index loses the record's key if it
// still has it, and the slot is released unless it is on the delete chain.
// A slot that is active with other bytes is another record and is left.
FinishOutcome finishDeletion(Isam& ix, FileNo dataFile, RecordPos pos, const uint8_t* image, int16_t& error);

// Whether pos is on the data file's delete chain, walked under the header
// lock (taken and given back here) from the header as on disk now. A chain
// that leaves the file or does not end is CHAIN_DAMAGED.
int16_t onDeleteChain(Isam& ix, FileControl* data, RecordPos pos, bool& found);

}  // namespace ixcore
