// SPDX-License-Identifier: MIT
// The numbers of ixstat, taken from the raw bytes of a set's files with
// bounds checks: a damaged file gives partial numbers and a problem line,
// never a crash. ixcheck is the tool that judges soundness.
#include "tools/set_stats.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <set>

#include "files/bytes.h"
#include "files/file_header.h"
#include "files/file_io.h"
#include "isam/isam.h"
#include "index/node.h"
#include "pack/board.h"
#include "pack/board_files.h"
#include "pack/date_rule.h"
#include "platform/dos.h"
#include "records/records.h"
#include "tools/tool_files.h"

namespace ixcore {

namespace {

// A ceiling on how far readMember goes down an index, whatever the pointers in the file say.
constexpr unsigned maxLevels = 10;

std::string num(uint64_t v) { return std::to_string(v); }

// What the pack programs' open makes of a header's updateFlag.
FileMark markOf(const FileHeader& h) {
    FileMark m;
    m.updateFlag = h.updateFlag;
    m.marked = h.updateFlag != 0;
    if (h.updateFlag == updateUnderWay)
        m.refusal = "marked as being changed (a run stopped before it closed the file): packnet and packsolo refuse "
                    "to open it (error 14); with the board down, run ixrepair";
    else if (h.updateFlag == updateFlaggedC)
        m.refusal = "flagged (updateFlag 'c'): packnet and packsolo refuse to open it (error 15); run ixcheck";
    else if (h.updateFlag != 0)
        m.refusal = "updateFlag " + num(h.updateFlag) +
                    " (not 0): packnet and packsolo refuse to open it (error 14); with the board down, run ixrepair";
    return m;
}

void readData(SetStats& s, const std::vector<uint8_t>& b) {
    DataStats& d = s.data;
    d.bytes = b.size();
    if (b.size() < fileHeaderSize) {
        s.problems.push_back(d.file + ": shorter than its 64-byte header");
        return;
    }
    FileHeader h;
    decodeHeader(b.data(), h);
    d.fileKind = h.fileKind;
    d.recordLength = h.recordLength;
    d.entryCount = h.entryCount;
    d.serialNumber = h.serialNumber;
    d.mark = markOf(h);
    if (h.formatMarker != formatMarkerValue) s.problems.push_back(d.file + ": no format marker 97 in its header");
    if (h.fileKind != fixedData || h.recordLength == 0) {
        if (h.fileKind != fixedData) s.problems.push_back(d.file + ": not a fixed-length data file; slots not counted");
        return;
    }
    const uint64_t length = h.recordLength;
    const uint64_t first = firstSlotOf(h.recordLength);
    const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(h.logicalEnd) + 1, b.size());
    for (uint64_t pos = first; pos + length <= end; pos += length) {
        ++d.slots;
        if (b[pos] == deletedMark) ++d.deleted;
        else ++d.active;
    }
    std::set<uint64_t> seen;
    for (uint64_t pos = h.freeListHead; pos != 0; pos = get32le(b.data() + pos + 1)) {
        if (pos < first || (pos - first) % length != 0 || pos + length > b.size() || b[pos] != deletedMark ||
            !seen.insert(pos).second) {
            s.problems.push_back(d.file + ": the delete chain leaves the deleted slots at " + num(pos));
            break;
        }
        ++d.onDeleteChain;
    }
}

// Holds a reference to the file's bytes, so the buffer must outlive it. headerEnd is the end of
// all members' headers, below which no node can lie.
struct IndexFile {
    const std::vector<uint8_t>& bytes;
    uint32_t nodeSize;
    uint64_t headerEnd;
};

// True when a whole node fits at pos on a multiple of the node size. With two headers (128 bytes),
// 512-byte nodes and a file of 1024 bytes, only 512 passes. The node size must not be zero, which
// readIndex makes sure of before it builds an IndexFile.
bool nodeAt(const IndexFile& f, uint64_t pos) {
    return pos >= f.headerEnd && pos % f.nodeSize == 0 && pos + f.nodeSize <= f.bytes.size();
}

// A compressed leaf's entries as the library reads them: the first takes no
// lead, none takes more leading bytes than the entry before stores (its own,
// not the padding it left out), and they end at bytesUsed. "" when they
// do, else what is wrong; the library stops where it reads such a leaf.
std::string leafEntriesProblem(const uint8_t* node, const FileHeader& h, uint32_t nodeSize) {
    const bool lead = (h.keyType & 0x04) != 0;
    const bool trail = (h.keyType & 0x08) != 0;
    if ((!lead && !trail) || (h.keyType & 0x01) != 0) return "";
    const bool dup = h.duplicateFlag == 1;
    const unsigned pointer = dup ? 0 : 4;
    const unsigned suffix = dup ? 4 : 0;
    const unsigned counts = (lead ? 1u : 0u) + (trail ? 1u : 0u);
    const int stored = h.keyLength - static_cast<int>(suffix);
    const int16_t count = static_cast<int16_t>(get16le(node + 8));
    const uint16_t used = get16le(node + 10);
    if (used > nodeSize - nodeHeaderSize) return "bytesUsed " + num(used) + " is beyond its entry area";
    const uint8_t* e = node + nodeHeaderSize;
    unsigned at = 0;
    int prevTrail = 0;
    for (int16_t i = 0; i < count; ++i) {
        if (stored < 0 || at + pointer + counts > used) return "entry " + num(static_cast<uint64_t>(i) + 1) + " runs past bytesUsed";
        const int leadCount = lead ? e[at + pointer] : 0;
        const int trailCount = trail ? e[at + pointer + (lead ? 1 : 0)] : 0;
        if (i == 0 && leadCount != 0) return "its first entry takes a lead of " + num(static_cast<uint64_t>(leadCount));
        if (leadCount + trailCount > stored || (i > 0 && leadCount + prevTrail > stored))
            return "entry " + num(static_cast<uint64_t>(i) + 1) + " takes leading bytes the entry before does not store";
        at += pointer + counts + static_cast<unsigned>(stored - leadCount - trailCount) + suffix;
        prevTrail = trailCount;
    }
    return at == used ? "" : "its entries end at byte " + num(at) + ", bytesUsed is " + num(used);
}

// One level from its leftmost node along the right links; the node to go
// down to next (0 after the leaf level, or when the level is damaged).
uint64_t walkLevel(const IndexFile& f, const FileHeader& h, uint64_t start, IndexStats& x, std::set<uint64_t>& seen,
                   std::string& problem) {
    const uint8_t* b = f.bytes.data();
    const bool leafLevel = nodeAt(f, start) && b[start + 12] == 1;
    const uint16_t limit = leafLevel ? h.leafMaxBytes : h.interiorMaxBytes;
    IndexStats::Level level;
    double fillSum = 0;
    for (uint64_t pos = start; pos != 0; pos = get32le(b + pos)) {
        if (!nodeAt(f, pos) || !seen.insert(pos).second || (b[pos + 12] == 1) != leafLevel) {
            problem = "index " + num(static_cast<uint64_t>(x.member)) + ": the level " +
                      num(x.nodesPerLevel.size()) + " walk reaches a bad node at " + num(pos);
            break;
        }
        ++level.nodes;
        const double fill = limit == 0 ? 0 : static_cast<double>(get16le(b + pos + 10)) / limit;
        level.fillLowest = level.nodes == 1 ? fill : std::min(level.fillLowest, fill);
        fillSum += fill;
        if (!leafLevel) continue;
        if (const std::string bad = leafEntriesProblem(b + pos, h, f.nodeSize); !bad.empty() && problem.empty())
            problem = "index " + num(static_cast<uint64_t>(x.member)) + ": the leaf at " + num(pos) + " cannot be read: " + bad;
        const int16_t count = static_cast<int16_t>(get16le(b + pos + 8));
        x.keys += count > 0 ? static_cast<uint64_t>(count) : 0;
        if (count <= 0) ++x.emptyLeaves;
    }
    level.fillMean = level.nodes == 0 ? 0 : fillSum / static_cast<double>(level.nodes);
    x.nodesPerLevel.push_back(level.nodes);
    x.levels.push_back(level);
    if (leafLevel) {
        x.leafFillMean = level.fillMean;
        x.leafFillLowest = level.fillLowest;
        return 0;
    }
    const uint64_t nodes = level.nodes;
    // The first entry of the leftmost interior node leads to the leftmost
    // node of the level below: its entry pointer comes first in both layouts.
    return problem.empty() && nodes > 0 ? get32le(b + start + nodeHeaderSize) : 0;
}

// The caller must have checked that the file holds this member's header. A root of 0 is an empty
// index and leaves the list of levels empty. Damage ends the descent, but the numbers gathered up
// to then are returned.
IndexStats readMember(const IndexFile& f, int member, std::vector<std::string>& problems) {
    FileHeader h;
    decodeHeader(f.bytes.data() + fileHeaderSize * static_cast<unsigned>(member), h);
    IndexStats x;
    x.member = member;
    x.keyLength = static_cast<uint16_t>(h.keyLength);
    x.keyType = h.keyType;
    x.duplicates = h.duplicateFlag == 1;
    std::set<uint64_t> seen;
    std::string problem;
    for (uint64_t start = h.rootNode; start != 0 && x.nodesPerLevel.size() < maxLevels;)
        start = walkLevel(f, h, start, x, seen, problem);
    if (!problem.empty()) problems.push_back(problem);
    return x;
}

void readIndex(SetStats& s, const std::vector<uint8_t>& b) {
    s.indexBytes = b.size();
    if (b.size() < fileHeaderSize) {
        s.problems.push_back(s.indexFile + ": shorter than its 64-byte header");
        return;
    }
    FileHeader host;
    decodeHeader(b.data(), host);
    s.nodeSize = host.nodeSize;
    s.indexMark = markOf(host);
    const int members = host.memberCount;
    if (host.fileKind != indexFile || members < 0 || members > 31 || host.nodeSize < nodeHeaderSize ||
        b.size() < fileHeaderSize * static_cast<uint64_t>(members + 1)) {
        s.problems.push_back(s.indexFile + ": its header is not an index file's; nothing counted");
        return;
    }
    const IndexFile f{b, host.nodeSize, fileHeaderSize * static_cast<uint64_t>(members + 1)};
    std::set<uint64_t> seen;
    for (uint64_t pos = host.freeListHead; pos != 0; pos = get32le(b.data() + pos)) {
        if (!nodeAt(f, pos) || !seen.insert(pos).second) {
            s.problems.push_back(s.indexFile + ": the free-node list reaches a bad node at " + num(pos));
            break;
        }
        ++s.freeNodes;
    }
    for (int k = 0; k <= members; ++k) s.indexes.push_back(readMember(f, k, s.problems));
}

bool forumIsActive(const std::vector<uint8_t>& forums, uint16_t forum) {
    // Forum numbers start at 1, and the records are taken from the first byte of the file, with no
    // header before them: forum 3 begins at twice the record length. Zero has no record and would
    // wrap in the subtraction. A number past the end of the file counts as not active.
    if (forum == 0) return false;
    const uint64_t at = (static_cast<uint64_t>(forum) - 1) * forumRecordLength;
    return at + forumRecordLength <= forums.size() && forums[at + forumActiveFlagOffset] == forumActive;
}

// Each membership the scan visits, over the active slots (a membership
// whose usernum_idx key is all zero is not in the index and is never
// visited): whether its forum is active, and its lastJoined as the run
// adjusts it.
template <typename Visit>
void forEachVisited(const std::vector<uint8_t>& member, const std::vector<uint8_t>& forums, Visit visit) {
    const uint64_t first = firstSlotOf(memberRecordLength);
    FileHeader h;
    decodeHeader(member.data(), h);
    const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(h.logicalEnd) + 1, member.size());
    for (uint64_t pos = first; pos + memberRecordLength <= end; pos += memberRecordLength) {
        const uint8_t* r = member.data() + pos;
        if (r[0] == deletedMark) continue;
        if (std::all_of(r + memberUserNumberOffset, r + memberForumNumberOffset + 2, [](uint8_t v) { return v == 0; }))
            continue;
        visit(forumIsActive(forums, get16le(r + memberForumNumberOffset)),
              adjustedJoined(get32le(r + memberLastJoinedOffset)));
    }
}

