// SPDX-License-Identifier: MIT
// The integrity checker: decodes every header, slot and node from the raw
// bytes with bounds checks, so that a damaged file is reported, never trusted.
#include "tools/check_board.h"
#include "tools/journal_report.h"
#include "tools/library_guard.h"
#include "tools/tool_files.h"

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "files/bytes.h"
#include "files/create.h"
#include "files/errors.h"
#include "files/file_control.h"
#include "files/file_header.h"
#include "files/file_io.h"
#include "index/node.h"
#include "isam/isam.h"
#include "isam/keys.h"
#include "pack/board.h"
#include "pack/board_files.h"
#include "platform/dos.h"
#include "platform/process.h"
#include "records/records.h"

namespace ixcore {

namespace {

// Nine interior levels and the leaves.
constexpr int maxTreeLevels = 10;
// Member numbers run from 0 to 31 and the free list uses -1, so this value cannot be mistaken for
// either tag in IndexFileInfo::claim.
constexpr int16_t unclaimed = INT16_MIN;
constexpr int16_t claimedFree = -1;

struct CheckContext {
    CheckReport* report = nullptr;
    std::string setPath;   // the set under check, as opened; "" outside a set
    ExclusiveHolder holder = ExclusiveHolder::refused;
};

void problem(CheckContext& c, const std::string& file, uint64_t offset, const std::string& what) {
    ++c.report->problemCount;
    if (c.report->problems.size() < c.report->listLimit)
        c.report->problems.push_back({file, offset, what, FindingKind::other, c.setPath, 0, -1, {}});
}

// A finding the on-line tools can look at again: its kind and the slot,
// index and key it concerns, on the problem just listed.
void describeLast(CheckContext& c, FindingKind kind, uint32_t record, int index = -1, const uint8_t* key = nullptr,
                  unsigned keyLength = 0) {
    // Only the problem just counted, and only when it was listed.
    if (c.report->problems.empty() || c.report->problems.size() != c.report->problemCount) return;
    CheckProblem& p = c.report->problems.back();
    p.kind = kind;
    p.record = record;
    p.index = index;
    if (key != nullptr) p.key.assign(key, key + keyLength);
}

void note(CheckContext& c, const std::string& text) { c.report->notes.push_back(text); }

std::string num(uint64_t v) { return std::to_string(v); }

// The digits argument is a minimum width, padded with zeros: hex(0xC, 2) gives 0x0C, while a
// larger value prints in full. A 64-bit value needs at most 18 characters, which the buffer holds.
std::string hex(uint64_t v, int digits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(v));
    return buf;
}

// Keys as quoted text (other bytes as \xHH) when most bytes are printable,
// else as hex bytes.
std::string keyText(const uint8_t* key, unsigned length) {
    // Each comparison adds 0 or 1, so this counts the bytes from space to tilde.
    unsigned printable = 0;
    for (unsigned i = 0; i < length; ++i) printable += key[i] >= 0x20 && key[i] < 0x7F;
    std::string out;
    char buf[8];
    // More than half must be printable: a 4-byte key with 3 printable bytes is quoted, one with 2
    // is shown in hex. Doubling the count avoids the rounding that halving an odd length would
    // bring.
    if (2 * printable > length) {
        out = "\"";
        for (unsigned i = 0; i < length; ++i) {
            // The quote and the backslash are escaped too, as \x22 and \x5C, so the closing quote
            // and the escapes in a report cannot be confused with key bytes.
            if (key[i] >= 0x20 && key[i] < 0x7F && key[i] != '"' && key[i] != '\\') {
                out += static_cast<char>(key[i]);
            } else {
                std::snprintf(buf, sizeof buf, "\\x%02X", key[i]);
                out += buf;
            }
        }
        return out + "\"";
    }
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", key[i]);
        out += buf;
    }
    return out;
}

// checkChainNode uses this for the rightmost node of a level, whose greatest key must be the
// highest possible one. A length of 0 would give true.
bool isAllFF(const uint8_t* key, unsigned length) {
    for (unsigned i = 0; i < length; ++i)
        if (key[i] != 0xFF) return false;
    return true;
}

// --- Headers --------------------------------------------------------------

std::string updateFlagProblem(uint8_t flag) {
    // Callers come here with a flag that is not 0. The two known values get their own text, and
    // the last return takes whatever is left.
    if (flag == updateUnderWay)
        return "updateFlag is 0xFF: changes were under way and the file was never closed (the next open refuses it, "
               "error 14)";
    if (flag == updateFlaggedC) return "updateFlag is 99 ('c'): the next open refuses the file (error 15)";
    return "updateFlag is " + hex(flag, 2) + ", not 0: the next open refuses the file (error 14)";
}

// Key types the comparison accepts: plain or reversed bytes, compression
// bits only with plain bytes, and bit 0x10, which the comparison ignores.
bool keyTypeUsable(uint8_t keyType) {
    // Clearing bit 0x10 first lets 0x1C pass as 12, plain bytes with both compression bits. A
    // value such as 5 fails, since it joins a compression bit with the reversed-bytes type 1.
    const uint8_t t = keyType & static_cast<uint8_t>(~0x10);
    return t == 0 || t == 4 || t == 8 || t == 12 || t == 1;
}

// --- Data files -----------------------------------------------------------

// Slot states of a fixed-length data file.
constexpr uint8_t slotActive = 0;
// These two values are what markSlots stores in DataFileInfo::state. They are not the bytes found
// in the file, where a deleted slot starts with 0xFF.
constexpr uint8_t slotDeleted = 1;

// What is known of one data file, filled in stages by checkDataFile. The bytes are borrowed from
// the caller and must outlive this struct. The slot fields mean something only once slotsUsable is
// true.
struct DataFileInfo {
    std::string label;
    const std::vector<uint8_t>* bytes = nullptr;
    FileHeader header{};
    bool headerRead = false;
    bool slotsUsable = false;
    // File offset of slot 0, derived from the record length by firstSlotOf rather than read from
    // the header.
    uint32_t firstSlot = 0;
    uint32_t recordLength = 0;
    // Counts whole slots that end both by logicalEnd and by the end of the file. Every loop over
    // slots relies on this: for a slot number below slotCount, the full record can be read from
    // bytes without a further bounds check.
    uint32_t slotCount = 0;
    std::vector<uint8_t> state;   // per slot
};

// The slot number of a position, or -1 when it names no whole slot.
int64_t slotOf(const DataFileInfo& d, uint32_t pos) {
    // The order of the tests matters: slotsUsable rules out a record length of 0 as divisor, and
    // the second test keeps the unsigned subtraction from wrapping. With firstSlot 200 and
    // recordLength 100, position 400 gives slot 2 and position 450 gives -1.
    if (!d.slotsUsable || pos < d.firstSlot || (pos - d.firstSlot) % d.recordLength != 0) return -1;
    const uint64_t slot = (pos - d.firstSlot) / d.recordLength;
    return slot < d.slotCount ? static_cast<int64_t>(slot) : -1;
}

// The inverse of slotOf. The product is formed in 64 bits; for a slot below slotCount the result
// lies below the file's 32-bit logicalEnd, so the narrowing loses nothing.
uint32_t slotPos(const DataFileInfo& d, uint64_t slot) {
    return static_cast<uint32_t>(d.firstSlot + slot * d.recordLength);
}

// The header of a data file; true when it describes fixed-length slots the
// rest of the check can walk.
bool checkDataHeader(CheckContext& c, DataFileInfo& d, uint32_t expectedRecordLength) {
    // A wrong field that does not affect where the slots lie is reported and the check goes on.
    // False is returned where the slots could not be located, and then slotsUsable stays false for
    // the rest of the set's check.
    const std::vector<uint8_t>& b = *d.bytes;
    // This has to come before decodeHeader, which is given the raw pointer without a length.
    if (b.size() < fileHeaderSize) {
        problem(c, d.label, 0, "the file is " + num(b.size()) + " bytes, shorter than its 64-byte header");
        return false;
    }
    decodeHeader(b.data(), d.header);
    d.headerRead = true;
    const FileHeader& h = d.header;
    auto bad = [&](uint64_t offset, const std::string& what) { problem(c, d.label, offset, what); };
    if (h.formatMarker != formatMarkerValue)
        bad(headerAtFormatMarker,
            "formatMarker is " + num(h.formatMarker) + ", not 97 (the open refuses it, error 43)");
    // Another kind of file is not damage, so it becomes a note. Returning false here also means
    // that the set's records are not compared with its indexes.
    if (h.fileKind == variableData) {
        note(c, d.label + ": a variable-length data file; its header is checked, its records are not");
        return false;
    }
    if (h.fileKind != fixedData) {
        // The cast to an unsigned 16-bit value makes a negative field print as it lies in the
        // file: -1 is shown as 65535.
        problem(c, d.label, headerAtFileKind, "fileKind is " + num(static_cast<uint16_t>(h.fileKind)) +
                                    ", not 0 (a fixed-length data file)");
        return false;
    }
    if (h.updateFlag != 0) problem(c, d.label, headerAtUpdateFlag, updateFlagProblem(h.updateFlag));
    if (h.nodeSize != 0) problem(c, d.label, headerAtNodeSize,
        "nodeSize is " + num(h.nodeSize) + ", not 0 in a fixed-length data file");
    if (h.keyType != 0) problem(c, d.label, headerAtKeyType, "keyType is " + num(h.keyType) + ", not 0 in a data file");
    if (h.keyLength != 0)
        problem(c, d.label, headerAtKeyLength,
            "keyLength is " + num(static_cast<uint16_t>(h.keyLength)) + ", not 0 in a data file");
    if (h.memberCount != 0)
        problem(c, d.label, headerAtMemberCount, "memberCount is " + num(static_cast<uint16_t>(h.memberCount)) +
                                    ", not 0 in a data file");
    if (h.memberIndex != 0)
        problem(c, d.label, headerAtMemberIndex, "memberIndex is " + num(static_cast<uint16_t>(h.memberIndex)) +
                                    ", not 0 in a data file");
    // The five bytes are the deleted mark and the 4-byte link behind it, which checkDeleteChain
    // reads at pos + 1. Stopping here also keeps 0 from becoming the divisor in slotOf and
    // checkDataEnds.
    if (h.recordLength < 5) {
        bad(headerAtRecordLength,
            "recordLength is " + num(h.recordLength) + ", below the 5 bytes a deleted slot needs");
        return false;
    }
    // An expected length of 0 means that no definition of the set is known, and the header's own
    // length is then taken as it is.
    if (expectedRecordLength != 0 && h.recordLength != expectedRecordLength) {
        bad(headerAtRecordLength,
            "recordLength is " + num(h.recordLength) + ", the set's records are " + num(expectedRecordLength) +
                   " bytes");
        return false;
    }
    d.recordLength = h.recordLength;
    d.firstSlot = firstSlotOf(h.recordLength);
    return true;
}

