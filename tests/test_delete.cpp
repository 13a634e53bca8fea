// SPDX-License-Identifier: MIT
// Key deletion on real index files: refusals, duplicates by position, the
// compression repair of the following entry, empty leaves in packnet, and in
// packsolo the reclamation of leaves and interior nodes onto the free list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "support/index_files.h"

namespace ixtest {
namespace {

using ixtest::IndexLayout;
using ixtest::TreeKey;

std::vector<TreeKey> numbered(int count, int16_t keyLength, int first = 1) {
    std::vector<TreeKey> keys;
    for (int i = first; i < first + count; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "K%02d", i);
        keys.push_back({key(text, keyLength), static_cast<uint32_t>(i * 16)});
    }
    return keys;
}

Bytes keyOf(int i, int16_t keyLength) {
    char text[16];
    std::snprintf(text, sizeof text, "K%02d", i);
    return key(text, keyLength);
}

// Removes the keys numbered from..to (record positions i * 16).
void removeNumbered(IndexLayer& ix, FileNo index, int from, int to, int16_t keyLength) {
    for (int i = from; i <= to; ++i)
        ASSERT_EQ(deleteKey(ix, index, keyOf(i, keyLength).data(), static_cast<uint32_t>(i * 16)), 0) << "key " << i;
}

// The separator of entry n of an interior node and its child, through the pool.
std::pair<Bytes, NodePos> entryOf(IndexLayer& ix, FileControl* index, NodePos node, int16_t n) {
    NodeBuffer* b = getNode(ix, node, index);
    if (b == nullptr || n > b->keyCount) return {};
    const uint8_t* k = entryKey(ix, b, n);
    const Bytes sep(k, k + index->header.keyLength);
    return {sep, childOf(ix, b, n)};
}

TEST(DeleteRefusals, ErrorsChangeNothing) {
    struct Case {
        const char* name;
        bool duplicates;
        bool empty;
        uint16_t mode;
        const char* text;
        uint32_t pos;
        int16_t expected;
    };
    const Case cases[] = {
        {"empty index", false, true, openMode, "ALPHA", 100, KEY_NOT_FOUND},
        {"absent key", false, false, openMode, "GAMMA", 100, KEY_NOT_FOUND},
        {"key beyond every key", false, false, openMode, "ZZZ", 100, KEY_NOT_FOUND},
        {"present for another record", false, false, openMode, "ALPHA", 999, KEY_OTHER_RECORD},
        {"duplicates: value present, record not", true, false, openMode, "ALPHA", 999, KEY_NOT_FOUND},
        {"read-only index", false, false, modeReadOnly | modePermanent, "ALPHA", 100, READ_ONLY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ixcore::IndexLayer ix;
        IndexFiles f(ix);
        f.create({{10, 0, c.duplicates}});
        if (!c.empty) {
            ASSERT_EQ(addKey(ix, hostNo, key("ALPHA", 10).data(), 100, 0), 0);
            ASSERT_EQ(addKey(ix, hostNo, key("BETA", 10).data(), 200, 0), 0);
        }
        if (c.mode != openMode) {
            f.close();
            f.open(c.mode);
        }
        const auto before = leafPairs(ix, hostNo);
        EXPECT_EQ(deleteKey(ix, hostNo, key(c.text, 10).data(), c.pos), c.expected);
        EXPECT_EQ(ix.ioError, c.expected);
        EXPECT_EQ(leafPairs(ix, hostNo), before);
        EXPECT_TRUE(heldIndexLocks(f).empty());
    }
}

TEST(DeleteKeyValue, FindsTheRecordOfAUniqueKeyAndRefusesDuplicates) {
    ixcore::IndexLayer ix;
    IndexFiles f(ix);
    f.create({{10, 0, false}, {10, 0, true}});
    ASSERT_EQ(addKey(ix, hostNo, key("ALPHA", 10).data(), 100, 0), 0);
    ASSERT_EQ(addKey(ix, hostNo, key("BETA", 10).data(), 200, 0), 0);
    ASSERT_EQ(addKey(ix, hostNo + 1, key("ALPHA", 10).data(), 100, 0), 0);

    EXPECT_EQ(deleteKeyValue(ix, hostNo, key("BETA", 10).data()), 200u);
    EXPECT_EQ(ix.ioError, 0);
    EXPECT_EQ(deleteKeyValue(ix, hostNo, key("BETA", 10).data()), 0u);
    EXPECT_EQ(ix.ioError, KEY_NOT_FOUND);
    EXPECT_EQ(deleteKeyValue(ix, hostNo + 1, key("ALPHA", 10).data()), 0u);
    EXPECT_EQ(ix.ioError, KEY_NOT_UNIQUE);
    EXPECT_EQ(leafPairs(ix, hostNo).size(), 1u);
    EXPECT_EQ(leafPairs(ix, hostNo + 1).size(), 1u);
}

TEST(DeleteDuplicates, RemovesOnlyTheEntryOfTheGivenRecord) {
    ixcore::IndexLayer ix;
    IndexFiles f(ix);
    f.create({{10, 0, true}});
    const Bytes v = key("SAME", 10);
    for (uint32_t pos : {0x100u, 0x200u, 0x300u}) ASSERT_EQ(addKey(ix, hostNo, v.data(), pos, 0), 0);
    ASSERT_EQ(deleteKey(ix, hostNo, v.data(), 0x200), 0);
    const auto pairs = leafPairs(ix, hostNo);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].second, 0x100u);
    EXPECT_EQ(pairs[1].second, 0x300u);
    EXPECT_EQ(deleteKey(ix, hostNo, v.data(), 0x200), KEY_NOT_FOUND);
    EXPECT_EQ(ixtest::checkBLinkTree(ix, hostNo), "");
}

