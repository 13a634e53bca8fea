// SPDX-License-Identifier: MIT
// The pack command: argument, configuration, opening the board, the scan
// that deletes stale memberships, and the report.
#pragma once

#include <cstdint>

#include "isam/isam.h"
#include "pack/board.h"
#include "pack/console_colours.h"

namespace ixcore {

// The names of the last user found, by the 4 userNumber bytes looked up.
// Only packsolo reuses them: it has USERS to itself, so they cannot change
// while it runs, and a user's memberships are consecutive in usernum_idx.
// packnet looks every user up again, since another program may rename one.
struct FoundUser {
    bool valid = false;
    uint8_t userNumber[4] = {};
    char firstName[userNameLength + 1] = "";
    char lastName[userNameLength + 1] = "";
};

// The run's own state beside the library handle; its owner (main) keeps it
// for the whole run, since the library keeps the address of the buffer of
// each file's last read. Not copied: the handle points into it.
struct RunState {
    ConsoleColours colours = consoleColours(nullptr);  // chosen at the start of the run from NO_COLOR
    uint8_t memberBuffer[memberRecordLength] = {};
    uint8_t userBuffer[userRecordLength] = {};
    uint8_t forumBuffer[forumRecordLength] = {};
    uint8_t configWork[boardConfigLength] = {};        // VELMOR.CNF as read
    char dataDirectory[dataDirAreaSize] = {};
    char forumPath[dataDirAreaSize + 16] = {};
    int16_t forumHandle = -1;                          // FORUM.DAT, open from the board's open to the end
    // The error of the last refused set open.
    int16_t setOpenRefusal = 0;
    // What that open found in the headers of one of its files, as
    // "path: header field ... is ..." (host path), "" when it found nothing
    // there: the stop's line on standard error.
    char setOpenCause[dataDirAreaSize + 160] = {};
    // That open found a file marked by a program that stopped while changing
    // it (updateFlag 0xFF): the stop names the repair tool.
    bool setLeftMarked = false;
    // The first failed write of standard output (an errno), 0 while it
    // works. Nothing more is written there after a failure: a line may have
    // been cut.
    int outputError = 0;
    FoundUser lastFoundUser;

    RunState() = default;
    RunState(const RunState&) = delete;
    RunState& operator=(const RunState&) = delete;
};

// The whole run; returns the exit code (stops exit the process directly).
int packRun(Isam& ix, RunState& state, int argc, char** argv);

char* trimTrailingSpaces(char* text);
// The can't-open stop for a file, and for a set by its base path.
[[noreturn]] void stopCantOpen(RunState& state, const char* path);
[[noreturn]] void stopCantOpenSet(RunState& state, const char* path, bool hasIndex);

// Day-count conversion: leading blanks and tabs, a sign, digits, the rest
// ignored. False when the digits exceed 32 bits.
bool parseDayCount(const char* text, int32_t& out);

}  // namespace ixcore