// Ends: space is handed out from logicalEnd + 1 in whole slots, and what is
// handed out lies in the file. Sets the slots the rest of the check walks.
void checkDataEnds(CheckContext& c, DataFileInfo& d) {
    const std::vector<uint8_t>& b = *d.bytes;
    const FileHeader& h = d.header;
    auto bad = [&](uint64_t offset, const std::string& what) { problem(c, d.label, offset, what); };
    // One past the last byte handed out. The widening comes before the addition, so a logicalEnd
    // of 0xFFFFFFFF does not wrap round to 0.
    uint64_t end = static_cast<uint64_t>(h.logicalEnd) + 1;
    if (end < d.firstSlot) {
        bad(headerAtLogicalEnd,
            "logicalEnd " + num(h.logicalEnd) + " lies inside the header area (the first slot is at " +
                    num(d.firstSlot) + ")");
        // Raising the end to the first slot gives a slotCount of 0 below, instead of a negative
        // distance in unsigned arithmetic.
        end = d.firstSlot;
    } else if ((end - d.firstSlot) % d.recordLength != 0) {
        bad(headerAtLogicalEnd,
            "logicalEnd " + num(h.logicalEnd) + " does not end a slot of " + num(d.recordLength) + " bytes");
    }
    // The ends are offsets of the last byte, not sizes, which is why the comparisons with the file
    // size below use >= and not >. physicalEnd is compared with the size only when logicalEnd lies
    // inside the file, so a file cut short is not reported twice for one cause.
    if (h.logicalEnd > h.physicalEnd)
        bad(headerAtLogicalEnd, "logicalEnd " + num(h.logicalEnd) + " is beyond physicalEnd " + num(h.physicalEnd));
    if (h.logicalEnd >= b.size())
        bad(headerAtLogicalEnd,
            "logicalEnd " + num(h.logicalEnd) + " is beyond the end of the file (" + num(b.size()) + " bytes)");
    else if (h.physicalEnd >= b.size())
        bad(headerAtPhysicalEnd,
            "physicalEnd " + num(h.physicalEnd) + " is beyond the end of the file (" + num(b.size()) + " bytes)");
    // A file cut short is still checked as far as it reaches. With firstSlot 200, recordLength 100
    // and logicalEnd 599 there are 4 slots, but if the file has only 450 bytes, slotCount becomes
    // 2 and the half slot at 400 is left out.
    end = std::min<uint64_t>(end, b.size());
    d.slotCount = end > d.firstSlot ? static_cast<uint32_t>((end - d.firstSlot) / d.recordLength) : 0;
    // Set even when an end was reported as wrong, because slotCount has been limited to what the
    // file really holds.
    d.slotsUsable = true;
}

// Marks each slot active or deleted by its first byte; returns the active ones.
uint64_t markSlots(DataFileInfo& d) {
    // The states go by the mark byte alone and not by the delete chain, so that checkDeleteChain
    // can hold the two against each other.
    const std::vector<uint8_t>& b = *d.bytes;
    d.state.assign(d.slotCount, slotActive);
    uint64_t active = 0;
    for (uint32_t s = 0; s < d.slotCount; ++s) {
        if (b[slotPos(d, s)] == deletedMark) d.state[s] = slotDeleted;
        else ++active;
    }
    return active;
}

// The delete chain: each link names a deleted slot, none twice, and together
// they are exactly the slots marked deleted.
void checkDeleteChain(CheckContext& c, DataFileInfo& d) {
    // Follows the links from the header and marks each slot it reaches in onChain, then compares
    // these marks with the states from markSlots. The walk must end: each turn either marks a slot
    // not seen before or breaks off.
    const std::vector<uint8_t>& b = *d.bytes;
    const FileHeader& h = d.header;
    std::vector<uint8_t> onChain(d.slotCount, 0);
    // File offset of the link being followed: first the header field, then the four bytes behind a
    // slot's mark byte. A problem is thus placed at the link that is wrong, and linkAt - 1 gives
    // the position of the slot holding it.
    uint64_t linkAt = headerAtFreeListHead;
    uint32_t pos = h.freeListHead;
    while (pos != 0) {
        const int64_t slot = slotOf(d, pos);
        const std::string from = linkAt == headerAtFreeListHead
                                        ? "freeListHead" : "the delete-chain link of slot " + num(linkAt - 1);
        // Tested before pos is used to index anything. A bad link ends the walk, since there is no
        // next slot to read from.
        if (slot < 0) {
            problem(c, d.label, linkAt, "delete chain: " + from + " is " + num(pos) + ", which is not a slot of the file");
            // Record 0 is passed because the finding concerns the chain as a whole and not one
            // slot.
            describeLast(c, FindingKind::brokenChain, 0);
            break;
        }
        if (onChain[slot]) {
            problem(c, d.label, linkAt, "delete chain: cycle: " + from + " leads back to slot " + num(pos));
            describeLast(c, FindingKind::brokenChain, 0);
            break;
        }
        onChain[slot] = 1;
        // The four bytes after the first byte of an active slot are record data, not a link, so
        // the walk cannot go on through it.
        if (d.state[slot] != slotDeleted) {
            problem(c, d.label, pos, "delete chain: slot " + num(pos) + " is on the chain but its first byte is " +
                                         hex(b[pos], 2) + ", not the deleted mark 0xFF");
            describeLast(c, FindingKind::brokenChain, 0);
            break;
        }
        linkAt = static_cast<uint64_t>(pos) + 1;
        // The record length of at least 5, checked in checkDataHeader, keeps these four bytes
        // inside the slot.
        pos = get32le(b.data() + pos + 1);
    }
    // When the walk broke off early, the slots behind the break are reported here as well: of 5
    // deleted slots with a bad link in the second, the other 3 each get a problem of their own
    // after the one for the chain.
    for (uint32_t s = 0; s < d.slotCount; ++s)
        if (d.state[s] == slotDeleted && !onChain[s]) {
            problem(c, d.label, slotPos(d, s),
                    "slot " + num(slotPos(d, s)) + " is marked deleted but is not on the delete chain");
            describeLast(c, FindingKind::slotOffChain, slotPos(d, s));
        }
}

// Header, slots, delete chain and count of a fixed-length data file.
void checkDataFile(CheckContext& c, DataFileInfo& d, uint32_t expectedRecordLength) {
    // The order is fixed by what each step leaves behind: the header gives recordLength and
    // firstSlot, the ends give slotCount, markSlots gives the states, and the chain walk needs all
    // of these.
    if (!checkDataHeader(c, d, expectedRecordLength)) return;
    checkDataEnds(c, d);
    const uint64_t active = markSlots(d);
    checkDeleteChain(c, d);
    const FileHeader& h = d.header;
    if (h.entryCount != active)
        problem(c, d.label, headerAtEntryCount,
            "entryCount is " + num(h.entryCount) + ", but " + num(active) + " slots are active");
    // Gives the problem just added its kind. The deviation of the header's count from the number
    // of active slots concerns the whole file, hence record 0.
    if (h.entryCount != active) describeLast(c, FindingKind::entryCount, 0);
}

// --- Index files ----------------------------------------------------------

struct Bound {
    // False leaves this side of the range open, as on both sides of the root; the key is then not
    // looked at.
    bool set = false;
    std::array<uint8_t, maxKeyLength> key{};
};

// What the tree walk must know about one index, worked out once from its member header, together
// with the leaf entries the walk collects. The flags and widths are reliable only when usable is
// true.
struct IndexShape {
    // Place of the index in the file, 0 for the one described by the host header. It is also the
    // tag in the claim table and the ownerMember expected in each of the index's nodes.
    int member = 0;
    std::string name;
    FileHeader h{};
    bool usable = false;
    // In an index that allows duplicates, the last four bytes of each key are the record position,
    // which makes otherwise equal keys differ.
    bool dup = false;
    bool lead = false;
    bool trail = false;
    unsigned keyLength = 0;
    // The key bytes that compression applies to: keyLength, less the 4-byte record position in a
    // duplicates index. A 14-byte key there has 10 stored bytes.
    unsigned stored = 0;
    unsigned countBytes = 0;
    // Counted from the start of the entry area, so nodeHeaderSize has to be added to get an offset
    // within the node.
    uint32_t highKeyOffset = 0;
    // A file control with just keyLength and keyType filled in, which is what compare() hands to
    // compareKeys.
    FileControl cmp{};
    // The leaf entries, in level order.
    std::vector<uint8_t> keys;
    // The three lists run in step: keys from i * keyLength, records[i] and nodes[i] describe the
    // same leaf entry.
    std::vector<uint32_t> records;
    // Holds the file offset of each entry, not that of its node, so a problem found in the
    // cross-check can point at the entry itself.
    std::vector<uint32_t> nodes;
};

// One index file: its host header, where its nodes may lie, who owns each of them and the indexes
// in it. The bytes are borrowed, and usable becomes true only after all headers have been read and
// the claim table exists.
struct IndexFileInfo {
    std::string label;
    const std::vector<uint8_t>* bytes = nullptr;
    FileHeader host{};
    bool usable = false;
    uint32_t nodeSize = 0;
    // Size of the headers rounded up to whole nodes, and so the offset of the first node.
    uint32_t headerArea = 0;
    uint32_t logicalEnd = 0;
    std::vector<int16_t> claim;   // per node number: unclaimed, claimedFree or the member
    // Entry k is member k, so the position in this list is also the index number in the set's
    // definition.
    std::vector<IndexShape> indexes;
};

// A decoded copy of one node. The first fields come straight from the node header; the entry lists
// and the high key may be relied on only when entriesRead is true, because a failed read leaves
// them partly filled.
struct NodeView {
    NodePos pos = 0;
    uint32_t right = 0;
    uint32_t left = 0;
    // Signed, so that a damaged count with its top bit set is seen as negative and refused before
    // it becomes a size.
    int16_t keyCount = 0;
    uint16_t bytesUsed = 0;
    uint8_t leaf = 0;
    int8_t owner = 0;
    bool entriesRead = false;
    std::vector<uint8_t> keys;       // keyCount x keyLength
    std::vector<uint32_t> pointers;  // child or record of each entry
    std::vector<uint32_t> offsets;   // file offset of each entry
    std::array<uint8_t, maxKeyLength> high{};
};

// The pointer leads into the view's own buffer, so it lasts only as long as the view and requires
// i to be below keyCount.
const uint8_t* keyOf(const NodeView& v, const IndexShape& s, size_t i) { return v.keys.data() + i * s.keyLength; }

// Compares by the key type in the index's own header, so the order checked is the one the nodes
// were written in, even where the set's definition names another type.
int compare(const uint8_t* a, const uint8_t* b, const IndexShape& s) { return compareKeys(a, b, &s.cmp); }

// Why pos cannot be a node of the file, or "" when it can.
std::string nodePlaceProblem(const IndexFileInfo& f, uint32_t pos) {
    // The text is worded to complete a sentence such as "rootNode 700 is ...". An empty result
    // means that a whole node at pos can be read, and it is the condition for calling
    // decodeNodeView, claimNode and claimOf.
    if (pos == 0) return "0 (no node)";
    if (pos < f.headerArea) return "inside the header area (nodes start at " + num(f.headerArea) + ")";
    if (pos % f.nodeSize != 0) return "not on a node boundary";
    // Tests the last byte of the node, in 64 bits so that a position near the 32-bit limit cannot
    // wrap. With nodes of 512 bytes and logicalEnd 2047, position 1536 passes, as 1536 + 511 is
    // 2047, and 2048 does not.
    if (static_cast<uint64_t>(pos) + f.nodeSize - 1 > f.logicalEnd) return "beyond logicalEnd " + num(f.logicalEnd);
    if (static_cast<uint64_t>(pos) + f.nodeSize > f.bytes->size()) return "beyond the end of the file";
    return "";
}

// Turns a claim tag into words for a report on a node that two owners want. A tag without a
// matching index falls back to its number.
std::string ownerText(const IndexFileInfo& f, int16_t tag) {
    if (tag == claimedFree) return "the free-node list";
    for (const IndexShape& s : f.indexes)
        if (s.member == tag) return "index " + s.name;
    return "index " + num(static_cast<uint16_t>(tag));
}

std::string nodeName(const IndexShape& s, NodePos pos) { return "node " + num(pos) + " of " + s.name; }

