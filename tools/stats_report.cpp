// ixstat's two forms of the same numbers: lines for the sysop, and one JSON
// object with stable field names for scripts (documented in ixstat(1)).
#include <cstdio>
#include <string>

#include "tools/json_text.h"
#include "tools/set_stats.h"

namespace ixcore {

namespace {

// The format must take exactly one double. snprintf writes at most 31 characters and a NUL, so a
// longer number is cut short instead of running past the buffer.
std::string fixed(double v, const char* format) {
    char text[32];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

// Takes a fraction, not a percentage: 0.875 comes out as "87.5%". The doubled %% in the format
// prints one percent sign.
std::string percent(double v) { return fixed(v * 100, "%.1f%%"); }

// The still empty string marks the first number, so a space goes only between numbers: levels of
// 1, 3 and 40 nodes give "1 3 40". An index without a root has no levels and gives "none".
std::string levelsText(const std::vector<uint64_t>& levels) {
    std::string s;
    for (uint64_t n : levels) s += (s.empty() ? "" : " ") + std::to_string(n);
    return s.empty() ? "none" : s;
}

// Depth is not stored anywhere: it is the number of entries in nodesPerLevel, so an index without
// a root shows depth 0 and "none" for its levels. The fill fractions go through percent here,
// while indexJson writes them as plain fractions.
void indexText(std::string& out, const IndexStats& x) {
    out += "    index " + std::to_string(x.member) + ": key " + std::to_string(x.keyLength) + " bytes, type " +
           std::to_string(x.keyType) + (x.duplicates ? ", duplicates" : ", unique") + "; depth " +
           std::to_string(x.nodesPerLevel.size()) + ", nodes per level (root first) " + levelsText(x.nodesPerLevel) +
           ", " + std::to_string(x.keys) + " keys, leaf fill mean " + percent(x.leafFillMean) + " lowest " +
           percent(x.leafFillLowest) + ", " + std::to_string(x.emptyLeaves) + " empty leaves\n";
}

// Appends to out, so statsText can run the sets together. The indentation shows the nesting: two
// spaces for the set's files and problems, four for an index.
void setText(std::string& out, const SetStats& s) {
    const DataStats& d = s.data;
    out += "set " + s.set + "\n";
    out += "  data " + d.file + ": record length " + std::to_string(d.recordLength) + ", " + std::to_string(d.slots) +
           " slots, " + std::to_string(d.active) + " active, " + std::to_string(d.deleted) + " deleted (" +
           std::to_string(d.onDeleteChain) + " on the delete chain), entryCount " + std::to_string(d.entryCount) +
           ", serial number " + std::to_string(d.serialNumber) + ", " + std::to_string(d.bytes) + " bytes\n";
    if (s.hasIndexFile) {
        out += "  index file " + s.indexFile + ": node size " + std::to_string(s.nodeSize) + ", " +
               std::to_string(s.freeNodes) + " free nodes, " + std::to_string(s.indexBytes) + " bytes\n";
        for (const IndexStats& x : s.indexes) indexText(out, x);
    }
    // Outside the index block on purpose: a set without an index file still has to show what was
    // wrong with its data file.
    for (const std::string& p : s.problems) out += "  problem: " + p + " (ixcheck tells more)\n";
}

// The level list is joined first, with commas, because it sits in the middle of the object;
// without levels the array is a valid empty []. The fills keep four decimals as fractions, so
// 0.875 is written 0.8750 where the text form says 87.5%.
std::string indexJson(const IndexStats& x) {
    std::string levels;
    for (uint64_t n : x.nodesPerLevel) levels += (levels.empty() ? "" : ",") + std::to_string(n);
    return "{\"member\":" + std::to_string(x.member) + ",\"keyLength\":" + std::to_string(x.keyLength) +
           ",\"keyType\":" + std::to_string(x.keyType) + ",\"duplicates\":" + (x.duplicates ? "true" : "false") +
           ",\"depth\":" + std::to_string(x.nodesPerLevel.size()) + ",\"nodesPerLevel\":[" + levels +
           "],\"keys\":" + std::to_string(x.keys) + ",\"emptyLeaves\":" + std::to_string(x.emptyLeaves) +
           ",\"leafFillMean\":" + fixed(x.leafFillMean, "%.4f") + ",\"leafFillLowest\":" +
           fixed(x.leafFillLowest, "%.4f") + "}";
}

// Builds the object from left to right, with every brace and comma written by hand, so a new field
// must bring its own comma. Strings of unknown content (set path, file names, problems) go through
// jsonString; numbers are written bare.
std::string setJson(const SetStats& s) {
    const DataStats& d = s.data;
    std::string out = "{\"set\":" + jsonString(s.set) + ",\"data\":{\"file\":" + jsonString(d.file) +
                      ",\"bytes\":" + std::to_string(d.bytes) + ",\"fileKind\":" + std::to_string(d.fileKind) +
                      ",\"recordLength\":" + std::to_string(d.recordLength) + ",\"slots\":" +
                      std::to_string(d.slots) + ",\"active\":" + std::to_string(d.active) + ",\"deleted\":" +
                      std::to_string(d.deleted) + ",\"onDeleteChain\":" + std::to_string(d.onDeleteChain) +
                      ",\"entryCount\":" + std::to_string(d.entryCount) + ",\"serialNumber\":" +
                      std::to_string(d.serialNumber) + "},\"index\":";
    // The "index" key is written in both cases, with null for a set without an index file, so a
    // script can test its value instead of looking for the key.
    if (!s.hasIndexFile) {
        out += "null";
    } else {
        out += "{\"file\":" + jsonString(s.indexFile) + ",\"bytes\":" + std::to_string(s.indexBytes) +
               ",\"nodeSize\":" + std::to_string(s.nodeSize) + ",\"freeNodes\":" + std::to_string(s.freeNodes) +
               ",\"indexes\":[";
        // The comma goes before each element but the first, which leaves none trailing; JSON does
        // not allow one there. The "]}" after the loop closes the indexes array and the index
        // object opened above.
        for (size_t i = 0; i < s.indexes.size(); ++i) out += (i ? "," : "") + indexJson(s.indexes[i]);
        out += "]}";
    }
    // Written even without problems, as an empty array, so a reader can loop over it
    // unconditionally.
    out += ",\"problems\":[";
    for (size_t i = 0; i < s.problems.size(); ++i) out += (i ? "," : "") + jsonString(s.problems[i]);
    return out + "]}";
}

}  // namespace

// Sets appear in the order of stats.sets. The pack line depends on counted, not on wouldDelete, so
// a count that found nothing still reports 0 memberships.
std::string statsText(const BoardStats& stats) {
    std::string out;
    for (const SetStats& s : stats.sets) setText(out, s);
    if (stats.counted)
        out += "a pack of " + std::to_string(stats.days) + " days now would delete " +
               std::to_string(stats.wouldDelete) + " membership(s)\n";
    return out;
}

// Unlike "index" in a set, "pack" is left out altogether when nothing was counted, so its presence
// tells a script that a count was made. The sets array is always there, empty when there are no
// sets.
std::string statsJson(const BoardStats& stats) {
    std::string out = "{\"ixstat\":1,\"sets\":[";
    for (size_t i = 0; i < stats.sets.size(); ++i) out += (i ? "," : "") + setJson(stats.sets[i]);
    out += "]";
    if (stats.counted)
        out += ",\"pack\":{\"days\":" + std::to_string(stats.days) + ",\"now\":" + std::to_string(stats.now) +
               ",\"wouldDelete\":" + std::to_string(stats.wouldDelete) + "}";
    return out + "}\n";
}

}  // namespace ixcore
