// SPDX-License-Identifier: MIT
// Tests of the node format: key order, the search inside one node, plain and
// compressed entries, the gap moves and the guards against damaged nodes.
#include <gtest/gtest.h>

#include <cstring>

#include "files/bytes.h"
#include "files/errors.h"
#include "files/file_io.h"
#include "index/node.h"
#include "index/pool.h"
#include "support/index_builder.h"

using namespace ixcore;
using ixtest::Bytes;
using ixtest::IndexLayout;
using ixtest::IndexTestFile;
using ixtest::TreeKey;

namespace {

// The record positions run 130, 156, 182 and so on by place in the list, so no two keys share one
// and a position read back tells which entry it came from.
std::vector<TreeKey> numberKeys(const std::vector<uint32_t>& values, int16_t length) {
    std::vector<TreeKey> keys;
    for (size_t i = 0; i < values.size(); ++i)
        keys.push_back({ixtest::numberKey(values[i], length), 130u + 26u * static_cast<uint32_t>(i)});
    return keys;
}

// Positions are multiples of 414 (0x19E), from 414 up to 3312 for the eight texts used below; each
// needs two bytes, so a reversed byte order would show in the checks.
std::vector<TreeKey> textKeys(const std::vector<std::string>& texts, int16_t length) {
    std::vector<TreeKey> keys;
    for (size_t i = 0; i < texts.size(); ++i)
        keys.push_back({ixtest::textKey(texts[i], length), 414u * (1u + static_cast<uint32_t>(i))});
    return keys;
}

// The three parts of a SearchResult that the plain searches check; the tests of compressed entries
// call searchNode themselves, as they also need prevCompare and prevTrail.
struct Found {
    int16_t result;
    int16_t slot;
    int16_t compare;
};

// Only a pointer goes to searchNode, without a length, so the key must have the full key length of
// the index that b belongs to.
Found search(IndexLayer& ix, NodeBuffer* b, const Bytes& key, SearchMode mode) {
    const ixcore::SearchResult r = searchNode(ix, b, key.data(), mode);
    return {r.answer, r.slot, r.lastCompare};
}

}  // namespace

// compareKeys tells more than the order. For the forward key types the size of the answer is the
// place, counted from 1, of the first byte that differs; the searches further down rely on this
// for lastCompare and prevCompare.
TEST(NodeCompareKeys, OrderAndMagnitudeByKeyType) {
    struct Case {
        uint8_t keyType;
        Bytes a, b;
        int16_t expected;
    };
    // Forward: 41 42 against 41 43 differs first in byte 2 and is smaller, hence -2. Reversed keys
    // are compared from the last byte to the first and answer the difference of the deciding
    // bytes: 09 05 against 01 05 ties on 05, then gives 9 - 1 = 8.
    const Case cases[] = {
        {0, {0x41, 0x42}, {0x41, 0x43}, -2},
        {0, {0x41, 0x42}, {0x41, 0x41}, 2},
        {0, {0x41, 0x42}, {0x42, 0x00}, -1},
        {0, {0x90, 0x00}, {0x10, 0xFF}, 1},  // unsigned bytes
        {0, {0x41, 0x42}, {0x41, 0x42}, 0},
        {keyLeadCompression, {0x41, 0x42}, {0x41, 0x43}, -2},
        {keyTrailCompression, {0x41, 0x42}, {0x41, 0x41}, 2},
        {keyLeadCompression | keyTrailCompression, {7, 7}, {7, 7}, 0},
        {0x10, {0x41, 0x42}, {0x41, 0x43}, -2},            // bit 0x10 plays no part
        {keyTypeReversed, {0x01, 0x02}, {0x02, 0x01}, 1},  // 0x0201 against 0x0102
        {keyTypeReversed, {0x02, 0x01}, {0x01, 0x02}, -1},
        {keyTypeReversed, {0x09, 0x05}, {0x01, 0x05}, 8},  // the difference of the deciding bytes
        {keyTypeReversed | 0x10, {0x00, 0x07}, {0xFF, 0x03}, 4},
        {keyTypeReversed, {0x33, 0x44}, {0x33, 0x44}, 0},
    };
    for (const Case& c : cases) {
        // No file is opened: the key length and the key type are the only fields set, all others
        // stay zero.
        FileControl index{};
        index.header.keyLength = 2;
        index.header.keyType = c.keyType;
        EXPECT_EQ(compareKeys(c.a.data(), c.b.data(), &index), c.expected) << "keyType " << int(c.keyType);
    }
}