// The host header: kind, members, node size and ends. True when the member
// headers and nodes can be placed from it.
bool checkHostHeader(CheckContext& c, IndexFileInfo& f, int memberCountWanted) {
    // Wrong marks and flags are reported and passed over. The function gives up only when the
    // member count, the node size or the file length leaves the places of headers and nodes
    // unknown.
    const std::vector<uint8_t>& b = *f.bytes;
    if (b.size() < fileHeaderSize) {
        problem(c, f.label, 0, "the file is " + num(b.size()) + " bytes, shorter than its 64-byte header");
        return false;
    }
    decodeHeader(b.data(), f.host);
    const FileHeader& h = f.host;
    auto bad = [&](uint64_t offset, const std::string& what) { problem(c, f.label, offset, what); };
    if (h.formatMarker != formatMarkerValue)
        bad(headerAtFormatMarker,
            "formatMarker is " + num(h.formatMarker) + ", not 97 (the open refuses it, error 43)");
    if (h.fileKind != indexFile)
        bad(headerAtFileKind, "fileKind is " + num(static_cast<uint16_t>(h.fileKind)) + ", not 1 (an index file)");
    if (h.updateFlag != 0) problem(c, f.label, headerAtUpdateFlag, updateFlagProblem(h.updateFlag));
    if (h.memberIndex != 0)
        bad(headerAtMemberIndex,
            "memberIndex of the host header is " + num(static_cast<uint16_t>(h.memberIndex)) + ", not 0");
    // The count excludes the host itself, so 31 stands for 32 indexes. The limit keeps the header
    // area small and the member numbers within the tags of the claim table.
    if (h.memberCount < 0 || h.memberCount > 31) {
        bad(headerAtMemberCount, "memberCount is " + num(static_cast<uint16_t>(h.memberCount)) + ", outside 0..31");
        return false;
    }
    // A negative wanted count means the set is unknown. With a known set, equality here guarantees
    // that f.indexes later has one entry for each index of the definition, which prepareKeys
    // depends on.
    if (memberCountWanted >= 0 && h.memberCount != memberCountWanted) {
        bad(headerAtMemberCount, "memberCount is " + num(static_cast<uint16_t>(h.memberCount)) + ", the set has " +
                    num(static_cast<unsigned>(memberCountWanted) + 1) + " indexes (the open refuses it, error 124)");
        return false;
    }
    // Refusing 0 here matters for each later division by nodeSize.
    if (h.nodeSize < 128 || h.nodeSize > 1024 || h.nodeSize % 128 != 0) {
        bad(headerAtNodeSize, "nodeSize is " + num(h.nodeSize) + ", not a multiple of 128 from 128 to 1024");
        return false;
    }
    f.nodeSize = h.nodeSize;
    const uint32_t headers = 64u * (static_cast<uint32_t>(h.memberCount) + 1);
    // Rounds up to a whole node. Three headers take 192 bytes: with nodes of 128 bytes the first
    // node is at 256, with nodes of 512 bytes it is at 512.
    f.headerArea = (headers + f.nodeSize - 1) / f.nodeSize * f.nodeSize;
    // checkMemberHeader decodes each header without asking for the file size again, so all of them
    // have to be present here.
    if (b.size() < headers) {
        bad(0, "the file is " + num(b.size()) + " bytes, too short for its " + num(h.memberCount + 1) + " headers");
        return false;
    }
    // Kept as the header states it, even beyond the end of the file; nodePlaceProblem tests a node
    // against both limits.
    f.logicalEnd = h.logicalEnd;
    const uint64_t end = static_cast<uint64_t>(h.logicalEnd) + 1;
    if (end < f.headerArea) {
        bad(headerAtLogicalEnd,
            "logicalEnd " + num(h.logicalEnd) + " lies inside the header area (" + num(f.headerArea) + " bytes)");
    } else if ((end - f.headerArea) % f.nodeSize != 0) {
        bad(headerAtLogicalEnd,
            "logicalEnd " + num(h.logicalEnd) + " does not end a node of " + num(f.nodeSize) + " bytes");
    }
    if (h.logicalEnd > h.physicalEnd)
        bad(headerAtLogicalEnd, "logicalEnd " + num(h.logicalEnd) + " is beyond physicalEnd " + num(h.physicalEnd));
    if (h.logicalEnd >= b.size())
        bad(headerAtLogicalEnd,
            "logicalEnd " + num(h.logicalEnd) + " is beyond the end of the file (" + num(b.size()) + " bytes)");
    else if (h.physicalEnd >= b.size())
        bad(headerAtPhysicalEnd,
            "physicalEnd " + num(h.physicalEnd) + " is beyond the end of the file (" + num(b.size()) + " bytes)");
    return true;
}

// One member header under check: a problem of its shape makes the index
// unusable for the tree walk.
struct MemberCheck {
    CheckContext& c;
    const IndexFileInfo& f;
    IndexShape& s;
    // File offset of this member's header, 64 bytes times the member number. Problems add the
    // field's own offset to it.
    uint64_t at = 0;
    bool usable = true;
};

// For faults that make the entries unreadable or point to a header that is not this member's.
// Faults that leave the nodes readable go through problem() and do not clear usable.
void shapeProblem(MemberCheck& mc, uint64_t offset, const std::string& what) {
    problem(mc.c, mc.f.label, mc.at + offset, mc.s.name + ": " + what);
    mc.usable = false;
}

// The fields of member k's header on their own and against the set's
// definition of the index.
void checkMemberFields(MemberCheck& mc, int k, const FileSetDef* def) {
    CheckContext& c = mc.c;
    const IndexFileInfo& f = mc.f;
    const IndexShape& s = mc.s;
    const uint64_t at = mc.at;
    const FileHeader& m = s.h;
    auto shapeBad = [&](uint64_t offset, const std::string& what) { shapeProblem(mc, offset, what); };
    // Member 0 is described by the host header, where checkHostHeader has already tested these
    // fields; testing them again would report the same fault twice.
    if (k > 0) {
        if (m.formatMarker != formatMarkerValue)
            shapeBad(headerAtFormatMarker, "formatMarker is " + num(m.formatMarker) + ", not 97");
        if (m.fileKind != indexFile)
            shapeBad(headerAtFileKind, "fileKind is " + num(static_cast<uint16_t>(m.fileKind)) + ", not 1");
        if (m.memberIndex != k)
            shapeBad(headerAtMemberIndex,
                     "memberIndex is " + num(static_cast<uint16_t>(m.memberIndex)) + ", not " + num(k));
        if (m.updateFlag != 0)
            problem(c, f.label, at + headerAtUpdateFlag, s.name + ": " + updateFlagProblem(m.updateFlag));
    }
    // Beyond its meaning for the file, this limit protects the fixed key buffers in Bound and
    // NodeView, which hold maxKeyLength bytes.
    if (m.keyLength < 1 || m.keyLength > static_cast<int16_t>(maxKeyLength)) {
        shapeBad(headerAtKeyLength, "keyLength is " + num(static_cast<uint16_t>(m.keyLength)) + ", outside 1..64");
    }
    if (!keyTypeUsable(m.keyType)) {
        shapeBad(headerAtKeyType, "keyType is " + hex(m.keyType, 2) + ", which no comparison accepts");
    }
    if (m.duplicateFlag > 1)
        shapeBad(headerAtDuplicateFlag, "duplicateFlag is " + num(m.duplicateFlag) + ", not 0 or 1");
    // Without a definition, or for a member the definition does not cover, the header can be
    // judged only by itself.
    if (def != nullptr && k < def->indexCount) {
        const IndexDef& id = def->indexList[k];
        if (m.keyLength != id.keyLength)
            shapeBad(headerAtKeyLength, "keyLength is " + num(static_cast<uint16_t>(m.keyLength)) +
                                            ", the index's keys are " + num(id.keyLength) + " bytes");
        if (m.duplicateFlag != id.allowDuplicates)
            shapeBad(headerAtDuplicateFlag, "duplicateFlag is " + num(m.duplicateFlag) + ", the index " +
                                                (id.allowDuplicates ? "allows" : "does not allow") + " duplicates");
        // Files may carry other key types (compression bits, say), and the
        // nodes are read by the header's; the difference is worth knowing.
        if (m.keyType != id.keyType && keyTypeUsable(m.keyType))
            note(c, f.label + ": " + s.name + " has keyType " + hex(m.keyType, 2) + " in its header (offset " +
                        num(at + headerAtKeyType) + "), the set's definition has " + hex(id.keyType, 2) +
                        "; its nodes are read by the header's");
    }
    // Asked only while the header has no fault of shape, so that one bad key length is not
    // reported again in other words. A key of 4 bytes would be all record position, with 0 stored
    // bytes.
    if (mc.usable && m.duplicateFlag == 1 && m.keyLength <= 4)
        shapeBad(headerAtKeyLength, "keyLength " + num(static_cast<uint16_t>(m.keyLength)) +
                                        " leaves no room before the 4-byte record position of a duplicates index");
}

// The limits creation derives from the node size and the key.
void checkNodeLimits(MemberCheck& mc) {
    // Lets setNodeLimits work out the limits anew and compares them with the header's. A
    // difference is reported but does not end the check of the index: deriveEntryShape decides
    // whether nodes can still be read with the limits as found.
    const FileHeader& m = mc.s.h;
    FileHeader want{};
    setNodeLimits(want, static_cast<uint16_t>(mc.f.nodeSize), m.keyLength, m.keyType, m.duplicateFlag);
    const struct {
        uint64_t offset;
        const char* name;
        int64_t have, expect;
    } limits[] = {
        {headerAtLeafMaxBytes, "leafMaxBytes", m.leafMaxBytes, want.leafMaxBytes},
        {headerAtInteriorMaxBytes, "interiorMaxBytes", m.interiorMaxBytes, want.interiorMaxBytes},
        {headerAtLeafMaxEntries, "leafMaxEntries", m.leafMaxEntries, want.leafMaxEntries},
        {headerAtInteriorMaxEntries, "interiorMaxEntries", m.interiorMaxEntries, want.interiorMaxEntries},
    };
    for (const auto& l : limits)
        if (l.have != l.expect)
            problem(mc.c, mc.f.label, mc.at + l.offset,
                    mc.s.name + ": " + l.name + " is " + std::to_string(l.have) + ", nodes of " +
                        num(mc.f.nodeSize) + " bytes with this key hold " + std::to_string(l.expect));
}

// The entry shape the tree walk reads nodes by: widths, compression and the
// place of a leaf's high key, each checked against the node.
void deriveEntryShape(MemberCheck& mc) {
    // Works with the limits found in the header and not with the recomputed ones. What passes here
    // is what readNodeView relies on when it reads entries and the high key without testing the
    // node's size again.
    IndexShape& s = mc.s;
    const FileHeader& m = s.h;
    auto shapeBad = [&](uint64_t offset, const std::string& what) { shapeProblem(mc, offset, what); };
    s.dup = m.duplicateFlag == 1;
    s.lead = (m.keyType & keyLeadCompression) != 0;
    s.trail = (m.keyType & keyTrailCompression) != 0;
    s.keyLength = static_cast<unsigned>(m.keyLength);
    s.stored = s.dup ? s.keyLength - 4 : s.keyLength;
    // Each kind of compression adds one count byte to an entry, so this is 0, 1 or 2.
    s.countBytes = (s.lead ? 1u : 0u) + (s.trail ? 1u : 0u);
    const uint32_t area = mc.f.nodeSize - nodeHeaderSize;
    // Width of a key with its count bytes and nothing left out, the most it can take without a
    // pointer.
    const uint32_t w = s.keyLength + s.countBytes;
    // Checked before the subtraction below, where a leafMaxEntries of 0 would turn into a huge
    // unsigned number.
    if (m.leafMaxEntries < 1 || m.interiorMaxEntries < 3) {
        shapeBad(headerAtLeafMaxEntries, "leafMaxEntries " + std::to_string(m.leafMaxEntries) +
                                             " / interiorMaxEntries " + std::to_string(m.interiorMaxEntries) +
                                             " leave no usable node");
        return;
    }
    const uint32_t slots = static_cast<uint32_t>(m.leafMaxEntries - 1);
    // The high key lies behind room for leafMaxEntries - 1 entries of full width, plus 4 bytes
    // where leaf entries carry a pointer. With 10-byte keys, no compression and leafMaxEntries 35
    // that is 14 * 34 + 4 = 480. In a duplicates index the pointer is part of the key, so 49
    // entries also give 10 * 48 = 480.
    s.highKeyOffset = s.dup ? w * slots : (w + 4) * slots + 4;
    // The high key must end within the entry area, and the entries must end before it begins;
    // otherwise filling the leaf would overwrite the high key.
    if (static_cast<uint64_t>(s.highKeyOffset) + s.keyLength > area)
        shapeBad(headerAtLeafMaxEntries,
                 "leafMaxEntries " + std::to_string(m.leafMaxEntries) + " puts the leaf high key beyond the node");
    else if (m.leafMaxBytes > s.highKeyOffset)
        shapeBad(headerAtLeafMaxBytes, "leafMaxBytes " + num(m.leafMaxBytes) +
                                           " lets entries overlap the high key at " + num(s.highKeyOffset));
    if (m.interiorMaxBytes > area)
        shapeBad(headerAtInteriorMaxBytes, "interiorMaxBytes " + num(m.interiorMaxBytes) +
                                               " is beyond the entry area of " + num(area) + " bytes");
}

