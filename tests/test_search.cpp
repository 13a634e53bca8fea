// SPDX-License-Identifier: MIT
// Tests of key search and traversal: every find and step against a model of
// the sorted keys, over trees of several levels in every entry encoding, empty
// leaves, the back-link check of prevKey, and moveRight's lock coupling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "files/build.h"
#include "files/bytes.h"
#include "files/errors.h"
#include "files/file_control.h"
#include "files/file_io.h"
#include "index/node.h"
#include "index/pool.h"
#include "index/delete.h"
#include "index/insert.h"
#include "index/search.h"
#include "locks/byte_locks.h"
#include "platform/dos.h"
#include "support/index_builder.h"

using namespace ixcore;
using ixtest::Bytes;
using ixtest::IndexLayout;
using ixtest::IndexTestFile;
using ixtest::TreeKey;

namespace {

constexpr uint16_t sharedMode = modeShared | modePermanent;

// Keys with shared prefixes and trailing spaces, so that both kinds of
// compression have work; `groups` distinct values when duplicates are wanted.
std::vector<TreeKey> mixedKeys(int count, int16_t keyLength, bool duplicates, int groups = 0) {
    static const char* const stems[] = {"AAB", "AAC", "AB", "B", "BAAAA", "C", "CC", "Q"};
    std::vector<TreeKey> keys;
    const int16_t text = duplicates ? static_cast<int16_t>(keyLength - 4) : keyLength;
    for (int i = 0; i < count; ++i) {
        // Without duplicates (up to 1000 keys) stem and number make each key unique.
        const int v = duplicates ? (i * 7) % groups : i;
        const std::string s = std::string(stems[v % 8]) + std::to_string((v * 37) % 1000);
        Bytes k = ixtest::textKey(s, text);
        k.resize(static_cast<size_t>(keyLength), 0);
        keys.push_back({k, 130u + 26u * static_cast<uint32_t>(i)});
    }
    return keys;
}

struct Found {
    RecordPos pos = 0;
    Bytes key;
};

// The reference: what each find must give, from the sorted key list.
struct Model {
    std::vector<TreeKey> keys;  // index order
    uint8_t keyType;
    bool less(const Bytes& a, const Bytes& b) const { return ixtest::keyLess(a, b, keyType); }
    std::optional<size_t> firstAtLeast(const Bytes& t, bool strictly) const {
        for (size_t i = 0; i < keys.size(); ++i)
            if (strictly ? less(t, keys[i].key) : !less(keys[i].key, t)) return i;
        return std::nullopt;
    }
    std::optional<size_t> lastBelow(const Bytes& t, bool orEqual) const {
        for (size_t i = keys.size(); i-- > 0;)
            if (orEqual ? !less(t, keys[i].key) : less(keys[i].key, t)) return i;
        return std::nullopt;
    }
};

// Probe keys: every key, and keys just below and above each, and the ends.
std::vector<Bytes> probesFor(const Model& m, int16_t keyLength) {
    std::set<Bytes> probes;
    const size_t deciding = (m.keyType & 3) == keyTypeReversed ? 0 : static_cast<size_t>(keyLength - 1);
    for (const TreeKey& k : m.keys) {
        probes.insert(k.key);
        Bytes below = k.key, above = k.key;
        if (below[deciding] > 0) --below[deciding];
        if (above[deciding] < 0xFF) ++above[deciding];
        probes.insert(below);
        probes.insert(above);
    }
    probes.insert(Bytes(static_cast<size_t>(keyLength), 0x00));
    probes.insert(Bytes(static_cast<size_t>(keyLength), 0xFF));
    probes.insert(Bytes(static_cast<size_t>(keyLength), 0x20));
    return {probes.begin(), probes.end()};
}

Bytes out(const uint8_t* buffer, int16_t keyLength) { return Bytes(buffer, buffer + keyLength); }

// Walks forwards and backwards and runs every find on every probe against
// the model; also checks that each find leaves the current key where the
// next step continues.
void checkAgainstModel(IndexLayer& ix, FileNo fileNo, const Model& m, int16_t keyLength) {
    uint8_t key[maxKeyLength];
    std::vector<TreeKey> forward;
    for (RecordPos p = firstKey(ix, fileNo, key); p != 0; p = nextKey(ix, fileNo, key))
        forward.push_back({out(key, keyLength), p});
    EXPECT_EQ(ix.ioError, 0);
    EXPECT_EQ(key[0], 0);
    EXPECT_EQ(ix.fileTable[fileNo].currentNode, 0u);
    EXPECT_EQ(nextKey(ix, fileNo, key), 0u);  // and again after the end
    ASSERT_EQ(forward.size(), m.keys.size());
    for (size_t i = 0; i < forward.size(); ++i) {
        EXPECT_EQ(forward[i].key, m.keys[i].key) << "forward " << i;
        EXPECT_EQ(forward[i].pos, m.keys[i].pos) << "forward " << i;
    }
    std::vector<TreeKey> backward;
    for (RecordPos p = lastKey(ix, fileNo, key); p != 0; p = prevKey(ix, fileNo, key))
        backward.push_back({out(key, keyLength), p});
    EXPECT_EQ(ix.ioError, 0);
    ASSERT_EQ(backward.size(), m.keys.size());
    for (size_t i = 0; i < backward.size(); ++i)
        EXPECT_EQ(backward[i].key, m.keys[m.keys.size() - 1 - i].key) << "backward " << i;

    const auto expectFound = [&](const char* op, const Bytes& t, RecordPos got, std::optional<size_t> want) {
        if (!want) {
            EXPECT_EQ(got, 0u) << op << " " << ::testing::PrintToString(t);
            EXPECT_EQ(key[0], 0) << op;
            return;
        }
        EXPECT_EQ(got, m.keys[*want].pos) << op << " " << ::testing::PrintToString(t);
        EXPECT_EQ(out(key, keyLength), m.keys[*want].key) << op;
        // The current key is the one found: the next step goes on from it.
        const RecordPos next = nextKey(ix, fileNo, key);
        if (*want + 1 < m.keys.size())
            EXPECT_EQ(next, m.keys[*want + 1].pos) << op << " then nextKey";
        else
            EXPECT_EQ(next, 0u) << op << " then nextKey";
    };
    for (const Bytes& t : probesFor(m, keyLength)) {
        const auto exact = m.firstAtLeast(t, false);
        const bool present = exact && m.keys[*exact].key == t;
        EXPECT_EQ(findEqual(ix, fileNo, t.data()), present ? m.keys[*exact].pos : 0u) << ::testing::PrintToString(t);
        expectFound("findAtLeast", t, findAtLeast(ix, fileNo, t.data(), key), exact);
        expectFound("findGreater", t, findGreater(ix, fileNo, t.data(), key), m.firstAtLeast(t, true));
        expectFound("findLess", t, findLess(ix, fileNo, t.data(), key), m.lastBelow(t, false));
        expectFound("findAtMost", t, findAtMost(ix, fileNo, t.data(), key), m.lastBelow(t, true));
        EXPECT_EQ(ix.ioError, 0);
    }
}

struct TreeCase {
    const char* what;
    int16_t keyLength;
    uint8_t keyType;
    bool duplicates;
    int count;
    int groups;
    int leafFill;
    int interiorFill;
    uint16_t nodeSize;
    std::vector<int> leafSizes;
};

const std::vector<TreeCase>& treeCases() {
    static const std::vector<TreeCase> cases = {
        {"plain, 4 levels", 8, 0, false, 300, 0, 5, 4, 1024, {}},
        {"plain with duplicates, full nodes", 10, 0, true, 2000, 150, 0, 0, 256, {}},
        {"lead compression with duplicates", 12, keyLeadCompression, true, 400, 40, 6, 3, 1024, {}},
        {"trail compression", 16, keyTrailCompression, false, 300, 0, 7, 3, 1024, {}},
        {"both compressions with duplicates",
         20,
         keyLeadCompression | keyTrailCompression,
         true,
         500,
         60,
         9,
         4,
         1024,
         {}},
        {"both compressions, small full nodes",
         14,
         keyLeadCompression | keyTrailCompression,
         false,
         600,
         0,
         0,
         0,
         256,
         {}},
        {"reversed order", 8, keyTypeReversed, false, 200, 0, 4, 5, 1024, {}},
        {"empty leaves first, between and last", 8, 0, false, 9, 0, 0, 3, 1024, {0, 3, 0, 0, 2, 0, 4, 0}},
        {"compressed empty leaves", 12, keyLeadCompression, true, 7, 3, 0, 2, 1024, {2, 0, 0, 1, 0, 4}},
    };
    return cases;
}

}  // namespace