TEST(NodeCompareKeys, KeyTypesWithoutAnOrderStop) {
    // Reversed order does not go together with lead compression, although each of the two is valid
    // by itself in the test above.
    for (uint8_t type : {uint8_t{2}, uint8_t{3}, uint8_t{keyTypeReversed | keyLeadCompression}, uint8_t{0x20}}) {
        EXPECT_EQ(ixtest::expectFatalStop(FATAL_KEY_TYPE,
                                          [type] {
                                              FileControl index{};
                                              index.header.keyLength = 2;
                                              index.header.keyType = type;
                                              const uint8_t a[2] = {1, 2};
                                              // Both arguments are the same array: the stop must
                                              // come from the key type, even where the bytes would
                                              // compare equal.
                                              compareKeys(a, a, &index);
                                          }),
                  "")
            << "keyType " << int(type);
    }
}

TEST(NodeHeader, TransfersLittleEndianFields) {
    IndexLayout L;
    L.keyLength = 4;
    L.keys = numberKeys({1}, 4);
    ixcore::IndexLayer ix;
    IndexTestFile f(ix, {L}, modePermanent);
    NodeBuffer* b = getNode(ix, f.built.indexes[0].root, f.index());
    ASSERT_NE(b, nullptr);
    // The bytes within each link all differ, so a swapped or shifted byte cannot go unseen; the
    // negative counts below check that the sign survives.
    b->rightLink = 0x11223344;
    b->leftLink = 0xA1B2C3D4;
    b->keyCount = -2;
    b->bytesUsed = 0xBEEF;
    b->leafFlag = 1;
    b->ownerMember = -3;
    storeNodeHeader(b);
    // The 14 header bytes in order: rightLink in 0-3, leftLink in 4-7, keyCount in 8-9 (-2 is FE
    // FF), bytesUsed in 10-11, leafFlag in 12, ownerMember in 13 (-3 is FD). The damage tests at
    // the end write to offsets 8 and 10 of this layout.
    const Bytes expected = {0x44, 0x33, 0x22, 0x11, 0xD4, 0xC3, 0xB2, 0xA1, 0xFE, 0xFF, 0xEF, 0xBE, 0x01, 0xFD};
    EXPECT_EQ(Bytes(b->image, b->image + nodeHeaderSize), expected);
    // Cleared first, so that the values checked after loadNodeHeader can only have come from the
    // image.
    b->rightLink = b->leftLink = 0;
    b->keyCount = 0;
    b->ownerMember = 0;
    loadNodeHeader(b);
    EXPECT_EQ(b->rightLink, 0x11223344u);
    EXPECT_EQ(b->leftLink, 0xA1B2C3D4u);
    EXPECT_EQ(b->keyCount, -2);
    EXPECT_EQ(b->ownerMember, -3);
}

// Leaves of 1..5 entries (10, 20, ...) with a right sibling, so that their
// high key (the last key) is finite.
TEST(NodeSearch, LeafResultsForPresentAbsentAndBeyondKeys) {
    for (int n = 1; n <= 5; ++n) {
        std::vector<uint32_t> values;
        for (int i = 1; i <= n; ++i) values.push_back(10u * static_cast<uint32_t>(i));
        // 1000 goes alone into the second leaf; it is there only to give the leaf under test a
        // right sibling.
        values.push_back(1000);
        IndexLayout L;
        L.keyLength = 4;
        L.keys = numberKeys(values, 4);
        L.leafSizes = {n, 1};
        ixcore::IndexLayer ix;
        IndexTestFile f(ix, {L}, modePermanent);
        NodeBuffer* b = getNode(ix, f.built.indexes[0].levels[0][0], f.index());
        ASSERT_NE(b, nullptr);
        SCOPED_TRACE("entries " + std::to_string(n));
        for (int j = 1; j <= n; ++j) {
            const Bytes exact = ixtest::numberKey(10u * static_cast<uint32_t>(j), 4);
            // 5, 15, 25 and so on: absent keys that lie just before entry j, the first of them
            // before the whole leaf.
            const Bytes before = ixtest::numberKey(10u * static_cast<uint32_t>(j) - 5, 4);
            for (SearchMode mode : {searchExact, searchLocate, searchAtLeast}) {
                Found r = search(ix, b, exact, mode);
                EXPECT_EQ(r.result, j);
                EXPECT_EQ(r.slot, j);
                EXPECT_EQ(r.compare, 0);
                r = search(ix, b, before, mode);
                // An absent key has no exact answer, while searchLocate and searchAtLeast both
                // answer the first greater entry: for 15 that is entry 2, which holds 20.
                EXPECT_EQ(r.result, mode == searchExact ? slotNone : j) << static_cast<int>(mode);
                EXPECT_EQ(r.slot, j);      // the first greater entry, also when none is returned
                EXPECT_EQ(r.compare, -4);  // the numbers differ in their last byte
            }
        }
        // Beyond the high key: the key lies in the right sibling.
        for (SearchMode mode : {searchExact, searchLocate, searchAtLeast}) {
            // One above the high key, for example 11 when the leaf holds only 10: the nearest key
            // that has to move right.
            const Found r = search(ix, b, ixtest::numberKey(10u * static_cast<uint32_t>(n) + 1, 4), mode);
            EXPECT_EQ(r.result, slotMoveRight);
            EXPECT_EQ(r.slot, 0);
            // A fixed 1 goes with the move right; comparing 11 with 10 would have given 4, the
            // place of the differing byte.
            EXPECT_EQ(r.compare, 1);
        }
    }
}