// Member k's header and the shape of its index; the root is checked last.
IndexShape checkMemberHeader(CheckContext& c, const IndexFileInfo& f, int k, const FileSetDef* def) {
    // The steps build on one another: the limits are computed only from sound fields, and the
    // entry shape only while nothing has cleared usable. The comparison settings are filled in
    // either way.
    IndexShape s;
    s.member = k;
    // Falls back to the member number when no definition supplies a name, so that reports can
    // still tell the indexes apart.
    s.name = def != nullptr && k < def->indexCount ? def->indexList[k].indexName : "index " + num(k);
    MemberCheck mc{c, f, s, 64u * static_cast<uint64_t>(k)};
    decodeHeader(f.bytes->data() + mc.at, s.h);
    const FileHeader& m = s.h;
    checkMemberFields(mc, k, def);
    if (mc.usable) checkNodeLimits(mc);
    if (mc.usable) deriveEntryShape(mc);
    // A rootNode of 0 is an index without entries and counts as usable. checkTree then returns at
    // once, and the cross-check reports each record that should have had an entry.
    s.usable = mc.usable && (m.rootNode == 0 || nodePlaceProblem(f, m.rootNode).empty());
    if (mc.usable && !s.usable)
        problem(c, f.label, mc.at + headerAtRootNode,
                s.name + ": rootNode " + num(m.rootNode) + " is " + nodePlaceProblem(f, m.rootNode));
    s.cmp.header.keyLength = m.keyLength;
    s.cmp.header.keyType = m.keyType;
    return s;
}

// Host and member headers, and the shape of each index that the tree walk
// relies on. memberCountWanted < 0 when the set is unknown.
void checkIndexHeaders(CheckContext& c, IndexFileInfo& f, int memberCountWanted, const FileSetDef* def) {
    if (!checkHostHeader(c, f, memberCountWanted)) return;
    // The bound is inclusive, because memberCount does not count the host, which is itself index
    // 0.
    for (int k = 0; k <= f.host.memberCount; ++k) f.indexes.push_back(checkMemberHeader(c, f, k, def));
    // One tag for each node-sized piece of the file, counted from offset 0, and one more for an
    // incomplete piece at the end. A 2048-byte file with nodes of 512 bytes gets 5 tags. Positions
    // that pass nodePlaceProblem always fall inside this table.
    f.claim.assign(f.bytes->size() / f.nodeSize + 1, unclaimed);
    f.usable = true;
}

// Where a node's own problems are reported: the file, under the node's name.
struct NodeReport {
    CheckContext& c;
    const IndexFileInfo& f;
    // The node's name is built once, since one node may give rise to many problems.
    std::string me;
};

void nodeProblem(const NodeReport& r, uint64_t offset, const std::string& what) {
    problem(r.c, r.f.label, offset, r.me + ": " + what);
}

// The 14-byte node header as it lies at pos.
NodeView decodeNodeView(const IndexFileInfo& f, NodePos pos) {
    // Reads the header without a bounds check, so pos must have passed nodePlaceProblem. The
    // offsets used here, 0 and 4 for the links, 8 and 10 for the counts, 12 for the leaf flag and
    // 13 for the owner, are the ones that reports on nodes add to the node's position.
    const uint8_t* n = f.bytes->data() + pos;
    NodeView v;
    v.pos = pos;
    v.right = get32le(n);
    v.left = get32le(n + 4);
    v.keyCount = static_cast<int16_t>(get16le(n + 8));
    v.bytesUsed = get16le(n + 10);
    v.leaf = n[12];
    v.owner = static_cast<int8_t>(n[13]);
    return v;
}

// leafFlag, keyCount and bytesUsed; true when the entries can be read by them.
bool checkNodeCounts(const NodeReport& r, const IndexShape& s, const NodeView& v) {
    const NodePos pos = v.pos;
    // Without knowing whether the node is a leaf, neither the limit nor the layout of its entries
    // is known. readLevel also drops such a node from the level.
    if (v.leaf > 1) {
        nodeProblem(r, pos + 12, "leafFlag is " + num(v.leaf) + ", not 0 or 1");
        return false;
    }
    if (v.keyCount < 0) {
        nodeProblem(r, pos + 8, "keyCount is " + std::to_string(v.keyCount) + ", negative");
        return false;
    }
    const uint32_t area = r.f.nodeSize - nodeHeaderSize;
    const uint32_t limit = v.leaf ? s.h.leafMaxBytes : s.h.interiorMaxBytes;
    // Going beyond the entry area stops the read, as it would run into the next node. Going beyond
    // the header's limit, further down, is reported only, because the bytes still lie inside this
    // node.
    if (v.bytesUsed > area) {
        nodeProblem(r, pos + 10, "bytesUsed " + num(v.bytesUsed) + " is beyond the entry area of " + num(area) + " bytes");
        return false;
    }
    if (v.bytesUsed > limit)
        nodeProblem(r, pos + 10, "bytesUsed " + num(v.bytesUsed) + " is above the limit of " + num(limit) +
                                     " bytes of " + (v.leaf ? "a leaf" : "an interior node"));
    return true;
}

// Entries of fixed width: keyCount must account for bytesUsed exactly.
bool readPlainEntries(const NodeReport& r, const IndexShape& s, NodeView& v, const uint8_t* e, unsigned p,
                      bool pointer) {
    // The parameter p is the number of pointer bytes in front of each key, 4 or 0, and e is the
    // start of the entry area.
    const NodePos pos = v.pos;
    const size_t count = static_cast<size_t>(v.keyCount);
    const uint64_t need = static_cast<uint64_t>(p + s.keyLength) * count;
    // This equality is the bounds check for the loop below, since bytesUsed is known to fit the
    // node. Three entries with a 4-byte pointer and a 10-byte key must use exactly 42 bytes.
    if (need != v.bytesUsed) {
        nodeProblem(r, pos + 8, "keyCount " + num(count) + " needs " + num(need) + " bytes of " +
                                    num(p + s.keyLength) + "-byte entries, bytesUsed is " + num(v.bytesUsed));
        return false;
    }
    uint32_t at = 0;
    for (size_t i = 0; i < count; ++i, at += p + s.keyLength) {
        v.offsets[i] = pos + nodeHeaderSize + at;
        // Without a pointer the record is taken from the key itself, which readNodeView does once
        // the keys are in place.
        if (pointer) v.pointers[i] = get32le(e + at);
        std::memcpy(v.keys.data() + i * s.keyLength, e + at + p, s.keyLength);
    }
    return true;
}

// Compressed entries: each key rebuilt from the one before (leadCount), its
// own bytes and the padding left out (trailCount), ending exactly at bytesUsed.
bool readCompressedEntries(const NodeReport& r, const IndexShape& s, NodeView& v, const uint8_t* e, unsigned p,
                           bool pointer) {
    // Entries vary in length, so each must be measured before the next can be found. The two
    // counts are tested before they are used, and a fault that makes the position of later entries
    // uncertain ends the read.
    const NodePos pos = v.pos;
    // The record position of a duplicates index stands uncompressed at the end of the entry,
    // outside both counts.
    const unsigned suffix = s.dup ? 4u : 0u;
    const size_t count = static_cast<size_t>(v.keyCount);
    uint32_t at = 0;
    unsigned prevTrailCount = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint64_t entryAt = pos + nodeHeaderSize + at;
        const std::string which = "entry " + num(i + 1);
        v.offsets[i] = static_cast<uint32_t>(entryAt);
        // Covers just the pointer and the count bytes, which must be readable before the full
        // length of the entry can be known. The second test, below, covers the rest.
        if (at + p + s.countBytes > v.bytesUsed) {
            nodeProblem(r, entryAt, which + " runs past bytesUsed " + num(v.bytesUsed));
            return false;
        }
        if (pointer) v.pointers[i] = get32le(e + at);
        // When both counts are present, the leading one comes first. An index without one kind of
        // compression has no byte for it, and the count is taken as 0.
        const unsigned leadCount = s.lead ? e[at + p] : 0u;
        const unsigned trailCount = s.trail ? e[at + p + (s.lead ? 1 : 0)] : 0u;
        // Keeps the subtraction that gives text from wrapping to a huge length.
        if (leadCount + trailCount > s.stored) {
            nodeProblem(r, entryAt + p, which + ": leadCount " + num(leadCount) + " and trailCount " +
                                            num(trailCount) + " exceed the " + num(s.stored) +
                                            " compressed key bytes");
            return false;
        }
        // The bytes counted by leadCount come from the previous key of the same node, and the
        // first entry has none.
        if (i == 0 && leadCount != 0) {
            nodeProblem(r, entryAt + p, which + " is the first of its node but has leadCount " + num(leadCount));
            return false;
        }
        // Reported without stopping, because the previous key was already rebuilt with its padding
        // and the copy is well defined. With 10 stored bytes and 4 left out of the previous key,
        // only 6 were written; a leadCount of 7 reaches into the padding.
        if (i > 0 && leadCount + prevTrailCount > s.stored)
            nodeProblem(r, entryAt + p, which + ": leadCount " + num(leadCount) +
                                            " takes bytes the entry before left out as padding (its trailCount is " +
                                            num(prevTrailCount) + ")");
        // The bytes really present in the entry. With 8 stored bytes, leadCount 3 and trailCount
        // 2, text is 3; with a pointer and two count bytes the entry takes 4 + 2 + 3 = 9 bytes,
        // and 4 more in a duplicates index.
        const unsigned text = s.stored - leadCount - trailCount;
        const uint32_t length = p + s.countBytes + text + suffix;
        if (at + length > v.bytesUsed) {
            nodeProblem(r, entryAt, which + " runs past bytesUsed " + num(v.bytesUsed));
            return false;
        }
        uint8_t* key = v.keys.data() + i * s.keyLength;
        // Keys lie one behind the other in the buffer, so the previous key starts keyLength bytes
        // earlier. It is complete by now, which is why the entries have to be rebuilt in order.
        if (i > 0) std::memcpy(key, key - s.keyLength, leadCount);
        std::memcpy(key + leadCount, e + at + p + s.countBytes, text);
        // Puts back the padding that the entry left out, so that the key has its full length for
        // comparisons.
        std::memset(key + s.stored - trailCount, padChar, trailCount);
        if (suffix != 0) std::memcpy(key + s.stored, e + at + p + s.countBytes + text, 4);
        prevTrailCount = trailCount;
        at += length;
    }
    // Catches a keyCount too small for the bytes in use; one too large has already failed inside
    // the loop. A node with no entries must have bytesUsed 0.
    if (at != v.bytesUsed) {
        nodeProblem(r, pos + 10, "the " + num(count) + " entries end at byte " + num(at) +
                                     " of the entry area, bytesUsed is " + num(v.bytesUsed));
        return false;
    }
    return true;
}

