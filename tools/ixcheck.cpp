// ixcheck: the read-only integrity checker of a board or of one file set;
// prints one line per problem and a summary, exits 0 sound, 1 damaged, 2
// when it cannot run.
#include <cstdio>
#include <string>

#include "tools/check_board.h"
#include "tools/tool_options.h"

namespace {

const ixcore::ToolUsage usage{
    "ixcheck", "[DIR | SET-PATH]",
    "Checks a board or one file set, reading only; one line per problem, then a summary.\n"
    "  DIR       a board directory (default: the current one), found through its VELMOR.CNF\n"
    "  SET-PATH  one file set by its path without extension (e.g. DATA/MEMBER); USERS, MEMBER\n"
    "            and DUMMYLOK are checked against their definitions, any other set for structure\n",
    {},
    "Exit code: 0 sound, 1 damaged, 2 the check could not run (or a usage error).\n",
    1};

}  // namespace

int main(int argc, char** argv) {
    const ixcore::ToolParse parsed = ixcore::parseToolArgs(usage, argc, argv);
    if (!parsed.run) return parsed.exitCode;
    const std::string target = parsed.args.operands.empty() ? "." : parsed.args.operands[0];
    const ixcore::CheckReport report = ixcore::checkPath(target);
    const int code = ixcore::checkExitCode(report);
    if (code == ixcore::checkCannotRun) {
        std::fprintf(stderr, "ixcheck: cannot check %s: %s\n", target.c_str(), report.cannotRun.c_str());
        return code;
    }
    for (const ixcore::CheckProblem& p : report.problems) std::printf("%s\n", ixcore::formatProblem(p).c_str());
    for (const std::string& n : report.notes) std::printf("note: %s\n", n.c_str());
    if (code == ixcore::checkSound)
        std::printf("ixcheck: %s is sound: %zu file(s) checked, no problems\n", target.c_str(),
                    report.filesChecked.size());
    else
        std::printf("ixcheck: %s is damaged: %llu problem(s) in %zu file(s) checked\n", target.c_str(),
                    static_cast<unsigned long long>(report.problemCount), report.filesChecked.size());
    return code;
}