// With no right sibling there is nowhere to move to, so a key above the last entry is simply
// absent, even the largest possible one.
TEST(NodeSearch, RightmostLeafNeverMovesRight) {
    IndexLayout L;
    L.keyLength = 4;
    L.keys = numberKeys({10, 20, 30}, 4);
    ixcore::IndexLayer ix;
    IndexTestFile f(ix, {L}, modePermanent);
    NodeBuffer* b = getNode(ix, f.built.indexes[0].root, f.index());
    ASSERT_NE(b, nullptr);
    for (SearchMode mode : {searchExact, searchLocate, searchAtLeast}) {
        for (uint32_t v : {31u, 0xFFFFFFFFu}) {
            const Found r = search(ix, b, ixtest::numberKey(v, 4), mode);
            EXPECT_EQ(r.result, slotNone);
            // One past the three entries: the place where the key would be inserted.
            EXPECT_EQ(r.slot, 4);
            // Only the sign is common to both keys: 31 differs from 30 in byte 4, 0xFFFFFFFF
            // already in byte 1.
            EXPECT_GT(r.compare, 0);
        }
    }
}

// A leaf whose last key was removed keeps its high key: a key between its
// entries and the high key is after the last entry; searchAtLeast moves on.
TEST(NodeSearch, KeyAfterTheLastEntryButWithinTheHighKey) {
    IndexLayout L;
    L.keyLength = 4;
    L.keys = numberKeys({10, 20, 30, 40}, 4);
    L.leafSizes = {3, 1};
    ixcore::IndexLayer ix;
    IndexTestFile f(ix, {L}, modePermanent);
    NodeBuffer* b = getNode(ix, f.built.indexes[0].levels[0][0], f.index());
    ASSERT_NE(b, nullptr);
    // Only the buffer is changed. The count and the bytes used must go down together: two entries
    // of 4 pointer bytes and 4 key bytes make 16.
    b->keyCount = 2;  // entry 30 gone, high key 30 stays
    b->bytesUsed = 16;
    const Bytes key = ixtest::numberKey(25, 4);
    for (SearchMode mode : {searchExact, searchLocate}) {
        const Found r = search(ix, b, key, mode);
        EXPECT_EQ(r.result, slotNone);
        EXPECT_EQ(r.slot, 3);
        EXPECT_EQ(r.compare, 4);  // the comparison with entry 2, the last smaller one
    }
    // No entry of 25 or more is left here, but the sibling holds 40, so searchAtLeast has to go on
    // there instead of answering that there is none.
    const Found r = search(ix, b, key, searchAtLeast);
    EXPECT_EQ(r.result, slotMoveRight);
    EXPECT_EQ(r.slot, 0);
    EXPECT_EQ(r.compare, 1);
}

TEST(NodeSearch, EmptyLeaves) {
    const Bytes key = {0, 0, 0, 0};  // not above the empty leaf's high key
    {
        IndexLayout L;
        L.keyLength = 4;
        L.keys = numberKeys({10, 20}, 4);
        // The first leaf is empty and the second holds both keys, so only searchAtLeast has a
        // reason to leave the first one.
        L.leafSizes = {0, 2};
        ixcore::IndexLayer ix;
        IndexTestFile f(ix, {L}, modePermanent);
        NodeBuffer* b = getNode(ix, f.built.indexes[0].levels[0][0], f.index());
        ASSERT_NE(b, nullptr);
        Found r = search(ix, b, key, searchAtLeast);
        EXPECT_EQ(r.result, slotMoveRight);
        EXPECT_EQ(r.compare, 1);
        for (SearchMode mode : {searchExact, searchLocate}) {
            r = search(ix, b, key, mode);
            EXPECT_EQ(r.result, slotNone);
            // An empty leaf reports slot 0, not the first greater entry as a filled one does.
            EXPECT_EQ(r.slot, 0);
            EXPECT_EQ(r.compare, -1);
        }
    }
    IndexLayout E;
    E.keyLength = 4;
    E.leafSizes = {0};  // an empty rightmost leaf as the root
    ixcore::IndexLayer ix;
    IndexTestFile g(ix, {E}, modePermanent);
    NodeBuffer* b = getNode(ix, g.built.indexes[0].root, g.index());
    ASSERT_NE(b, nullptr);
    // The same search as on the empty left leaf, but without a sibling: it must end with slotNone
    // instead of moving right.
    const Found r = search(ix, b, key, searchAtLeast);
    EXPECT_EQ(r.result, slotNone);
    EXPECT_EQ(r.compare, -1);
}

