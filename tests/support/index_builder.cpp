// SPDX-License-Identifier: MIT
// The index-file writer, the leaf walker and the B-link tree checker of the
// index tests. The writer encodes nodes on its own, from the on-disk format,
// so that what the library reads is not merely what the library wrote.
#include "support/index_builder.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "files/bytes.h"
#include "files/create.h"
#include "files/errors.h"
#include "files/file_control.h"
#include "files/file_io.h"
#include "index/node.h"
#include "index/pool.h"
#include "index/start_up.h"
#include "platform/dos.h"
#include "support/test_support.h"

namespace ixtest {

using ixcore::FileControl;
using ixcore::FileHeader;
using ixcore::NodeBuffer;

namespace {

// These two bits of keyType switch on the one-byte lead and trail counts of an entry. checkEntries
// passes a node's compression field through the same bits when it decodes.
constexpr uint8_t leadBit = 0x04;
constexpr uint8_t trailBit = 0x08;

// How an entry is laid out in one kind of node. A leaf of an index with duplicates has no pointer
// field, because the record position is already the last four bytes of its key. Those four bytes
// are never compressed, so stored() leaves them out: with keyLength 14 and duplicates, 10 bytes
// can be compressed and 4 follow whole.
struct Shape {
    int16_t keyLength;
    uint8_t keyType;
    bool dup;
    bool leaf;
    bool lead() const { return (keyType & leadBit) != 0; }
    bool trail() const { return (keyType & trailBit) != 0; }
    bool pointer() const { return !(leaf && dup); }
    int stored() const { return dup ? keyLength - 4 : keyLength; }
    unsigned countBytes() const { return (lead() ? 1u : 0u) + (trail() ? 1u : 0u); }
};

// Counts the blanks at the end of the compressible part, not those of the duplicate suffix. An
// all-blank key gives the full stored length, so no text is left to write.
int trailOf(const Shape& s, const Bytes& key) {
    if (!s.trail()) return 0;
    int t = 0;
    while (t < s.stored() && key[static_cast<size_t>(s.stored() - 1 - t)] == 0x20) ++t;
    return t;
}

// One entry as the format stores it, compressed against its predecessor in
// the node with the longest lead the invariants allow.
Bytes encodeEntry(const Shape& s, const Bytes& key, const Bytes* prev, int prevTrail, uint32_t pointer, int* trailOut) {
    const int S = s.stored();
    const int trail = trailOf(s, key);
    int lead = 0;
    // The lead may not run into this key's own trailing blanks, nor into the predecessor's, which
    // are not stored there as text. With 10 stored bytes, a predecessor "AB" padded by 8 blanks
    // and the key "AB  C" padded by 5, four bytes match, but min(4, 10-5, 10-8) gives a lead of 2
    // and "  C" is written as text.
    if (s.lead() && prev != nullptr) {
        while (lead < S && key[static_cast<size_t>(lead)] == (*prev)[static_cast<size_t>(lead)]) ++lead;
        lead = std::min({lead, S - trail, S - prevTrail});
    }
    Bytes out;
    // Field order is fixed: little-endian pointer, lead count, trail count, text, duplicate
    // suffix. checkEntries reads the fields back in this order, so the two must change together.
    if (s.pointer()) {
        uint8_t p[4];
        ixcore::put32le(p, pointer);
        out.insert(out.end(), p, p + 4);
    }
    if (s.lead()) out.push_back(static_cast<uint8_t>(lead));
    if (s.trail()) out.push_back(static_cast<uint8_t>(trail));
    out.insert(out.end(), key.begin() + lead, key.begin() + (S - trail));
    if (s.dup) out.insert(out.end(), key.begin() + S, key.end());
    *trailOut = trail;
    return out;
}

struct Item {
    Bytes key;
    uint32_t pointer;
};

// The entries of one node, and their encoded size.
Bytes encodeEntries(const Shape& s, const std::vector<Item>& items, size_t from, size_t count) {
    // No predecessor is carried in from before `from`, so the first entry has lead 0 and a node
    // can be decoded by itself. The size of a run therefore depends on where its node begins, and
    // sizes of separate runs cannot simply be added.
    Bytes area;
    const Bytes* prev = nullptr;
    int prevTrail = 0;
    for (size_t i = from; i < from + count; ++i) {
        int trail = 0;
        const Bytes e = encodeEntry(s, items[i].key, prev, prevTrail, items[i].pointer, &trail);
        area.insert(area.end(), e.begin(), e.end());
        prev = &items[i].key;
        prevTrail = trail;
    }
    return area;
}

// How many of the items from `from` on go into the next node.
size_t chunkSize(const Shape& s, const std::vector<Item>& items, size_t from, int fill, int maxEntries,
                 unsigned maxBytes) {
    const size_t left = items.size() - from;
    // A fixed fill is taken literally, shortened just for the last node. It is checked against the
    // byte limit but not against maxEntries, and it throws rather than quietly making a smaller
    // node than the test asked for.
    if (fill > 0) {
        const size_t n = std::min(left, static_cast<size_t>(fill));
        if (encodeEntries(s, items, from, n).size() > maxBytes)
            throw std::runtime_error("index builder: the fill does not fit the node");
        return n;
    }
    // Grows the node one entry at a time and encodes the whole run again for each try, since
    // compression makes the size depend on the neighbours.
    size_t n = 0;
    while (n < left && static_cast<int>(n) < maxEntries && encodeEntries(s, items, from, n + 1).size() <= maxBytes) ++n;
    // Returning 0 would leave the callers' loops at the same item for ever.
    if (n == 0) throw std::runtime_error("index builder: no entry fits the node");
    return n;
}

// Offset of a leaf's high key within the entry area: after leafMaxEntries - 1 uncompressed slots
// and, where entries have pointers, after the last slot's pointer too. For 10-byte keys without
// counts and leafMaxEntries 5 that is 14 * 4 + 4 = 60, or 10 * 4 = 40 in a leaf with duplicates.
// It does not move with the number of entries present.
uint32_t highKeyOffset(const Shape& s, int16_t leafMaxEntries) {
    const uint32_t w = static_cast<uint32_t>(s.keyLength) + s.countBytes();
    const uint32_t slots = static_cast<uint32_t>(leafMaxEntries - 1);
    return s.pointer() ? (w + 4) * slots + 4 : w * slots;
}

// The key right after k in the order of keyType (k itself for the first
// leaf, whose all-zero start is below every key).
Bytes nextKeyAfter(Bytes k, uint8_t keyType, bool first) {
    if (first) return k;
    // Adds one with carry, starting at the least significant byte: the last one normally, the
    // first one for reversed keys. 00 FF becomes 01 00; reversed, FF 00 becomes 00 01. A byte that
    // wraps to 0 passes the carry on.
    const bool reversed = (keyType & 0x03) == ixcore::keyTypeReversed;
    for (size_t step = 0; step < k.size(); ++step) {
        const size_t i = reversed ? step : k.size() - 1 - step;
        if (++k[i] != 0) return k;
    }
    throw std::runtime_error("index builder: no key after all-0xFF");
}

struct NodeImage {
    uint32_t pos = 0;
    Bytes bytes;
};

// Fills the 14 bytes ahead of the entry area, multi-byte fields little-endian. The left field does
// double duty: leaves keep their left neighbour there, interior nodes 0, and free nodes the free
// mark.
void putHeader(Bytes& node, uint32_t right, uint32_t left, int16_t count, uint16_t used, uint8_t leaf, int8_t owner) {
    ixcore::put32le(&node[0], right);
    ixcore::put32le(&node[4], left);
    ixcore::put16le(&node[8], static_cast<uint16_t>(count));
    ixcore::put16le(&node[10], used);
    node[12] = leaf;
    node[13] = static_cast<uint8_t>(owner);
}

}  // namespace

// Orders keys without the library's compareKeys, so the builder does not inherit its mistakes.
// Reversed keys are compared from the last byte backwards; both keys must have the same length,
// because a's size indexes b as well.
bool keyLess(const Bytes& a, const Bytes& b, uint8_t keyType) {
    if ((keyType & 0x03) == ixcore::keyTypeReversed) {
        for (size_t i = a.size(); i-- > 0;)
            if (a[i] != b[i]) return a[i] < b[i];
        return false;
    }
    return a < b;
}

// Text longer than the key is cut, shorter text is filled up: "AB" at length 4 with pad 0x20 gives
// 41 42 20 20.
Bytes textKey(const std::string& text, int16_t length, uint8_t pad) {
    Bytes k(static_cast<size_t>(length), pad);
    std::memcpy(k.data(), text.data(), std::min(text.size(), k.size()));
    return k;
}

// Big-endian, so that byte order is numeric order: 258 at length 6 gives 00 00 01 02 00 00. A
// length below 4 keeps the high-order bytes and drops the low ones.
Bytes numberKey(uint32_t value, int16_t length) {
    Bytes k(static_cast<size_t>(length), 0);
    uint8_t be[4];
    ixcore::put32be(be, value);
    std::memcpy(k.data(), be, std::min<size_t>(4, k.size()));
    return k;
}

namespace {

// Where the builder lays the next node, and the nodes laid so far.
struct NodeLayout {
    uint16_t nodeSize = 0;
    uint32_t nextFree = 0;
    std::vector<NodeImage> nodes;
    uint8_t unusedByte = 0;