// The memberships a pack would delete, by the run's own rules.
uint64_t countStale(const std::vector<uint8_t>& member, const std::vector<uint8_t>& forums, int32_t cutOff) {
    uint64_t count = 0;
    forEachVisited(member, forums, [&](bool active, int32_t joined) {
        if (active && joinedBefore(joined, cutOff)) ++count;
    });
    return count;
}

// The age picture. A bucket holds what a pack of its lower day count
// deletes (or would, in an inactive forum) and one of its upper day count
// does not, by the same rule, so that the buckets above a day count add up
// to what a pack of that many days deletes.
AgeStats countAges(const std::vector<uint8_t>& member, const std::vector<uint8_t>& forums, int32_t now,
                   int32_t days) {
    AgeStats a;
    a.counted = true;
    int32_t from = 0;
    for (int32_t edge : ageBucketEdges) {
        a.buckets.push_back({from, edge, 0, 0});
        from = edge;
    }
    a.buckets.push_back({from, -1, 0, 0});
    std::vector<int32_t> cutOffs;
    for (const AgeBucket& b : a.buckets) cutOffs.push_back(cutOffFor(now, b.fromDays));
    forEachVisited(member, forums, [&](bool active, int32_t joined) {
        if (joined == 0) {
            ++(active ? a.undatedActive : a.undatedInactive);
            return;
        }
        // The oldest bucket whose lower day count would delete it; the first
        // takes everything younger, dates ahead of the clock included.
        size_t k = a.buckets.size() - 1;
        while (k > 0 && !joinedBefore(joined, cutOffs[k])) --k;
        ++(active ? a.buckets[k].active : a.buckets[k].inactive);
    });
    std::vector<int32_t> counts(std::begin(ageDayCounts), std::end(ageDayCounts));
    if (days != 0 && std::find(counts.begin(), counts.end(), days) == counts.end()) counts.push_back(days);
    std::sort(counts.begin(), counts.end());
    for (int32_t d : counts) a.wouldDelete.emplace_back(d, countStale(member, forums, cutOffFor(now, d)));
    return a;
}

}  // namespace

