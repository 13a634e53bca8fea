// SPDX-License-Identifier: MIT
// ixstat's two forms of the same numbers: lines for the sysop, and one JSON
// object with stable field names for scripts (documented in ixstat(1)).
#include <cstdio>
#include <string>

#include "tools/json_text.h"
#include "tools/set_stats.h"

namespace ixcore {

namespace {

// Turns the figures collected in BoardStats into three strings: a report to read, a JSON object
// for scripts, and a short list of warnings. Nothing here measures a set or opens a file; the
// helpers return a string or append to the one passed as out. statsText sends each set through
// setText, which adds its indexes through indexText, while statsJson takes the parallel path
// through setJson and indexJson. statsWarnings keeps just the refusals and problems, in the same
// wording as the report. The functions share no state, so they can be called in any order.
std::string fixed(double v, const char* format) {
    // snprintf stops at 31 characters and a terminator, so a very large value is cut short and
    // cannot run past the array.
    char text[32];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

// Takes a fraction, not a percentage: 0.756 gives "75.6%".
std::string percent(double v) { return fixed(v * 100, "%.1f%%"); }

// Joins the counts with single spaces, so {1, 4, 90} becomes "1 4 90". An empty list gives "none",
// which keeps the sentence in indexText readable.
std::string levelsText(const std::vector<uint64_t>& levels) {
    std::string s;
    for (uint64_t n : levels) s += (s.empty() ? "" : " ") + std::to_string(n);
    return s.empty() ? "none" : s;
}

// A level with mean 0.7 and lowest 0.5 reads "70.0% (lowest 50.0%)"; further levels follow after
// one space.
std::string levelFillText(const IndexStats& x) {
    std::string s;
    for (const IndexStats::Level& l : x.levels)
        s += (s.empty() ? "" : " ") + percent(l.fillMean) + " (lowest " + percent(l.fillLowest) + ")";
    return s.empty() ? "none" : s;
}

// The depth is not stored: it is the number of entries in nodesPerLevel, so {1, 4, 90} reports
// depth 3.
void indexText(std::string& out, const IndexStats& x) {
    out += "    index " + std::to_string(x.member) + ": key " + std::to_string(x.keyLength) + " bytes, type " +
           std::to_string(x.keyType) + (x.duplicates ? ", duplicates" : ", unique") + "; depth " +
           std::to_string(x.nodesPerLevel.size()) + ", nodes per level (root first) " + levelsText(x.nodesPerLevel) +
           ", " + std::to_string(x.keys) + " keys, leaf fill mean " + percent(x.leafFillMean) + " lowest " +
           percent(x.leafFillLowest) + ", " + std::to_string(x.emptyLeaves) + " empty leaves\n";
    // The fills come from levels, a separate vector from nodesPerLevel, so either list can say
    // "none" on its own.
    out += "      fill per level (root first): " + levelFillText(x) + "\n";
}

// Empty for an unmarked file, which lets the callers append it without a test. The flag's value
// appears here only when the file is marked, whereas markJson writes it in both cases.
std::string markText(const FileMark& m) { return m.marked ? ", MARKED (updateFlag " + std::to_string(m.updateFlag) + ")" : ""; }

// The text starts with a comma, so it must follow a member inside an object that is still open. An
// empty refusal becomes null, not an empty string.
std::string markJson(const FileMark& m) {
    return ",\"marked\":" + std::string(m.marked ? "true" : "false") + ",\"updateFlag\":" +
           std::to_string(m.updateFlag) + ",\"refusal\":" + (m.refusal.empty() ? "null" : jsonString(m.refusal));
}

// Used by both setText and statsWarnings, so a change of wording here shows in both outputs.
void problemLines(std::string& out, const SetStats& s) {
    for (const std::string& p : s.problems) out += "  problem: " + p + " (ixcheck tells more)\n";
}

void setText(std::string& out, const SetStats& s) {
    const DataStats& d = s.data;
    out += "set " + s.set + "\n";
    out += "  data " + d.file + ": record length " + std::to_string(d.recordLength) + ", " + std::to_string(d.slots) +
           " slots, " + std::to_string(d.active) + " active, " + std::to_string(d.deleted) + " deleted (" +
           std::to_string(d.onDeleteChain) + " on the delete chain), entryCount " + std::to_string(d.entryCount) +
           ", serial number " + std::to_string(d.serialNumber) + ", " + std::to_string(d.bytes) + " bytes" +
           markText(d.mark) + "\n";
    // The refusal is an extra line: the line of figures above it is written for a refused file
    // too.
    if (!d.mark.refusal.empty()) out += "  refused: " + d.file + ": " + d.mark.refusal + "\n";
    // Without an index file the report leaves these lines out, while setJson still writes its
    // "index" key, as null.
    if (s.hasIndexFile) {
        out += "  index file " + s.indexFile + ": node size " + std::to_string(s.nodeSize) + ", " +
               std::to_string(s.freeNodes) + " free nodes, " + std::to_string(s.indexBytes) + " bytes" +
               markText(s.indexMark) + "\n";
        if (!s.indexMark.refusal.empty()) out += "  refused: " + s.indexFile + ": " + s.indexMark.refusal + "\n";
        for (const IndexStats& x : s.indexes) indexText(out, x);
    }
    problemLines(out, s);
}

// Fills stay fractions with four decimals here: 0.756 is written as 0.7560, where the text form
// shows 75.6%.
std::string indexJson(const IndexStats& x) {
    std::string levels;
    for (uint64_t n : x.nodesPerLevel) levels += (levels.empty() ? "" : ",") + std::to_string(n);
    // The first level opens with a brace and later ones with a comma and a brace, so two levels
    // give {...},{...} with no trailing comma.
    std::string fills;
    for (const IndexStats::Level& l : x.levels)
        fills += (fills.empty() ? "{" : ",{") + std::string("\"nodes\":") + std::to_string(l.nodes) +
                 ",\"fillMean\":" + fixed(l.fillMean, "%.4f") + ",\"fillLowest\":" + fixed(l.fillLowest, "%.4f") +
                 "}";
    // Scripts read these key names, so renaming one breaks them even though the text form is
    // unaffected.
    return "{\"member\":" + std::to_string(x.member) + ",\"keyLength\":" + std::to_string(x.keyLength) +
           ",\"keyType\":" + std::to_string(x.keyType) + ",\"duplicates\":" + (x.duplicates ? "true" : "false") +
           ",\"depth\":" + std::to_string(x.nodesPerLevel.size()) + ",\"nodesPerLevel\":[" + levels +
           "],\"keys\":" + std::to_string(x.keys) + ",\"emptyLeaves\":" + std::to_string(x.emptyLeaves) +
           ",\"leafFillMean\":" + fixed(x.leafFillMean, "%.4f") + ",\"leafFillLowest\":" +
           fixed(x.leafFillLowest, "%.4f") + ",\"levels\":[" + fills + "]}";
}

// Builds the object strictly left to right; the braces and brackets opened in one literal are
// closed in a later one, so pieces cannot be moved on their own.
std::string setJson(const SetStats& s) {
    const DataStats& d = s.data;
    std::string out = "{\"set\":" + jsonString(s.set) + ",\"data\":{\"file\":" + jsonString(d.file) +
                      ",\"bytes\":" + std::to_string(d.bytes) + ",\"fileKind\":" + std::to_string(d.fileKind) +
                      ",\"recordLength\":" + std::to_string(d.recordLength) + ",\"slots\":" +
                      std::to_string(d.slots) + ",\"active\":" + std::to_string(d.active) + ",\"deleted\":" +
                      std::to_string(d.deleted) + ",\"onDeleteChain\":" + std::to_string(d.onDeleteChain) +
                      ",\"entryCount\":" + std::to_string(d.entryCount) + ",\"serialNumber\":" +
                      std::to_string(d.serialNumber) + markJson(d.mark) + "},\"index\":";
    if (!s.hasIndexFile) {
        out += "null";
    } else {
        out += "{\"file\":" + jsonString(s.indexFile) + ",\"bytes\":" + std::to_string(s.indexBytes) +
               ",\"nodeSize\":" + std::to_string(s.nodeSize) + ",\"freeNodes\":" + std::to_string(s.freeNodes) +
               markJson(s.indexMark) + ",\"indexes\":[";
        for (size_t i = 0; i < s.indexes.size(); ++i) out += (i ? "," : "") + indexJson(s.indexes[i]);
        out += "]}";
    }
    // The array is present even without problems, as [], so a script can loop over it without
    // first testing for the key.
    out += ",\"problems\":[";
    for (size_t i = 0; i < s.problems.size(); ++i) out += (i ? "," : "") + jsonString(s.problems[i]);
    return out + "]}";
}

}  // namespace

namespace {

// Called from statsJson only when the ages were counted. It takes the whole BoardStats because now
// lies outside the ages.
std::string agesJson(const BoardStats& stats) {
    const AgeStats& a = stats.ages;
    std::string out = "{\"now\":" + std::to_string(stats.now) + ",\"buckets\":[";
    for (size_t i = 0; i < a.buckets.size(); ++i) {
        const AgeBucket& b = a.buckets[i];
        // The separator is wrapped in std::string because the next operand is a literal, and two
        // character pointers cannot be added. A negative toDays is written as null: fromDays 365
        // with toDays -1 gives "fromDays":365,"toDays":null.
        out += std::string(i ? "," : "") + "{\"fromDays\":" + std::to_string(b.fromDays) + ",\"toDays\":" +
               (b.toDays < 0 ? "null" : std::to_string(b.toDays)) + ",\"active\":" + std::to_string(b.active) +
               ",\"inactive\":" + std::to_string(b.inactive) + "}";
    }
    out += "],\"undated\":{\"active\":" + std::to_string(a.undatedActive) + ",\"inactive\":" +
           std::to_string(a.undatedInactive) + "},\"wouldDelete\":[";
    // Each pair holds the days first and the count second, so (90, 12) becomes
    // {"days":90,"count":12}.
    for (size_t i = 0; i < a.wouldDelete.size(); ++i)
        out += std::string(i ? "," : "") + "{\"days\":" + std::to_string(a.wouldDelete[i].first) + ",\"count\":" +
               std::to_string(a.wouldDelete[i].second) + "}";
    return out + "]}";
}

}  // namespace

// Returns an empty string when no set has a refusal or problem, so the caller can test the result
// for emptiness. The lines carry no set heading, but refusals name their file.
std::string statsWarnings(const BoardStats& stats) {
    std::string out;
    for (const SetStats& s : stats.sets) {
        if (!s.data.mark.refusal.empty()) out += "  refused: " + s.data.file + ": " + s.data.mark.refusal + "\n";
        if (!s.indexMark.refusal.empty()) out += "  refused: " + s.indexFile + ": " + s.indexMark.refusal + "\n";
        problemLines(out, s);
    }
    return out;
}

std::string statsText(const BoardStats& stats) {
    std::string out;
    for (const SetStats& s : stats.sets) setText(out, s);
    // Without a count the sentence is left out, so a missing count is not mistaken for zero
    // memberships.
    if (stats.counted)
        out += "a pack of " + std::to_string(stats.days) + " days now would delete " +
               std::to_string(stats.wouldDelete) + " membership(s)\n";
    return out;
}

std::string statsJson(const BoardStats& stats) {
    std::string out = "{\"ixstat\":1,\"sets\":[";
    for (size_t i = 0; i < stats.sets.size(); ++i) out += (i ? "," : "") + setJson(stats.sets[i]);
    out += "]";
    if (stats.counted)
        out += ",\"pack\":{\"days\":" + std::to_string(stats.days) + ",\"now\":" + std::to_string(stats.now) +
               ",\"wouldDelete\":" + std::to_string(stats.wouldDelete) + "}";
    // Like "pack", the "ages" key is absent when nothing was counted; scripts must test for it
    // before reading.
    if (stats.ages.counted) out += ",\"ages\":" + agesJson(stats);
    return out + "}\n";
}

}  // namespace ixcore