// P, E, F with E stored against P and F against E: removing E hands F the
// text bytes it took from E; removing the first entry leaves its successor
// with leadCount 0. Expected bytes follow from the format.
TEST(DeleteCompression, FollowingEntryIsRebuiltFromTheRemovedOne) {
    struct Case {
        const char* name;
        int16_t keyLength;
        uint8_t keyType;
        bool duplicates;
        const char* removed;
        uint32_t removedPos;
        Bytes area;
    };
    const Case cases[] = {
        {"lead, pointer layout, middle entry", 8, keyLeadCompression, false, "ABCDEF", 0x22,
         {0x11, 0, 0, 0, 0, 'A', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
          0x33, 0, 0, 0, 1, 'B', 'C', 'D', 'E', 'F', 'G', 'H'}},
        {"lead, pointer layout, first entry", 8, keyLeadCompression, false, "A", 0x11,
         {0x22, 0, 0, 0, 0, 'A', 'B', 'C', 'D', 'E', 'F', ' ', ' ',
          0x33, 0, 0, 0, 6, 'G', 'H'}},
        {"lead, duplicates leaf, middle entry", 12, keyLeadCompression, true, "ABCDEF", 0x22,
         {0, 'A', ' ', ' ', ' ', ' ', ' ', ' ', ' ', 0, 0, 0, 0x11,
          1, 'B', 'C', 'D', 'E', 'F', 'G', 'H', 0, 0, 0, 0x33}},
        {"lead and trail, middle entry", 8, keyLeadCompression | keyTrailCompression, false, "ABCDEF", 0x22,
         {0x11, 0, 0, 0, 0, 7, 'A',
          0x33, 0, 0, 0, 1, 0, 'B', 'C', 'D', 'E', 'F', 'G', 'H'}},
        {"lead, last entry", 8, keyLeadCompression, false, "ABCDEFGH", 0x33,
         {0x11, 0, 0, 0, 0, 'A', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
          0x22, 0, 0, 0, 1, 'B', 'C', 'D', 'E', 'F', ' ', ' '}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ixcore::IndexLayer ix;
        IndexFiles f(ix);
        f.create({{c.keyLength, c.keyType, c.duplicates}});
        ASSERT_EQ(addKey(ix, hostNo, key("A", c.keyLength).data(), 0x11, 0), 0);
        ASSERT_EQ(addKey(ix, hostNo, key("ABCDEF", c.keyLength).data(), 0x22, 0), 0);
        ASSERT_EQ(addKey(ix, hostNo, key("ABCDEFGH", c.keyLength).data(), 0x33, 0), 0);
        ASSERT_EQ(deleteKey(ix, hostNo, key(c.removed, c.keyLength).data(), c.removedPos), 0);
        EXPECT_EQ(ixtest::checkBLinkTree(ix, hostNo), "");
        const auto pairs = leafPairs(ix, hostNo);
        ASSERT_EQ(pairs.size(), 2u);
        for (const auto& p : pairs) EXPECT_NE(p.second, c.removedPos);
        f.reopen();
        const RawNode n = rawNode(f.path, headerOnDisk(f.path).rootNode);
        EXPECT_EQ(n.keyCount, 2);
        ASSERT_EQ(n.bytesUsed, c.area.size());
        EXPECT_EQ(Bytes(n.area.begin(), n.area.begin() + static_cast<long>(c.area.size())), c.area);
    }
}

TEST(DeleteCompression, RemoveEntryLeavesTheSuccessorCurrent) {
    for (uint8_t keyType : {uint8_t{0}, keyLeadCompression, uint8_t{keyLeadCompression | keyTrailCompression}}) {
        SCOPED_TRACE("keyType " + std::to_string(keyType));
        ixcore::IndexLayer ix;
        IndexFiles f(ix);
        f.create({{8, keyType, false}});
        for (int i = 1; i <= 4; ++i) ASSERT_EQ(addKey(ix, hostNo, keyOf(i, 8).data(), i * 16u, 0), 0);
        NodeBuffer* b = getNode(ix, f.index()->header.rootNode, f.index());
        ASSERT_NE(b, nullptr);
        entryKey(ix, b, 2);
        EXPECT_EQ(removeEntry(ix, b), 0);
        EXPECT_EQ(b->keyCount, 3);
        EXPECT_EQ(b->curEntry, 2);
        EXPECT_EQ(Bytes(entryKey(ix, b, 2), entryKey(ix, b, 2) + 8), keyOf(3, 8));
        EXPECT_EQ(recordOf(ix, b, 2), 48u);
        entryKey(ix, b, 3);
        EXPECT_EQ(removeEntry(ix, b), 1);
        EXPECT_EQ(b->keyCount, 2);
        EXPECT_EQ(b->curEntry, 0);
        EXPECT_EQ(b->curOffset, 0);
        EXPECT_EQ(b->curLength, 0);
        EXPECT_EQ(Bytes(entryKey(ix, b, 2), entryKey(ix, b, 2) + 8), keyOf(3, 8));
    }
}

// Four leaves of three keys under one root (128-byte nodes), the index being
// member 1 so that a free node's ownerMember 0 differs from its owner's.
struct FourLeaves {
    ixcore::IndexLayer ix;
    IndexFiles f{ix, 1};
    ixtest::BuiltFile built;
    FileNo index = hostNo + 1;
    std::vector<NodePos> leaves;
    FourLeaves() {
        IndexLayout host;
        IndexLayout member;
        member.keys = numbered(12, 8);
        member.leafFill = 3;
        built = f.build({host, member}, {128});
        leaves = built.indexes[1].levels[0];
    }
};

TEST(DeleteEmptyLeaf, PacknetKeepsItAndPacksoloFreesIt) {
    FourLeaves t;
    IndexLayer& ix = t.ix;
    const NodePos root = t.built.indexes[1].root;
    removeNumbered(ix, t.index, 4, 6, 8);
    EXPECT_EQ(ixtest::checkBLinkTree(ix, t.index), "");
    const auto pairs = leafPairs(ix, t.index);
    EXPECT_EQ(pairs.size(), 9u);
    // Searches pass over the emptied range.
    uint8_t out[8];
    EXPECT_EQ(findAtLeast(ix, t.index, keyOf(4, 8).data(), out), 7u * 16);
    EXPECT_EQ(Bytes(out, out + 8), keyOf(7, 8));
    t.f.reopen();
    const FileHeader h = headerOnDisk(t.f.path, 1);
    const RawNode l1 = rawNode(t.f.path, t.leaves[0]);
    const RawNode l2 = rawNode(t.f.path, t.leaves[1]);
    const RawNode l3 = rawNode(t.f.path, t.leaves[2]);
    const RawNode r = rawNode(t.f.path, root);
    if constexpr (multiUser) {
        EXPECT_EQ(l2.keyCount, 0);
        EXPECT_EQ(l2.leftLink, t.leaves[0]);
        EXPECT_EQ(l2.rightLink, t.leaves[2]);
        EXPECT_EQ(rawHighKey(l2, h), keyOf(6, 8));
        EXPECT_EQ(l1.rightLink, t.leaves[1]);
        EXPECT_EQ(r.keyCount, 4);
        EXPECT_TRUE(freeListOnDisk(t.f.path).empty());
    } else {
        EXPECT_EQ(freeListOnDisk(t.f.path), std::vector<uint32_t>{t.leaves[1]});
        EXPECT_EQ(l2.leftLink, freeNodeMark);
        EXPECT_EQ(l2.keyCount, 0);
        EXPECT_EQ(l2.ownerMember, 0);
        EXPECT_EQ(l2.rightLink, 0u);
        EXPECT_EQ(l1.rightLink, t.leaves[2]);
        EXPECT_EQ(l3.leftLink, t.leaves[0]);
        ASSERT_EQ(r.keyCount, 3);
        EXPECT_EQ(entryOf(ix, &ix.fileTable[t.index], root, 1), std::make_pair(keyOf(3, 8), t.leaves[0]));
        EXPECT_EQ(entryOf(ix, &ix.fileTable[t.index], root, 2), std::make_pair(keyOf(9, 8), t.leaves[2]));
    }
    EXPECT_EQ(ixtest::checkBLinkTree(ix, t.index), "");
    EXPECT_EQ(leafPairs(ix, t.index), pairs);
}

TEST(DeleteEmptyLeaf, RightmostLeafIsNeverFreed) {
    FourLeaves t;
    IndexLayer& ix = t.ix;
    removeNumbered(ix, t.index, 10, 12, 8);
    EXPECT_EQ(ixtest::checkBLinkTree(ix, t.index), "");
    t.f.reopen();
    EXPECT_TRUE(freeListOnDisk(t.f.path).empty());
    EXPECT_EQ(rawNode(t.f.path, t.leaves[3]).keyCount, 0);
    EXPECT_EQ(rawNode(t.f.path, t.leaves[3]).leftLink, t.leaves[2]);
}

TEST(DeleteReclaim, FreedNodesAreReusedLastFreedFirst) {
    if constexpr (multiUser) {
        GTEST_SKIP() << "packnet never frees nodes";
    }
    FourLeaves t;
    IndexLayer& ix = t.ix;
    removeNumbered(ix, t.index, 4, 6, 8);   // frees leaf 2
    removeNumbered(ix, t.index, 7, 9, 8);   // then leaf 3
    t.f.reopen();
    EXPECT_EQ(freeListOnDisk(t.f.path), (std::vector<uint32_t>{t.leaves[2], t.leaves[1]}));
    const uint32_t size = static_cast<uint32_t>(ixtest::readFile(t.f.path).size());
    // Twelve keys between K03 and K10 go to the last leaf (three keys): its
    // split takes the last freed node, the split of its new right half the other.
    for (int i = 1; i <= 12; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "K03%02d", i);
        ASSERT_EQ(addKey(ix, t.index, key(text, 8).data(), 1000u + i, 0), 0);
        if (i == 6) {
            // Leaf 3, freed last, was taken first.
            EXPECT_EQ(ix.fileTable[hostNo].header.freeListHead, t.leaves[1]);
        }
    }
    EXPECT_EQ(ix.fileTable[hostNo].header.freeListHead, 0u);
    EXPECT_EQ(ixtest::checkBLinkTree(ix, t.index), "");
    t.f.reopen();
    EXPECT_TRUE(freeListOnDisk(t.f.path).empty());
    EXPECT_EQ(ixtest::readFile(t.f.path).size(), size);
    EXPECT_EQ(rawNode(t.f.path, t.leaves[2]).ownerMember, 1);
    EXPECT_EQ(leafPairs(ix, t.index).size(), 6u + 12u);
}