// The node header and, when they can be read, its entries (keys rebuilt from
// the compression) and a leaf's high key. Problems of the node's own content
// are reported here; links and bounds belong to the level walk.
NodeView readNodeView(CheckContext& c, const IndexFileInfo& f, const IndexShape& s, NodePos pos, bool report) {
    // With report false just the header is decoded and nothing is reported. followRightLinks uses
    // this to look at a node before it is known to belong to the index.
    NodeView v = decodeNodeView(f, pos);
    if (!report) return v;
    const NodeReport r{c, f, nodeName(s, pos)};
    if (!checkNodeCounts(r, s, v)) return v;

    const uint8_t* e = f.bytes->data() + pos + nodeHeaderSize;
    // Leaf entries of a duplicates index carry no pointer, because the record position is already
    // the end of the key. Interior entries have a pointer in both kinds of index.
    const bool pointer = !(v.leaf && s.dup);
    const unsigned p = pointer ? 4u : 0u;
    const size_t count = static_cast<size_t>(v.keyCount);
    v.keys.assign(count * s.keyLength, 0);
    v.pointers.assign(count, 0);
    v.offsets.assign(count, 0);
    const bool read = s.countBytes == 0 ? readPlainEntries(r, s, v, e, p, pointer)
                                        : readCompressedEntries(r, s, v, e, p, pointer);
    if (!read) return v;
    // The position inside a key is stored with its high byte first, unlike the pointers, which
    // have the low byte first.
    for (size_t i = 0; i < count; ++i)
        if (v.leaf && s.dup) v.pointers[i] = get32be(v.keys.data() + i * s.keyLength + s.keyLength - 4);
    // Keys must rise strictly. Equal neighbours are a fault even where duplicates are allowed,
    // since the record position in the key makes such entries differ.
    for (size_t i = 1; i < count; ++i)
        if (compare(keyOf(v, s, i - 1), keyOf(v, s, i), s) >= 0)
            nodeProblem(r, v.offsets[i], "entry " + num(i + 1) + " key " + keyText(keyOf(v, s, i), s.keyLength) +
                                             " is not above entry " + num(i) + " key " +
                                             keyText(keyOf(v, s, i - 1), s.keyLength));
    // Copied without a test, as deriveEntryShape has already made sure that the high key lies
    // within the node.
    if (v.leaf) std::memcpy(v.high.data(), e + s.highKeyOffset, s.keyLength);
    v.entriesRead = true;
    return v;
}

// One node as the level walk places it: the key range its parent entry
// gives it, (lo, hi].
struct LevelItem {
    NodePos pos = 0;
    // The lower bound is excluded and the upper one included: a key equal to a separator belongs
    // to the child on the separator's left.
    Bound lo, hi;
    // 0 marks the root, which is named by the member header and not by an entry. Reports use this
    // to choose what to point at.
    NodePos parent = 0;
    uint32_t parentEntryAt = 0;   // file offset of the parent entry; 0 for the root
};

// A node in its place on the level, with the range it was given. The order in the chain is the
// order of keys, so the neighbours in the list are the neighbours the links should name.
struct ChainNode {
    NodeView v;
    Bound lo, hi;
    bool linkOnly = false;
};

// The greatest key a node admits: a leaf's high key, an interior node's last
// separator; none for an interior node without entries.
const uint8_t* maxKeyOf(const ChainNode& n, const IndexShape& s) {
    // Callers treat a null result as nothing to compare with. The pointer leads into the node and
    // lasts as long as the chain is left unchanged.
    if (n.v.leaf) return n.v.high.data();
    if (!n.v.entriesRead || n.v.keyCount <= 0) return nullptr;
    return keyOf(n.v, s, static_cast<size_t>(n.v.keyCount) - 1);
}

// The first owner keeps the node, and a later claim gets false. This is what ends walks over
// damaged links: a child entry that leads back up the tree, or a node shared by two indexes, is
// found already taken.
bool claimNode(IndexFileInfo& f, NodePos pos, int16_t tag) {
    int16_t& slot = f.claim[pos / f.nodeSize];
    if (slot != unclaimed) return false;
    slot = tag;
    return true;
}

int16_t claimOf(const IndexFileInfo& f, NodePos pos) { return f.claim[pos / f.nodeSize]; }

// Checks one node of a level against the range its parent entry gives it,
// its own high key or separators, and its neighbours on the level.
void checkChainNode(CheckContext& c, const IndexFileInfo& f, const IndexShape& s, const std::vector<ChainNode>& chain,
                    size_t i) {
    // Needs the finished chain of the level, as it looks at the node to the left and asks whether
    // there is one to the right. The owner and the links come from the node header and are checked
    // even if the entries could not be read.
    const ChainNode& n = chain[i];
    const NodeView& v = n.v;
    const std::string me = nodeName(s, v.pos);
    auto bad = [&](uint64_t offset, const std::string& what) { problem(c, f.label, offset, me + ": " + what); };
    if (v.owner != s.member)
        bad(v.pos + 13, "ownerMember is " + std::to_string(v.owner) + ", the node belongs to member " + num(s.member));
    if (!v.leaf && v.left != 0) bad(v.pos + 4, "leftLink is " + num(v.left) + ", not 0 in an interior node");
    if (v.leaf) {
        // Taken from the chain, which includes nodes found only through right links, so the leaf
        // after a half-finished split must point back to the new half.
        const NodePos expectLeft = i > 0 ? chain[i - 1].v.pos : 0;
        if (v.left != expectLeft)
            bad(v.pos + 4, "leftLink is " + num(v.left) + ", the leaf to its left is " +
                               (expectLeft ? "node " + num(expectLeft) : "none (0)"));
    }
    if (!v.entriesRead) return;
    if (!v.leaf && v.keyCount == 0) bad(v.pos + 8, "an interior node without entries");
    const size_t count = static_cast<size_t>(v.keyCount);
    for (size_t e = 0; e < count; ++e) {
        const uint8_t* key = keyOf(v, s, e);
        // With a parent whose separators are 10 and 20, the second child may hold keys above 10
        // and up to 20. A 10 is reported here, a 21 by the test that follows.
        if (n.lo.set && compare(key, n.lo.key.data(), s) <= 0)
            bad(v.offsets[e], "entry " + num(e + 1) + " key " + keyText(key, s.keyLength) +
                                  " is not above the separator " + keyText(n.lo.key.data(), s.keyLength) +
                                  " that bounds the node from the left");
        if (n.hi.set && compare(key, n.hi.key.data(), s) > 0)
            bad(v.offsets[e], "entry " + num(e + 1) + " key " + keyText(key, s.keyLength) +
                                  " is above its parent separator " + keyText(n.hi.key.data(), s.keyLength));
    }
    if (v.leaf) {
        const uint64_t highAt = v.pos + nodeHeaderSize + s.highKeyOffset;
        // A leaf's high key may lie above its last key but not below it, and the next test keeps
        // it from going beyond the parent's separator.
        if (count > 0 && compare(keyOf(v, s, count - 1), v.high.data(), s) > 0)
            bad(highAt, "high key " + keyText(v.high.data(), s.keyLength) + " is below the leaf's last key " +
                            keyText(keyOf(v, s, count - 1), s.keyLength));
        if (n.hi.set && compare(v.high.data(), n.hi.key.data(), s) > 0)
            bad(highAt, "high key " + keyText(v.high.data(), s.keyLength) + " is above its parent separator " +
                            keyText(n.hi.key.data(), s.keyLength));
    }
    // Comparing the first key is enough, because disorder within a node has been reported by
    // readNodeView. When that comparison gives no fault, or the node is empty, the greatest keys
    // of the two nodes must still rise.
    if (i > 0) {
        const ChainNode& left = chain[i - 1];
        const uint8_t* leftMax = maxKeyOf(left, s);
        const uint8_t* myMax = maxKeyOf(n, s);
        if (leftMax != nullptr && count > 0 && compare(keyOf(v, s, 0), leftMax, s) <= 0)
            bad(v.offsets[0], "first key " + keyText(keyOf(v, s, 0), s.keyLength) + " is not above " +
                                  (left.v.leaf ? "the high key" : "the last separator") + " " +
                                  keyText(leftMax, s.keyLength) + " of node " + num(left.v.pos) + " to its left");
        else if (leftMax != nullptr && myMax != nullptr && compare(myMax, leftMax, s) <= 0)
            bad(v.leaf ? v.pos + nodeHeaderSize + s.highKeyOffset : v.offsets[count - 1],
                std::string(v.leaf ? "high key " : "last separator ") + keyText(myMax, s.keyLength) +
                    " is not above that of node " + num(left.v.pos) + " to its left");
    }
    // Only the end of the level is meant: the last node of the chain, with no right link. If the
    // link is not 0 here, followRightLinks has already reported it.
    if (i + 1 == chain.size() && v.right == 0) {
        const uint8_t* myMax = maxKeyOf(n, s);
        // An all-0xFF greatest key means that any key searched for has a node on each level to go
        // to.
        if (myMax != nullptr && !isAllFF(myMax, s.keyLength))
            bad(v.leaf ? v.pos + nodeHeaderSize + s.highKeyOffset : v.offsets[count - 1],
                std::string("the rightmost node of its level has ") + (v.leaf ? "high key " : "last separator ") +
                    keyText(myMax, s.keyLength) + ", not all 0xFF");
    }
}

// The right links from item must lead to the next node of the level. A node
// between the two that no parent names is the right half of a split whose
// parent entry was never made: legal in a B-link tree, and added to the chain.
void followRightLinks(CheckContext& c, IndexFileInfo& f, const IndexShape& s, const LevelItem& item,
                      NodePos expectNext, const std::unordered_set<NodePos>& onLevel, std::vector<ChainNode>& chain) {
    // The node of the item must be the last one in the chain when this is called. The walk ends at
    // expectNext, which is 0 for the last item of the level, or at the first link that cannot be
    // explained.
    NodePos from = item.pos;
    NodePos r = chain.back().v.right;
    while (r != expectNext) {
        const std::string expected = expectNext ? "node " + num(expectNext) : "0 (the level ends)";
        const std::string fromName = nodeName(s, from);
        if (r == 0) {
            problem(c, f.label, from, fromName + ": rightLink is 0, but " + expected + " follows on the level");
            break;
        }
        const std::string rPlace = nodePlaceProblem(f, r);
        // The three tests depend on their order: claimOf indexes the claim table, so it may be
        // asked only after nodePlaceProblem has passed the position. A node named elsewhere on the
        // level means that the link skips a neighbour, not that a split was left unfinished.
        if (onLevel.count(r) || !rPlace.empty() || claimOf(f, r) != unclaimed) {
            problem(c, f.label, from, fromName + ": rightLink is " + num(r) + ", expected " + expected +
                                          (rPlace.empty() ? "" : " (" + num(r) + " is " + rPlace + ")"));
            break;
        }
        const NodeView peek = readNodeView(c, f, s, r, false);
        // The node must have the same owner and be of the same kind as its left neighbour, and
        // must not carry the mark of a free node. Otherwise it is not the other half of a split.
        if (peek.owner != s.member || peek.leaf != chain.back().v.leaf || peek.left == freeNodeMark) {
            problem(c, f.label, from, fromName + ": rightLink is " + num(r) + ", expected " + expected);
            break;
        }
        // Besides recording the owner, the claim ends a loop of right links: on the second visit
        // the node is no longer unclaimed, and the test above breaks off.
        claimNode(f, r, static_cast<int16_t>(s.member));
        note(c, f.label + ": " + nodeName(s, r) + " is reached only through the rightLink of node " + num(from) +
                    ": the right half of a split whose parent entry was never made");
        ChainNode extra;
        extra.v = readNodeView(c, f, s, r, true);
        // Both halves of a split share the range of the one parent entry, so the new half gets the
        // item's bounds. The order between the halves is checked against the left neighbour in
        // checkChainNode.
        extra.lo = item.lo;
        extra.hi = item.hi;
        extra.linkOnly = true;
        from = r;
        r = extra.v.right;
        chain.push_back(std::move(extra));
    }
}