    // Reserves a whole level at once, before any of its nodes is written, so that a node can be
    // linked to a right neighbour that does not exist yet.
    std::vector<uint32_t> take(size_t count) {
        std::vector<uint32_t> at;
        for (size_t i = 0; i < count; ++i) at.push_back(nextFree + static_cast<uint32_t>(i) * nodeSize);
        nextFree += static_cast<uint32_t>(count) * nodeSize;
        return at;
    }
    // The reference holds until the next call, which may move the vector's elements; finish one
    // node before asking for another.
    NodeImage& blank(uint32_t pos) {
        nodes.push_back({pos, Bytes(nodeSize, unusedByte)});
        return nodes.back();
    }
};

using Chunks = std::vector<std::pair<size_t, size_t>>;  // (first item, count) a node

// The header of member m of the file, its limits set from the layout.
FileHeader memberHeader(const IndexLayout& L, size_t m, int16_t members, const IndexFileOptions& options) {
    FileHeader h;
    h.formatMarker = ixcore::formatMarkerValue;
    h.nodeSize = options.nodeSize;
    // The limits depend on node size, key length, key type and duplicates. The layout code takes
    // them from this header, so the nodes are filled by the same limits the file declares.
    ixcore::setNodeLimits(h, options.nodeSize, L.keyLength, L.keyType, L.duplicates ? 1 : 0);
    h.keyLength = L.keyLength;
    h.keyType = L.keyType;
    h.duplicateFlag = L.duplicates ? 1 : 0;
    h.fileKind = ixcore::indexFile;
    h.memberIndex = static_cast<int16_t>(m);
    // Member 0 is the host and speaks for the whole file. The others carry all-ones or -1 in the
    // file-wide fields. The host's logicalEnd is still open here; buildIndexFile sets it once all
    // nodes are placed.
    if (m == 0) {
        h.extensionSize = 4096;
        h.fileMode = options.fileMode;
        h.memberCount = members;
    } else {
        h.extensionSize = 0xFFFF;
        h.fileMode = 0xFFFF;
        h.memberCount = -1;
        h.logicalEnd = h.physicalEnd = 0xFFFFFFFFu;
    }
    return h;
}

// The layout's keys in index order, duplicate suffixes written.
std::vector<TreeKey> keysInOrder(const IndexLayout& L) {
    std::vector<TreeKey> keys = L.keys;
    for (TreeKey& k : keys) {
        if (k.key.size() != static_cast<size_t>(L.keyLength)) throw std::runtime_error("index builder: key length");
        // The record position overwrites the key's last four bytes, so the caller's key must leave
        // room for it. This has to precede the sort, because the suffix takes part in the order
        // and tells equal texts apart.
        if (L.duplicates) ixcore::put32be(&k.key[static_cast<size_t>(L.keyLength - 4)], k.pos);
    }
    std::stable_sort(keys.begin(), keys.end(),
                     [&](const TreeKey& a, const TreeKey& b) { return keyLess(a.key, b.key, L.keyType); });
    return keys;
}

// The items of each leaf: the layout's explicit sizes, or as many as its fill
// (or the node) takes.
Chunks leafChunks(const IndexLayout& L, const Shape& shape, const std::vector<Item>& items, const FileHeader& h) {
    Chunks chunks;
    // Explicit sizes may contain 0, which is how a test gets an empty leaf. The sum is checked
    // before anything is encoded, so a wrong list cannot index past the items. The limit checked
    // here is bytes, not leafMaxEntries.
    if (!L.leafSizes.empty()) {
        size_t at = 0;
        for (int n : L.leafSizes) {
            chunks.push_back({at, static_cast<size_t>(n)});
            at += static_cast<size_t>(n);
        }
        if (at != items.size()) throw std::runtime_error("index builder: leafSizes do not add up");
        for (auto [from, n] : chunks)
            if (encodeEntries(shape, items, from, n).size() > h.leafMaxBytes)
                throw std::runtime_error("index builder: leaf too full");
        return chunks;
    }
    for (size_t at = 0; at < items.size();) {
        const size_t n = chunkSize(shape, items, at, L.leafFill, h.leafMaxEntries, h.leafMaxBytes);
        chunks.push_back({at, n});
        at += n;
    }
    return chunks;
}

// Lays the leaves of member m left to right, linked both ways; returns each
// leaf's high key and position, the entries of the level above.
std::vector<Item> layLeaves(NodeLayout& out, BuiltIndex& bi, const IndexLayout& L, size_t m,
                            const std::vector<Item>& items) {
    const FileHeader& h = bi.header;
    const Shape shape{L.keyLength, L.keyType, L.duplicates, true};
    const Chunks chunks = leafChunks(L, shape, items, h);
    // Positions of all leaves are fixed first; the loop below needs both neighbours of a leaf for
    // its links.
    const std::vector<uint32_t> level = out.take(chunks.size());
    const uint32_t highAt = highKeyOffset(shape, h.leafMaxEntries);
    const Bytes allFF(static_cast<size_t>(L.keyLength), 0xFF);
    std::vector<Item> parents;
    // An empty leaf gets the smallest high key above its left neighbour's,
    // so that separators stay strictly ascending as splits leave them.
    Bytes previousHigh(static_cast<size_t>(L.keyLength), 0x00);
    bool firstHigh = true;
    for (size_t i = 0; i < chunks.size(); ++i) {
        const auto [from, n] = chunks[i];
        const bool last = i + 1 == chunks.size();
        // The last leaf is unbounded, a filled leaf ends at its own last key, and an empty one at
        // the successor of the high key before it. With sizes 2, 0, 1 and 00 05 as the first
        // leaf's last key, the empty leaf gets 00 06.
        Bytes high = last ? allFF : (n > 0 ? items[from + n - 1].key : nextKeyAfter(previousHigh, L.keyType, firstHigh));
        // A high key belongs to its own leaf, so the next leaf's first key must lie strictly above
        // it. In the example 00 07 passes and 00 06 throws. When no items remain there is nothing
        // to compare with.
        if (!last && n == 0 && from < items.size() && !keyLess(high, items[from].key, L.keyType))
            throw std::runtime_error("index builder: no room for an empty leaf's high key");
        previousHigh = high;
        firstHigh = false;
        const Bytes area = encodeEntries(shape, items, from, n);
        NodeImage& img = out.blank(level[i]);
        putHeader(img.bytes, last ? 0 : level[i + 1], i == 0 ? 0 : level[i - 1], static_cast<int16_t>(n),
                  static_cast<uint16_t>(area.size()), 1, static_cast<int8_t>(m));
        std::copy(area.begin(), area.end(), img.bytes.begin() + ixcore::nodeHeaderSize);
        std::copy(high.begin(), high.end(), img.bytes.begin() + ixcore::nodeHeaderSize + highAt);
        // Empty leaves get a parent entry too, and the last leaf passes up its all-0xFF key, which
        // ends up as the last separator of the root.
        parents.push_back({high, level[i]});
    }
    bi.levels.push_back(level);
    return parents;
}

// Lays interior levels over the leaves' entries until one node, the root, is
// left.
void layInteriorLevels(NodeLayout& out, BuiltIndex& bi, const IndexLayout& L, size_t m, std::vector<Item> parents) {
    const FileHeader& h = bi.header;
    const Shape shape{L.keyLength, L.keyType, L.duplicates, false};
    // Needs the leaf level already in bi.levels. A single leaf is itself the root and the loop
    // does not run. Ten leaves with interiorFill 4 give nodes of 4, 4 and 2 entries, then one root
    // of 3.
    while (bi.levels.back().size() > 1) {
        // With one entry a node, the new level would be as long as the one below it.
        if (L.interiorFill == 1) throw std::runtime_error("index builder: interiorFill 1 never ends");
        Chunks chunks;
        for (size_t at = 0; at < parents.size();) {
            const size_t n = chunkSize(shape, parents, at, L.interiorFill, h.interiorMaxEntries, h.interiorMaxBytes);
            chunks.push_back({at, n});
            at += n;
        }
        const std::vector<uint32_t> level = out.take(chunks.size());
        std::vector<Item> up;
        for (size_t i = 0; i < chunks.size(); ++i) {
            const auto [from, n] = chunks[i];
            const bool last = i + 1 == chunks.size();
            const Bytes area = encodeEntries(shape, parents, from, n);
            NodeImage& img = out.blank(level[i]);
            // Interior nodes are linked to the right but not to the left; the checker rejects an
            // interior node whose left link is not 0.
            putHeader(img.bytes, last ? 0 : level[i + 1], 0, static_cast<int16_t>(n), static_cast<uint16_t>(area.size()),
                      0, static_cast<int8_t>(m));
            std::copy(area.begin(), area.end(), img.bytes.begin() + ixcore::nodeHeaderSize);
            // A node is represented above by its last separator, the upper bound of everything
            // below it.
            up.push_back({parents[from + n - 1].key, level[i]});
        }
        parents = up;
        bi.levels.push_back(level);
    }
}

// Lays count free nodes after the trees, chained in file order; returns the
// list's head (0 for none).
uint32_t layFreeNodes(NodeLayout& out, int count) {
    const std::vector<uint32_t> at = out.take(static_cast<size_t>(count));
    uint32_t head = 0;
    // Goes backwards so that each node can point to the one after it. Three 1024-byte nodes from
    // 4096 give the chain 4096, 5120, 6144, 0 and the head 4096; a count of 0 leaves the head 0.
    for (size_t i = at.size(); i-- > 0;) {
        putHeader(out.blank(at[i]).bytes, head, ixcore::freeNodeMark, 0, 0, 0, 0);
        head = at[i];
    }
    return head;
}

}  // namespace

BuiltFile buildIndexFile(const std::string& path, const std::vector<IndexLayout>& layouts,
                         const IndexFileOptions& options) {
    if (layouts.empty()) throw std::runtime_error("index builder: no index");
    const uint16_t nodeSize = options.nodeSize;
    const int16_t members = static_cast<int16_t>(layouts.size() - 1);
    NodeLayout out;
    out.nodeSize = nodeSize;
    out.unusedByte = options.unusedByte;
    // The first node starts after the 64-byte headers of host and members, rounded up to whole
    // nodes. With 1024-byte nodes, 15 members besides the host fill exactly 1024 bytes, while 16
    // need 1088 and move the first node to 2048.
    out.nextFree = nodeSize * ((64u * static_cast<uint32_t>(members) + nodeSize + 63u) / nodeSize);
    BuiltFile built;
    built.nodeSize = nodeSize;

    for (size_t m = 0; m < layouts.size(); ++m) {
        const IndexLayout& L = layouts[m];
        BuiltIndex bi;
        bi.header = memberHeader(L, m, members, options);
        bi.sortedKeys = keysInOrder(L);
        // An index with neither keys nor leaf sizes gets no node and no root. Leaf sizes of a
        // single 0 make a different case: a root that is an empty leaf.
        if (!bi.sortedKeys.empty() || !L.leafSizes.empty()) {
            std::vector<Item> items;
            for (const TreeKey& k : bi.sortedKeys) items.push_back({k.key, k.pos});
            // layLeaves runs first, as the argument, and besides the parent entries it leaves the
            // leaf level in bi.levels, from which the interior pass starts.
            layInteriorLevels(out, bi, L, m, layLeaves(out, bi, L, m, items));
            bi.root = bi.levels.back()[0];
            bi.header.rootNode = bi.root;
        }
        built.indexes.push_back(bi);
    }

    // Comes after the loop: the host describes the whole file, and pushing more indexes could have
    // moved the header this refers to.
    FileHeader& host = built.indexes[0].header;
    // Free nodes take their space before logicalEnd is computed, so they count as part of the
    // file.
    host.freeListHead = layFreeNodes(out, options.freeNodes);
    host.logicalEnd = host.physicalEnd = out.nextFree - 1;
    // Starting from unusedByte also fills the rest of the header area, not just the gaps in the
    // nodes.
    Bytes file(out.nextFree, options.unusedByte);
    for (size_t m = 0; m < built.indexes.size(); ++m) ixcore::encodeHeader(built.indexes[m].header, &file[64 * m]);
    for (const NodeImage& n : out.nodes) std::copy(n.bytes.begin(), n.bytes.end(), file.begin() + n.pos);
    writeFile(path, file);
    built.fileSize = out.nextFree;
    return built;
}

// Reads the disk directly, not through the buffer pool, so a change the library has not written
// yet is not seen here.
Bytes readNodeBytes(const std::string& path, uint32_t pos, uint16_t nodeSize) {
    const Bytes file = readFile(path);
    if (pos + nodeSize > file.size()) throw std::runtime_error("readNodeBytes: past the end");
    return Bytes(file.begin() + pos, file.begin() + pos + nodeSize);
}

void writeNodeBytes(const std::string& path, uint32_t pos, const Bytes& node) {
    Bytes file = readFile(path);
    if (pos + node.size() > file.size()) throw std::runtime_error("writeNodeBytes: past the end");
    std::copy(node.begin(), node.end(), file.begin() + pos);
    writeFile(path, file);
}

// --- Through the library --------------------------------------------------

namespace {

// A node copied out of its pool buffer at once: later reads may reuse it.
struct NodeView {
    uint32_t pos = 0;
    uint32_t right = 0, left = 0;
    int16_t count = 0;
    uint16_t used = 0;
    uint8_t leaf = 0;
    int8_t owner = 0;
    uint8_t layout = 0;
    uint16_t maxBytes = 0;
    uint16_t compression = 0;
    Bytes area;                      // the raw entry area
    std::vector<Bytes> keys;         // as the library's entryKey gives them
    std::vector<uint32_t> pointers;  // child (interior) or record (leaf)
    Bytes high;                      // leaves
};

// Collects both the raw entry area and the library's reading of the same node, so that
// checkEntries can set one against the other. On false, fault says why and v may be partly filled.
bool viewNode(ixcore::IndexLayer& ix, FileControl* index, uint32_t pos, NodeView& v, std::string& fault) {
    NodeBuffer* b = ixcore::getNode(ix, pos, index);
    if (b == nullptr) {
        fault = "getNode(" + std::to_string(pos) + ") failed, ioError " + std::to_string(ix.ioError);
        return false;
    }
    v.pos = pos;
    v.right = b->rightLink;
    v.left = b->leftLink;
    v.count = b->keyCount;
    v.used = b->bytesUsed;
    v.leaf = b->leafFlag;
    v.owner = b->ownerMember;
    v.layout = b->entryLayout;
    v.maxBytes = b->maxBytes;
    v.compression = b->compression;
    const size_t kl = static_cast<size_t>(index->header.keyLength);
    v.area.assign(b->entryArea, b->entryArea + (index->header.nodeSize - ixcore::nodeHeaderSize));
    // Stops a damaged count before the loop hands it to entryKey as entry numbers; 1000 is a
    // plausibility bound, not a limit of the format.
    if (v.count < 0 || v.count > 1000) {
        fault = "node " + std::to_string(pos) + ": keyCount " + std::to_string(v.count);
        return false;
    }
    // The library numbers entries from 1, the vectors here from 0.
    for (int16_t i = 1; i <= v.count; ++i) {
        const uint8_t* k = ixcore::entryKey(ix, b, i);
        v.keys.emplace_back(k, k + kl);
        v.pointers.push_back(v.leaf ? ixcore::recordOf(ix, b, i) : ixcore::childOf(ix, b, i));
    }
    if (v.leaf) {
        const uint8_t* hk = ixcore::highKeyOf(ix, b);
        v.high.assign(hk, hk + kl);
    }
    return true;
}

std::string hex(const Bytes& k) {
    std::string s;
    char t[4];
    for (uint8_t c : k) {
        std::snprintf(t, sizeof t, "%02x", c);
        s += t;
    }
    return s;
}

int compare(const Bytes& a, const Bytes& b, const FileControl* index) {
    return ixcore::compareKeys(a.data(), b.data(), index);
}

// Decodes the raw entry area on its own and checks it against the library's
// reading and against the compression invariants.
std::string checkEntries(const NodeView& v, const FileControl* index) {
    const int16_t kl = index->header.keyLength;
    // Layout and compression come from the node as loaded, so the decoding follows what the
    // library believes about this node.
    const Shape s{kl, static_cast<uint8_t>(v.compression), v.layout != ixcore::layoutPointer, v.leaf != 0};
    const int S = s.stored();
    size_t at = 0;
    Bytes prev;
    int prevTrail = 0;
    const std::string where = "node " + std::to_string(v.pos);
    for (int16_t i = 0; i < v.count; ++i) {
        Bytes key(static_cast<size_t>(kl), 0);
        uint32_t pointer = 0;
        // Four bytes and the counts are the least an entry can take in either layout: they are its
        // pointer or, in a leaf without pointers, its duplicate suffix.
        if (at + 4 + s.countBytes() > v.area.size()) return where + ": entries run past the node";
        if (s.pointer()) {
            pointer = ixcore::get32le(&v.area[at]);
            at += 4;
        }
        int lead = 0, trail = 0;
        if (s.lead()) lead = v.area[at++];
        if (s.trail()) trail = v.area[at++];
        if (lead + trail > S) return where + ": lead + trail beyond the stored length";
        if (i == 0 && lead != 0) return where + ": first entry with a lead count";
        if (i > 0) {
            // Mirrors the clamp in encodeEntry: a lead may copy bytes the previous entry holds
            // before its trailing blanks, but not those blanks.
            if (lead + prevTrail > S) return where + ": lead reaches into the previous entry's pad bytes";
            // Measured on the library's key, since the key decoded here takes its lead from prev
            // and would agree with it by construction.
            int shared = 0;
            while (shared < S &&
                   v.keys[static_cast<size_t>(i)][static_cast<size_t>(shared)] == prev[static_cast<size_t>(shared)])
                ++shared;
            if (lead > shared) return where + ": lead count above the shared prefix";
            std::copy(prev.begin(), prev.begin() + lead, key.begin());
        }
        // What neither count covers is stored as text: 10 stored bytes with lead 2 and trail 5
        // leave 3. The key is put together from the previous key's lead, this text, blanks and the
        // suffix.
        const size_t text = static_cast<size_t>(S - lead - trail);
        const size_t suffix = s.dup ? 4 : 0;
        if (at + text + suffix > v.area.size()) return where + ": entries run past the node";
        std::copy(v.area.begin() + at, v.area.begin() + at + text, key.begin() + lead);
        std::fill(key.begin() + (S - trail), key.begin() + S, 0x20);
        at += text;
        std::copy(v.area.begin() + at, v.area.begin() + at + suffix, key.begin() + S);
        at += suffix;
        if (key != v.keys[static_cast<size_t>(i)])
            return where + ": entry " + std::to_string(i + 1) + " decodes to " + hex(key) + ", the library reads " +
                   hex(v.keys[static_cast<size_t>(i)]);
        if (s.pointer() && pointer != v.pointers[static_cast<size_t>(i)])
            return where + ": entry " + std::to_string(i + 1) + " pointer differs from the library's";
        // Without a pointer field the record number is the big-endian suffix, whereas pointers are
        // little-endian.
        if (!s.pointer() && ixcore::get32be(&key[static_cast<size_t>(kl - 4)]) != v.pointers[static_cast<size_t>(i)])
            return where + ": entry " + std::to_string(i + 1) + " record suffix differs from the library's";
        prev = key;
        prevTrail = trail;
    }
    if (at != v.used)
        return where + ": bytesUsed " + std::to_string(v.used) + " but the entries take " + std::to_string(at);
    if (v.used > v.maxBytes) return where + ": bytesUsed above maxBytes";
    return "";
}

struct Checker {
    ixcore::IndexLayer& ix;
    FileControl* index;
    std::vector<std::vector<uint32_t>> levels;  // by depth from the root, in parent order
    std::set<uint32_t> seen;
    int leafDepth = -1;
    uint32_t limit;  // nodes the file can hold: bounds every walk