TEST(DeleteReclaim, RootWithOneChildLeftCollapses) {
    if constexpr (multiUser) {
        GTEST_SKIP() << "packnet never frees nodes";
    }
    ixcore::IndexLayer ix;
    IndexFiles f(ix, 1);
    IndexLayout layout;
    layout.keys = numbered(6, 8);
    layout.leafFill = 3;
    const ixtest::BuiltFile built = f.build({layout}, {128});
    const NodePos root = built.indexes[0].root;
    const std::vector<NodePos> leaves = built.indexes[0].levels[0];
    removeNumbered(ix, hostNo, 1, 3, 8);
    EXPECT_EQ(f.index()->header.rootNode, leaves[1]);
    EXPECT_EQ(ixtest::checkBLinkTree(ix, hostNo), "");
    f.reopen();
    EXPECT_EQ(headerOnDisk(f.path).rootNode, leaves[1]);
    // The leaf was freed first, the old root after it.
    EXPECT_EQ(freeListOnDisk(f.path), (std::vector<uint32_t>{root, leaves[0]}));
    const RawNode r = rawNode(f.path, leaves[1]);
    EXPECT_EQ(r.leftLink, 0u);
    EXPECT_EQ(r.rightLink, 0u);
    EXPECT_EQ(rawHighKey(r, headerOnDisk(f.path)), allFF(8));
    EXPECT_EQ(leafPairs(ix, hostNo).size(), 3u);
    // The collapsed tree grows again from the freed nodes.
    for (int i = 10; i < 20; ++i) ASSERT_EQ(addKey(ix, hostNo, keyOf(i, 8).data(), i * 16u, 0), 0);
    EXPECT_EQ(ixtest::checkBLinkTree(ix, hostNo), "");
    f.reopen();
    EXPECT_TRUE(freeListOnDisk(f.path).empty());
}