// The nodes of one level in the order their parents name them, each claimed
// for the index and read, with the right links between them followed.
// leafLevel becomes the kind of the level's first node (-1 when none is read).
std::vector<ChainNode> readLevel(CheckContext& c, IndexFileInfo& f, const IndexShape& s,
                                 const std::vector<LevelItem>& level, int depth, int& leafLevel) {
    const uint64_t headerAt = 64u * static_cast<uint64_t>(s.member);
    // Filled with the whole level before the first node is read, so that a right link to a node
    // further along is recognised as such.
    std::unordered_set<NodePos> onLevel;
    for (const LevelItem& item : level) onLevel.insert(item.pos);
    std::vector<ChainNode> chain;
    leafLevel = -1;
    for (size_t i = 0; i < level.size(); ++i) {
        const LevelItem& item = level[i];
        const std::string place = nodePlaceProblem(f, item.pos);
        // Problems about a child's position are placed at the reference that names it: the
        // parent's entry or, for the root, the rootNode field of the member header.
        const uint64_t refAt = item.parent ? item.parentEntryAt : headerAt + headerAtRootNode;
        const std::string ref = item.parent ? nodeName(s, item.parent) + ": an entry names child " + num(item.pos)
                                            : s.name + ": rootNode " + num(item.pos);
        // Skipping one bad child leaves the rest of the level to be checked. Nothing can be read
        // at such a position, so the child contributes no entries.
        if (!place.empty()) {
            problem(c, f.label, refAt, ref + ", which is " + place);
            continue;
        }
        // Fails when the node was reached before, in this index, in an earlier one or higher up in
        // the same tree. Following it again could go on without end.
        if (!claimNode(f, item.pos, static_cast<int16_t>(s.member))) {
            problem(c, f.label, refAt, ref + ", which is already part of " + ownerText(f, claimOf(f, item.pos)));
            continue;
        }
        ChainNode node;
        node.v = readNodeView(c, f, s, item.pos, true);
        node.lo = item.lo;
        node.hi = item.hi;
        if (node.v.leaf > 1) continue;
        // The first readable node decides what the level is. All leaves of the tree must lie at
        // the same depth, so a node of the other kind is reported and left out of the chain.
        if (leafLevel < 0) leafLevel = node.v.leaf;
        if (node.v.leaf != leafLevel) {
            problem(c, f.label, item.pos + 12,
                    nodeName(s, item.pos) + ": a " + (node.v.leaf ? "leaf" : "interior node") + " at depth " +
                        num(depth) + ", where the first node of the level is " +
                        (leafLevel ? "a leaf" : "an interior node"));
            continue;
        }
        chain.push_back(std::move(node));
        // The next position as the parents name it, or 0 behind the last item, where the level's
        // right links should end.
        const NodePos expectNext = i + 1 < level.size() ? level[i + 1].pos : 0;
        followRightLinks(c, f, s, item, expectNext, onLevel, chain);
    }
    return chain;
}

// The leaf entries of the level, kept for the cross-check with the data file.
void collectLeafEntries(IndexShape& s, const std::vector<ChainNode>& chain) {
    // Leaves that could not be read add nothing, so the records their entries named will be
    // reported as lacking an entry in checkSlotsAgainstEntries.
    for (const ChainNode& n : chain) {
        if (!n.v.entriesRead) continue;
        // All three lists must grow together, as the cross-check finds the parts of an entry by
        // one common number.
        s.keys.insert(s.keys.end(), n.v.keys.begin(), n.v.keys.end());
        s.records.insert(s.records.end(), n.v.pointers.begin(), n.v.pointers.end());
        s.nodes.insert(s.nodes.end(), n.v.offsets.begin(), n.v.offsets.end());
    }
}

// The next level: each entry's child with the key range its separators give it.
std::vector<LevelItem> childrenOf(const IndexShape& s, const std::vector<ChainNode>& chain) {
    std::vector<LevelItem> next;
    for (const ChainNode& n : chain) {
        // The children of an unreadable node are unknown, and the part of the tree below it is not
        // visited.
        if (!n.v.entriesRead) continue;
        for (size_t e = 0; e < static_cast<size_t>(n.v.keyCount); ++e) {
            LevelItem child;
            child.pos = n.v.pointers[e];
            child.parent = n.v.pos;
            child.parentEntryAt = n.v.offsets[e];
            // The first child takes over the node's own lower bound, the others start above the
            // separator before them. A node for keys from above 10 up to 40 with separators 20 and
            // 40 gives its children the ranges (10, 20] and (20, 40].
            if (e == 0) {
                child.lo = n.lo;
            } else {
                child.lo.set = true;
                std::memcpy(child.lo.key.data(), keyOf(n.v, s, e - 1), s.keyLength);
            }
            child.hi.set = true;
            std::memcpy(child.hi.key.data(), keyOf(n.v, s, e), s.keyLength);
            next.push_back(child);
        }
    }
    return next;
}

// Walks one index level by level: each level in the order of its parents'
// entries, checked against the right links, then its nodes' contents and
// bounds; the leaf entries are collected for the cross-check.
void checkTree(CheckContext& c, IndexFileInfo& f, IndexShape& s) {
    if (!s.usable || s.h.rootNode == 0) return;
    const uint64_t headerAt = 64u * static_cast<uint64_t>(s.member);
    // The root starts with both bounds open. The ranges arise on the way down, in childrenOf.
    std::vector<LevelItem> level(1);
    level[0].pos = s.h.rootNode;
    for (int depth = 0; !level.empty(); ++depth) {
        // Depths 0 to 9 are allowed. Claims already keep the walk finite; this stops a damaged
        // tree that is merely too deep.
        if (depth == maxTreeLevels) {
            problem(c, f.label, headerAt + headerAtRootNode,
                    s.name + ": the tree has more than " + num(maxTreeLevels) + " levels");
            return;
        }
        int leafLevel = -1;
        const std::vector<ChainNode> chain = readLevel(c, f, s, level, depth, leafLevel);
        // Runs after the whole level has been read, since each node is compared with its
        // neighbours and the last one must be known as the last.
        for (size_t i = 0; i < chain.size(); ++i) checkChainNode(c, f, s, chain, i);
        // The leaves are the bottom level, and their entries name records, not nodes. If no node
        // of the level could be read, the chain is empty, childrenOf returns nothing and the loop
        // ends by itself.
        if (leafLevel == 1) {
            collectLeafEntries(s, chain);
            return;
        }
        level = childrenOf(s, chain);
    }
}

// The free-node list of the host: free nodes only, none twice, none in a tree.
void checkFreeList(CheckContext& c, IndexFileInfo& f) {
    // Must run after the trees of all indexes have been walked, because a free node that is also
    // in use is recognised by the claim its tree left.
    uint64_t linkAt = headerAtFreeListHead;
    NodePos pos = f.host.freeListHead;
    while (pos != 0) {
        const std::string from = linkAt == headerAtFreeListHead
                                        ? "freeListHead" : "the rightLink of free node " + num(linkAt);
        const std::string place = nodePlaceProblem(f, pos);
        // The position is tested before claimOf and before any byte of the node is read.
        if (!place.empty()) {
            problem(c, f.label, linkAt, "free-node list: " + from + " is " + num(pos) + ", which is " + place);
            return;
        }
        const int16_t owner = claimOf(f, pos);
        if (owner == claimedFree) {
            problem(c, f.label, linkAt, "free-node list: cycle: " + from + " leads back to node " + num(pos));
            return;
        }
        if (owner != unclaimed) {
            problem(c, f.label, linkAt, "free-node list: " + from + " is node " + num(pos) + ", which is part of " +
                                            ownerText(f, owner));
            return;
        }
        // The tag serves the cycle test above and also tells noteLostNodes that this node is
        // accounted for.
        claimNode(f, pos, claimedFree);
        const uint8_t* n = f.bytes->data() + pos;
        // Wrong contents of a free node do not stop the walk, since its link to the next one can
        // still be followed and is tested on the next turn.
        if (get32le(n + 4) != freeNodeMark)
            problem(c, f.label, static_cast<uint64_t>(pos) + 4,
                    "free node " + num(pos) + ": leftLink is " + num(get32le(n + 4)) + ", not the free mark 0xFFFFFFFF");
        if (get16le(n + 8) != 0)
            problem(c, f.label, static_cast<uint64_t>(pos) + 8,
                    "free node " + num(pos) + ": keyCount is " + num(get16le(n + 8)) + ", not 0");
        if (n[13] != 0)
            problem(c, f.label, static_cast<uint64_t>(pos) + 13,
                    "free node " + num(pos) + ": ownerMember is " + num(n[13]) + ", not 0");
        // The link to the next free node is the node's first field, so the position of the node is
        // also the position of the link.
        linkAt = pos;
        pos = get32le(n);
    }
}

// Nodes handed out but in no tree and not free are lost space, not damage:
// a process that stopped between taking a node and linking it leaves one.
void noteLostNodes(CheckContext& c, const IndexFileInfo& f) {
    // Counts what is still unclaimed, so it has to come after the tree walks and the free list.
    // The result is a note and does not change the exit code.
    uint64_t lost = 0;
    const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(f.logicalEnd) + 1, f.bytes->size());
    for (uint64_t pos = f.headerArea; pos + f.nodeSize <= end; pos += f.nodeSize)
        if (claimOf(f, static_cast<NodePos>(pos)) == unclaimed) ++lost;
    if (lost != 0)
        note(c, f.label + ": " + num(lost) + " node(s) below logicalEnd belong to no index and are not on the "
                                              "free-node list (lost space)");
}

// --- Key building through the library ----------------------------------------

struct LibrarySet {
    bool ready = false;
    // The library's number for the data file. The file of index i has the number dataFile + 1 + i,
    // in both ways of preparing the keys.
    FileNo dataFile = -1;
    // The set name that def.setName points to. A copied or moved LibrarySet would still point at
    // the first one's buffer, so it is filled in place and passed by reference.
    char name[setNameAreaSize] = {};
    // A private copy, because prepareKeys changes modes, file numbers and the name, while the
    // caller's definition is const.
    FileSetDef def{};
};

// Makes the library able to build the set's keys: an openFileSet read-only
// when the library accepts the set, otherwise the ISAM tables of the set
// filled from the headers read here, so that a file the library refuses
// (a set update flag, say) still has its contents cross-checked.
void prepareKeys(Isam& ix, CheckContext& c, LibrarySet& lib, const FileSetDef& def, const std::string& hostBase,
                 const DataFileInfo& data, const IndexFileInfo& index, bool headersSound) {
    lib.def = def;
    lib.def.setName = lib.name;
    lib.def.dataFileNo = -1;
    lib.def.dataMode = static_cast<uint16_t>(def.dataMode | modeReadOnly);
    lib.def.indexMode = static_cast<uint16_t>(def.indexMode | modeReadOnly);
    lib.def.assignedFileNo = -1;
    int16_t refused = 0;
    if (hostBase.size() <= setNameChars) {
        std::memcpy(lib.name, hostBase.c_str(), hostBase.size() + 1);
        refused = openFileSet(ix, &lib.def);
        if (refused == 0) {
            lib.dataFile = lib.def.assignedFileNo;
            lib.ready = true;
            return;
        }
        const std::string text = "the library refuses to open the set " + hostBase + " (error " + num(refused) + ")";
        // A handle refused (another program holding the files exclusively,
        // say) tells nothing about the files themselves.
        if (headersSound && refused != OPEN_FAILED) problem(c, data.label, 0, text);
        else note(c, text + "; its keys are built from the headers read here");
    }
    // The tables alone: the free entries 0..indexCount take the headers, and
    // registerIndex fills the rest as an open would.
    if (ix.fileCount <= def.indexCount) return;
    for (FileNo k = 0; k <= def.indexCount; ++k)
        if (ix.fileTable[k].state != stateFree) return;
    ix.fileTable[0].header = data.header;
    for (int i = 0; i < def.indexCount; ++i) ix.fileTable[1 + i].header = index.indexes[static_cast<size_t>(i)].h;
    lib.def.assignedFileNo = 0;
    for (int16_t i = 0; i < def.indexCount; ++i)
        if (registerIndex(ix, i, &lib.def) != 0) {
            lib.def.assignedFileNo = -1;
            return;
        }
    if (def.indexCount < maxIndexes) dataState(ix, 0).indexFilesOf[def.indexCount] = -1;
    lib.dataFile = 0;
    lib.ready = true;
}