// Nodes whose entries are out of order on purpose: which entry answers shows
// which entries the search compared, in which order.
TEST(NodeSearch, BinaryProbesThenLinearScan) {
    struct Case {
        std::vector<uint32_t> entries;
        uint32_t key;
        int16_t result;
        int16_t slot;
    };
    // The expected probes lie at half the number of entries left, rounded down, plus one. Ten
    // entries: 10 / 2 + 1 = 6, and 60 is below 75; of the four left, 7 to 10, the third is entry
    // 9, a hit. A scan from the front would have ended at entry 8, as 80 is above 75.
    const Case cases[] = {
        // Up to 3 entries: linear from the first; 10 > 5 ends an exact search.
        {{5}, 5, 1, 1},
        {{10, 5}, 5, slotNone, 1},
        {{10, 5, 30}, 5, slotNone, 1},
        // 4 and 5 entries: the first probe is entry 3, an exact hit returns at once.
        {{10, 20, 5, 40}, 5, 3, 3},
        {{10, 20, 5, 40, 50}, 5, 3, 3},
        // 6 entries: probe 4; 10 entries: probe 6, then 9.
        {{10, 20, 30, 5, 50, 60}, 5, 4, 4},
        {{10, 20, 30, 40, 50, 60, 70, 80, 75, 100}, 75, 9, 9},
        // Probe 3 says "greater" for 5 entries: entries 4 and 5 are scanned, not 1 and 2.
        {{99, 99, 10, 40, 50}, 40, 4, 4},
    };
    for (const Case& c : cases) {
        IndexLayout L;
        L.keyLength = 4;
        // The file is built from the ordered keys 1 to n, and the order is broken only afterwards
        // in the buffer. The leaf is the root and so the rightmost, which keeps a move right out
        // of the results.
        std::vector<uint32_t> sorted;
        for (size_t i = 0; i < c.entries.size(); ++i) sorted.push_back(static_cast<uint32_t>(i + 1));
        L.keys = numberKeys(sorted, 4);
        ixcore::IndexLayer ix;
        IndexTestFile f(ix, {L}, modePermanent);
        NodeBuffer* b = getNode(ix, f.built.indexes[0].root, f.index());
        ASSERT_NE(b, nullptr);
        // An entry takes 8 bytes, the pointer first, so the key of the third entry begins at 8 * 2
        // + 4 = 20; the pointers stay as built.
        for (size_t i = 0; i < c.entries.size(); ++i) put32be(b->entryArea + 8 * i + 4, c.entries[i]);
        const Found r = search(ix, b, ixtest::numberKey(c.key, 4), searchExact);
        EXPECT_EQ(r.result, c.result) << c.entries.size() << " entries, key " << c.key;
        EXPECT_EQ(r.slot, c.slot) << c.entries.size() << " entries, key " << c.key;
    }
}

// A separator is the highest key of its child, so a key equal to it still belongs to that child,
// and one above the last separator belongs to the next node of the level.
TEST(NodeSearch, InteriorNodeMovesRightBeyondItsLastSeparator) {
    for (uint8_t keyType : {uint8_t{0}, uint8_t{keyLeadCompression}}) {
        IndexLayout L;
        L.keyLength = 4;
        L.keyType = keyType;
        std::vector<uint32_t> values;
        for (uint32_t i = 1; i <= 40; ++i) values.push_back(i * 10);
        L.keys = numberKeys(values, 4);
        L.leafFill = 4;      // 10 leaves
        L.interiorFill = 3;  // 4 interior nodes, then 2, then the root
        ixcore::IndexLayer ix;
        IndexTestFile f(ix, {L}, modePermanent);
        const auto& levels = f.built.indexes[0].levels;
        // Ten leaves in threes give 4 nodes, these give 2, and these the root: four levels with
        // the leaves as level 0.
        ASSERT_EQ(levels.size(), 4u);
        NodeBuffer* b = getNode(ix, levels[1][0], f.index());  // leaves 1-3: keys 10..120
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(b->leafFlag, 0);
        // The separators of this node are 40, 80 and 120, so 121 is the first key beyond it.
        Found r = search(ix, b, ixtest::numberKey(121, 4), searchLocate);
        EXPECT_EQ(r.result, slotMoveRight) << "keyType " << int(keyType);
        r = search(ix, b, ixtest::numberKey(120, 4), searchLocate);
        EXPECT_EQ(r.result, 3);
        EXPECT_EQ(r.compare, 0);
        // 45 is above separator 40 and not above 80, so entry 2 answers, whose child is the second
        // leaf, with keys 50 to 80.
        r = search(ix, b, ixtest::numberKey(45, 4), searchLocate);
        EXPECT_EQ(r.result, 2);
        EXPECT_EQ(childOf(ix, b, 2), levels[0][1]);
        // The rightmost node of the level ends in an all-0xFF separator.
        b = getNode(ix, levels[1].back(), f.index());
        ASSERT_NE(b, nullptr);
        // Below the all-0xFF separator, so the last entry takes it: a descent always finds a child
        // on the right edge of the tree.
        r = search(ix, b, ixtest::numberKey(0xFFFFFFF0u, 4), searchLocate);
        EXPECT_EQ(r.result, b->keyCount);
    }
}

