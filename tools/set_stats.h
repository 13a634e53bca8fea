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

// A file's updateFlag as the pack programs' open judges it: any value but 0
// is refused, and refusal says why and what to do.
struct FileMark {
    bool marked = false;
    uint8_t updateFlag = 0;
    std::string refusal;   // "" when the open accepts the flag
};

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
    FileMark mark;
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
    // Each level, root first: its nodes and their fill, bytesUsed over the
    // level's own limit (interiorMaxBytes above the leaves, leafMaxBytes there).
    struct Level {
        uint64_t nodes = 0;
        double fillMean = 0;
        double fillLowest = 0;
    };
    std::vector<Level> levels;
};

struct SetStats {
    std::string set;  // the path as given, without extension
    DataStats data;
    bool hasIndexFile = false;
    std::string indexFile;
    FileMark indexMark;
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

// The ages of the memberships a pack visits (active slots with a key in
// usernum_idx), by the pack's own date rule at one clock: those of active
// forums, which a pack deletes once old enough, beside those of inactive
// forums (or of no forum record), which it keeps whatever their age.
struct AgeBucket {
    int32_t fromDays = 0;   // older than this many days (the first bucket: any date up to toDays)
    int32_t toDays = -1;    // and not older than this; -1: no upper end
    uint64_t active = 0;
    uint64_t inactive = 0;
};

struct AgeStats {
    bool counted = false;
    std::vector<AgeBucket> buckets;   // youngest first
    uint64_t undatedActive = 0;       // lastJoined 0: never deleted
    uint64_t undatedInactive = 0;
    // What a pack of each day count would delete now, ascending by days.
    std::vector<std::pair<int32_t, uint64_t>> wouldDelete;
};

// The day counts the age picture always gives, and its bucket edges.
inline constexpr int32_t ageDayCounts[] = {30, 60, 90, 180, 365};
inline constexpr int32_t ageBucketEdges[] = {30, 60, 90, 180, 365, 730};

struct BoardStats {
    std::vector<SetStats> sets;
    AgeStats ages;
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
// of that many days at now would delete; with ages the age picture (with
// days among its day counts when given).
BoardStats boardStats(const std::string& dir, int32_t days, int32_t now, bool ages = false);

std::string statsText(const BoardStats& stats);
// The refusal and problem lines of statsText alone.
std::string statsWarnings(const BoardStats& stats);
// Whether a set holds a file the pack programs refuse to open for its mark.
bool anyMarked(const BoardStats& stats);
std::string statsJson(const BoardStats& stats);

// How the age picture is drawn: the terminal's width in columns, and colour
// only on a terminal without NO_COLOR.
struct ChartStyle {
    unsigned columns = 80;
    bool colour = false;
};
// The style for standard output: COLUMNS when set, else the terminal's
// width, else 80; colour when it is a terminal and NO_COLOR is unset or empty.
ChartStyle chartStyleForStdout();
std::string agesText(const BoardStats& stats, const ChartStyle& style);

}  // namespace ixcore