void releaseKeys(Isam& ix, LibrarySet& lib) {
    if (!lib.ready) return;
    if (lib.def.assignedFileNo >= 0 && isamFile(ix, lib.dataFile).isamOpenState == isamOpen) {
        closeFileSet(ix, &lib.def);
    } else {
        for (FileNo k = 0; k <= lib.def.indexCount && k < ix.fileCount; ++k) {
            ix.fileTable[k].header = FileHeader{};
            indexState(ix, k).dataFileOf = -1;
        }
    }
    lib.ready = false;
}

// --- Data against indexes -------------------------------------------------------

// A leaf entry naming a slot boundary past the slots checked: kept for the
// repair, which takes such a slot in when the file holds a record there.
void notePositionPastSlots(CheckContext& c, const DataFileInfo& d, uint32_t rec) {
    if (d.slotsUsable && rec >= d.firstSlot && (rec - d.firstSlot) % d.recordLength == 0 &&
        (rec - d.firstSlot) / d.recordLength >= d.slotCount)
        c.report->namedPastSlots.push_back(rec);
}

// Every leaf entry names an active slot, whose key it is when the keys can
// be built (`lib` is not null).
void checkEntriesAgainstSlots(Isam& ix, CheckContext& c, const DataFileInfo& d, const IndexFileInfo& f,
                              const IndexShape& s, const LibrarySet* lib, int indexNo, FileNo indexFileNo) {
    const std::vector<uint8_t>& data = *d.bytes;
    const size_t count = s.records.size();
    uint8_t built[maxKeyLength];
    for (size_t i = 0; i < count; ++i) {
        const uint32_t rec = s.records[i];
        const uint8_t* key = s.keys.data() + i * s.keyLength;
        const std::string entry = s.name + ": the leaf entry of key " + keyText(key, s.keyLength);
        const int64_t slot = slotOf(d, rec);
        if (slot < 0) {
            problem(c, f.label, s.nodes[i], entry + " names position " + num(rec) + ", which is not a record slot of " +
                                                d.label);
            notePositionPastSlots(c, d, rec);
            continue;
        }
        if (d.state[static_cast<size_t>(slot)] != slotActive) {
            problem(c, f.label, s.nodes[i], entry + " names slot " + num(rec) + " of " + d.label + ", which is deleted");
            describeLast(c, FindingKind::staleEntry, rec, indexNo, key, s.keyLength);
            continue;
        }
        if (lib == nullptr) continue;
        const uint16_t length = buildKey(ix, indexFileNo, data.data() + rec, built, rec);
        if (length == 0)
            problem(c, f.label, s.nodes[i], entry + " names slot " + num(rec) + ", whose record has no key in the index");
        else if (std::memcmp(built, key, s.keyLength) != 0)
            problem(c, f.label, s.nodes[i], entry + " names slot " + num(rec) + ", whose key is " +
                                                keyText(built, s.keyLength));
        if (length == 0 || std::memcmp(built, key, s.keyLength) != 0)
            describeLast(c, FindingKind::staleEntry, rec, indexNo, key, s.keyLength);
    }
}

// Every active record's key is in the index exactly once.
void checkSlotsAgainstEntries(Isam& ix, CheckContext& c, const DataFileInfo& d, const IndexFileInfo& f,
                              const IndexShape& s, int indexNo, FileNo indexFileNo) {
    const std::vector<uint8_t>& data = *d.bytes;
    const size_t count = s.records.size();
    uint8_t built[maxKeyLength];
    // The entries sorted by key bytes, then record.
    std::vector<uint32_t> order(count);
    for (size_t i = 0; i < count; ++i) order[i] = static_cast<uint32_t>(i);
    const unsigned L = s.keyLength;
    auto entryLess = [&](uint32_t a, uint32_t b) {
        const int r = std::memcmp(s.keys.data() + size_t(a) * L, s.keys.data() + size_t(b) * L, L);
        return r != 0 ? r < 0 : s.records[a] < s.records[b];
    };
    std::sort(order.begin(), order.end(), entryLess);
    for (uint32_t slot = 0; slot < d.slotCount; ++slot) {
        if (d.state[slot] != slotActive) continue;
        const uint32_t rec = slotPos(d, slot);
        if (buildKey(ix, indexFileNo, data.data() + rec, built, rec) == 0) continue;
        const auto keyLess = [&](uint32_t e, const uint8_t* k) {
            return std::memcmp(s.keys.data() + size_t(e) * L, k, L) < 0;
        };
        const auto keyGreater = [&](const uint8_t* k, uint32_t e) {
            return std::memcmp(k, s.keys.data() + size_t(e) * L, L) < 0;
        };
        const auto lo = std::lower_bound(order.begin(), order.end(), built, keyLess);
        const auto hi = std::upper_bound(lo, order.end(), built, keyGreater);
        size_t mine = 0;
        uint32_t other = 0;
        for (auto it = lo; it != hi; ++it) {
            if (s.records[*it] == rec) ++mine;
            else other = s.records[*it];
        }
        const std::string rec_ = "record at " + num(rec) + " (key " + keyText(built, L) + ")";
        // The leaf that holds the entries next to the missing one: where the
        // key belongs, and what a write torn by a power cut may have left.
        std::string place;
        if (mine == 0 && count > 0 && f.nodeSize != 0) {
            const uint32_t near = s.nodes[lo != order.end() ? *lo : order.back()];
            place = "; its place is in " + nodeName(s, near - near % f.nodeSize);
        }
        if (mine == 0 && lo != hi)
            problem(c, d.label, rec, rec_ + " has no entry in " + s.name + ", whose entry for that key names " +
                                         num(other) + place);
        else if (mine == 0)
            problem(c, d.label, rec, rec_ + " has no entry in " + s.name + place);
        if (mine == 0) describeLast(c, FindingKind::recordWithoutEntry, rec, indexNo);
        else if (mine > 1)
            problem(c, d.label, rec, rec_ + " has " + num(mine) + " entries in " + s.name);
    }
}

// Every leaf entry names an active slot (whose key it is, when the keys can
// be built), and every active record's key is in the index exactly once.
void crossCheck(Isam& ix, CheckContext& c, const DataFileInfo& d, const IndexFileInfo& f, const IndexShape& s,
                const LibrarySet* lib, int indexNo) {
    const FileNo indexFileNo = lib != nullptr ? static_cast<FileNo>(lib->dataFile + 1 + indexNo) : -1;
    checkEntriesAgainstSlots(ix, c, d, f, s, lib, indexNo, indexFileNo);
    if (lib == nullptr) return;
    checkSlotsAgainstEntries(ix, c, d, f, s, indexNo, indexFileNo);
}

// Serial numbers come from the file's serialNumber: no record may carry one
// the file has not handed out yet, or the next add would repeat it.
void checkSerials(CheckContext& c, const DataFileInfo& d, const FileSetDef& def) {
    // Looks through the segments of all indexes for the serial number's place in the record. Sets
    // without such a segment are left alone.
    int serialOffset = -1;
    for (int i = 0; i < def.indexCount; ++i)
        for (int g = 0; g < def.indexList[i].segmentCount; ++g)
            if ((def.indexList[i].segmentList[g].segmentMode & segModeMask) == SEG_SERIAL)
                serialOffset = def.indexList[i].segmentList[g].segmentOffset;
    // The four bytes must fit into the record, or the read below could pass the end of the last
    // slot.
    if (serialOffset < 0 || static_cast<uint32_t>(serialOffset) + 4 > d.recordLength) return;
    for (uint32_t slot = 0; slot < d.slotCount; ++slot) {
        if (d.state[slot] != slotActive) continue;
        const uint32_t rec = slotPos(d, slot);
        const uint32_t serial = get32le(d.bytes->data() + rec + serialOffset);
        // Equal is allowed: a serialNumber of 57 means 57 has been handed out, so a record may
        // carry it, while 58 is reported.
        if (serial > d.header.serialNumber)
            problem(c, d.label, rec + static_cast<uint32_t>(serialOffset),
                    "record at " + num(rec) + " carries serial number " + num(serial) +
                        ", above the file's serialNumber " + num(d.header.serialNumber));
    }
}

// --- Files another program holds ----------------------------------------------------

// A file another program holds exclusively (packsolo's run, ixrepair) is
// being changed or about to be: its bytes halfway through a change are no
// finding, so such a set is refused as in use. The files stay open
// deny-none while they are read, so that no exclusive open starts meanwhile.
struct SharedHold {
    std::vector<int16_t> handles;
    SharedHold() = default;
    SharedHold(const SharedHold&) = delete;
    SharedHold& operator=(const SharedHold&) = delete;
    ~SharedHold() {
        for (int16_t h : handles) dosClose(h);
    }
};

bool holdForReading(CheckContext& c, const std::string& path, SharedHold& hold) {
    const int16_t handle = dosOpen(path.c_str(), DosAccess::readOnly, DosSharing::denyNone);
    if (handle >= 0) {
        hold.handles.push_back(handle);
        return true;
    }
    const std::string cause = openRefusalCause(path.c_str());
    const size_t words = cause.rfind(": ");
    if (cause.empty() || cause.find(": held by another program") != std::string::npos)
        c.report->cannotRun = path + " is in use: another program holds it exclusively (packsolo or ixrepair "
                                     "running); check it when that program is done";
    else
        c.report->cannotRun = "cannot open " + path + " (" + cause.substr(words == std::string::npos ? 0 : words + 2) +
                              ")";
    return false;
}

// --- Sets -------------------------------------------------------------------------

// The programs open a set only when every header check of the library's
// open passes: a set they refuse is never sound, whatever the checks above
// found of its own. Said once, for the file refused, unless a problem of
// that file is listed already.
void checkOpenAccepts(CheckContext& c, const FileSetDef* def, const std::vector<uint8_t>& data,
                      const std::vector<uint8_t>& index, bool wantIndex, const std::string& label) {
    HeaderRefusal why;
    bool inIndex = false;
    if (def != nullptr) {
        checkSetHeaderBytes(def, data.data(), data.size(), index.data(), index.size(), 8, why, inIndex);
    } else if (checkHeaderBytes(data.data(), data.size(), 8, why) == 0 && wantIndex) {
        inIndex = true;
        checkHeaderBytes(index.data(), index.size(), 8, why);
    }
    if (why.error == 0) return;
    const std::string file = label + (inIndex ? ".IDX" : ".DAT");
    for (const CheckProblem& p : c.report->problems)
        if (p.file == file) return;
    char words[128];
    describeHeaderRefusal(why, words, sizeof words);
    problem(c, file, why.field != nullptr ? fileHeaderSize * static_cast<unsigned>(why.header) + why.offset : 0,
            std::string("both pack programs refuse to open the set: ") + words);
}

