// SPDX-License-Identifier: MIT
// ixdump: a file set of the board as text, one JSON object a line (the
// set's definition, then every active record with its slot); reads only.
#include <cstdio>
#include <string>

#include "tools/set_dump.h"
#include "tools/tool_options.h"

namespace {

const ixcore::ToolUsage usage{
    "ixdump", "SET-PATH",
    "Writes the file set SET-PATH (its path without extension; USERS, MEMBER or DUMMYLOK by\n"
    "base name) to standard output: a header line with the set's definition, then one line\n"
    "per active record with its slot and bytes in hex, and the named fields of the board's\n"
    "records. The data file is opened read-only with deny-none sharing. ixload reads it back.\n",
    {},
    "Exit code: 0 written, 2 it cannot run (a set of no known definition, a missing or\n"
    "foreign file, output that could not be written, a usage error).\n",
    1};

}  // namespace

int main(int argc, char** argv) {
    const ixcore::ToolParse parsed = ixcore::parseToolArgs(usage, argc, argv);
    if (!parsed.run) return parsed.exitCode;
    if (parsed.args.operands.empty()) return ixcore::toolUsageError(usage, "which set? SET-PATH is missing");
    std::string why;
    if (ixcore::dumpSet(parsed.args.operands[0], stdout, why)) return ixcore::finishToolOutput("ixdump", 0, 2);
    std::fprintf(stderr, "ixdump: %s\n", why.c_str());
    return 2;
}