bool loadShared(const std::string& path, std::vector<uint8_t>& out, std::string& why) {
    out.clear();
    // A FIFO, a directory or a link to nothing is named as what it is, and
    // a refused open by its cause: a program's exclusive hold only when one
    // holds it.
    why = boardFileProblem(path, path);
    if (!why.empty()) return false;
    const int16_t handle = dosOpen(path.c_str(), DosAccess::readOnly, DosSharing::denyNone);
    if (handle < 0) {
        why = openRefusalCause(path.c_str());
        if (why.empty()) why = path + " cannot be opened for shared reading";
        return false;
    }
    uint8_t chunk[32768];
    int32_t n = 0;
    uint32_t at = 0;
    while ((n = dosReadAt(handle, at, chunk, sizeof chunk)) > 0) {
        out.insert(out.end(), chunk, chunk + n);
        at += static_cast<uint32_t>(n);
    }
    dosClose(handle);
    // What lies past the last offset DOS can seek to is no board's.
    if (n < 0) why = path + (at > dosMaxPosition ? " is larger than any offset of the format" : " could not be read");
    return n == 0;
}

bool anyMarked(const BoardStats& stats) {
    for (const SetStats& s : stats.sets)
        if (s.data.mark.marked || s.indexMark.marked) return true;
    return false;
}

