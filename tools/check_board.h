// SPDX-License-Identifier: MIT
// The read-only integrity check of a board or of one file set: headers, slots
// and delete chains, every index as a B-link tree, and data against indexes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "isam/isam.h"

namespace ixcore {

// What a finding is about, for the kinds that a live board can show for a
// moment and that the on-line tools look at again under the locks involved.
enum class FindingKind : uint8_t {
    other,               // anything else (headers, tree shape, free list)
    recordWithoutEntry,  // the active record at `record` has no entry in index `index`
    staleEntry,          // index `index` holds `key` for `record`, a deleted slot or one of another key
    slotOffChain,        // the slot at `record` is marked deleted but not on the delete chain
    brokenChain,         // the delete chain leaves the deleted slots or the file
    entryCount,          // the data file's entryCount disagrees with its slots
};

// One thing found wrong: the file (as named to the user), the byte offset in
// it where the wrong value lies, and what is wrong. Findings of a kind other
// than `other` also say which set (its path without extension, as opened)
// and which slot, index and key they concern.
struct CheckProblem {
    std::string file;
    uint64_t offset = 0;
    std::string what;
    FindingKind kind = FindingKind::other;
    std::string setPath;
    uint32_t record = 0;
    int index = -1;
    std::vector<uint8_t> key;
};

struct CheckReport {
    // The problems found, the first listLimit listed; problemCount counts all.
    std::vector<CheckProblem> problems;
    size_t listLimit = 1000;
    uint64_t problemCount = 0;
    // Things worth knowing that are not damage (a legal but unusual state,
    // a check that could not be made because of damage already reported).
    std::vector<std::string> notes;
    std::vector<std::string> filesChecked;
    // Positions on slot boundaries that leaf entries name beyond the data
    // file's slots (past logicalEnd, or past the file's end): what the index
    // proves of records a header no longer covers.
    std::vector<uint32_t> namedPastSlots;
    // Non-empty when the check could not run at all (missing files, bad
    // arguments, the library already started in this process).
    std::string cannotRun;
};

// 0 sound, 1 damaged, 2 the check could not run.
inline constexpr int checkSound = 0;
inline constexpr int checkDamaged = 1;
inline constexpr int checkCannotRun = 2;
int checkExitCode(const CheckReport& report);

// Who may hold the files exclusively while they are checked. A set that
// another program holds so (packsolo's run) is being changed, and is
// refused as in use; ixrepair checks the sets it holds itself.
enum class ExclusiveHolder : uint8_t { refused, theCaller };

// A board directory: VELMOR.CNF there names the data directory, which holds
// FORUM.DAT, the USERS and MEMBER sets and, when present, DUMMYLOK.
CheckReport checkBoard(Isam& ix, const std::string& dir, ExclusiveHolder holder = ExclusiveHolder::refused,
                       size_t listLimit = 1000);
// One file set by its path without extension. USERS, MEMBER and DUMMYLOK
// (by base name, any case) are checked against their definitions; any other
// set is checked for structure only. listLimit: how many problems are listed
// (the on-line check lists all, since it looks at each again).
CheckReport checkFileSet(Isam& ix, const std::string& setPath, ExclusiveHolder holder = ExclusiveHolder::refused,
                         size_t listLimit = 1000);
// A directory is a board, anything else a set path.
CheckReport checkPath(Isam& ix, const std::string& path, size_t listLimit = 1000);

// "file: offset N: what".
std::string formatProblem(const CheckProblem& problem);

}  // namespace ixcore