    // Keys of the subtree must lie above low and at or below high; a null low means the leftmost
    // path, with no lower bound. Returns the first fault found, or an empty string.
    std::string visit(uint32_t pos, int depth, const Bytes* low, const Bytes& high) {
        // Catches loops as well as a child shared by two parents, and so ends the recursion on a
        // damaged tree.
        if (!seen.insert(pos).second) return "node " + std::to_string(pos) + " reached twice";
        if (seen.size() > limit) return "more nodes than the file holds";
        NodeView v;
        std::string fault;
        if (!viewNode(ix, index, pos, v, fault)) return fault;
        if (levels.size() <= static_cast<size_t>(depth)) levels.resize(static_cast<size_t>(depth) + 1);
        // Visiting children in separator order leaves each level listed left to right, the order
        // checkLevels expects of the links.
        levels[static_cast<size_t>(depth)].push_back(pos);
        const std::string where = "node " + std::to_string(pos);
        if (v.owner != index->header.memberIndex) return where + ": ownerMember " + std::to_string(v.owner);
        if (std::string f = checkEntries(v, index); !f.empty()) return f;
        for (size_t i = 0; i < v.keys.size(); ++i) {
            if (i > 0 && compare(v.keys[i - 1], v.keys[i], index) >= 0) return where + ": keys not ascending";
            if (low != nullptr && compare(v.keys[i], *low, index) <= 0)
                return where + ": key " + hex(v.keys[i]) + " not above the bound " + hex(*low);
            if (compare(v.keys[i], high, index) > 0)
                return where + ": key " + hex(v.keys[i]) + " above the bound " + hex(high);
        }
        if (v.leaf) {
            // The first leaf reached sets the depth that the other leaves must have.
            if (leafDepth < 0) leafDepth = depth;
            if (leafDepth != depth) return where + ": leaves on different levels";
            for (const Bytes& k : v.keys)
                if (compare(k, v.high, index) > 0) return where + ": key above the high key";
            // A leaf's high key may be lower than the parent's separator, but not higher.
            if (compare(v.high, high, index) > 0) return where + ": high key above the parent's bound";
            return "";
        }
        if (v.count < 1) return where + ": interior node without entries";
        if (v.left != 0) return where + ": interior node with a left link";
        // Each separator closes one child's range and opens the next. Separators 20, 40 and FF
        // give the ranges up to 20, above 20 to 40, and above 40 to FF.
        const Bytes* childLow = low;
        for (size_t i = 0; i < v.keys.size(); ++i) {
            if (v.pointers[i] == 0) return where + ": child 0";
            if (std::string f = visit(v.pointers[i], depth + 1, childLow, v.keys[i]); !f.empty()) return f;
            childLow = &v.keys[i];
        }
        return "";
    }

