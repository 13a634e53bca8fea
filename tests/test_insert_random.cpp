// SPDX-License-Identifier: MIT
// Seeded random insertions and deletions on two indexes of one file, checked
// against a model after every stretch: results, the B-link tree, its keys,
// and in packsolo that every node is in a tree or on the free list.
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <random>

#include "support/index_files.h"

namespace ixtest {
namespace {

// Runs seeded insertions and deletions, each against one of two indexes, and mirrors the accepted
// ones in an in-memory map per index, so a divergence shows as a wrong return code, a broken tree
// or a differing key list. KeyMaker draws values; IndexModel turns a value into the full key it
// records and into the argument passed to addKey or deleteKey. Both makers, the record positions
// and the choice of operation draw from one generator, so adding or reordering a single draw
// changes the rest of the run for that seed. keyLength includes the four-byte record suffix when
// duplicates is set.
struct Config {
    const char* name;
    int16_t keyLength;
    uint8_t keyType;
    bool duplicates;
    int16_t sectors;
    int16_t buffers;
    uint32_t seed;
};

// Values drawn so that keys share long prefixes and often end in pad bytes:
// every compression path gets work.
struct KeyMaker {
    std::mt19937& rng;
    int16_t stored;
    std::vector<Bytes> bases;
    KeyMaker(std::mt19937& r, int16_t storedLength) : rng(r), stored(storedLength) {
        for (int i = 0; i < 12; ++i) {
            Bytes b(static_cast<size_t>(stored));
            for (uint8_t& c : b) c = static_cast<uint8_t>("ABCD"[rng() % 4]);
            bases.push_back(b);
        }
    }
    Bytes value() {
        const Bytes& base = bases[rng() % bases.size()];
        // The cut runs from 0 to stored inclusive. With stored 8 and cut 3, bytes 0 to 2 come from
        // the base, byte 3 is drawn afresh, and bytes 4 to 7 are either all padding or all drawn;
        // cut 8 returns the base unchanged.
        const int cut = static_cast<int>(rng() % static_cast<uint32_t>(stored + 1));
        Bytes v(static_cast<size_t>(stored), padChar);
        for (int i = 0; i < cut; ++i) v[static_cast<size_t>(i)] = base[static_cast<size_t>(i)];
        const bool padded = rng() % 2 == 0;
        for (int i = cut; i < stored; ++i) {
            if (i == cut || !padded) v[static_cast<size_t>(i)] = static_cast<uint8_t>("ABCD "[rng() % 5]);
        }
        return v;
    }
};

// The index's own key order.
struct KeyOrder {
    // The map has to be built with the index's key type, because expected() lists entries in map
    // order and is compared with the leaf order.
    uint8_t keyType = 0;
    bool operator()(const Bytes& a, const Bytes& b) const { return ixtest::keyLess(a, b, keyType); }
};

struct IndexModel {
    FileNo fileNo;
    int16_t keyLength;
    bool duplicates;
    std::map<Bytes, uint32_t, KeyOrder> entries;   // full key (suffix included) -> record