bool boardDataPath(const std::string& dir, std::string& dataPath, std::string& why) {
    BoardDirectory board;
    if (!findBoardDirectory(dir, board, why)) return false;
    dataPath = board.hostPath;
    return true;
}

std::string setBase(const std::string& path) {
    // Shorter paths are kept away from substr, where size minus 4 would wrap. The comparison
    // ignores case: data/users.dat becomes data/users, while a path with another extension comes
    // back unchanged.
    const std::string tail = path.size() >= 4 ? upper(path.substr(path.size() - 4)) : "";
    return tail == ".DAT" || tail == ".IDX" ? path.substr(0, path.size() - 4) : path;
}

namespace {

// The programs open a set only when every header check of the library's
// open passes; a set they would refuse is a problem here too, whatever the
// numbers show.
void noteOpenRefusal(SetStats& s, const FileSetDef* def, const std::vector<uint8_t>& data,
                     const std::vector<uint8_t>& index) {
    HeaderRefusal why;
    bool inIndex = false;
    if (def != nullptr) {
        checkSetHeaderBytes(def, data.data(), data.size(), index.data(), index.size(), 8, why, inIndex);
    } else if (checkHeaderBytes(data.data(), data.size(), 8, why) == 0 && s.hasIndexFile) {
        inIndex = true;
        checkHeaderBytes(index.data(), index.size(), 8, why);
    }
    if (why.error == 0) return;
    char words[128];
    describeHeaderRefusal(why, words, sizeof words);
    s.refusedByOpen = true;
    s.problems.push_back((inIndex ? s.indexFile : s.data.file) + ": the pack programs refuse to open it: " + words);
}

}  // namespace