TEST(SearchTrees, FindsAndStepsAgreeWithTheSortedKeys) {
    for (const TreeCase& c : treeCases()) {
        for (uint16_t mode : {uint16_t{modePermanent}, sharedMode}) {
            SCOPED_TRACE(std::string(c.what) + (mode == sharedMode ? ", shared" : ""));
            IndexLayout L;
            L.keyLength = c.keyLength;
            L.keyType = c.keyType;
            L.duplicates = c.duplicates;
            L.keys = mixedKeys(c.count, c.keyLength, c.duplicates, c.groups);
            L.leafFill = c.leafFill;
            L.interiorFill = c.interiorFill;
            L.leafSizes = c.leafSizes;
            ixtest::IndexFileOptions options;
            options.nodeSize = c.nodeSize;
            ixcore::IndexLayer ix;
            IndexTestFile f(ix, {L}, mode, options);
            const ixtest::BuiltIndex& built = f.built.indexes[0];
            if (c.leafSizes.empty()) {
                EXPECT_GE(built.levels.size(), 3u);
            }
            EXPECT_EQ(ixtest::checkBLinkTree(ix, f.fileNo), "");
            const std::vector<ixtest::LeafEntry> leaves = ixtest::collectLeafKeys(ix, f.fileNo);
            ASSERT_EQ(leaves.size(), built.sortedKeys.size());
            for (size_t i = 0; i < leaves.size(); ++i) EXPECT_EQ(leaves[i].key, built.sortedKeys[i].key);
            checkAgainstModel(ix, f.fileNo, Model{built.sortedKeys, c.keyType}, c.keyLength);
        }
    }
}

// Several indexes in one file: each finds only its own keys.
TEST(SearchTrees, MembersOfOneFileKeepTheirOwnTrees) {
    IndexLayout a, b, c;
    a.keyLength = 8;
    a.keys = mixedKeys(120, 8, false);
    a.leafFill = 6;
    a.interiorFill = 4;
    b.keyLength = 12;
    b.keyType = keyLeadCompression;
    b.duplicates = true;
    b.keys = mixedKeys(90, 12, true, 11);
    b.leafFill = 5;
    b.interiorFill = 3;
    c.keyLength = 8;
    c.keyType = keyTrailCompression;
    c.keys = mixedKeys(70, 8, false);
    ixcore::IndexLayer ix;
    IndexTestFile f(ix, {a, b, c}, modePermanent);
    for (int m = 0; m < 3; ++m) {
        SCOPED_TRACE("member " + std::to_string(m));
        const FileNo n = static_cast<FileNo>(f.fileNo + m);
        EXPECT_EQ(ixtest::checkBLinkTree(ix, n), "");
        checkAgainstModel(ix, n, Model{f.built.indexes[static_cast<size_t>(m)].sortedKeys, f.index(m)->header.keyType},
                          f.index(m)->header.keyLength);
    }
}

// A root split whose new root is not in the header yet: the old root has a
// right sibling. Descents move right past it and lastKey walks right first.
TEST(SearchTrees, OldRootWithARightSiblingStillReachesEveryKey) {
    for (uint16_t mode : {uint16_t{modePermanent}, sharedMode}) {
        IndexLayout L;
        L.keyLength = 10;
        L.keyType = keyLeadCompression;
        L.keys = mixedKeys(150, 10, false);
        L.leafFill = 4;
        L.interiorFill = 3;
        ixcore::IndexLayer ix;
        IndexTestFile f(ix, {L}, mode);
        const ixtest::BuiltIndex& built = f.built.indexes[0];
        ASSERT_GE(built.levels.size(), 4u);
        const std::vector<uint32_t>& belowRoot = built.levels[built.levels.size() - 2];
        ASSERT_GE(belowRoot.size(), 2u);
        Bytes file = ixtest::readFile(f.path);
        put32le(&file[40], belowRoot[0]);
        ixtest::writeFile(f.path, file);
        f.index()->header.rootNode = belowRoot[0];
        SCOPED_TRACE(mode == sharedMode ? "shared" : "unshared");
        checkAgainstModel(ix, f.fileNo, Model{built.sortedKeys, L.keyType}, L.keyLength);
    }
}

