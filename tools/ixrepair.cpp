// SPDX-License-Identifier: MIT
// ixrepair: brings a board, or one file set, back to a sound state after a
// stopped run; exits 0 sound, 1 not repaired, 2 when it cannot run.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "tools/online_board.h"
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
    {{"online", 0, nullptr,
      "mend a board in use under its programs' locks, one fix at a time\n"
      "                         (through ixcheck --online --repair, found beside this program)"}},
    "Exit code: 0 sound afterwards, 1 something could not be repaired, 2 it could not run\n"
    "(or a usage error).\n",
    1};

// The on-line repair takes the board's locks, which only the multi-user
// library does; this program is built with the single-user one for its
// rebuilds, so ixcheck, built beside it with the other, does the work.
int runOnline(const std::string& target) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string checker = "ixcheck";
    if (n > 0) {
        self[n] = '\0';
        const std::string path(self);
        checker = path.substr(0, path.rfind('/') + 1) + "ixcheck";
    }
    std::fflush(stdout);
    char online[] = "--online";
    char repair[] = "--repair";
    std::string operand = target;
    char* argv[] = {checker.data(), online, repair, operand.data(), nullptr};
    ::execv(checker.c_str(), argv);
    std::fprintf(stderr, "ixrepair: cannot run %s for the on-line repair: %s\n", checker.c_str(), std::strerror(errno));
    return ixcore::repairCannotRun;
}

}  // namespace

int main(int argc, char** argv) {
    // The library handle of the whole run, in static storage: a stop may exit from within a call.
    static ixcore::Isam ix;
    const ixcore::ToolParse parsed = ixcore::parseToolArgs(usage, argc, argv);
    if (!parsed.run) return parsed.exitCode;
    const std::string target = parsed.args.operands.empty() ? "." : parsed.args.operands[0];
    if (ixcore::hasFlag(parsed.args, "online")) return runOnline(target);
    // A repair whose report was lost may have been made: 1 sends the sysop
    // to ixcheck, where 2 would say nothing was changed.
    const int code = ixcore::printRepairReport("ixrepair", target, ixcore::repairPath(ix, target, stdout));
    return ixcore::finishToolOutput("ixrepair", code, ixcore::repairFailed);
}