SetStats setStats(const std::string& setPath) {
    SetStats s;
    s.set = setBase(setPath);
    s.data.file = s.set + ".DAT";
    std::vector<uint8_t> bytes;
    if (!loadShared(s.data.file, bytes, s.cannotRead)) return s;
    readData(s, bytes);
    s.indexFile = s.set + ".IDX";
    // A set of the board has an index file when its definition has indexes;
    // another set when anything stands under the name (a FIFO, a link to
    // nothing: refused below as what it is).
    const BoardSets sets;
    const FileSetDef* def = boardSetDefinition(sets, s.set);
    std::vector<uint8_t> index;
    if (def != nullptr ? def->indexCount > 0 : pathTaken(s.indexFile)) {
        s.hasIndexFile = true;
        if (!loadShared(s.indexFile, index, s.cannotRead)) return s;
        readIndex(s, index);
    }
    noteOpenRefusal(s, def, bytes, index);
    return s;
}

BoardStats boardStats(const std::string& dir, int32_t days, int32_t now, bool ages) {
    BoardStats stats;
    std::string dataPath;
    if (!boardDataPath(dir, dataPath, stats.cannotRun)) return stats;
    for (const char* name : {"MEMBER", "USERS", "DUMMYLOK"}) {
        const std::string base = joinPath(dataPath, name);
        if (std::string(name) == "DUMMYLOK" && !pathTaken(base + ".DAT")) continue;
        stats.sets.push_back(setStats(base));
    }
    // A pack that cannot open the board deletes nothing: no count.
    if ((days == 0 && !ages) ||
        std::any_of(stats.sets.begin(), stats.sets.end(), [](const SetStats& s) { return s.refusedByOpen; }))
        return stats;
    std::vector<uint8_t> member, forums;
    if (!loadShared(joinPath(dataPath, "MEMBER.DAT"), member, stats.cannotRun) ||
        !loadShared(joinPath(dataPath, "FORUM.DAT"), forums, stats.cannotRun))
        return stats;
    if (member.size() < fileHeaderSize) {
        stats.cannotRun = joinPath(dataPath, "MEMBER.DAT") + " is shorter than its header";
        return stats;
    }
    stats.now = now;
    if (days != 0) {
        stats.counted = true;
        stats.days = days;
        stats.wouldDelete = countStale(member, forums, cutOffFor(now, days));
    }
    if (ages) stats.ages = countAges(member, forums, now, days);
    return stats;
}

}  // namespace ixcore