// What a set check leaves for the board-level checks.
struct SetResult {
    // Becomes true once the data file has been gone through, even if damage was found or the index
    // check did not finish.
    bool checked = false;
    // Owns the bytes that info.bytes points to, so a SetResult is filled in place and neither
    // copied nor moved afterwards.
    std::vector<uint8_t> data;
    DataFileInfo info;
};

// Checks one set: hostBase is the path the files are opened by, label the
// name problems are reported under.
bool checkSet(Isam& ix, CheckContext& c, const std::string& hostBase, const std::string& label, const FileSetDef* def,
              SetResult& out) {
    const std::string dataPath = hostBase + ".DAT";
    const std::string indexPath = hostBase + ".IDX";
    c.report->cannotRun = boardFileProblem(dataPath, dataPath);
    if (!c.report->cannotRun.empty()) return false;
    const bool wantIndex = def != nullptr ? def->indexCount > 0 : pathTaken(indexPath);
    if (wantIndex) c.report->cannotRun = boardFileProblem(indexPath, indexPath);
    if (!c.report->cannotRun.empty()) return false;
    std::vector<uint8_t> indexBytes;
    c.setPath = hostBase;
    {
        // Held until the bytes are in memory; the library's own opens below
        // must not meet this process's hold.
        SharedHold hold;
        if (c.holder == ExclusiveHolder::refused &&
            (!holdForReading(c, dataPath, hold) || (wantIndex && !holdForReading(c, indexPath, hold))))
            return false;
        const bool dataRead = loadFile(dataPath, out.data);
        if (!dataRead || (wantIndex && !loadFile(indexPath, indexBytes))) {
            c.report->cannotRun =
                "cannot read " + (dataRead ? indexPath : dataPath) + " (" + dosErrorText(errno) + ")";
            return false;
        }
    }
    const uint64_t before = c.report->problemCount;
    DataFileInfo& d = out.info;
    d.label = label + ".DAT";
    d.bytes = &out.data;
    c.report->filesChecked.push_back(d.label);
    checkDataFile(c, d, def != nullptr ? def->dataRecordLength : 0);
    out.checked = true;
    if (!wantIndex) {
        checkOpenAccepts(c, def, out.data, indexBytes, false, label);
        return true;
    }

    IndexFileInfo f;
    f.label = label + ".IDX";
    f.bytes = &indexBytes;
    c.report->filesChecked.push_back(f.label);
    checkIndexHeaders(c, f, def != nullptr ? def->indexCount - 1 : -1, def);
    checkOpenAccepts(c, def, out.data, indexBytes, true, label);
    if (!f.usable) return true;
    for (IndexShape& s : f.indexes) checkTree(c, f, s);
    checkFreeList(c, f);
    noteLostNodes(c, f);
    if (!d.slotsUsable) {
        note(c, label + ": the records cannot be compared with the indexes (the data file's header is damaged)");
        return true;
    }

    LibrarySet lib;
    if (def != nullptr) {
        checkSerials(c, d, *def);
        prepareKeys(ix, c, lib, *def, hostBase, d, f, c.report->problemCount == before);
        if (!lib.ready) note(c, label + ": the keys of the records cannot be built; entries are checked against slots only");
    }
    for (size_t i = 0; i < f.indexes.size(); ++i) {
        const IndexShape& s = f.indexes[i];
        if (!s.usable) continue;
        crossCheck(ix, c, d, f, s, lib.ready ? &lib : nullptr, static_cast<int>(i));
    }
    releaseKeys(ix, lib);
    return true;
}

// A fatal stop of the library while one set is checked is a finding for
// that set; the library is started afresh for the sets after it.
bool checkSetGuarded(Isam& ix, CheckContext& c, const std::string& hostBase, const std::string& label,
                     const FileSetDef* def, SetResult& out) {
    bool ran = false;
    const int stopped =
        runCatchingFatalStops(ix, "checking " + label, [&] { ran = checkSet(ix, c, hostBase, label, def, out); });
    c.setPath.clear();
    if (stopped == 0) return ran;
    problem(c, label + ".DAT", 0, fatalStopText(stopped) + " while the library read the set");
    if (startIsam(ix, boardNodeBuffers, boardFileNumbers, boardSectorsPerNode) != 0) {
        c.report->cannotRun = "the ixcore library cannot start again after a fatal stop";
        return false;
    }
    return out.checked;
}

// The library is started for the whole check and closed after it.
bool startLibrary(Isam& ix, CheckContext& c) {
    if (ix.fileTable != nullptr) {
        c.report->cannotRun = "the ixcore library is already started in this process";
        return false;
    }
    if (startIsam(ix, boardNodeBuffers, boardFileNumbers, boardSectorsPerNode) != 0) {
        c.report->cannotRun = "the ixcore library cannot start (error " + num(ix.isamError) + ")";
        return false;
    }
    return true;
}

// Board-level consistency that the pack run tolerates: told as notes.
void noteReferences(CheckContext& c, const SetResult& members, const SetResult& users, uint64_t forums) {
    // Needs the slots of both files. Everything found here becomes a note, so it does not alter
    // the exit code.
    if (!members.info.slotsUsable || !users.info.slotsUsable) return;
    std::unordered_set<uint32_t> serials;
    // Gathers the numbers of the active users first, so that each membership needs just one
    // lookup.
    for (uint32_t s = 0; s < users.info.slotCount; ++s)
        if (users.info.state[s] == slotActive)
            serials.insert(get32le(users.data.data() + slotPos(users.info, s) + userSequenceOffset));
    uint64_t noForum = 0;
    uint64_t noUser = 0;
    uint64_t wrapped = 0;
    for (uint32_t s = 0; s < members.info.slotCount; ++s) {
        if (members.info.state[s] != slotActive) continue;
        const uint8_t* m = members.data.data() + slotPos(members.info, s);
        const uint32_t user = get32le(m + memberUserNumberOffset);
        const uint16_t forum = get16le(m + memberForumNumberOffset);
        // A membership whose key of usernum_idx is null is never visited.
        if (user == 0 && forum == 0) continue;
        // Forums are numbered from 1 by their place in FORUM.DAT, so with 12 forums the numbers 1
        // to 12 are valid.
        if (forum == 0 || forum > forums) ++noForum;
        if (!serials.count(user)) ++noUser;
        // Still before 1970 after the pack run's adjustment of negative
        // dates (adding 0x7C543000): what a clock past 2038-01-19 03:14:07,
        // wrapped to 32 bits, writes in its first 713 days.
        const int32_t joined = static_cast<int32_t>(get32le(m + memberLastJoinedOffset));
        // The limit is 0x7C543000 with its sign turned, which asks whether the adjusted date would
        // be negative without doing the sum. A date of -2085892096 becomes exactly 0 and passes.
        // The 61,591,552 values below it are seconds, a little under 713 days.
        if (joined < -2085892096) ++wrapped;
    }
    if (wrapped != 0)
        note(c, members.info.label + ": " + num(wrapped) +
                    " membership(s) dated before 1970 even after the adjustment of negative dates: such dates are "
                    "what a clock past 2038-01-19 03:14:07 UTC writes, wrapped to 32 bits");
    if (noForum != 0)
        note(c, members.info.label + ": " + num(noForum) + " membership(s) name a forum that FORUM.DAT does not hold");
    if (noUser != 0)
        note(c, members.info.label + ": " + num(noUser) + " membership(s) name a user that USERS does not hold");
}

void finish(Isam& ix, CheckContext& c) {
    // Comes last among the notes, when the count of problems is final.
    if (c.report->problemCount > c.report->problems.size())
        note(c, num(c.report->problemCount - c.report->problems.size()) + " further problem(s) found but not listed");
    closeAllFiles(ix);
}

}  // namespace

int checkExitCode(const CheckReport& report) {
    if (!report.cannotRun.empty()) return checkCannotRun;
    return report.problems.empty() && report.problemCount == 0 ? checkSound : checkDamaged;
}

// Prints the place and the text alone; the kind, record and key in the finding are for programs
// that read the report.
std::string formatProblem(const CheckProblem& p) { return p.file + ": offset " + num(p.offset) + ": " + p.what; }

CheckReport checkFileSet(Isam& ix, const std::string& setPath, ExclusiveHolder holder, size_t listLimit) {
    CheckReport report;
    report.listLimit = listLimit;
    CheckContext c;
    c.report = &report;
    c.holder = holder;
    std::string base = setPath;
    for (const char* ext : {".DAT", ".IDX", ".dat", ".idx"})
        if (base.size() > 4 && base.compare(base.size() - 4, 4, ext) == 0 && isRegularFile(base)) base.resize(base.size() - 4);
    if (!startLibrary(ix, c)) return report;
    SetResult result;
    const BoardSets sets;
    checkSetGuarded(ix, c, base, base, boardSetDefinition(sets, base), result);
    finish(ix, c);
    return report;
}

CheckReport checkBoard(Isam& ix, const std::string& dir, ExclusiveHolder holder, size_t listLimit) {
    CheckReport report;
    report.listLimit = listLimit;
    CheckContext c;
    c.report = &report;
    c.holder = holder;
    if (!isDirectory(dir)) {
        report.cannotRun = dir + " is not a directory";
        return report;
    }
    // The data directory as the pack programs find it, refused as they
    // refuse it.
    BoardDirectory board;
    std::string why;
    const bool found = findBoardDirectory(dir, board, why);
    if (!found && !board.refused) {
        report.cannotRun = why;
        return report;
    }
    report.filesChecked.push_back("VELMOR.CNF");
    if (!found) {
        problem(c, "VELMOR.CNF", configDataDirOffset, why + " (both pack programs refuse to run)");
        return report;
    }
    if (!board.packnetRefusal.empty())
        problem(c, "VELMOR.CNF", configDataDirOffset, board.packnetRefusal + " (packnet refuses to run; packsolo runs)");
    const std::string& dataLabel = board.label;
    const std::string& dataHost = board.hostPath;

    const std::string forumPath = joinPath(dataHost, "FORUM.DAT");
    std::vector<uint8_t> forums;
    report.cannotRun = boardFileProblem(forumPath, forumPath);
    if (report.cannotRun.empty() && !loadFile(forumPath, forums))
        report.cannotRun = "cannot read " + forumPath + " (" + dosErrorText(errno) + ")";
    if (!report.cannotRun.empty()) return report;
    const std::string forumLabel = joinPath(dataLabel, "FORUM.DAT");
    report.filesChecked.push_back(forumLabel);
    if (forums.size() % forumRecordLength != 0)
        problem(c, forumLabel, forums.size() - forums.size() % forumRecordLength,
                "the file is " + num(forums.size()) + " bytes, not a whole number of 213-byte forum records");

    if (!startLibrary(ix, c)) return report;
    SetResult members, users, lock;
    const BoardSets sets;
    if (checkSetGuarded(ix, c, joinPath(dataHost, "MEMBER"), joinPath(dataLabel, "MEMBER"), &sets.memberSet, members) &&
        checkSetGuarded(ix, c, joinPath(dataHost, "USERS"), joinPath(dataLabel, "USERS"), &sets.usersSet, users)) {
        if (pathTaken(joinPath(dataHost, "DUMMYLOK.DAT")))
            checkSetGuarded(ix, c, joinPath(dataHost, "DUMMYLOK"), joinPath(dataLabel, "DUMMYLOK"), &sets.dummylokSet,
                            lock);
        noteReferences(c, members, users, forums.size() / forumRecordLength);
    }
    reportIntentJournal(dataHost, dataLabel, report);
    finish(ix, c);
    return report;
}

CheckReport checkPath(Isam& ix, const std::string& path, size_t listLimit) {
    return isDirectory(path) ? checkBoard(ix, path, ExclusiveHolder::refused, listLimit)
                             : checkFileSet(ix, path, ExclusiveHolder::refused, listLimit);
}

}  // namespace ixcore
