// SPDX-License-Identifier: MIT
// The check and the repair of a live board: the off-line checker's findings
// looked at again, and mended, under the record, node and header locks that
// packnet and the other programs of the board take.
#pragma once

#include <cstdio>
#include <string>

#include "tools/check_board.h"
#include "tools/repair_board.h"
#include "isam/isam.h"

namespace ixcore {

// The checker's verdict on a board that may be changing: each finding of a
// torn read is looked at again under the locks of the slot, index and header
// it concerns (or, for the shape of headers and trees, which no lock holds
// still, by fresh reads), and only what is still wrong is reported. A note
// tells how many findings went away.
CheckReport checkPathOnline(Isam& ix, const std::string& path);

// Mends what a dead process can leave on a live board, one fix under one
// slot's or header's lock at a time: an index entry naming a released slot
// or one of another key goes, an active record's missing key goes in, a
// released slot off the delete chain goes on it, a wrong entryCount is set
// from the slots. No record is dropped. What cannot be mended on-line (a
// broken chain, a damaged tree or header) is listed in `unrepaired`, for the
// off-line ixrepair. `remaining` is checkPathOnline's verdict afterwards.
RepairReport repairPathOnline(Isam& ix, const std::string& path, FILE* progress);

// The repair's verdict printed as ixrepair prints it (what could not be
// mended on standard error, what remains and a summary on standard output);
// returns the exit code (repairExitCode's).
int printRepairReport(const char* program, const std::string& target, const RepairReport& report);

}  // namespace ixcore
