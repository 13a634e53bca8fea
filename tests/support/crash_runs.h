// Runs of a pack program killed before one of its writes, as the crash tests
// make them: the kill points, the run to the kill, the write count of a
// complete run, and the memberships a run leaves.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace ixtest {

// Writes the tree's files below dir (directories made as needed).
void restoreTree(const std::string& dir, const FileTree& files);

// Runs program ("30") in dir until the kill hook stops it; returns the
// signal that ended it (0 when it exited), its output and error in out.
int runToKill(const std::string& programPath, const std::string& dir, const std::vector<std::string>& env,
              std::string& out);

// The number of writes of a complete run ("30") in dir, its output in out.
uint64_t writesOfRun(const std::string& program, const std::string& dir, const std::vector<std::string>& env,
                     const std::string& report, std::string& out);

// IXCORE_CRASH_EVERY_WRITE set: every write is a kill point.
bool everyWrite();

// The kill points: every write, or a sample that keeps the first and the
// last writes (opening, first change; closing) and spreads the rest.
std::vector<uint64_t> killPoints(uint64_t writes, unsigned sample);

// The active slots of MEMBER.DAT by position: what a pack run leaves of the
// memberships, whatever the order of its delete chain or the shape of its
// indexes.
using Memberships = std::map<uint32_t, std::vector<uint8_t>>;
Memberships memberships(const std::string& dir);

// The listing lines of a run's output that stand as deletions: every one not
// followed by a "(kept: ...)" line (a kept membership was not deleted; an
// unfinished one is left recorded for the next run to finish).
std::multiset<std::string> listedDeletions(const std::string& out);

// The slots of an intent journal that hold an intent (none for a missing file).
std::vector<unsigned> intentsIn(const std::string& journal);

}  // namespace ixtest