// A leaf of keys sharing prefixes and ending in spaces, in each compression.
struct CompressedLeaf {
    // Held by pointer, so that the struct can be returned while the test file object stays where
    // it is; the file must live as long as buffer is used.
    std::unique_ptr<IndexTestFile> file;
    NodeBuffer* buffer = nullptr;
    // In index order and counted from 0: entry n of the leaf is keys[n - 1].
    std::vector<TreeKey> keys;
};

// All eight keys fit into one leaf, which is the root. The longest text has 9 letters, so at 12
// bytes each key ends in padding that trail compression can leave out, and neighbours such as
// ALPHA and ALPHABET share a start for lead compression.
CompressedLeaf compressedLeaf(IndexLayer& ix, uint8_t keyType, bool duplicates = false) {
    IndexLayout L;
    L.keyLength = 12;
    L.keyType = keyType;
    L.duplicates = duplicates;
    L.keys = textKeys({"ALPHA", "ALPHABET", "ALPS", "AMBER", "AMBERGRIS", "B", "BETA", "BETAMAX"}, 12);
    CompressedLeaf c;
    c.file = std::make_unique<IndexTestFile>(ix, std::vector<IndexLayout>{L}, modePermanent);
    // Taken from the builder and not from L: with duplicates the last four bytes of these keys are
    // the record position, as they are in the keys read back.
    c.keys = c.file->built.indexes[0].sortedKeys;
    c.buffer = getNode(ix, c.file->built.indexes[0].root, c.file->index());
    return c;
}

TEST(NodeEntries, CompressedEntriesReadAsTheirKeys) {
    ixcore::IndexLayer ix;
    for (bool dup : {false, true}) {
        for (uint8_t type : {uint8_t{keyLeadCompression}, uint8_t{keyTrailCompression},
                             uint8_t{keyLeadCompression | keyTrailCompression}}) {
            CompressedLeaf c = compressedLeaf(ix, type, dup);
            ASSERT_NE(c.buffer, nullptr);
            ASSERT_EQ(c.buffer->keyCount, 8);
            EXPECT_EQ(c.buffer->entryLayout, dup ? layoutLeafDup : layoutPointer);
            // Forwards, backwards and skipping about: every entry reads back whole.
            for (int16_t n : {1, 2, 3, 4, 5, 6, 7, 8, 8, 5, 1, 7, 2, 2, 6}) {
                // The repeated 8 and 2 ask for the entry that is already current; 8 to 5, 5 to 1
                // and 7 to 2 go backwards, where the expansion cannot continue from the current
                // entry.
                const uint8_t* k = entryKey(ix, c.buffer, n);
                EXPECT_EQ(Bytes(k, k + 12), c.keys[static_cast<size_t>(n - 1)].key)
                    << "type " << int(type) << " entry " << n;
                EXPECT_EQ(recordOf(ix, c.buffer, n), c.keys[static_cast<size_t>(n - 1)].pos);
                // recordOf has run since entryKey, and must leave n as the current entry.
                EXPECT_EQ(c.buffer->curEntry, n);
            }
            EXPECT_EQ(ixtest::checkBLinkTree(ix, c.file->fileNo), "");
        }
    }
}

TEST(NodeEntries, TrailingPadIsRebuiltAsSpaces) {
    IndexLayout L;
    L.keyLength = 8;
    L.keyType = keyTrailCompression;
    L.keys = {{ixtest::textKey("AB", 8, 0x20), 130}, {ixtest::textKey("AC", 8, '.'), 156}};
    ixcore::IndexLayer ix;
    IndexTestFile f(ix, {L}, modePermanent);
    const uint32_t root = f.built.indexes[0].root;
    // On disk: pointer, trailCount, the text without the pad.
    const Bytes node = ixtest::readNodeBytes(f.path, root, 1024);
    // The entries begin after the 14 header bytes. The first one takes 7 bytes: 4 of pointer, the
    // trailCount 6 and the two letters; so the second begins at 21 and has its trailCount at 25.
    const Bytes first(node.begin() + 14, node.begin() + 14 + 7);
    EXPECT_EQ(first, (Bytes{130, 0, 0, 0, 6, 'A', 'B'}));
    EXPECT_EQ(node[14 + 7 + 4], 0);  // '.' is no pad: nothing left out
    NodeBuffer* b = getNode(ix, root, f.index());
    ASSERT_NE(b, nullptr);
    const uint8_t* k = entryKey(ix, b, 1);
    EXPECT_EQ(Bytes(k, k + 8), ixtest::textKey("AB", 8, 0x20));
    EXPECT_EQ(b->curTrail, 6);
    // The bytes the entry takes in the node, not the key length: 4 + 1 + (8 - 6) = 7.
    EXPECT_EQ(b->curLength, 7);
    k = entryKey(ix, b, 2);
    EXPECT_EQ(Bytes(k, k + 8), ixtest::textKey("AC", 8, '.'));
    EXPECT_EQ(b->curTrail, 0);
}

