// SPDX-License-Identifier: MIT
// The tools' shared argument parser: getopt_long over a table of options,
// with --help and --version added to every tool.
#include "tools/tool_options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

#include "pack/version_text.h"

namespace ixcore {

namespace {

// Short codes of long-only options start above every character.
constexpr int longOnlyBase = 256;
// These two codes, 255 and 254, sit just below the range of long-only options, which starts at
// 256. optionText relies on this order: codes under 254 are taken as letters.
constexpr int helpCode = longOnlyBase - 1;
constexpr int versionCode = longOnlyBase - 2;

void printHelp(const ToolUsage& usage) {
    std::printf("usage: %s %s\n%s", usage.program, usage.synopsis, usage.description);
    for (const ToolOption& o : usage.options) {
        // Both prefixes are six characters wide, so the long names line up whether or not there is
        // a short form.
        std::string left = o.shortName != 0 ? std::string("-") + o.shortName + ", --" : std::string("    --");
        left += o.name;
        if (o.valueName != nullptr) left += std::string(" ") + o.valueName;
        std::printf("  %-22s %s\n", left.c_str(), o.help);
    }
    std::printf("  %-22s %s\n  %-22s %s\n%s", "-h, --help", "this text", "    --version",
                "the program's name, the package version and the licence", usage.footer);
}

// Turns a getopt code back into what the user would recognise: 'n' gives "-n", and 258 gives "--"
// with the name of the third option. Other codes fall back to the word from the command line, or
// "?" without one.
std::string optionText(const ToolUsage& usage, int code, const char* argvWord) {
    if (code > 0 && code < longOnlyBase - 2) return std::string("-") + static_cast<char>(code);
    if (code >= longOnlyBase && code - longOnlyBase < static_cast<int>(usage.options.size()))
        return std::string("--") + usage.options[static_cast<size_t>(code - longOnlyBase)].name;
    return argvWord != nullptr ? argvWord : "?";
}

}  // namespace

std::string toolVersionLine(const char* program) { return std::string(program) + " (ixcore) " + IXCORE_VERSION; }

// Closes standard output, so it must come after the tool's last write to it.
int finishToolOutput(const char* program, int code, int failCode) {
    // Cleared so that an earlier, unrelated errno is not reported as the cause. If ferror reports
    // an older failure and errno stays 0, the message says "write error".
    errno = 0;
    bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    int cause = errno;
    // A standard output closed by the caller loses nothing when nothing was
    // left to write: only a close that fails otherwise is a lost write.
    if (std::fclose(stdout) != 0 && !failed && errno != EBADF) {
        failed = true;
        cause = errno;
    }
    if (!failed) return code;
    std::fprintf(stderr, "%s: cannot write standard output: %s\n", program,
                 cause != 0 ? std::strerror(cause) : "write error");
    // The larger code wins: code 1 with failCode 2 returns 2, while code 3 stays 3.
    return code > failCode ? code : failCode;
}

namespace {

// --help and --version end the run at once; their text must have arrived.
int printedExit(const ToolUsage& usage) {
    errno = 0;
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return 0;
    std::fprintf(stderr, "%s: cannot write standard output: %s\n", usage.program,
                 errno != 0 ? std::strerror(errno) : "write error");
    return toolUsageExit;
}

}  // namespace

int toolUsageError(const ToolUsage& usage, const std::string& message) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for the usage.\n", usage.program, message.c_str(), usage.program);
    return toolUsageExit;
}

