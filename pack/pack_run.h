// SPDX-License-Identifier: MIT
// The pack command: argument, configuration, opening the board, the scan
// that deletes stale memberships, and the report.
#pragma once

#include <cstdint>

namespace ixcore {

// The whole run; returns the exit code (stops exit the process directly).
int packRun(int argc, char** argv);

char* trimTrailingSpaces(char* text);
// The can't-open stop for a file, and for a set by its base path.
[[noreturn]] void stopCantOpen(const char* path);
[[noreturn]] void stopCantOpenSet(const char* path, bool hasIndex);

// Day-count conversion: leading blanks and tabs, a sign, digits, the rest
// ignored. False when the digits exceed 32 bits.
bool parseDayCount(const char* text, int32_t& out);

}  // namespace ixcore
