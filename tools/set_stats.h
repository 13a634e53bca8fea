// SPDX-License-Identifier: MIT
// What a board's file sets hold, read from their raw bytes: the data file's
// slots and delete chain, and each index's shape (levels, fill, free nodes).
// The files are opened read-only with deny-none sharing, so a board in use
// can be looked at; nothing is written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ixcore {

struct DataStats {
    std::string file;
    uint64_t bytes = 0;
    int16_t fileKind = 0;
    uint16_t recordLength = 0;
    uint64_t slots = 0;          // slots from the first up to logicalEnd
    uint64_t active = 0;         // of them, first byte not 0xFF
    uint64_t deleted = 0;        // first byte 0xFF
    uint64_t onDeleteChain = 0;  // reached from freeListHead
    uint32_t entryCount = 0;     // as the header says
    uint32_t serialNumber = 0;
};

struct IndexStats {
    int member = 0;
    uint16_t keyLength = 0;
    uint8_t keyType = 0;
    bool duplicates = false;
    std::vector<uint64_t> nodesPerLevel;  // root level first; empty for an index without a root
    uint64_t keys = 0;                    // leaf entries
    uint64_t emptyLeaves = 0;
    double leafFillMean = 0;              // bytesUsed / leafMaxBytes
    double leafFillLowest = 0;
};

struct SetStats {
    std::string set;  // the path as given, without extension
    DataStats data;
    bool hasIndexFile = false;
    std::string indexFile;
    uint64_t indexBytes = 0;
    uint16_t nodeSize = 0;
    uint64_t freeNodes = 0;
    std::vector<IndexStats> indexes;
    // What could not be read as this format expects (the numbers are then
    // partial): run ixcheck for the whole story.
    std::vector<std::string> problems;
    // The library's open (and so both pack programs) refuses the set's headers.
    bool refusedByOpen = false;
    // Non-empty when a file of the set could not be read at all (missing,
    // held exclusively by another program).
    std::string cannotRead;
};

struct BoardStats {
    std::vector<SetStats> sets;
    bool counted = false;   // --days given for a board
    int32_t days = 0;
    int32_t now = 0;
    uint64_t wouldDelete = 0;
    // Non-empty when nothing could be looked at.
    std::string cannotRun;
};

// A whole file through a read-only, deny-none handle of the DOS layer.
bool loadShared(const std::string& path, std::vector<uint8_t>& out, std::string& why);
// The board's data directory on this system, from dir/VELMOR.CNF.
bool boardDataPath(const std::string& dir, std::string& dataPath, std::string& why);
// A set path without a trailing .DAT or .IDX (any case).
std::string setBase(const std::string& path);

SetStats setStats(const std::string& setPath);
// Every set of a board; with days non-zero also how many memberships a pack
// of that many days at now would delete.
BoardStats boardStats(const std::string& dir, int32_t days, int32_t now);

std::string statsText(const BoardStats& stats);
std::string statsJson(const BoardStats& stats);

}  // namespace ixcore
