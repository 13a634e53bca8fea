// SPDX-License-Identifier: MIT
// ixcheck: the integrity checker of a board or of one file set, off-line or
// on a live board (--online); prints one line per problem and a summary,
// exits 0 sound, 1 damaged, 2 when it cannot run. It also carries out
// ixrepair --online, which needs the multi-user library it is built with.
#include <algorithm>
#include <cstdio>
#include <string>

#include "tools/check_board.h"
#include "tools/online_board.h"
#include "tools/repair_board.h"
#include "tools/tool_options.h"

namespace {

const ixcore::ToolUsage usage{
    "ixcheck", "[DIR | SET-PATH]",
    "Checks a board or one file set; one line per problem, then a summary.\n"
    "  DIR       a board directory (default: the current one), found through its VELMOR.CNF\n"
    "  SET-PATH  one file set by its path without extension (e.g. DATA/MEMBER); USERS, MEMBER\n"
    "            and DUMMYLOK are checked against their definitions, any other set for structure\n",
    {{"online", 0, nullptr,
      "check a board in use: every finding looked at again under the locks\n"
      "                         of the records and headers it concerns before it is reported"},
     {"repair", 0, nullptr, "with --online: mend on-line, as ixrepair --online (which runs it)"}},
    "Exit code: 0 sound, 1 damaged, 2 the check could not run (or a usage error).\n",
    1};

}  // namespace

int main(int argc, char** argv) {
    // The library handle of the whole run, in static storage: a stop may exit from within a call.
    static ixcore::Isam ix;
    const ixcore::ToolParse parsed = ixcore::parseToolArgs(usage, argc, argv);
    if (!parsed.run) return parsed.exitCode;
    const std::string target = parsed.args.operands.empty() ? "." : parsed.args.operands[0];
    const bool online = ixcore::hasFlag(parsed.args, "online");
    if (ixcore::hasFlag(parsed.args, "repair")) {
        if (!online) return ixcore::toolUsageError(usage, "--repair goes with --online");
        return ixcore::finishToolOutput(
            "ixrepair", ixcore::printRepairReport("ixrepair", target, ixcore::repairPathOnline(ix, target, stdout)),
            ixcore::repairFailed);
    }
    const ixcore::CheckReport report = online ? ixcore::checkPathOnline(ix, target) : ixcore::checkPath(ix, target);
    const int code = ixcore::checkExitCode(report);
    if (code == ixcore::checkCannotRun) {
        std::fprintf(stderr, "ixcheck: cannot check %s: %s\n", target.c_str(), report.cannotRun.c_str());
        return code;
    }
    // The on-line check lists every finding it looked at again; the output
    // lists the first 1000, as the off-line check does, and counts the rest.
    const size_t listed = std::min<size_t>(report.problems.size(), 1000);
    for (size_t i = 0; i < listed; ++i) std::printf("%s\n", ixcore::formatProblem(report.problems[i]).c_str());
    if (listed < report.problems.size())
        std::printf("note: %zu further problem(s) found but not listed\n", report.problems.size() - listed);
    for (const std::string& n : report.notes) std::printf("note: %s\n", n.c_str());
    if (code == ixcore::checkSound)
        std::printf("ixcheck: %s is sound: %zu file(s) checked, no problems\n", target.c_str(),
                    report.filesChecked.size());
    else
        std::printf("ixcheck: %s is damaged: %llu problem(s) in %zu file(s) checked\n", target.c_str(),
                    static_cast<unsigned long long>(report.problemCount), report.filesChecked.size());
    // A report that did not arrive is a check that could not be told.
    return ixcore::finishToolOutput("ixcheck", code, ixcore::checkCannotRun);
}
