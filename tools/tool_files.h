// Paths and whole-file reads of the sysop's tools, which look at a board's
// files beside the library (the checker and the repair tool).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ixcore {

bool isDirectory(const std::string& path);
bool isRegularFile(const std::string& path);

// Reads a regular file whole through a read-only descriptor of its own;
// false when it cannot be opened, is no regular file or reads short.
bool loadFile(const std::string& path, std::vector<uint8_t>& out);

// The data directory named in a configuration record: the text at its
// offset up to a NUL within the record's first bytes, trailing spaces
// removed (possibly empty); false when no NUL ends it there.
bool configDataDirectory(const std::vector<uint8_t>& config, std::string& dataDir);

// dir/name, name alone for "." or an absolute name.
std::string joinPath(const std::string& dir, const std::string& name);
std::string baseName(const std::string& path);
std::string dirName(const std::string& path);
// ASCII letters in upper case, as the board's file names are.
std::string upper(std::string s);

}  // namespace ixcore
