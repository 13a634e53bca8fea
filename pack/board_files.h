// SPDX-License-Identifier: MIT
// The board's files as the pack programs and the tools both read them: the
// data directory from VELMOR.CNF with the programs' refusals, and the cause
// of a refused open in words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ixcore {

// The data directory of a VELMOR.CNF whose first `length` bytes were read:
// "" and the data directory (trailing spaces removed), or the programs'
// refusal text (one line, with its newline). maxDirectory is the longest
// directory the caller's paths can take.
// Longest data directory for which "\\DUMMYLOK" (packnet) or "\\MEMBER"
// (packsolo) still fits the 59 name characters a set may use.
inline constexpr unsigned packnetDirectoryLimit = 50;
inline constexpr unsigned packsoloDirectoryLimit = 52;

std::string boardConfigRefusal(const uint8_t* config, size_t length, unsigned maxDirectory, std::string& dataDir);

// Why a board file (DOS form) cannot be opened, after the open failed:
// "path: not a regular file (a FIFO)", "path: a link to nothing", "path:
// held by another program", or the path and the system's words for the
// open's errno; "" when nothing is found wrong.
std::string openRefusalCause(const char* dosPath);

// Why a board file (DOS form) that the program makes could not be made:
// "path: cannot be made: dir: Read-only file system" when its directory
// refuses, else "path: cannot be made".
std::string creationRefusalCause(const char* dosPath);

}  // namespace ixcore