// After entry 3, entry 5 is built from entries 4 and 5 alone, while entry 2
// starts again from entry 1: damage to entry 1 shows which were read.
TEST(NodeEntries, ExpansionContinuesFromTheCurrentEntry) {
    ixcore::IndexLayer ix;
    CompressedLeaf c = compressedLeaf(ix, keyLeadCompression | keyTrailCompression);
    ASSERT_NE(c.buffer, nullptr);
    // Makes entry 3 current, before the damage is done; the reads below depend on this order.
    entryKey(ix, c.buffer, 3);
    // The two counts follow the four pointer bytes, lead before trail; 12 + 5 = 17 is more than
    // the 12 bytes a key has.
    c.buffer->entryArea[4] = 12;  // entry 1: leadCount 12, trailCount 5 > storedLength
    c.buffer->entryArea[5] = 5;
    const uint8_t* k = entryKey(ix, c.buffer, 5);
    EXPECT_EQ(Bytes(k, k + 12), c.keys[4].key);
    // The search after the current entry starts there too.
    EXPECT_EQ(searchNode(ix, c.buffer, c.keys[6].key.data(), searchExact).answer, 7);
    // An exact hit on the current entry itself.
    EXPECT_EQ(searchNode(ix, c.buffer, c.keys[6].key.data(), searchExact).prevCompare, -1);
    NodeBuffer* b = c.buffer;
    // Entry 2 lies before the current entry, so the expansion starts over at entry 1 and meets the
    // bad counts.
    EXPECT_EQ(ixtest::expectFatalStop(FATAL_COMPRESSION_COUNTS, [&ix, b] { entryKey(ix, b, 2); }), "");
    // ALPHABET is also below the current key, so this search too must begin at entry 1.
    const Bytes smaller = c.keys[1].key;
    EXPECT_EQ(ixtest::expectFatalStop(FATAL_COMPRESSION_COUNTS,
                                      [&ix, b, smaller] { searchNode(ix, b, smaller.data(), searchLocate); }),
              "");
}

TEST(NodeEntries, CompressedSearchResults) {
    ixcore::IndexLayer ix;
    CompressedLeaf c = compressedLeaf(ix, keyLeadCompression | keyTrailCompression);
    ASSERT_NE(c.buffer, nullptr);
    // "ALPHAB" lies between "ALPHA" and "ALPHABET": the entry before shares 5
    // bytes, the one after 6.
    const Bytes between = ixtest::textKey("ALPHAB", 12);
    for (SearchMode mode : {searchLocate, searchExact}) {
        // Without this reset the second mode would begin from wherever the first search had left
        // the current entry.
        c.buffer->curEntry = 0;  // no current entry, as after a read
        c.buffer->curOffset = 0;
        c.buffer->curLength = 0;
        const SearchResult r = searchNode(ix, c.buffer, between.data(), mode);
        EXPECT_EQ(r.answer, mode == searchExact ? slotNone : 2);
        EXPECT_EQ(r.slot, 2);
        // ALPHAB has a space in byte 7 where ALPHABET has E, and is smaller: -7. Against ALPHA it
        // is greater in byte 6, hence prevCompare 6. Less one, these are the 6 and 5 shared bytes.
        EXPECT_EQ(r.lastCompare, -7);
        EXPECT_EQ(r.prevCompare, 6);
        EXPECT_EQ(r.prevTrail, 7);  // "ALPHA" + 7 spaces
    }
    // Beyond every entry of the rightmost leaf.
    const Bytes last = ixtest::textKey("C", 12);
    const SearchResult beyond = searchNode(ix, c.buffer, last.data(), searchAtLeast);
    EXPECT_EQ(beyond.answer, slotNone);
    EXPECT_EQ(beyond.slot, 9);
    // C and the last entry, BETAMAX, differ in their first byte.
    EXPECT_EQ(beyond.lastCompare, 1);
}

