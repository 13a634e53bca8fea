// SPDX-License-Identifier: MIT
// Runs of a pack program killed before one of its writes, as the crash tests
// make them: their boards, the complete run they are judged against, the
// kill points, the run to the kill, and the memberships a run leaves.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace ixtest {

// The fixtures' clock, at which the crash tests pack: their runs wait on no
// lock, so a frozen clock is safe.
inline constexpr const char* crashClock = "2026-12-22 12:00:00";
inline constexpr int32_t crashNow = 1797940800;

// mkboard's options for a board whose every membership is stale at crashNow
// (too few users for the board's fixed cases): packsolo frees all leaves but
// the last of each index and both roots collapse; packnet empties the leaves.
std::vector<std::string> emptiedBoardOptions();

// A crash test's board in dir: a copy of the fixture, or mkboard's board with
// these options when there is none; without the fixture's notes.
void makeCrashBoard(const char* fixture, const std::vector<std::string>& mkboard, const std::string& dir);

// Writes the tree's files below dir (directories made as needed).
void restoreTree(const std::string& dir, const FileTree& files);

// Runs program ("30") in dir until the kill hook stops it; returns the
// signal that ended it (0 when it exited), its output and error in out.
int runToKill(const std::string& programPath, const std::string& dir, const std::vector<std::string>& env,
              std::string& out);

// The number of writes of a complete run ("30") in dir, its output in out.
uint64_t writesOfRun(const std::string& program, const std::string& dir, const std::vector<std::string>& env,
                     const std::string& report, std::string& out);

using Memberships = std::map<uint32_t, std::vector<uint8_t>>;

// What an uninterrupted run ("30") makes of a board: every kill is judged
// against it.
struct CompleteRun {
    uint64_t writes = 0;
    std::string out;
    FileTree after;
    Memberships remaining;
};

// The board before restored in tmp/complete and run there to its end; a
// fatal failure when the run writes fewer than six times (too few to kill
// it anywhere of interest).
void runComplete(const std::string& program, const FileTree& before, const std::string& tmp,
                 const std::vector<std::string>& env, CompleteRun& complete);

// The board before restored in run and the program killed there before its
// write n; its output in out. A fatal failure unless SIGKILL ended it.
void killBeforeWrite(const std::string& program, uint64_t n, const std::string& run, const FileTree& before,
                     const std::vector<std::string>& env, std::string& out);

// IXCORE_CRASH_EVERY_WRITE set: every write is a kill point.
bool everyWrite();

// The kill points: every write, or a sample that keeps the first and the
// last writes (opening, first change; closing) and spreads the rest.
std::vector<uint64_t> killPoints(uint64_t writes, unsigned sample);

// The active slots of MEMBER.DAT by position: what a pack run leaves of the
// memberships, whatever the order of its delete chain or the shape of its
// indexes.
Memberships memberships(const std::string& dir);

// A set file (.DAT or .IDX of a set: not FORUM.DAT) whose header says it is
// being changed (updateFlag not 0).
bool marked(const std::string& name, const std::vector<uint8_t>& bytes);

// Equal, or equal but for the file mode that an open records in the host
// header (bytes 8-9) when it differs from the mode stored there.
bool sameButOpenMode(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// The library's own verdict on opening the MEMBER set in dir: 0, or its error.
int16_t memberOpenError(const std::string& dir);

// The listing lines of a run's output that stand as deletions: every one not
// followed by a "(kept: ...)" line (a kept membership was not deleted; an
// unfinished one is left recorded for the next run to finish).
std::multiset<std::string> listedDeletions(const std::string& out);

// The slots of an intent journal that hold an intent (none for a missing file).
std::vector<unsigned> intentsIn(const std::string& journal);

// A journal slot's checksum over bytes 0-123 made again (FNV-1a, written
// here from the format, not taken from the library), so that a slot changed
// on purpose is judged by its fields.
void resignIntentSlot(uint8_t (&slot)[128]);

}  // namespace ixtest
