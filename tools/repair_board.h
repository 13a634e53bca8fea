// SPDX-License-Identifier: MIT
// The repair of a board or of one file set after a stopped run: the data
// file's delete chain and counts rebuilt from its slots, every index rebuilt
// from the active records, the marks cleared, the original files kept.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "isam/isam.h"

namespace ixcore {

struct RepairReport {
    // What was found and done, in order, one line each.
    std::vector<std::string> done;
    // One line per set that could not be repaired, saying why; such a set is
    // left as it was.
    std::vector<std::string> unrepaired;
    // The checker's verdict afterwards: its problems (the first ones listed)
    // and their count.
    std::vector<std::string> remaining;
    uint64_t remainingCount = 0;
    // Non-empty when the repair could not run at all (bad arguments, a
    // missing file, a file another program has open); nothing was changed.
    std::string cannotRun;
};

// 0 sound afterwards, 1 something could not be repaired, 2 it could not run.
inline constexpr int repairSound = 0;
inline constexpr int repairFailed = 1;
inline constexpr int repairCannotRun = 2;
int repairExitCode(const RepairReport& report);

// A board directory (found through its VELMOR.CNF): the MEMBER and USERS
// sets and, when present, DUMMYLOK. Each line of `done` is also written to
// progress (when given) as it happens, so that a stopped repair still tells
// where the kept copies are.
RepairReport repairBoard(Isam& ix, const std::string& dir, FILE* progress);
// One file set by its path without extension (a trailing .DAT or .IDX is
// accepted). USERS, MEMBER and DUMMYLOK by base name; another set only when
// it has no index file, since its keys cannot be built without a definition.
RepairReport repairFileSet(Isam& ix, const std::string& setPath, FILE* progress);
// A directory is a board, anything else a set path.
RepairReport repairPath(Isam& ix, const std::string& path, FILE* progress);

}  // namespace ixcore