// Builds getopt_long's tables from usage, then handles options until the first error, --help or
// --version. Those early returns leave run false, so the caller should exit with exitCode.
ToolParse parseToolArgs(const ToolUsage& usage, int argc, char** argv) {
    std::vector<option> table;
    // The leading colon makes getopt_long return ':' for a missing value, apart from '?' for an
    // unknown option. 'h' is reserved for help here, so a tool's own option must not use that
    // letter.
    std::string shorts = ":h";
    for (size_t i = 0; i < usage.options.size(); ++i) {
        const ToolOption& o = usage.options[i];
        const int has = o.valueName != nullptr ? required_argument : no_argument;
        // An option at index 2 gets code 258 without a short name, or 110 with the short name 'n'.
        // The lookup after the error checks repeats this rule and must change with it.
        const int code = o.shortName != 0 ? o.shortName : longOnlyBase + static_cast<int>(i);
        table.push_back({o.name, has, nullptr, code});
        if (o.shortName != 0) shorts += std::string(1, o.shortName) + (o.valueName != nullptr ? ":" : "");
    }
    table.push_back({"help", no_argument, nullptr, helpCode});
    table.push_back({"version", no_argument, nullptr, versionCode});
    // getopt_long finds the end of the table by this zero entry.
    table.push_back({nullptr, 0, nullptr, 0});

    ToolParse result;
    // Silences getopt_long's own messages, so that toolUsageError alone words the error.
    opterr = 0;
    optind = 1;
    int code = 0;
    while ((code = getopt_long(argc, argv, shorts.c_str(), table.data(), nullptr)) != -1) {
        const char* word = argv[optind - 1];
        if (code == 'h' || code == helpCode) {
            printHelp(usage);
            result.exitCode = printedExit(usage);
            return result;
        }
        if (code == versionCode) {
            std::fputs(versionText(usage.program).c_str(), stdout);
            result.exitCode = printedExit(usage);
            return result;
        }
        if (code == '?') {
            // For an unknown long option optopt is 0, so the word as typed is shown; for an
            // unknown letter optopt holds that letter, which matters in a group such as -abc.
            const std::string what = optopt != 0 ? optionText(usage, optopt, nullptr) : std::string(word);
            result.exitCode = toolUsageError(usage, "unknown option " + what);
            return result;
        }
        if (code == ':') {
            result.exitCode = toolUsageError(usage, optionText(usage, optopt, word) + " needs a value");
            return result;
        }
        const ToolOption* found = nullptr;
        for (size_t i = 0; i < usage.options.size(); ++i)
            if (code == (usage.options[i].shortName != 0 ? usage.options[i].shortName : longOnlyBase + static_cast<int>(i)))
                found = &usage.options[i];
        if (found == nullptr) {
            result.exitCode = toolUsageError(usage, "unknown option " + std::string(word));
            return result;
        }
        // The name is taken from the tool's table, so a short form or an unambiguous abbreviation
        // is stored under the full long name. Repeats are kept in order.
        result.args.given.emplace_back(found->name, found->valueName != nullptr ? optarg : "");
    }
    for (int i = optind; i < argc; ++i) result.args.operands.emplace_back(argv[i]);
    // The count is checked after the options, and the message names the last operand: with a limit
    // of 1, "a b c" reports c.
    if (result.args.operands.size() > usage.maxOperands) {
        result.exitCode = toolUsageError(usage, "too many arguments: " + result.args.operands.back());
        return result;
    }
    result.run = true;
    return result;
}

// name is the long name without dashes, even when the user typed the short form.
bool hasFlag(const ToolArgs& args, const char* name) {
    for (const auto& [key, value] : args.given)
        if (key == name) return true;
    return false;
}

// The pointer leads into args.given, so args must outlive it and must not be changed while it is
// in use.
const std::string* optionValue(const ToolArgs& args, const char* name) {
    const std::string* last = nullptr;
    for (const auto& [key, value] : args.given)
        if (key == name) last = &value;
    return last;
}

bool parseUnsigned(const std::string& text, uint64_t& out) {
    // strtoull would accept leading spaces and signs, and would turn "-1" into a huge number;
    // requiring a digit first shuts those out.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    // errno catches a number too large for the type, and the end check rejects trailing text such
    // as "12x". "007" passes as 7.
    if (errno != 0 || *end != '\0') return false;
    out = v;
    return true;
}

}  // namespace ixcore
