// SPDX-License-Identifier: MIT
// The one command-line convention of the sysop's tools: long options through
// getopt_long, --help and --version on every tool, and usage errors that
// say what is wrong on standard error and exit 2.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ixcore {

inline constexpr int toolUsageExit = 2;

struct ToolOption {
    const char* name;       // long name, without the leading "--"
    char shortName;         // 0: long form only
    const char* valueName;  // nullptr: a flag that takes no value
    const char* help;
};

struct ToolUsage {
    const char* program;
    const char* synopsis;     // what follows the program's name in the usage line
    const char* description;  // lines printed after the usage line
    std::vector<ToolOption> options;
    const char* footer;       // exit codes and the like, after the option list
    size_t maxOperands;
};

// The options as given, in order (a flag's value is empty), and the operands.
struct ToolArgs {
    std::vector<std::pair<std::string, std::string>> given;
    std::vector<std::string> operands;
};

// run is false when the program is done: --help or --version printed
// (exitCode 0), or a usage error reported (exitCode 2).
struct ToolParse {
    bool run = false;
    int exitCode = 0;
    ToolArgs args;
};

ToolParse parseToolArgs(const ToolUsage& usage, int argc, char** argv);

// "PROGRAM: message" and a pointer to --help, on standard error; returns 2.
int toolUsageError(const ToolUsage& usage, const std::string& message);

bool hasFlag(const ToolArgs& args, const char* name);
// The last value given for the option; nullptr when it was not given.
const std::string* optionValue(const ToolArgs& args, const char* name);
// A decimal number without sign; false (with nothing stored) otherwise.
bool parseUnsigned(const std::string& text, uint64_t& out);

// "PROGRAM (ixcore) VERSION", the first line of --version.
std::string toolVersionLine(const char* program);

// The end of a tool's run: standard output flushed and closed. When what
// was written did not all arrive (a full disk, /dev/full, a dead share) the
// reason goes to standard error and the exit code is at least failCode;
// otherwise code is returned as it is.
int finishToolOutput(const char* program, int code, int failCode);

}  // namespace ixcore