TEST(SearchEmpty, EveryFindOnAnEmptyIndexGivesNothing) {
    IndexLayout L;
    L.keyLength = 6;
    ixcore::IndexLayer ix;
    IndexTestFile f(ix, {L}, modePermanent);
    ASSERT_EQ(f.index()->header.rootNode, 0u);
    const uint8_t target[6] = {1, 2, 3, 4, 5, 6};
    uint8_t key[maxKeyLength];
    using Find = RecordPos (*)(IndexLayer&, FileNo, const uint8_t*, uint8_t*);
    const std::pair<const char*, Find> finds[] = {
        {"findAtLeast", findAtLeast}, {"findGreater", findGreater}, {"findLess", findLess}, {"findAtMost", findAtMost}};
    for (const auto& [name, find] : finds) {
        f.index()->currentNode = 1234;  // a stale position must not survive
        f.index()->currentSlot = 3;
        key[0] = 0x55;
        EXPECT_EQ(find(ix, f.fileNo, target, key), 0u) << name;
        EXPECT_EQ(key[0], 0) << name;
        EXPECT_EQ(ix.ioError, 0) << name;
    }
    EXPECT_EQ(findEqual(ix, f.fileNo, target), 0u);
    EXPECT_EQ(f.index()->currentNode, 0u);
    EXPECT_EQ(f.index()->currentSlot, 0);
    using Step = RecordPos (*)(IndexLayer&, FileNo, uint8_t*);
    for (Step step : {Step{firstKey}, Step{lastKey}}) {
        f.index()->currentNode = 1234;
        f.index()->currentSlot = 3;
        key[0] = 0x55;
        EXPECT_EQ(step(ix, f.fileNo, key), 0u);
        EXPECT_EQ(key[0], 0);
        EXPECT_EQ(f.index()->currentNode, 0u);
        EXPECT_EQ(f.index()->currentSlot, 0);
    }
    EXPECT_EQ(nextKey(ix, f.fileNo, key), 0u);
    EXPECT_EQ(prevKey(ix, f.fileNo, key), 0u);
}

TEST(SearchEmpty, AllLeavesEmptied) {
    IndexLayout L;
    L.keyLength = 6;
    L.leafSizes = {0, 0, 0, 0, 0};
    L.interiorFill = 2;
    ixcore::IndexLayer ix;
    IndexTestFile f(ix, {L}, modePermanent);
    ASSERT_EQ(f.built.indexes[0].levels.size(), 4u);
    EXPECT_EQ(ixtest::checkBLinkTree(ix, f.fileNo), "");
    uint8_t key[maxKeyLength];
    const uint8_t target[6] = {0, 0, 0, 0, 0, 0};
    EXPECT_EQ(firstKey(ix, f.fileNo, key), 0u);
    EXPECT_EQ(lastKey(ix, f.fileNo, key), 0u);
    EXPECT_EQ(findAtLeast(ix, f.fileNo, target, key), 0u);
    EXPECT_EQ(f.index()->currentNode, 0u);
    EXPECT_EQ(ix.ioError, 0);
}

// Cases the model test covers in bulk, spelled out where the steps differ.
TEST(SearchSteps, CompositionsAtTheEdges) {
    IndexLayout L;
    L.keyLength = 4;
    for (uint32_t v = 10; v <= 100; v += 10) L.keys.push_back({ixtest::numberKey(v, 4), v * 100});
    L.leafFill = 3;
    ixcore::IndexLayer ix;
    IndexTestFile f(ix, {L}, modePermanent);
    uint8_t key[maxKeyLength];
    const auto k = [](uint32_t v) { return ixtest::numberKey(v, 4); };
    // findGreater on a present key steps on; on an absent one it takes the first greater.
    EXPECT_EQ(findGreater(ix, f.fileNo, k(30).data(), key), 4000u);
    EXPECT_EQ(findGreater(ix, f.fileNo, k(35).data(), key), 4000u);
    EXPECT_EQ(findGreater(ix, f.fileNo, k(100).data(), key), 0u);
    // findLess on the smallest key, findAtMost below every key.
    EXPECT_EQ(findLess(ix, f.fileNo, k(10).data(), key), 0u);
    EXPECT_EQ(key[0], 0);
    EXPECT_EQ(findLess(ix, f.fileNo, k(45).data(), key), 4000u);
    EXPECT_EQ(findLess(ix, f.fileNo, k(40).data(), key), 3000u);  // across a leaf boundary
    EXPECT_EQ(findAtMost(ix, f.fileNo, k(5).data(), key), 0u);
    EXPECT_EQ(findAtMost(ix, f.fileNo, k(60).data(), key), 6000u);
    EXPECT_EQ(out(key, 4), k(60));
    // findEqual leaves the position the target would take.
    EXPECT_EQ(findEqual(ix, f.fileNo, k(55).data()), 0u);
    EXPECT_EQ(f.index()->currentNode, f.built.indexes[0].levels[0][1]);
    EXPECT_EQ(f.index()->currentSlot, 3);              // the first greater key, 60
    EXPECT_EQ(findEqual(ix, f.fileNo, k(65).data()), 0u);  // beyond leaf 1's high key: leaf 2
    EXPECT_EQ(f.index()->currentNode, f.built.indexes[0].levels[0][2]);
    EXPECT_EQ(f.index()->currentSlot, 1);
    EXPECT_EQ(prevKey(ix, f.fileNo, key), 6000u);
    EXPECT_EQ(findEqual(ix, f.fileNo, k(105).data()), 0u);
    EXPECT_EQ(f.index()->currentNode, f.built.indexes[0].levels[0][3]);
    EXPECT_EQ(f.index()->currentSlot, 2);  // after every key of the leaf
    EXPECT_EQ(prevKey(ix, f.fileNo, key), 10000u);
    // findAtLeast beyond every key clears the current key.
    EXPECT_EQ(findAtLeast(ix, f.fileNo, k(101).data(), key), 0u);
    EXPECT_EQ(f.index()->currentNode, 0u);
    EXPECT_EQ(prevKey(ix, f.fileNo, key), 0u);
}