// Leaves of two keys, interior nodes of two children: 16 keys make 8 leaves,
// 4 + 2 interior nodes and a root.
struct FourLevels {
    ixcore::IndexLayer ix;
    IndexFiles f{ix, 1};
    ixtest::BuiltIndex tree;
    FourLevels() {
        IndexLayout layout;
        layout.keys = numbered(16, 8);
        layout.leafFill = 2;
        layout.interiorFill = 2;
        tree = f.build({layout}, {128}).indexes[0];
    }
    FileControl* index() { return f.index(); }
};

TEST(DeleteReclaim, LastChildsSeparatorIsReplacedUpThePath) {
    if constexpr (multiUser) {
        GTEST_SKIP() << "packnet never changes interior nodes when deleting";
    }
    FourLevels t;
    IndexLayer& ix = t.ix;
    const auto& lv = t.tree.levels;
    ASSERT_EQ(lv.size(), 4u);
    // Leaf 4 (K07, K08) is the last child of level-1 node 2, itself the last
    // child of level-2 node 1, the first child of the root.
    removeNumbered(ix, hostNo, 7, 8, 8);
    EXPECT_EQ(ixtest::checkBLinkTree(ix, hostNo), "");
    EXPECT_EQ(entryOf(ix, t.index(), lv[1][1], 1), std::make_pair(keyOf(6, 8), lv[0][2]));
    EXPECT_EQ(t.f.index()->header.rootNode, lv[3][0]);
    EXPECT_EQ(entryOf(ix, t.index(), lv[2][0], 2), std::make_pair(keyOf(6, 8), lv[1][1]));
    EXPECT_EQ(entryOf(ix, t.index(), lv[3][0], 1), std::make_pair(keyOf(6, 8), lv[2][0]));
    EXPECT_EQ(entryOf(ix, t.index(), lv[3][0], 2), std::make_pair(allFF(8), lv[2][1]));
    t.f.reopen();
    EXPECT_EQ(freeListOnDisk(t.f.path), std::vector<uint32_t>{lv[0][3]});
    EXPECT_EQ(rawNode(t.f.path, lv[0][2]).rightLink, lv[0][4]);
    EXPECT_EQ(rawNode(t.f.path, lv[0][4]).leftLink, lv[0][2]);
    EXPECT_EQ(leafPairs(ix, hostNo).size(), 14u);
}

