// SPDX-License-Identifier: MIT
// Paths and whole-file reads of the sysop's tools, which look at a board's
// files beside the library, and which of the board's sets a path names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ixcore {

struct BoardSets;
struct FileSetDef;

bool isDirectory(const std::string& path);
bool isRegularFile(const std::string& path);

// Reads a regular file whole through a read-only descriptor of its own;
// false when it cannot be opened, is no regular file or reads short.
bool loadFile(const std::string& path, std::vector<uint8_t>& out);

// Why path cannot be read as a board file, "" when it is a regular file:
// "<label> is missing", "<label> is a FIFO, not a regular file", "<label>
// is a link to nothing".
std::string boardFileProblem(const std::string& path, const std::string& label);

// Whether anything, a dangling link included, is at path.
bool pathTaken(const std::string& path);

// The board's data directory as the pack programs find it: dir's
// VELMOR.CNF read and judged by the programs' own rules (boardConfigRefusal,
// with packsolo's limit on the directory's length, the looser of the two
// programs'). False with why set when the file cannot be read (why then
// names the file) or is refused by both (why is the programs' own reason).
// A directory only packsolo takes (51 or 52 characters) is found, with
// packnet's reason in packnetRefusal.
struct BoardDirectory {
    std::string label;      // the data directory as named to the user (host form)
    std::string hostPath;   // the same under dir
    bool refused = false;   // VELMOR.CNF is there but refused
    std::string packnetRefusal;   // packnet's own line when it alone refuses, without its newline
};
bool findBoardDirectory(const std::string& dir, BoardDirectory& out, std::string& why);

// dir/name, name alone for "." or an absolute name.
std::string joinPath(const std::string& dir, const std::string& name);
std::string baseName(const std::string& path);
std::string dirName(const std::string& path);
// ASCII letters in upper case, as the board's file names are.
std::string upper(std::string s);

// The definition in sets of the board set (USERS, MEMBER or DUMMYLOK) whose
// name, in any case, is the last component of base, a set's path without
// its extension; nullptr for any other set, whose files alone describe it.
const FileSetDef* boardSetDefinition(const BoardSets& sets, const std::string& base);

}  // namespace ixcore