// A left link that does not lead back: packnet reads the leaf again up to 10
// times, packsolo gives up at once.
TEST(SearchPrevKey, StaleLeftLinkIsRetriedThenLost) {
    IndexLayout L;
    L.keyLength = 4;
    for (uint32_t v = 1; v <= 8; ++v) L.keys.push_back({ixtest::numberKey(v, 4), 130 + 26 * v});
    L.leafFill = 2;
    for (uint16_t mode : {uint16_t{modePermanent}, sharedMode}) {
        ixcore::IndexLayer ix;
        IndexTestFile f(ix, {L}, mode);
        const std::vector<uint32_t>& leaves = f.built.indexes[0].levels[0];
        // Leaf 2 claims leaf 0 as its left neighbour; leaf 0 links on to leaf 1.
        Bytes node = ixtest::readNodeBytes(f.path, leaves[2], 1024);
        put32le(&node[4], leaves[0]);
        ixtest::writeNodeBytes(f.path, leaves[2], node);
        uint8_t key[maxKeyLength];
        ASSERT_EQ(findEqual(ix, f.fileNo, ixtest::numberKey(5, 4).data()), 130u + 26u * 5u);
        ASSERT_EQ(f.index()->currentSlot, 1);
        resetDosCounters();
        EXPECT_EQ(prevKey(ix, f.fileNo, key), 0u);
        EXPECT_EQ(ix.ioError, LEFT_LINK_LOST);
        EXPECT_EQ(key[0], 0);
        if (multiUser && mode == sharedMode) {
            // The leaf and its neighbour, 1 + 10 times; the neighbour's first
            // read, with no pooled copy to match, is made twice.
            EXPECT_EQ(dosCounters.reads, 2u * 11u + 1u);
        } else {
            EXPECT_EQ(dosCounters.reads, 1u);  // the neighbour, once; the leaf is in the pool
        }
        // Sound links elsewhere still step back, across empty-free leaves.
        ASSERT_EQ(findEqual(ix, f.fileNo, ixtest::numberKey(3, 4).data()), 130u + 26u * 3u);
        EXPECT_EQ(prevKey(ix, f.fileNo, key), 130u + 26u * 2u);
        EXPECT_EQ(ix.ioError, 0);
    }
}

TEST(SearchPrevKey, SkipsEmptyLeftNeighbours) {
    IndexLayout L;
    L.keyLength = 4;
    for (uint32_t v = 1; v <= 4; ++v) L.keys.push_back({ixtest::numberKey(10 * v, 4), 130 + 26 * v});
    L.leafSizes = {2, 0, 0, 2};
    ixcore::IndexLayer ix;
    IndexTestFile f(ix, {L}, modePermanent);
    uint8_t key[maxKeyLength];
    ASSERT_EQ(findEqual(ix, f.fileNo, ixtest::numberKey(30, 4).data()), 130u + 26u * 3u);
    EXPECT_EQ(prevKey(ix, f.fileNo, key), 130u + 26u * 2u);
    EXPECT_EQ(f.index()->currentNode, f.built.indexes[0].levels[0][0]);
    EXPECT_EQ(f.index()->currentSlot, 2);
    EXPECT_EQ(nextKey(ix, f.fileNo, key), 130u + 26u * 3u);  // and forwards over them again
    EXPECT_EQ(f.index()->currentNode, f.built.indexes[0].levels[0][3]);
}

TEST(SearchFailures, ReadErrorsReturnNothingWithTheError) {
    IndexLayout L;
    L.keyLength = 4;
    for (uint32_t v = 1; v <= 30; ++v) L.keys.push_back({ixtest::numberKey(v, 4), 130 + 26 * v});
    L.leafFill = 3;
    L.interiorFill = 3;
    ixcore::IndexLayer ix;
    IndexTestFile f(ix, {L}, modePermanent, {}, false, 1, 3);  // 3 buffers: most lookups read
    uint8_t key[maxKeyLength];
    const Bytes t = ixtest::numberKey(15, 4);
    using Find = RecordPos (*)(IndexLayer&, FileNo, const uint8_t*, uint8_t*);
    for (Find find : {Find{findAtLeast}, Find{findLess}, Find{findAtMost}, Find{findGreater}}) {
        for (int i = 0; i < ix.bufferCount; ++i) ix.nodePool[i].fileNumber = -1;  // nothing cached
        injectDosFault(DosOp::read, 1, true);
        key[0] = 0x55;
        EXPECT_EQ(find(ix, f.fileNo, t.data(), key), 0u);
        EXPECT_EQ(ix.ioError, READ_SHORT);
        EXPECT_EQ(key[0], 0);
        clearDosFaults();
    }
}

TEST(SearchFatal, BrokenDescentsStop) {
    struct Case {
        const char* what;
        int fatal;
        void (*damage)(Bytes& rootNode);
        void (*body)(IndexLayer& ix, FileNo);
    };
    const Case cases[] = {
        {"interior node gives no slot", FATAL_DESCENT_NO_ENTRY,
         [](Bytes& n) { put16le(&n[8], 0); },  // no entries in the root
         [](IndexLayer& ix, FileNo f) { findEqual(ix, f, ixtest::numberKey(3, 4).data()); }},
        {"descent reaches node 0", FATAL_DESCENT_ZERO, [](Bytes& n) { put32le(&n[14], 0); },
         [](IndexLayer& ix, FileNo f) { findEqual(ix, f, ixtest::numberKey(1, 4).data()); }},
        {"first-key descent reaches node 0", FATAL_FIRST_KEY_ZERO, [](Bytes& n) { put32le(&n[14], 0); },
         [](IndexLayer& ix, FileNo f) {
             uint8_t k[8];
             firstKey(ix, f, k);
         }},
        {"last-key descent reaches node 0", FATAL_LAST_KEY_ZERO,
         [](Bytes& n) { put32le(&n[14 + 8 * (get16le(&n[8]) - 1)], 0); },
         [](IndexLayer& ix, FileNo f) {
             uint8_t k[8];
             lastKey(ix, f, k);
         }},
        {"left neighbour with a negative count", FATAL_PREV_NEGATIVE_COUNT, nullptr,
         [](IndexLayer& ix, FileNo f) {
             uint8_t k[8];
             findEqual(ix, f, ixtest::numberKey(3, 4).data());
             NodeBuffer* left = getNode(ix, ix.fileTable[f].currentNode, &ix.fileTable[f]);
             left = getNode(ix, left->leftLink, &ix.fileTable[f]);
             left->keyCount = -1;  // trusted from the pool (unshared file)
             prevKey(ix, f, k);
         }},
    };
    for (const Case& c : cases) {
        IndexLayout L;
        L.keyLength = 4;
        for (uint32_t v = 1; v <= 6; ++v) L.keys.push_back({ixtest::numberKey(v, 4), 130 + 26 * v});
        L.leafFill = 2;
        ixtest::TempDir dir;
        const std::string path = dir / "F.IDX";
        const ixtest::BuiltFile built = ixtest::buildIndexFile(path, {L});
        if (c.damage != nullptr) {
            Bytes root = ixtest::readNodeBytes(path, built.indexes[0].root, 1024);
            c.damage(root);
            ixtest::writeNodeBytes(path, built.indexes[0].root, root);
        }
        EXPECT_EQ(ixtest::expectFatalStop(c.fatal,
                                          [&] {
                                              ixcore::IndexLayer ix;
                                              ixtest::LibrarySession s(ix);
                                              if (openFile(ix, 1, path.c_str(), modePermanent) == 0) c.body(ix, 1);
                                          }),
                  "")
            << c.what;
    }
}

// --- moveRight ---------------------------------------------------------------

