// SPDX-License-Identifier: MIT
// What the check says of packnet's intent journal beside a board's sets.
#pragma once

#include <string>

#include "tools/check_board.h"

namespace ixcore {

// The journal in the data directory (dataHost, named as dataLabel): a file
// packnet refuses (a link, not a regular file, more than one name, one of
// the board's files, not writable) is a problem, since packnet then stops
// before its scan; each slot that holds anything is a note, saying what a
// live run's or the next packnet's recovery does with it. A missing
// journal says nothing.
void reportIntentJournal(const std::string& dataHost, const std::string& dataLabel, CheckReport& report);

}  // namespace ixcore