TEST(NodeEntries, PointersAndRecordPositionsByLayout) {
    ixcore::IndexLayer ix;
    {
        CompressedLeaf dup = compressedLeaf(ix, 0, true);
        ASSERT_NE(dup.buffer, nullptr);
        EXPECT_EQ(dup.buffer->entryLayout, layoutLeafDup);
        // Of the 12 key bytes the last 4 are the record position, which leaves 8 for the text;
        // without duplicates all 12 are text, as checked below.
        EXPECT_EQ(storedLengthOf(dup.buffer), 8);
        // The record position is the key's suffix, most significant byte first.
        const uint8_t* k = entryKey(ix, dup.buffer, 4);
        EXPECT_EQ(get32be(k + 8), dup.keys[3].pos);
        EXPECT_EQ(recordOf(ix, dup.buffer, 4), dup.keys[3].pos);
        NodeBuffer* b = dup.buffer;
        EXPECT_EQ(ixtest::expectFatalStop(FATAL_NO_POINTER, [&ix, b] { childOf(ix, b, 1); }), "");
    }
    CompressedLeaf plain = compressedLeaf(ix, 0, false);
    ASSERT_NE(plain.buffer, nullptr);
    EXPECT_EQ(storedLengthOf(plain.buffer), 12);
    EXPECT_EQ(recordOf(ix, plain.buffer, 4), plain.keys[3].pos);
    // Entry 4 starts at 3 * 16 and opens with the pointer, least significant byte first: 1656 is
    // stored as 78 06 00 00, while the suffix of the duplicate key above reads 00 00 06 78.
    EXPECT_EQ(get32le(plain.buffer->entryArea + 3 * 16), plain.keys[3].pos);
}

TEST(NodeEntries, EntryNumberOutOfRangeStops) {
    ixcore::IndexLayer ix;
    CompressedLeaf c = compressedLeaf(ix, keyLeadCompression);
    ASSERT_NE(c.buffer, nullptr);
    NodeBuffer* b = c.buffer;
    EXPECT_EQ(ixtest::expectFatalStop(FATAL_ENTRY_NUMBER, [&ix, b] { entryKey(ix, b, 0); }), "");
    // With 8 entries counted, 9 is still accepted, as shown below, so 10 is the first number
    // refused at the upper end.
    EXPECT_EQ(ixtest::expectFatalStop(FATAL_ENTRY_NUMBER, [&ix, b] { entryKey(ix, b, 10); }), "");
    // keyCount + 1 is the place an insertion writes before it counts the entry.
    const Bytes extra = {7, 0, 0, 0, 0, 'Z', 'Z', 'Z', 'Z', 'Z', 'Z', 'Z', 'Z', 'Z', 'Z', 'Z', 'Z'};
    // Makes the last counted entry current: curOffset + curLength is then the end of the entries,
    // where the new one is written. Its 17 bytes are pointer 7, leadCount 0 and twelve Z.
    entryKey(ix, b, 8);
    std::memcpy(b->entryArea + b->curOffset + b->curLength, extra.data(), extra.size());
    const uint8_t* k = entryKey(ix, b, 9);
    EXPECT_EQ(Bytes(k, k + 12), Bytes(12, 'Z'));
    EXPECT_EQ(recordOf(ix, b, 9), 7u);
}

TEST(NodeGaps, MoveTheEntryAreaTailWithoutCountingIt) {
    ixcore::IndexLayer ix;
    CompressedLeaf c = compressedLeaf(ix, 0);
    ASSERT_NE(c.buffer, nullptr);
    NodeBuffer* b = c.buffer;
    const uint16_t used = b->bytesUsed;
    ASSERT_EQ(used, 8 * 16);
    const Bytes before(b->entryArea, b->entryArea + used);
    // Opens 16 bytes at offset 32, between entries 2 and 3: bytes 32 to 127 move to 48 to 143. The
    // caller has to add the gap to bytesUsed itself.
    openGap(ix, 16, b, 32);
    EXPECT_EQ(b->bytesUsed, used);
    EXPECT_EQ(Bytes(b->entryArea, b->entryArea + 32), Bytes(before.begin(), before.begin() + 32));
    EXPECT_EQ(Bytes(b->entryArea + 48, b->entryArea + used + 16), Bytes(before.begin() + 32, before.end()));
    // The gap must be counted before closeGap, as the tail to be moved ends at bytesUsed;
    // otherwise the last entry would be left behind.
    b->bytesUsed = static_cast<uint16_t>(used + 16);
    // closeGap takes the end of the gap, 48, where openGap took its start, 32.
    closeGap(ix, 16, b, 48);
    EXPECT_EQ(Bytes(b->entryArea, b->entryArea + used), before);
    // Up to the end of the spare room, no further.
    b->bytesUsed = static_cast<uint16_t>(entryAreaRoom(ix) - 70);
    openGap(ix, 70, b, 0);
    // The gap of 70 was not added to bytesUsed, so the room left is still exactly 70 and 71 is one
    // byte too many.
    EXPECT_EQ(ixtest::expectFatalStop(FATAL_NODE_COUNTS, [&ix, b] { openGap(ix, 71, b, 0); }), "");
    // The tail would have to move from offset 4 down by 8, to before the start of the entry area.
    EXPECT_EQ(ixtest::expectFatalStop(FATAL_ENTRY_BOUNDS, [&ix, b] { closeGap(ix, 8, b, 4); }), "");
    EXPECT_EQ(ixtest::expectFatalStop(FATAL_ENTRY_BOUNDS,
                                      [&ix, b] { openGap(ix, 8, b, static_cast<uint16_t>(b->bytesUsed + 1)); }),
              "");
}