namespace {

// Whether this process holds the lock byte of node pos (a lock the handle
// already holds is refused at once; a free byte is taken and given back).
bool nodeLockHeld(IndexLayer& ix, FileControl* index, NodePos pos) {
    const uint32_t address = lockByteAddress(hostOf(ix, index), pos);
    const int16_t handle = ix.fileTable[0].handle;
    const DosLockResult r = dosLockByte(handle, address);
    if (r == DosLockResult::done) {
        dosUnlockByte(handle, address);
        return false;
    }
    return true;
}

IndexLayout fiveLeaves() {
    IndexLayout L;
    L.keyLength = 4;
    for (uint32_t v = 1; v <= 10; ++v) L.keys.push_back({ixtest::numberKey(v * 10, 4), 130 + 26 * v});
    L.leafFill = 2;
    return L;
}

}  // namespace

TEST(SearchMoveRight, WalksRightHoldingTheLockOfTheNodeItEndsOn) {
    ixcore::IndexLayer ix;
    IndexTestFile f(ix, {fiveLeaves()}, sharedMode, {}, true);
    const std::vector<uint32_t>& leaves = f.built.indexes[0].levels[0];
    const Bytes key = ixtest::numberKey(75, 4);  // in leaf 3 (70, 80)
    ASSERT_EQ(lockNode(ix, f.index(), leaves[0]), 0);
    resetDosCounters();
    const LocatedNode at = moveRight(ix, key.data(), f.index(), getNode(ix, leaves[0], f.index()));
    NodeBuffer* b = at.buffer;
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->nodePos, leaves[3]);
    EXPECT_EQ(at.found.slot, 2);  // the search that ended the walk
    EXPECT_LT(at.found.lastCompare, 0);
    if constexpr (multiUser) {
        EXPECT_EQ(dosCounters.locks, 3u);
        EXPECT_EQ(dosCounters.unlocks, 3u);
        EXPECT_TRUE(nodeLockHeld(ix, f.index(), leaves[3]));
        for (int i : {0, 1, 2, 4}) EXPECT_FALSE(nodeLockHeld(ix, f.index(), leaves[static_cast<size_t>(i)])) << i;
        EXPECT_EQ(unlockNode(ix, f.index(), leaves[3]), 0);
    } else {
        EXPECT_EQ(dosCounters.locks + dosCounters.unlocks, 0u);
    }
    // A node whose range holds the key is returned as it is.
    EXPECT_EQ(moveRight(ix, key.data(), f.index(), b).buffer, b);
    EXPECT_EQ(moveRight(ix, key.data(), f.index(), nullptr).buffer, nullptr);
}

TEST(SearchMoveRight, FailureLeavesNoLockHeld) {
    if constexpr (!multiUser) GTEST_SKIP() << "packsolo takes no locks";
    const Bytes key = ixtest::numberKey(75, 4);
    {
        // The caller's lock is missing: the unlock fails, and the lock just
        // taken on the right neighbour is given back.
        ixcore::IndexLayer ix;
        IndexTestFile f(ix, {fiveLeaves()}, sharedMode, {}, true);
        const std::vector<uint32_t>& leaves = f.built.indexes[0].levels[0];
        EXPECT_EQ(moveRight(ix, key.data(), f.index(), getNode(ix, leaves[0], f.index())).buffer, nullptr);
        EXPECT_EQ(ix.ioError, UNLOCK_NODE_FAILED);
        EXPECT_FALSE(nodeLockHeld(ix, f.index(), leaves[1]));
    }
    {
        // The right neighbour cannot be read: its lock is given back.
        ixcore::IndexLayer ix;
        IndexTestFile f(ix, {fiveLeaves()}, sharedMode, {}, true);
        const std::vector<uint32_t>& leaves = f.built.indexes[0].levels[0];
        ASSERT_EQ(lockNode(ix, f.index(), leaves[0]), 0);
        NodeBuffer* b = getNode(ix, leaves[0], f.index());
        injectDosFault(DosOp::read, 1);
        EXPECT_EQ(moveRight(ix, key.data(), f.index(), b).buffer, nullptr);
        EXPECT_EQ(ix.ioError, READ_SHORT);
        for (int i = 0; i < 5; ++i) EXPECT_FALSE(nodeLockHeld(ix, f.index(), leaves[static_cast<size_t>(i)])) << i;
    }
    {
        // The right neighbour's lock is refused (after its retries): the
        // caller's lock on the current node is given back.
        ixcore::IndexLayer ix;
        IndexTestFile f(ix, {fiveLeaves()}, sharedMode, {}, true);
        const std::vector<uint32_t>& leaves = f.built.indexes[0].levels[0];
        ASSERT_EQ(lockNode(ix, f.index(), leaves[0]), 0);
        NodeBuffer* b = getNode(ix, leaves[0], f.index());
        injectDosFault(DosOp::lock, 1, true);
        EXPECT_EQ(moveRight(ix, key.data(), f.index(), b).buffer, nullptr);
        EXPECT_EQ(ix.ioError, LOCK_NODE_FAILED);
        clearDosFaults();
        for (int i = 0; i < 5; ++i) EXPECT_FALSE(nodeLockHeld(ix, f.index(), leaves[static_cast<size_t>(i)])) << i;
    }
}

// The locked leaf insertion and deletion start from: a read that fails on
// the way (the descent, the leaf read under its lock) is reported as the
// read's error, never as the clean-up's, and leaves no lock behind; once no
// read fails, the leaf holding the key comes back locked, alone.
TEST(SearchLockedLeaf, AFailedReadLeavesNoLockAndKeepsItsError) {
    const Bytes key = ixtest::numberKey(75, 4);  // in leaf 3 (70, 80)
    constexpr DescentKind kind{DescentPath::nodes, true, false, FATAL_INSERT_NO_ENTRY, FATAL_INSERT_ZERO};
    int failures = 0;
    for (uint32_t n = 1; n <= 20; ++n) {
        ixcore::IndexLayer ix;
        IndexTestFile f(ix, {fiveLeaves()}, sharedMode, {}, true);
        const std::vector<uint32_t>& leaves = f.built.indexes[0].levels[0];
        DescentStack path;
        injectDosFault(DosOp::read, n);
        const LocatedNode at = lockedLeaf(ix, f.index(), f.index()->header.rootNode, key.data(), kind, &path);
        clearDosFaults();
        if (multiUser) {
            for (size_t i = 0; i < leaves.size(); ++i)
                EXPECT_EQ(nodeLockHeld(ix, f.index(), leaves[i]), at.buffer != nullptr && i == 3)
                    << n << ", leaf " << i;
        }
        if (at.buffer != nullptr) {
            EXPECT_EQ(at.buffer->nodePos, leaves[3]);
            EXPECT_EQ(at.found.slot, 2);
            EXPECT_EQ(path.depth, 1);   // the root, the leaves' parent
            if (multiUser) {
                EXPECT_EQ(unlockNode(ix, f.index(), leaves[3]), 0);
            }
            break;
        }
        ++failures;
        EXPECT_EQ(ix.ioError, READ_SHORT) << n;
    }
    EXPECT_GE(failures, 1);   // at least the leaf's own read
}

