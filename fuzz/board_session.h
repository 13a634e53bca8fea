// SPDX-License-Identifier: MIT
// One library session on a written board, as the pack run opens it: start,
// the lock file (packnet), MEMBER and USERS, and a close that leaves no handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "pack/board.h"
#include "isam/isam.h"

namespace ixfuzz {

struct Session {
    bool memberOpen = false;
    bool usersOpen = false;
    // Steps a scan through one index may take: every step of a sound walk
    // reaches a new entry, and no entry is shorter than 5 bytes, so more
    // steps than this mean the walk does not end.
    uint32_t stepLimit = 0;
};

// Starts the library and opens what opens of sets, fresh definitions;
// refusals are answers, not findings. The lock file is written from
// soundLockFile() first.
Session openSession(ixcore::Isam& ix, ixcore::BoardSets& sets, const Board& board, const std::string& dir);

// closeAllFiles, then the DOS handles a failed close left open.
void closeSession(ixcore::Isam& ix);

// Ends the process as a finding: the message names what went wrong.
[[noreturn]] void finding(const char* what);

}  // namespace ixfuzz