// Damaged counts in a node on disk stop the program before any entry is
// read outside the buffer.
TEST(NodeGuards, DamagedNodesStop) {
    using Use = void (*)(IndexLayer& ix, uint32_t root);
    // Here getNode alone must stop: the counts in the header are refused when the node is read,
    // before an entry is asked for.
    const Use readLeaf = [](IndexLayer& ix, uint32_t root) { getNode(ix, root, &ix.fileTable[1]); };
    // For damage that getNode lets through and that shows only on the way to an entry.
    const Use readLastEntry = [](IndexLayer& ix, uint32_t root) {
        NodeBuffer* b = getNode(ix, root, &ix.fileTable[1]);
        if (b != nullptr) entryKey(ix, b, b->keyCount);
    };
    struct Case {
        const char* what;
        uint8_t keyType;
        int fatal;
        std::function<void(Bytes&)> damage;
        // A plain function pointer, so these lambdas can capture nothing; the layer and the root
        // come in as arguments.
        Use use;
    };
    // In a node of 1024 bytes the header leaves 1010 for entries, so a bytesUsed of 1011 is the
    // first too large. 200 plain entries of 16 bytes would need 3200. keyCount is signed: 0xFFFE
    // is -2.
    const Case cases[] = {
        {"keyCount beyond the node", 0, FATAL_NODE_COUNTS, [](Bytes& n) { put16le(&n[8], 200); }, readLeaf},
        {"bytesUsed beyond the node", 0, FATAL_NODE_COUNTS, [](Bytes& n) { put16le(&n[10], 1011); }, readLeaf},
        {"compressed entries past the spare room", keyLeadCompression, FATAL_ENTRY_BOUNDS,
         [](Bytes& n) {
             // With both header counts overwritten as well, reading entry 200 has to walk 17 bytes
             // at a time, which passes the end of the node long before 3400.
             std::fill(n.begin() + 14, n.end(), 0);  // lead 0: every entry a full 17 bytes
             put16le(&n[8], 200);
             put16le(&n[10], 0);
         },
         readLastEntry},
        {"negative keyCount read last", 0, FATAL_ENTRY_BOUNDS, [](Bytes& n) { put16le(&n[8], 0xFFFE); }, readLastEntry},
    };
    for (const Case& c : cases) {
        IndexLayout L;
        L.keyLength = 12;
        L.keyType = c.keyType;
        L.keys = textKeys({"A", "B", "C"}, 12);
        ixtest::TempDir dir;
        const std::string path = dir / "D.IDX";
        const uint32_t root = ixtest::buildIndexFile(path, {L}).indexes[0].root;
        Bytes node = ixtest::readNodeBytes(path, root, 1024);
        c.damage(node);
        // The damage is on disk before the file is opened, so the checks meet it on the ordinary
        // way of reading.
        ixtest::writeNodeBytes(path, root, node);
        EXPECT_EQ(ixtest::expectFatalStop(c.fatal,
                                          [&] {
                                              ixcore::IndexLayer ix;
                                              ixtest::LibrarySession s(ix);
                                              // If the file did not open, nothing would stop and
                                              // the test would fail, so a failed open cannot pass
                                              // for a guard that worked.
                                              if (openFile(ix, 1, path.c_str(), modePermanent) == 0) c.use(ix, root);
                                          }),
                  "")
            << c.what;
    }
}

TEST(NodeGuards, DamagedHighKeyPlaceStops) {
    IndexLayout L;
    L.keyLength = 4;
    L.keys = numberKeys({10, 20}, 4);
    ixtest::TempDir dir;
    const std::string path = dir / "H.IDX";
    ixtest::buildIndexFile(path, {L});
    Bytes file = ixtest::readFile(path);
    // The place of the high key is worked out from this maximum: 5000 entries of 8 bytes would put
    // it some 40000 bytes into the node.
    put16le(&file[54], 5000);  // leafMaxEntries: the high key far past the node
    ixtest::writeFile(path, file);
    EXPECT_EQ(ixtest::expectFatalStop(FATAL_ENTRY_BOUNDS,
                                      [&] {
                                          ixcore::IndexLayer ix;
                                          ixtest::LibrarySession s(ix);
                                          if (openFile(ix, 1, path.c_str(), modePermanent) != 0) return;
                                          // 15 lies between the two entries: in an undamaged leaf
                                          // it would just be absent, so the stop can only come
                                          // from looking up the high key.
                                          const uint8_t key[4] = {0, 0, 0, 15};
                                          NodeBuffer* b =
                                              getNode(ix, ix.fileTable[1].header.rootNode, &ix.fileTable[1]);
                                          if (b != nullptr) searchNode(ix, b, key, searchExact);
                                      }),
              "");
}