// Another process grew the file after this one last read its header: the
// move right goes on over the new nodes, also when a node read on the way has
// already brought the header up to date.
TEST(SearchMoveRight, WalksOverNodesAddedSinceTheHeaderWasRead) {
    if constexpr (!multiUser) GTEST_SKIP() << "packsolo files are not shared";
    IndexLayout L;
    L.keyLength = 4;
    for (uint32_t v = 1; v <= 40; ++v) L.keys.push_back({ixtest::numberKey(v * 10, 4), 130 + 26 * v});
    L.leafFill = 2;
    ixcore::IndexLayer ix;
    IndexTestFile f(ix, {L}, sharedMode, {}, true);
    const std::vector<uint32_t>& leaves = f.built.indexes[0].levels[0];
    f.index()->header.logicalEnd = leaves[2] + 1023;  // as read before leaves 3.. were made
    ASSERT_EQ(lockNode(ix, f.index(), leaves[0]), 0);
    const Bytes key = ixtest::numberKey(215, 4);  // in leaf 10 (210, 220)
    std::string output;
    const int code = ixtest::runInChild(
        [&] {
            NodeBuffer* b = moveRight(ix, key.data(), f.index(), getNode(ix, leaves[0], f.index())).buffer;
            std::printf("%u\n", b != nullptr ? b->nodePos : 0u);
        },
        &output);
    EXPECT_EQ(code, 99) << output;
    EXPECT_EQ(output, std::to_string(leaves[10]) + "\n");
}

// --- packnet's stale copies -------------------------------------------------------

namespace {

// 60-byte keys fill a 1024-byte node with 15 entries, so a few inserts split.
IndexLayout wideKeyLayout(uint32_t count) {
    IndexLayout L;
    L.keyLength = 60;
    for (uint32_t v = 1; v <= count; ++v) L.keys.push_back({ixtest::numberKey(v * 100, 60), 130 + 26 * v});
    return L;
}

std::vector<Bytes> stepToEnd(IndexLayer& ix, FileNo fileNo, uint8_t* key) {
    std::vector<Bytes> seen;
    while (findGreater(ix, fileNo, key, key) != 0) seen.emplace_back(key, key + 60);
    return seen;
}

}  // namespace

// Another process splits leaves, interior nodes and the root while this one
// holds the pool's copies of the interior nodes, the root as it read it and
// a current leaf: the scan's next steps and every find still see exactly the
// keys on disk.
TEST(SearchStaleCopies, StepsAndFindsHoldWhileAnotherProcessSplits) {
    if constexpr (!multiUser) GTEST_SKIP() << "packsolo files are not shared";
    ixcore::IndexLayer ix;
    IndexTestFile f(ix, {wideKeyLayout(60)}, sharedMode, {}, true);
    const uint32_t oldRoot = f.built.indexes[0].root;
    ASSERT_EQ(f.built.indexes[0].levels.size(), 2u);

    uint8_t key[64] = {};
    ASSERT_NE(firstKey(ix, f.fileNo, key), 0u);
    for (int i = 1; i < 20; ++i) ASSERT_NE(findGreater(ix, f.fileNo, key, key), 0u);
    ASSERT_EQ(Bytes(key, key + 60), ixtest::numberKey(2000, 60));

    std::map<Bytes, RecordPos> model;
    for (const TreeKey& k : f.built.indexes[0].sortedKeys) model[k.key] = k.pos;
    // Another process enters keys; this one holds on to its pool meanwhile.
    const auto addElsewhere = [&](uint32_t offset, uint32_t count) {
        std::vector<std::pair<Bytes, RecordPos>> added;
        for (uint32_t v = 1; v <= count; ++v)
            added.push_back({ixtest::numberKey(v * 100 + offset, 60), 90000 + 26 * (v + 1000 * offset)});
        for (const auto& [k, pos] : added) model[k] = pos;
        return ixtest::runInChild([&] {
            for (const auto& [k, pos] : added)
                if (addKey(ix, f.fileNo, k.data(), pos, 0) != 0) std::exit(1);
        });
    };

    // Keys between the others: every leaf splits, the current one included.
    ASSERT_EQ(addElsewhere(50, 60), 99);
    std::vector<Bytes> expected;
    for (const auto& entry : model)
        if (entry.first > ixtest::numberKey(2000, 60)) expected.push_back(entry.first);
    EXPECT_EQ(stepToEnd(ix, f.fileNo, key), expected);

    // More keys, beyond the last too: the leaves just read split again, and
    // so does the root.
    ASSERT_EQ(addElsewhere(25, 120), 99);
    const Bytes file = ixtest::readFile(f.path);
    ASSERT_NE(get32le(&file[40]), oldRoot) << "the other process was to split the root";
    for (const auto& [k, pos] : model) EXPECT_EQ(findEqual(ix, f.fileNo, k.data()), pos);
    EXPECT_EQ(ixtest::checkBLinkTree(ix, f.fileNo), "");
}

// A scan in key order reads its current leaf once per step (the read matches
// the pooled copy) and the next leaf, twice, when it crosses over; it reads
// neither the headers nor the interior nodes.
TEST(SearchStaleCopies, ScanStepsReadOnlyLeaves) {
    if constexpr (!multiUser) GTEST_SKIP() << "packsolo files are not shared";
    ixcore::IndexLayer ix;
    IndexTestFile f(ix, {wideKeyLayout(300)}, sharedMode, {}, true);
    const size_t leaves = f.built.indexes[0].levels[0].size();
    ASSERT_GE(f.built.indexes[0].levels.size(), 3u);
    uint8_t key[64] = {};
    ASSERT_NE(firstKey(ix, f.fileNo, key), 0u);
    const uint64_t before = dosCounters.reads;
    const std::vector<Bytes> seen = stepToEnd(ix, f.fileNo, key);
    ASSERT_EQ(seen.size(), 299u);
    EXPECT_LE(dosCounters.reads - before, seen.size() + 3 * leaves + 1);

    // A current leaf beyond the key stepped from proves nothing: the step
    // searches from the root.
    ASSERT_EQ(findEqual(ix, f.fileNo, ixtest::numberKey(29000, 60).data()), 130u + 26u * 290u);
    const Bytes from = ixtest::numberKey(150, 60);
    ASSERT_EQ(findGreater(ix, f.fileNo, from.data(), key), 130u + 26u * 2u);
    EXPECT_EQ(Bytes(key, key + 60), ixtest::numberKey(200, 60));
}

