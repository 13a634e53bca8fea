// SPDX-License-Identifier: MIT
// ixload: builds a new file set from a dump of ixdump on standard input,
// with the records at their slots and every key added by the library.
#include <cstdio>
#include <string>

#include "tools/set_load.h"
#include "tools/tool_options.h"

namespace {

const ixcore::ToolUsage usage{
    "ixload", "SET-PATH < DUMP",
    "Makes the file set SET-PATH (SET-PATH.DAT and, with indexes, SET-PATH.IDX) from the dump\n"
    "on standard input: every record at the slot it had, every key of the set's indexes, the\n"
    "slots between records deleted, the serial number as dumped. The dump is read whole and\n"
    "checked first (definition, slots, serial numbers, its count of records); the set is\n"
    "built beside the target and takes its names only when complete and sound. It refuses\n"
    "to write over an existing file, and leaves nothing when the load fails or is stopped.\n",
    {},
    "Exit code: 0 loaded, 1 the load failed (nothing left behind), 2 it cannot run (files\n"
    "already there, input that is no dump or no sound definition, a usage error).\n",
    1};

}  // namespace

int main(int argc, char** argv) {
    // The library handle of the whole run, in static storage: a stop may exit from within a call.
    static ixcore::Isam ix;
    const ixcore::ToolParse parsed = ixcore::parseToolArgs(usage, argc, argv);
    if (!parsed.run) return parsed.exitCode;
    if (parsed.args.operands.empty()) return ixcore::toolUsageError(usage, "which set? SET-PATH is missing");
    std::string why;
    const int code = ixcore::loadSet(ix, parsed.args.operands[0], stdin, why);
    if (code != 0) std::fprintf(stderr, "ixload: %s\n", why.c_str());
    return ixcore::finishToolOutput("ixload", code, 2);
}
