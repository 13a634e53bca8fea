// ixrepair: brings a board, or one file set, back to a sound state after a
// stopped run; exits 0 sound, 1 not repaired, 2 when it cannot run.
#include <cstdio>
#include <string>

#include "tools/repair_board.h"
#include "tools/tool_options.h"

namespace {

const ixcore::ToolUsage usage{
    "ixrepair", "[DIR | SET-PATH]",
    "Brings a board or one file set back to a sound state after a stopped run.\n"
    "  DIR       a board directory (default: the current one), found through its VELMOR.CNF:\n"
    "            the MEMBER and USERS sets and, when present, DUMMYLOK\n"
    "  SET-PATH  one file set by its path without extension (e.g. DATA/MEMBER)\n"
    "Every set is opened for exclusive use (refused while another program has it open).\n"
    "A damaged set gets its data file's delete chain and counts rebuilt from the slots and\n"
    "every index rebuilt from the active records; the original files are kept beside it\n"
    "as NAME.DAT.keptN and NAME.IDX.keptN. A sound set is left as it is.\n",
    {},
    "Exit code: 0 sound afterwards, 1 something could not be repaired, 2 it could not run\n"
    "(or a usage error).\n",
    1};

}  // namespace

int main(int argc, char** argv) {
    const ixcore::ToolParse parsed = ixcore::parseToolArgs(usage, argc, argv);
    if (!parsed.run) return parsed.exitCode;
    const std::string target = parsed.args.operands.empty() ? "." : parsed.args.operands[0];
    const ixcore::RepairReport report = ixcore::repairPath(target, stdout);
    const int code = ixcore::repairExitCode(report);
    if (code == ixcore::repairCannotRun) {
        std::fprintf(stderr, "ixrepair: cannot repair %s: %s; nothing was changed\n", target.c_str(),
                     report.cannotRun.c_str());
        return code;
    }
    for (const std::string& line : report.unrepaired) std::fprintf(stderr, "ixrepair: %s\n", line.c_str());
    for (const std::string& line : report.remaining) std::printf("%s\n", line.c_str());
    if (report.remainingCount > report.remaining.size())
        std::printf("(%llu further problem(s) not listed; ixcheck lists them)\n",
                    static_cast<unsigned long long>(report.remainingCount - report.remaining.size()));
    if (code == ixcore::repairSound)
        std::printf("ixrepair: %s is sound\n", target.c_str());
    else
        std::printf("ixrepair: %s is not sound: %llu problem(s) remain\n", target.c_str(),
                    static_cast<unsigned long long>(report.remainingCount));
    return code;
}