// A deletion or an insertion right after a find reads the leaf once, under
// its lock: the pool's copy already shows it is a leaf. The interior nodes
// come from the pool.
TEST(SearchStaleCopies, ChangeAfterAFindReadsItsLeafOnce) {
    if constexpr (!multiUser) GTEST_SKIP() << "packsolo files are not shared";
    ixcore::IndexLayer ix;
    IndexTestFile f(ix, {wideKeyLayout(300)}, sharedMode, {}, true);
    ASSERT_GE(f.built.indexes[0].levels.size(), 3u);
    const Bytes gone = ixtest::numberKey(15000, 60);
    ASSERT_EQ(findEqual(ix, f.fileNo, gone.data()), 130u + 26u * 150u);
    uint64_t before = dosCounters.reads;
    ASSERT_EQ(deleteKey(ix, f.fileNo, gone.data(), 130u + 26u * 150u), 0);
    EXPECT_EQ(dosCounters.reads - before, 1u);
    // The write gave the leaf's buffer up; a find brings a copy back.
    const Bytes added = ixtest::numberKey(15010, 60);
    ASSERT_EQ(findEqual(ix, f.fileNo, added.data()), 0u);
    before = dosCounters.reads;
    ASSERT_EQ(addKey(ix, f.fileNo, added.data(), 77777, 0), 0);
    EXPECT_EQ(dosCounters.reads - before, 1u);
    EXPECT_EQ(findEqual(ix, f.fileNo, gone.data()), 0u);
    EXPECT_EQ(findEqual(ix, f.fileNo, added.data()), 77777u);
    EXPECT_EQ(ixtest::checkBLinkTree(ix, f.fileNo), "");
}

// Once a descent has found an interior node's children to be leaves, a
// change under that node goes from the pool's copy of it straight to the
// locked read of its leaf, even when the leaf itself is no longer pooled
// (its buffer was given up by the write of the change before).
TEST(SearchStaleCopies, ChangeUnderAParentKnownToHoldLeavesReadsTheLeafOnce) {
    if constexpr (!multiUser) GTEST_SKIP() << "packsolo files are not shared";
    ixcore::IndexLayer ix;
    IndexTestFile f(ix, {wideKeyLayout(300)}, sharedMode, {}, true);
    ASSERT_GE(f.built.indexes[0].levels.size(), 3u);
    const Bytes first = ixtest::numberKey(15000, 60), second = ixtest::numberKey(15100, 60);
    ASSERT_NE(findEqual(ix, f.fileNo, second.data()), 0u);
    const NodePos leaf = ix.fileTable[f.fileNo].currentNode;
    ASSERT_NE(findEqual(ix, f.fileNo, first.data()), 0u);
    ASSERT_EQ(ix.fileTable[f.fileNo].currentNode, leaf) << "both keys are to share one leaf";
    ASSERT_EQ(deleteKey(ix, f.fileNo, first.data(), 130u + 26u * 150u), 0);
    const uint64_t before = dosCounters.reads;
    ASSERT_EQ(deleteKey(ix, f.fileNo, second.data(), 130u + 26u * 151u), 0);
    EXPECT_EQ(dosCounters.reads - before, 1u);  // the one read of the leaf, under its lock: whole by itself
    EXPECT_EQ(findEqual(ix, f.fileNo, first.data()), 0u);
    EXPECT_EQ(findEqual(ix, f.fileNo, second.data()), 0u);
    EXPECT_EQ(ixtest::checkBLinkTree(ix, f.fileNo), "");
}

// --- The fixture boards ---------------------------------------------------------

