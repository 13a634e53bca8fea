// SPDX-License-Identifier: MIT
// ixstat: what a board's file sets hold (counts, index depth and fill, free
// nodes) and how many memberships a pack of N days would delete; reads
// only, with shared opens, so it works on a board in use.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pack/date_rule.h"
#include "platform/dos.h"
#include "tools/set_stats.h"
#include "tools/tool_files.h"
#include "tools/tool_options.h"

namespace {

using namespace ixcore;

// Gathers the statistics of a board directory or of one file set and prints them as JSON, as an
// age chart or as plain text. The options are checked against the target first, since day counts
// and ages apply to a directory only. The gathered result is then tested for what could not be
// read at all, which ends with 2 and leaves standard output empty, and for problems or marks,
// which give 1 but still let the numbers out.
const ToolUsage usage{
    "ixstat", "[--json] [--days N] [--ages] [DIR | SET-PATH]",
    "Tells what a board (DIR, default the current directory, through its VELMOR.CNF) or one\n"
    "file set (SET-PATH, its path without extension) holds: for each data file its record\n"
    "length, slots, active records, deleted slots, the delete chain and its mark; for each\n"
    "index its key, depth, nodes and fill per level, empty leaves and keys, and the free nodes.\n"
    "Every file is opened read-only with deny-none sharing; nothing is written.\n",
    {{"json", 0, nullptr, "one JSON object on standard output (fields in ixstat(1))"},
     {"days", 0, "N", "for a board: how many memberships a pack of N days would delete now"},
     {"ages", 0, nullptr,
      "for a board: the memberships' ages as a chart, active forums beside\n"
      "                         inactive ones, and what a pack of 30, 60, 90, 180, 365 (and N) days deletes"}},
    "Exit code: 0 done, 1 a file could not be read as this format (partial numbers; run\n"
    "ixcheck) or is marked, so that the pack programs refuse it (run ixrepair), 2 it cannot\n"
    "run (a missing file, a file held exclusively, output that cannot be written, a usage error).\n",
    1};

// A day count as the pack run takes it, but whole: a sign and digits only.
bool readDays(const std::string& text, int32_t& days) {
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    // Text after the number shows through end: "30x" stops at the x and "7.5" at the point. A
    // number too large for a long comes back from strtol as the largest or smallest long, so the
    // range test refuses it too, before the cast could cut it short.
    if (text.empty() || *end != '\0' || v == 0 || v > maxDayCount || v < -maxDayCount) return false;
    days = static_cast<int32_t>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const ToolParse parsed = parseToolArgs(usage, argc, argv);
    if (!parsed.run) return parsed.exitCode;
    const std::string target = parsed.args.operands.empty() ? "." : parsed.args.operands[0];
    // Zero stands for no count given; readDays refuses an explicit 0, so the two cannot be
    // confused.
    int32_t days = 0;
    if (const std::string* text = optionValue(parsed.args, "days")) {
        if (!readDays(*text, days)) return toolUsageError(usage, "--days wants a day count from 1 to 24855 (or its negative)");
        if (!isDirectory(target)) return toolUsageError(usage, "--days counts for a board directory, not a set");
    }
    const bool ages = hasFlag(parsed.args, "ages");
    if (ages && !isDirectory(target)) return toolUsageError(usage, "--ages counts for a board directory, not a set");
    BoardStats stats;
    // Whatever is not a directory is taken as a set path, a mistyped directory name included.
    if (isDirectory(target)) stats = boardStats(target, days, dosTimeNow(), ages);
    else stats.sets.push_back(setStats(target));
    if (!stats.cannotRun.empty()) {
        std::fprintf(stderr, "ixstat: %s\n", stats.cannotRun.c_str());
        return 2;
    }
    bool problems = false;
    // The first unreadable set ends the run with 2, even when an earlier set had problems that
    // would give 1.
    for (const SetStats& s : stats.sets) {
        if (!s.cannotRead.empty()) {
            std::fprintf(stderr, "ixstat: %s\n", s.cannotRead.c_str());
            return 2;
        }
        problems = problems || !s.problems.empty();
    }
    problems = problems || anyMarked(stats);
    // With both flags given, --json wins over the chart.
    const std::string out = hasFlag(parsed.args, "json") ? statsJson(stats)
                            : ages ? agesText(stats, chartStyleForStdout()) + statsWarnings(stats)
                                   : statsText(stats);
    std::fputs(out.c_str(), stdout);
    // The last argument, 2, matches the usage text's exit code for output that cannot be written.
    return finishToolOutput("ixstat", problems ? 1 : 0, 2);
}