TEST(DeleteReclaim, EmptiedInteriorNodeHandsItsRightLinkToItsLeftNeighbour) {
    if constexpr (multiUser) {
        GTEST_SKIP() << "packnet never frees nodes";
    }
    FourLevels t;
    IndexLayer& ix = t.ix;
    const auto& lv = t.tree.levels;
    // Level-1 node 3 (leaves 5 and 6, K09..K12) is the first child of level-2
    // node 2; its left neighbour is found through the root.
    removeNumbered(ix, hostNo, 9, 12, 8);
    EXPECT_EQ(ixtest::checkBLinkTree(ix, hostNo), "");
    t.f.reopen();
    EXPECT_EQ(freeListOnDisk(t.f.path), (std::vector<uint32_t>{lv[1][2], lv[0][5], lv[0][4]}));
    EXPECT_EQ(rawNode(t.f.path, lv[1][1]).rightLink, lv[1][3]);
    EXPECT_EQ(rawNode(t.f.path, lv[0][3]).rightLink, lv[0][6]);
    EXPECT_EQ(rawNode(t.f.path, lv[0][6]).leftLink, lv[0][3]);
    EXPECT_EQ(entryOf(ix, t.index(), lv[2][1], 1), std::make_pair(allFF(8), lv[1][3]));
    EXPECT_EQ(leafPairs(ix, hostNo).size(), 12u);
}