    // With duplicates the record position becomes the key's last four bytes, so equal values stay
    // distinct: for keyLength 12 the value fills bytes 0 to 7 and the position bytes 8 to 11.
    // Without duplicates the value is already the whole key.
    Bytes full(const Bytes& value, uint32_t pos) const {
        Bytes k = value;
        if (duplicates) {
            k.resize(static_cast<size_t>(keyLength));
            put32be(&k[static_cast<size_t>(keyLength - 4)], pos);
        }
        return k;
    }
    Bytes valueOf(const Bytes& fullKey) const {
        return Bytes(fullKey.begin(), fullKey.begin() + (duplicates ? keyLength - 4 : keyLength));
    }
    // The key as a caller hands it over: the value, then 4 bytes of no meaning.
    Bytes argument(const Bytes& value) const {
        Bytes k = value;
        k.resize(static_cast<size_t>(keyLength), 0xEE);
        return k;
    }
    std::vector<std::pair<Bytes, uint32_t>> expected() const { return {entries.begin(), entries.end()}; }
};

// Every node of the tree of an index, found through the pool.
void collectTreeNodes(IndexLayer& ix, FileControl* index, NodePos node, std::set<NodePos>& out) {
    // Position 0 means no node, and a node already in the set is not descended into again, so the
    // walk ends even if links form a cycle.
    if (node == 0 || !out.insert(node).second) return;
    NodeBuffer* b = getNode(ix, node, index);
    ASSERT_NE(b, nullptr);
    if (b->leafFlag != 0) return;
    // Child positions are copied out before recursing, since deeper getNode calls can reuse the
    // buffer behind b when the pool is small.
    std::vector<NodePos> children;
    for (int16_t i = 1; i <= b->keyCount; ++i) children.push_back(childOf(ix, b, i));
    for (NodePos c : children) collectTreeNodes(ix, index, c, out);
}

class RandomChanges : public ::testing::TestWithParam<Config> {};

TEST_P(RandomChanges, MatchTheModel) {
    const Config& c = GetParam();
    std::mt19937 rng(c.seed);
    ixcore::IndexLayer ix;
    IndexFiles f(ix, c.sectors, c.buffers);
    f.create({{8, 0, false}, {c.keyLength, c.keyType, c.duplicates}});
    // The models follow the order of the create list: the plain 8-byte index is hostNo, the
    // configured one hostNo + 1.
    IndexModel models[2] = {{hostNo, 8, false, std::map<Bytes, uint32_t, KeyOrder>(KeyOrder{0})},
                            {static_cast<FileNo>(hostNo + 1), c.keyLength, c.duplicates,
                             std::map<Bytes, uint32_t, KeyOrder>(KeyOrder{c.keyType})}};
    KeyMaker makers[2] = {KeyMaker(rng, 8), KeyMaker(rng, static_cast<int16_t>(c.duplicates ? c.keyLength - 4 : c.keyLength))};
    std::set<uint32_t> usedPositions;
    // Positions lie in 1 to 0x00FFFFFF and are not handed out twice, even after a deletion. A
    // fresh position therefore makes a full key with a record suffix new, whatever its value.
    auto newPosition = [&] {
        for (;;) {
            const uint32_t p = rng() % 0x00FFFFFFu + 1;
            if (usedPositions.insert(p).second) return p;
        }
    };

    // The structure is checked before the contents, so a damaged tree is reported as such and not
    // as a list difference.
    auto checkAll = [&](const std::string& when) {
        for (const IndexModel& m : models) {
            ASSERT_EQ(ixtest::checkBLinkTree(ix, m.fileNo), "") << when << ", index " << m.fileNo;
            ASSERT_EQ(keyListDifference(leafPairs(ix, m.fileNo), m.expected()), "") << when << ", index " << m.fileNo;
        }
    };

    constexpr int operations = 4000;
    int inserted = 0, deleted = 0;
    for (int op = 1; op <= operations; ++op) {
        // Grow, shrink to a few keys, grow again over the freed nodes.
        const uint32_t insertShare = op < 1600 ? 70 : op < 3000 ? 22 : 75;
        IndexModel& m = models[rng() % 10 < 3 ? 0 : 1];
        KeyMaker& maker = makers[&m == &models[0] ? 0 : 1];
        const FileNo idx = m.fileNo;
        const bool insert = rng() % 100 < insertShare;
        const uint32_t kind = rng() % 100;
        std::string what;
        int16_t expected = 0;
        int16_t got = 0;
        if (insert && kind < 10 && !m.entries.empty()) {
            // The same key again: for duplicates the same value and record.
            auto it = std::next(m.entries.begin(), static_cast<long>(rng() % m.entries.size()));
            // Without duplicates the value alone decides, so even a new record must be refused.
            // With duplicates only the same record gives the same full key.
            const uint32_t pos = m.duplicates ? it->second : newPosition();
            what = "insert existing";
            expected = KEY_EXISTS;
            got = addKey(ix, idx, m.argument(m.valueOf(it->first)).data(), pos, 0);
        } else if (insert) {
            const Bytes value = maker.value();
            const uint32_t pos = newPosition();
            const Bytes full = m.full(value, pos);
            what = "insert";
            // KEY_EXISTS can come up here only without duplicates, when the maker draws a value
            // already stored.
            expected = m.entries.count(full) != 0 ? KEY_EXISTS : 0;
            got = addKey(ix, idx, m.argument(value).data(), pos, 0);
            if (expected == 0) {
                m.entries[full] = pos;
                ++inserted;
            }
        } else if (kind < 70 && !m.entries.empty()) {
            auto it = std::next(m.entries.begin(), static_cast<long>(rng() % m.entries.size()));
            what = "delete";
            expected = 0;
            got = deleteKey(ix, idx, m.argument(m.valueOf(it->first)).data(), it->second);
            // Erasing comes last because the iterator supplies both the key and the record for the
            // call.
            m.entries.erase(it);
            ++deleted;
        } else if (kind < 85 && !m.entries.empty()) {
            auto it = std::next(m.entries.begin(), static_cast<long>(rng() % m.entries.size()));
            what = "delete for another record";
            // With duplicates another record means another key, which is not found; without them
            // the key is found but belongs to a different record. The model stays unchanged either
            // way.
            expected = m.duplicates ? KEY_NOT_FOUND : KEY_OTHER_RECORD;
            got = deleteKey(ix, idx, m.argument(m.valueOf(it->first)).data(), it->second + 1);
        } else {
            const Bytes value = maker.value();
            const uint32_t pos = newPosition();
            const Bytes full = m.full(value, pos);
            bool present = m.entries.count(full) != 0;
            // A stored value in an index without duplicates would be a case of another record, not
            // of an absent key, so the draw is dropped.
            if (!m.duplicates && present) continue;
            what = "delete absent";
            expected = KEY_NOT_FOUND;
            got = deleteKey(ix, idx, m.argument(value).data(), pos);
        }
        ASSERT_EQ(got, expected) << what << " at operation " << op << " on index " << idx;
        ASSERT_EQ(ix.ioError, expected) << what << " at operation " << op;
        if (op % 250 == 0) checkAll("operation " + std::to_string(op));
        if (op % 1000 == 0) {
            // The state on disk is the same tree.
            f.reopen();
            checkAll("reopened at operation " + std::to_string(op));
        }
    }
    // These floors keep the test from passing on a run that mostly made refused calls.
    EXPECT_GT(inserted, 1000);
    EXPECT_GT(deleted, 1000);
    f.reopen();
    checkAll("the end");

    // No node is lost or shared: each belongs to one tree or to the free list.
    std::set<NodePos> trees;
    for (const IndexModel& m : models)
        collectTreeNodes(ix, &ix.fileTable[m.fileNo], ix.fileTable[m.fileNo].header.rootNode, trees);
    std::set<NodePos> free;
    for (uint32_t pos : freeListOnDisk(f.path)) {
        const RawNode n = rawNode(f.path, pos);
        EXPECT_EQ(n.leftLink, freeNodeMark);
        EXPECT_EQ(n.keyCount, 0);
        EXPECT_EQ(n.ownerMember, 0);
        EXPECT_EQ(trees.count(pos), 0u) << "free node " << pos << " is in a tree";
        free.insert(pos);
    }
    const uint32_t nodeSize = f.index()->header.nodeSize;
    // logicalEnd is the last byte in use, hence the + 1. With a node size of 512 and logicalEnd
    // 2047, the positions are 512, 1024 and 1536; position 0 is not a node.
    const uint32_t end = f.index()->header.logicalEnd + 1;
    std::set<NodePos> all;
    for (NodePos p = nodeSize; p < end; p += nodeSize) all.insert(p);
    std::set<NodePos> accounted = trees;
    accounted.insert(free.begin(), free.end());
    // In a multiUser build the free list must be empty, so the trees alone have to cover every
    // position.
    if constexpr (multiUser) {
        EXPECT_TRUE(free.empty());
    }
    // A position missing from accounted is a lost node; an extra one lies past the end or off the
    // node grid.
    EXPECT_EQ(accounted, all);
}

// Key lengths of the dup entries include the suffix, so plain6dup has two-byte values and repeats
// them often. Names become part of the test names and must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    KeyKinds, RandomChanges,
    ::testing::Values(Config{"plain8", 8, 0, false, 1, 12, 11}, Config{"lead12dup", 12, keyLeadCompression, true, 1, 4, 12},
                      Config{"trail10", 10, keyTrailCompression, false, 1, 12, 13},
                      Config{"both16dup", 16, keyLeadCompression | keyTrailCompression, true, 2, 3, 14},
                      Config{"both24", 24, keyLeadCompression | keyTrailCompression, false, 1, 12, 15},
                      Config{"lead30", 30, keyLeadCompression, false, 1, 5, 16},
                      Config{"plain6dup", 6, 0, true, 8, 12, 17},
                      Config{"reversed8", 8, keyTypeReversed, false, 1, 12, 18},
                      Config{"both40", 40, keyLeadCompression | keyTrailCompression, false, 2, 4, 19}),
    [](const ::testing::TestParamInfo<Config>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ixtest