namespace {

struct ExpectedIndex {
    const char* name;
    int member;
    std::vector<TreeKey> keys;  // sorted
};

uint8_t upcase(uint8_t c) { return c >= 0x61 && c <= 0x7A ? static_cast<uint8_t>(c - 0x20) : c; }

// Active slots of a fixed-length data file: (position, record).
std::vector<std::pair<uint32_t, Bytes>> activeRecords(const std::string& path) {
    const Bytes file = ixtest::readFile(path);
    FileHeader h;
    decodeHeader(file.data(), h);
    const uint32_t length = h.recordLength;
    const uint32_t first = length * ((length + 127) / length);
    std::vector<std::pair<uint32_t, Bytes>> out;
    for (uint32_t pos = first; pos + length - 1 <= h.logicalEnd; pos += length)
        if (file[pos] != 0xFF) out.push_back({pos, Bytes(file.begin() + pos, file.begin() + pos + length)});
    return out;
}

Bytes suffixed(Bytes key, uint32_t pos) {
    uint8_t be[4];
    put32be(be, pos);
    key.insert(key.end(), be, be + 4);
    return key;
}

void sortKeys(std::vector<TreeKey>& keys) {
    std::sort(keys.begin(), keys.end(), [](const TreeKey& a, const TreeKey& b) { return a.key < b.key; });
}

// The keys each index must hold, built from the records as the board's
// definitions say.
std::vector<ExpectedIndex> memberIndexes(const std::string& dat) {
    ExpectedIndex usernum{"usernum_idx", 0, {}}, forum{"forum_idx", 1, {}};
    for (const auto& [pos, r] : activeRecords(dat)) {
        Bytes u(r.begin() + 1, r.begin() + 7);
        if (u != Bytes(6, 0)) usernum.keys.push_back({u, pos});
        Bytes fo(r.begin() + 5, r.begin() + 7);
        if (fo != Bytes(2, 0)) forum.keys.push_back({suffixed(fo, pos), pos});
    }
    sortKeys(usernum.keys);
    sortKeys(forum.keys);
    return {usernum, forum};
}

std::vector<ExpectedIndex> userIndexes(const std::string& dat) {
    ExpectedIndex user{"user_index", 0, {}}, level{"level_index", 1, {}}, handle{"handle_index", 2, {}},
        sequence{"sequence_index", 3, {}};
    for (const auto& [pos, r] : activeRecords(dat)) {
        Bytes name(r.begin() + 16, r.begin() + 32);
        name.insert(name.end(), r.begin(), r.begin() + 16);
        if (name != Bytes(32, 0x20)) user.keys.push_back({name, pos});
        // Signed 16-bit level, high byte first, sign bit flipped, inverted: highest first.
        const uint16_t lv = static_cast<uint16_t>(get16le(&r[102]) ^ 0x8000u);
        Bytes lk = {static_cast<uint8_t>(~(lv >> 8)), static_cast<uint8_t>(~lv)};
        lk.insert(lk.end(), r.begin() + 16, r.begin() + 32);
        if (lk != Bytes(18, 0x20)) level.keys.push_back({suffixed(lk, pos), pos});
        Bytes hk(r.begin() + 32, r.begin() + 47);
        for (uint8_t& c : hk) c = upcase(c);
        if (hk != Bytes(15, 0x20)) handle.keys.push_back({hk, pos});
        sequence.keys.push_back({Bytes(r.begin() + 104, r.begin() + 108), pos});
    }
    for (ExpectedIndex* e : {&user, &level, &handle, &sequence}) sortKeys(e->keys);
    return {user, level, handle, sequence};
}

struct Shape {
    int levels = 0;
    int nodes = 0;
    int leaves = 0;
    uint32_t root = 0;
};

// Levels, nodes and leaves of a tree, walking each level along its right links.
Shape shapeOf(IndexLayer& ix, FileNo fileNo) {
    Shape s;
    FileControl* index = &ix.fileTable[fileNo];
    s.root = rootOf(ix, index);
    for (NodePos first = s.root; first != 0;) {
        ++s.levels;
        NodePos next = 0;
        bool leaf = false;
        for (NodePos n = first; n != 0;) {
            NodeBuffer* b = getNode(ix, n, index);
            if (b == nullptr) return s;
            ++s.nodes;
            leaf = b->leafFlag != 0;
            if (leaf) ++s.leaves;
            if (n == first && !leaf) next = childOf(ix, b, 1);
            n = b->rightLink;
        }
        first = leaf ? 0 : next;
    }
    return s;
}

void checkBoardIndex(IndexLayer& ix, const std::string& idx, FileNo host, const std::vector<ExpectedIndex>& expected,
                     const std::map<std::string, Shape>& shapes) {
    const uint16_t mode = multiUser ? sharedMode : modePermanent;
    ASSERT_EQ(openFile(ix, host, idx.c_str(), mode), 0) << idx << " ioError " << ix.ioError;
    ASSERT_EQ(ix.fileTable[host].header.memberCount + 1, static_cast<int>(expected.size()));
    uint8_t key[maxKeyLength];
    for (const ExpectedIndex& e : expected) {
        SCOPED_TRACE(e.name);
        const FileNo n = static_cast<FileNo>(host + e.member);
        const int16_t kl = ix.fileTable[n].header.keyLength;
        ASSERT_EQ(static_cast<size_t>(kl), e.keys.front().key.size());
        EXPECT_EQ(ixtest::checkBLinkTree(ix, n), "");
        std::vector<TreeKey> forward, backward;
        for (RecordPos p = firstKey(ix, n, key); p != 0; p = nextKey(ix, n, key)) forward.push_back({out(key, kl), p});
        for (RecordPos p = lastKey(ix, n, key); p != 0; p = prevKey(ix, n, key)) backward.push_back({out(key, kl), p});
        EXPECT_EQ(ix.ioError, 0);
        ASSERT_EQ(forward.size(), e.keys.size());
        ASSERT_EQ(backward.size(), e.keys.size());
        for (size_t i = 0; i < e.keys.size(); ++i) {
            EXPECT_EQ(forward[i].key, e.keys[i].key) << i;
            EXPECT_EQ(forward[i].pos, e.keys[i].pos) << i;
            EXPECT_EQ(backward[e.keys.size() - 1 - i].pos, e.keys[i].pos) << i;
            EXPECT_EQ(findEqual(ix, n, e.keys[i].key.data()), e.keys[i].pos) << i;
        }
        const auto s = shapes.find(e.name);
        if (s != shapes.end()) {
            const Shape got = shapeOf(ix, n);
            EXPECT_EQ(got.levels, s->second.levels);
            EXPECT_EQ(got.nodes, s->second.nodes);
            EXPECT_EQ(got.leaves, s->second.leaves);
            EXPECT_EQ(got.root, s->second.root);
        }
    }
    EXPECT_EQ(closeFile(ix, host, mode), 0);
}

}  // namespace

namespace {

// A fixture board, what its sets hold, and the shape of each index.
struct BoardIndexCase {
    const char* fixture;
    size_t memberships;   // active records of MEMBER.DAT
    size_t users;         // of USERS.DAT
    // Indexes whose key count shows records left out for a null key:
    // (USERS set, index number, keys).
    std::vector<std::tuple<bool, size_t, size_t>> keyCounts;
    std::map<std::string, Shape> shapes;
};

}  // namespace

TEST(SearchBoards, FixtureIndexesReadInFull) {
    const BoardIndexCase cases[] = {
        {"board-small",
         25,
         8,
         {{false, 0, 24},   // one membership with a null key
          {true, 3, 8},
          {true, 0, 7}},    // user 777's names are all spaces
         {{"user_index", {1, 1, 1, 4096}},
          {"level_index", {1, 1, 1, 2048}},
          {"handle_index", {1, 1, 1, 1024}},
          {"sequence_index", {1, 1, 1, 3072}},
          {"usernum_idx", {1, 1, 1, 4096}},
          {"forum_idx", {1, 1, 1, 2048}}}},
        {"board-medium",
         5000,
         300,
         {},
         {{"user_index", {3, 25, 22, 5120}},
          {"level_index", {2, 14, 13, 8192}},
          {"handle_index", {2, 12, 11, 54272}},
          {"sequence_index", {2, 6, 5, 57344}},
          {"usernum_idx", {3, 91, 88, 24576}},
          {"forum_idx", {3, 57, 54, 35840}}}},
    };
    for (const BoardIndexCase& c : cases) {
        SCOPED_TRACE(c.fixture);
        ixtest::TempDir dir;
        ixtest::copyFixture(c.fixture, dir.path);
        ixcore::IndexLayer ix;
        ixtest::LibrarySession session(ix);
        ASSERT_EQ(activeRecords(dir / "DATA/MEMBER.DAT").size(), c.memberships);
        ASSERT_EQ(activeRecords(dir / "DATA/USERS.DAT").size(), c.users);
        const std::vector<ExpectedIndex> member = memberIndexes(dir / "DATA/MEMBER.DAT");
        const std::vector<ExpectedIndex> users = userIndexes(dir / "DATA/USERS.DAT");
        for (const auto& [ofUsers, indexNo, keys] : c.keyCounts)
            ASSERT_EQ((ofUsers ? users : member)[indexNo].keys.size(), keys) << indexNo;
        checkBoardIndex(ix, dir / "DATA/MEMBER.IDX", 1, member, c.shapes);
        checkBoardIndex(ix, dir / "DATA/USERS.IDX", 5, users, c.shapes);
    }
}