TEST(DeleteReclaim, EmptiedLeftmostSubtreeCollapsesTheRoot) {
    if constexpr (multiUser) {
        GTEST_SKIP() << "packnet never frees nodes";
    }
    FourLevels t;
    IndexLayer& ix = t.ix;
    const auto& lv = t.tree.levels;
    // The whole left half: two levels of nodes empty out and the root keeps
    // one child, which becomes the root.
    removeNumbered(ix, hostNo, 1, 8, 8);
    EXPECT_EQ(t.index()->header.rootNode, lv[2][1]);
    EXPECT_EQ(ixtest::checkBLinkTree(ix, hostNo), "");
    t.f.reopen();
    EXPECT_EQ(headerOnDisk(t.f.path).rootNode, lv[2][1]);
    EXPECT_EQ(freeListOnDisk(t.f.path).size(), 4u + 2u + 1u + 1u);
    EXPECT_EQ(rawNode(t.f.path, lv[0][4]).leftLink, 0u);
    EXPECT_EQ(leafPairs(ix, hostNo).size(), 8u);
}

// With trailing compression a replaced separator may need more room than the
// old one: under a full parent the emptied leaf stays in the tree.
TEST(DeleteReclaim, TrailCompressionKeepsALeafUnderAFullNode) {
    if constexpr (multiUser) {
        GTEST_SKIP() << "packnet never frees nodes";
    }
    struct Case {
        int interiorFill;
        bool kept;
    };
    // 10-byte keys without pad: interior entries of 15 bytes, 7 fill 105 of
    // the 114 bytes and leave less than a key's length.
    for (const Case c : {Case{7, true}, Case{2, false}}) {
        SCOPED_TRACE("interiorFill " + std::to_string(c.interiorFill));
        ixcore::IndexLayer ix;
        IndexFiles f(ix, 1);
        IndexLayout layout;
        layout.keyLength = 10;
        layout.keyType = keyTrailCompression;
        for (int i = 1; i <= 14; ++i) {
            char text[16];
            std::snprintf(text, sizeof text, "KEY%07d", i);
            layout.keys.push_back({key(text, 10), static_cast<uint32_t>(i * 16)});
        }
        layout.leafFill = 1;
        layout.interiorFill = c.interiorFill;
        const ixtest::BuiltIndex tree = f.build({layout}, {128}).indexes[0];
        const NodePos parent = tree.levels[1][0];
        NodeBuffer* p = getNode(ix, parent, f.index());
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(10 + p->bytesUsed > p->maxBytes, c.kept);
        ASSERT_EQ(deleteKey(ix, hostNo, layout.keys[1].key.data(), layout.keys[1].pos), 0);
        EXPECT_EQ(ixtest::checkBLinkTree(ix, hostNo), "");
        f.reopen();
        if (c.kept) {
            EXPECT_TRUE(freeListOnDisk(f.path).empty());
            EXPECT_EQ(rawNode(f.path, tree.levels[0][1]).keyCount, 0);
            EXPECT_EQ(rawNode(f.path, tree.levels[0][0]).rightLink, tree.levels[0][1]);
        } else {
            EXPECT_EQ(freeListOnDisk(f.path), std::vector<uint32_t>{tree.levels[0][1]});
        }
        EXPECT_EQ(leafPairs(ix, hostNo).size(), 13u);
    }
}