    // Each level's right links and (leaves) left links against the order the
    // parents give; the rightmost nodes carry the all-0xFF bounds.
    std::string checkLevels() {
        // Run it after visit has succeeded: visit fills levels and has rejected interior nodes
        // without entries, so keys.back() below has something to return.
        const Bytes allFF(static_cast<size_t>(index->header.keyLength), 0xFF);
        for (size_t d = 0; d < levels.size(); ++d) {
            const std::vector<uint32_t>& nodes = levels[d];
            for (size_t i = 0; i < nodes.size(); ++i) {
                NodeView v;
                std::string fault;
                if (!viewNode(ix, index, nodes[i], v, fault)) return fault;
                const std::string where = "node " + std::to_string(nodes[i]);
                const uint32_t right = i + 1 < nodes.size() ? nodes[i + 1] : 0;
                if (v.right != right)
                    return where + ": right link " + std::to_string(v.right) + ", expected " + std::to_string(right);
                if (v.leaf) {
                    const uint32_t left = i > 0 ? nodes[i - 1] : 0;
                    if (v.left != left)
                        return where + ": left link " + std::to_string(v.left) + ", expected " + std::to_string(left);
                    if (right == 0 && v.high != allFF) return where + ": rightmost leaf without an all-0xFF high key";
                } else if (right == 0 && v.keys.back() != allFF) {
                    return where + ": rightmost interior node without an all-0xFF last separator";
                }
            }
        }
        return "";
    }
};

}  // namespace

// Goes down by first children to the leftmost leaf, then along the right links. A failed read ends
// the walk with what was gathered so far, so a short list alone does not show whether the index is
// short or the read failed.
std::vector<LeafEntry> collectLeafKeys(ixcore::IndexLayer& ix, ixcore::FileNo fileNo) {
    std::vector<LeafEntry> out;
    FileControl* index = ixcore::getFileControl(ix, fileNo);
    if (index == nullptr) return out;
    uint32_t node = ixcore::rootOf(ix, index);
    if (node == 0) return out;
    const size_t kl = static_cast<size_t>(index->header.keyLength);
    for (;;) {
        NodeBuffer* b = ixcore::getNode(ix, node, index);
        if (b == nullptr) return out;
        if (b->leafFlag != 0) break;
        node = ixcore::childOf(ix, b, 1);
    }
    std::set<uint32_t> seen;
    // The set ends the walk if a right link leads back to a leaf already read. Empty leaves add
    // nothing but are passed through.
    while (node != 0 && seen.insert(node).second) {
        NodeBuffer* b = ixcore::getNode(ix, node, index);
        if (b == nullptr) return out;
        for (int16_t i = 1; i <= b->keyCount; ++i) {
            const uint8_t* k = ixcore::entryKey(ix, b, i);
            out.push_back({Bytes(k, k + kl), ixcore::recordOf(ix, b, i), node});
        }
        node = b->rightLink;
    }
    return out;
}

std::string checkBLinkTree(ixcore::IndexLayer& ix, ixcore::FileNo fileNo) {
    FileControl* index = ixcore::getFileControl(ix, fileNo);
    if (index == nullptr) return "no open index " + std::to_string(fileNo);
    const uint32_t root = ixcore::rootOf(ix, index);
    // No root is a valid empty index unless ioError says the root could not be read.
    if (root == 0) return ix.ioError != 0 ? "rootOf failed" : "";
    FileControl* host = ixcore::hostOf(ix, index);
    // The limit comes from the host, as the members' own headers hold no file size. A logicalEnd
    // of 4095 with 1024-byte nodes gives 3 + 1 = 4, header area included, so it is a generous
    // bound.
    Checker c{ix, index, {}, {}, -1, host->header.logicalEnd / host->header.nodeSize + 1};
    const Bytes allFF(static_cast<size_t>(index->header.keyLength), 0xFF);
    if (std::string f = c.visit(root, 0, nullptr, allFF); !f.empty()) return f;
    return c.checkLevels();
}

// Returns the child's exit code, 99 when body returned without exiting, -1 when a signal ended it,
// and -2 when the pipe or the fork failed. The captured output is what the child writes to
// standard output.
int runInChild(const std::function<void()>& body, std::string* output) {
    // Text still buffered at the fork would be copied into the child and come out twice, once in
    // the captured output.
    std::fflush(stdout);
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return -2;
    const pid_t child = ::fork();
    if (child < 0) return -2;
    if (child == 0) {
        ::close(pipeFds[0]);
        ::dup2(pipeFds[1], 1);
        body();
        // _exit does not flush stdio, so without this the buffered output of a body that returns
        // would be lost.
        std::fflush(stdout);
        ::_exit(99);
    }
    ::close(pipeFds[1]);
    std::string out;
    char buf[256];
    // Reads to the end before waiting for the child: one that writes more than the pipe holds
    // would block, and the wait would never end. The end comes only because the parent has closed
    // its own write end above.
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (output != nullptr) *output = out;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string expectFatalStop(int number, const std::function<void()>& body) {
    std::string out;
    const int code = runInChild(body, &out);
    // The closing full stop keeps #1 from matching the message of #12. Exit code 1 is required as
    // well, so a message followed by a normal return does not pass.
    const std::string expected = "ixcore fatal error #" + std::to_string(number) + ".";
    if (code == 1 && out.find(expected) != std::string::npos) return "";
    std::ostringstream why;
    why << "exit code " << code << ", output \"" << out << "\", expected \"" << expected << "\"";
    return why.str();
}

// Clears faults and the error left by an earlier test before the tables are started, so that
// starting them is not disturbed.
LibrarySession::LibrarySession(ixcore::IndexLayer& handle, int16_t buffers, int16_t files, int16_t sectors)
    : ix(handle) {
    ixcore::clearDosFaults();
    ix.ioError = 0;
    if (ixcore::initFileTables(ix, buffers, files, sectors) != 0) throw std::runtime_error("initFileTables failed");
}

LibrarySession::~LibrarySession() {
    // Faults a test set up must not hit the closes below.
    ixcore::clearDosFaults();
    // The test may have released the tables itself; then nothing is left to close.
    if (ix.fileTable == nullptr) return;
    for (int16_t i = 0; i < ix.fileCount; ++i) {
        FileControl& e = ix.fileTable[i];
        // Closes through host entries alone; member entries are skipped, so that a file is closed
        // once and not once more for each member.
        if (e.state != ixcore::stateFree && e.header.memberIndex == 0 && e.handle >= 0) ixcore::dosClose(e.handle);
        e.handle = -1;
    }
    // The handles were closed without going through the library's own close, so its count is reset
    // by hand before the tables are released.
    ix.openHandleCount = 0;
    ixcore::releaseFileTables(ix);
}

// The session is a member, so the tables are running before the body creates or opens anything. If
// the body throws, the session is still destroyed and closes what was opened.
IndexTestFile::IndexTestFile(ixcore::IndexLayer& ix, const std::vector<IndexLayout>& layouts, uint16_t openMode,
                             const IndexFileOptions& options, bool lockFile, ixcore::FileNo number, int16_t buffers)
    : session(ix, buffers), fileNo(number) {
    path = dir / "TEST.IDX";
    built = buildIndexFile(path, layouts, options);
    // The lock file is made under file number 0 before the index is opened, so it is already there
    // when openFile runs.
    if (lockFile) {
        const std::string lock = dir / "LOCK.DAT";
        if (ixcore::createDataFile(ix, 0, lock.c_str(), 128, 0, 3) != 0)
            throw std::runtime_error("lock file not created");
    }
    if (ixcore::openFile(ix, fileNo, path.c_str(), openMode) != 0)
        throw std::runtime_error("openFile failed: " + std::to_string(ix.ioError));
}

}  // namespace ixtest