// With leading compression alone a replaced separator can need more room
// too: the root holds "CZZZZZZZZ0" and after it "CZZZZZZZZ8" stored in 6
// bytes; replacing the first by "B000000007" leaves the second nothing to
// share, and it grows by 9 bytes in a root with 3 to spare. The root counts as
// full, so the emptied leaf under it stays in the tree.
TEST(DeleteReclaim, LeadCompressionKeepsALeafWhoseSeparatorCouldOverflow) {
    ixcore::IndexLayer ix;
    IndexFiles f(ix, 1);
    IndexLayout layout;
    layout.keyLength = 10;
    layout.keyType = keyLeadCompression;
    auto add = [&](const std::string& text) {
        layout.keys.push_back({key(text, 10), static_cast<uint32_t>(16 * (layout.keys.size() + 1))});
    };
    for (const char* first : {"A", "B", "C", "D", "E", "F", "G", "H"}) {
        for (int i = 1; i <= 8; ++i) {
            const std::string digit = std::to_string(i);
            if (first[0] == 'B' && i == 8) add("CZZZZZZZZ0");
            else if (first[0] == 'C') add("CZZZZZZZZ" + digit);
            else add(std::string(first) + "00000000" + digit);
        }
    }
    layout.leafFill = 1;
    layout.interiorFill = 8;
    const ixtest::BuiltIndex tree = f.build({layout}, {128}).indexes[0];
    ASSERT_EQ(tree.levels.size(), 3u);
    NodeBuffer* root = getNode(ix, tree.root, f.index());
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(root->bytesUsed, 111);
    const TreeKey gone = layout.keys[15];
    ASSERT_EQ(gone.key, key("CZZZZZZZZ0", 10));

    ASSERT_EQ(deleteKey(ix, hostNo, gone.key.data(), gone.pos), 0);
    EXPECT_EQ(ixtest::checkBLinkTree(ix, hostNo), "");
    EXPECT_EQ(leafPairs(ix, hostNo).size(), 63u);
    f.reopen();
    EXPECT_TRUE(freeListOnDisk(f.path).empty());
    EXPECT_EQ(rawNode(f.path, tree.levels[0][15]).keyCount, 0);
    EXPECT_EQ(rawNode(f.path, tree.levels[0][14]).rightLink, tree.levels[0][15]);
}

// packnet: a leaf whose write fails is reported, its lock given up, and the
// file closes cleanly with the key still in place.
TEST(DeleteFailure, FailedLeafWriteReleasesTheLock) {
    if constexpr (!multiUser) {
        GTEST_SKIP() << "packsolo writes nodes only when buffers are reused or closed";
    }
    FourLeaves t;
    IndexLayer& ix = t.ix;
    injectDosFault(DosOp::write, 1);
    EXPECT_EQ(deleteKey(ix, t.index, keyOf(5, 8).data(), 5 * 16), WRITE_SHORT);
    clearDosFaults();
    EXPECT_TRUE(heldIndexLocks(t.f).empty());
    EXPECT_EQ(findEqual(ix, t.index, keyOf(5, 8).data()), 5u * 16);
    t.f.reopen();
    EXPECT_EQ(ixtest::checkBLinkTree(ix, t.index), "");
    EXPECT_EQ(leafPairs(ix, t.index).size(), 12u);
    EXPECT_EQ(deleteKey(ix, t.index, keyOf(5, 8).data(), 5 * 16), 0);
    EXPECT_EQ(leafPairs(ix, t.index).size(), 11u);
}

}  // namespace
}  // namespace ixtest
