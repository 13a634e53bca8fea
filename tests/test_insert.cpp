// SPDX-License-Identifier: MIT
// Key insertion on real index files: the first key, refusals, splits at each
// split mode, new roots, lead-compression re-encoding, the depth limit,
// failures that release their locks, and two processes inserting at once.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "index/start_up.h"
#include "support/index_files.h"
#include "support/isam_session.h"

namespace ixtest {
namespace {

// Bytes of an uncompressed layoutPointer entry: pointer, then the key.
Bytes pointerEntry(uint32_t pointer, const Bytes& k) {
    Bytes e(4);
    put32le(e.data(), pointer);
    e.insert(e.end(), k.begin(), k.end());
    return e;
}

TEST(InsertFirstKey, EmptyIndexGetsLeafRootWithAllFFHighKey) {
    struct Case {
        bool duplicates;
        const char* name;
    };
    for (const Case c : {Case{false, "unique"}, Case{true, "duplicates"}}) {
        SCOPED_TRACE(c.name);
        ixcore::Isam ix;
        IndexFiles f(ix);
        f.create({{12, 0, c.duplicates}});
        const Bytes k = key("FIRST", 12);
        ASSERT_EQ(addKey(ix, hostNo, k.data(), 0x01020304, 0), 0);
        EXPECT_EQ(ix.ioError, 0);
        const NodePos root = f.index()->header.rootNode;
        ASSERT_NE(root, 0u);
        if constexpr (multiUser) {
            // packnet writes the new root to the header at once.
            EXPECT_EQ(headerOnDisk(f.path).rootNode, root);
        } else {
            // packsolo marks the file as changing and keeps the root in memory.
            EXPECT_EQ(headerOnDisk(f.path).rootNode, 0u);
            EXPECT_EQ(headerOnDisk(f.path).updateFlag, updateUnderWay);
        }
        f.reopen();
        const FileHeader h = headerOnDisk(f.path);
        EXPECT_EQ(h.rootNode, root);
        EXPECT_EQ(h.updateFlag, 0);
        const RawNode n = rawNode(f.path, root);
        EXPECT_EQ(n.leafFlag, 1);
        EXPECT_EQ(n.keyCount, 1);
        EXPECT_EQ(n.rightLink, 0u);
        EXPECT_EQ(n.leftLink, 0u);
        EXPECT_EQ(n.ownerMember, 0);
        EXPECT_EQ(rawHighKey(n, h), allFF(12));
        Bytes expected;
        if (c.duplicates) {
            // No pointer: the key's last 4 bytes are the position, high byte first.
            expected = k;
            put32be(&expected[8], 0x01020304);
        } else {
            expected = pointerEntry(0x01020304, k);
        }
        EXPECT_EQ(n.bytesUsed, expected.size());
        EXPECT_EQ(Bytes(n.area.begin(), n.area.begin() + static_cast<long>(expected.size())), expected);
        EXPECT_EQ(ixtest::checkBLinkTree(ix, hostNo), "");
    }
}

TEST(InsertRefusals, ErrorsLeaveTheIndexUnchanged) {
    struct Case {
        const char* name;
        bool duplicates;
        uint16_t mode;
        const char* firstText;
        uint32_t firstPos;
        const char* secondText;
        uint32_t secondPos;
        int16_t expected;
    };
    const Case cases[] = {
        {"same key, unique index", false, openMode, "ALPHA", 100, "ALPHA", 200, KEY_EXISTS},
        {"same value and record, duplicates", true, openMode, "ALPHA", 100, "ALPHA", 100, KEY_EXISTS},
        {"record position 0", false, openMode, "ALPHA", 100, "BETA", 0, KEY_POSITION_ZERO},
        {"read-only index", false, modeReadOnly | modePermanent, "ALPHA", 100, "BETA", 300, READ_ONLY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ixcore::Isam ix;
        IndexFiles f(ix);
        f.create({{10, 0, c.duplicates}});
        const Bytes first = key(c.firstText, 10);
        ASSERT_EQ(addKey(ix, hostNo, first.data(), c.firstPos, 0), 0);
        if (c.mode != openMode) {
            f.close();
            f.open(c.mode);
        }
        const auto before = leafPairs(ix, hostNo);
        const Bytes second = key(c.secondText, 10);
        EXPECT_EQ(addKey(ix, hostNo, second.data(), c.secondPos, 0), c.expected);
        EXPECT_EQ(ix.ioError, c.expected);
        EXPECT_EQ(leafPairs(ix, hostNo), before);
        EXPECT_TRUE(heldIndexLocks(f).empty());
    }
}

TEST(InsertDuplicates, SameValueForAnotherRecordOrdersByRecordPosition) {
    ixcore::Isam ix;
    IndexFiles f(ix);
    f.create({{10, 0, true}});
    const Bytes v = key("SAME", 10);
    for (uint32_t pos : {0x300u, 0x100u, 0x200u}) ASSERT_EQ(addKey(ix, hostNo, v.data(), pos, 0), 0);
    const auto pairs = leafPairs(ix, hostNo);
    ASSERT_EQ(pairs.size(), 3u);
    const uint32_t order[] = {0x100, 0x200, 0x300};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(pairs[i].second, order[i]);
        EXPECT_TRUE(std::equal(v.begin(), v.begin() + 6, pairs[i].first.begin()));
        EXPECT_EQ(get32be(&pairs[i].first[6]), order[i]);
    }
}

// 128-byte nodes with 8-byte unique keys: a leaf holds 8 entries (leafMaxBytes
// 100), so the 9th makes n = 9.
TEST(InsertSplit, EachSplitModeDividesNineEntries) {
    struct Case {
        int16_t mode;
        int16_t left;
    };
    for (const Case c : {Case{0, 4}, Case{1, 7}, Case{2, 2}, Case{5, 2}}) {
        SCOPED_TRACE("splitMode " + std::to_string(c.mode));
        ixcore::Isam ix;
        IndexFiles f(ix, 1);
        f.create({{8, 0, false}});
        ASSERT_EQ(f.index()->header.leafMaxBytes, 100);
        std::vector<Bytes> keys;
        for (int i = 1; i <= 9; ++i) keys.push_back(key("K" + std::to_string(i), 8));
        // Out of order, so that the split point is not where the last key went.
        for (int i : {2, 9, 4, 1, 7, 3, 8, 5}) ASSERT_EQ(addKey(ix, hostNo, keys[i - 1].data(), 100u * i, c.mode), 0);
        const NodePos leafRoot = f.index()->header.rootNode;
        ASSERT_EQ(addKey(ix, hostNo, keys[5].data(), 600, c.mode), 0);
        EXPECT_EQ(ixtest::checkBLinkTree(ix, hostNo), "");
        f.reopen();

        const FileHeader h = headerOnDisk(f.path);
        ASSERT_NE(h.rootNode, leafRoot);
        const RawNode root = rawNode(f.path, h.rootNode);
        EXPECT_EQ(root.leafFlag, 0);
        ASSERT_EQ(root.keyCount, 2);
        // Separator = the left node's greatest key, then all 0xFF for the right node.
        EXPECT_EQ(Bytes(root.area.begin(), root.area.begin() + 12), pointerEntry(leafRoot, keys[c.left - 1]));
        const NodePos right = get32le(&root.area[12]);
        EXPECT_EQ(Bytes(root.area.begin() + 16, root.area.begin() + 24), allFF(8));

        const RawNode l = rawNode(f.path, leafRoot);
        const RawNode r = rawNode(f.path, right);
        EXPECT_EQ(l.keyCount, c.left);
        EXPECT_EQ(r.keyCount, 9 - c.left);
        EXPECT_EQ(l.bytesUsed, 12 * c.left);
        EXPECT_EQ(r.bytesUsed, 12 * (9 - c.left));
        EXPECT_EQ(rawHighKey(l, h), keys[c.left - 1]);
        EXPECT_EQ(rawHighKey(r, h), allFF(8));
        EXPECT_EQ(l.rightLink, right);
        EXPECT_EQ(l.leftLink, 0u);
        EXPECT_EQ(r.leftLink, leafRoot);
        EXPECT_EQ(r.rightLink, 0u);
        for (int i = 1; i <= 9; ++i) {
            const RawNode& at = i <= c.left ? l : r;
            const int slot = i <= c.left ? i - 1 : i - c.left - 1;
            EXPECT_EQ(Bytes(at.area.begin() + 12 * slot, at.area.begin() + 12 * slot + 12),
                      pointerEntry(100u * i, keys[i - 1]))
                << "key " << i;
        }
    }
}

TEST(InsertSplit, MiddleLeafHandsItsHighKeyAndLinksToTheNewNode) {
    ixcore::Isam ix;
    IndexFiles f(ix, 1);
    f.create({{8, 0, false}});
    // K10..K90 fill one leaf and split it into [K10..K40] and [K50..K90].
    for (int i = 1; i <= 9; ++i) ASSERT_EQ(addKey(ix, hostNo, key("K" + std::to_string(i * 10), 8).data(), i, 0), 0);
    const NodePos left = ixtest::collectLeafKeys(ix, hostNo).front().node;
    const NodePos right = ixtest::collectLeafKeys(ix, hostNo).back().node;
    ASSERT_NE(left, right);
    // Five more keys below K40 overflow the left leaf again.
    for (int i : {11, 12, 13, 14, 15}) ASSERT_EQ(addKey(ix, hostNo, key("K" + std::to_string(i), 8).data(), i, 0), 0);
    EXPECT_EQ(ixtest::checkBLinkTree(ix, hostNo), "");
    f.reopen();

    const FileHeader h = headerOnDisk(f.path);
    const RawNode l = rawNode(f.path, left);
    const NodePos middle = l.rightLink;
    ASSERT_NE(middle, right);
    const RawNode m = rawNode(f.path, middle);
    const RawNode r = rawNode(f.path, right);
    // 9 entries K10 K11 .. K15 K20 K30 K40 split 4 / 5.
    EXPECT_EQ(l.keyCount, 4);
    EXPECT_EQ(rawHighKey(l, h), key("K13", 8));
    EXPECT_EQ(m.keyCount, 5);
    EXPECT_EQ(rawHighKey(m, h), key("K40", 8));
    EXPECT_EQ(m.leftLink, left);
    EXPECT_EQ(m.rightLink, right);
    EXPECT_EQ(r.leftLink, middle);
    const RawNode root = rawNode(f.path, h.rootNode);
    ASSERT_EQ(root.keyCount, 3);
    EXPECT_EQ(Bytes(root.area.begin(), root.area.begin() + 36),
              [&] {
                  Bytes b = pointerEntry(left, key("K13", 8));
                  const Bytes e2 = pointerEntry(middle, key("K40", 8));
                  const Bytes e3 = pointerEntry(right, allFF(8));
                  b.insert(b.end(), e2.begin(), e2.end());
                  b.insert(b.end(), e3.begin(), e3.end());
                  return b;
              }());
}

TEST(InsertSplit, RootSplitsGrowTheTreeALevelAtATime) {
    ixcore::Isam ix;
    IndexFiles f(ix, 1);
    f.create({{8, 0, false}});
    int height = 1;
    uint32_t n = 0;
    while (height < 4) {
        const NodePos oldRoot = f.index()->header.rootNode;
        ++n;
        ASSERT_EQ(addKey(ix, hostNo, ixtest::numberKey(n * 7919u % 100003u, 8).data(), n, 0), 0);
        const NodePos root = f.index()->header.rootNode;
        if (root == oldRoot) continue;
        if (oldRoot == 0) continue;
        ++height;
        // The new root: (separator, old root), (all 0xFF, new right node).
        NodeBuffer* b = getNode(ix, root, f.index());
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->leafFlag, 0);
        ASSERT_EQ(b->keyCount, 2);
        EXPECT_EQ(childOf(ix, b, 1), oldRoot);
        EXPECT_EQ(Bytes(entryKey(ix, b, 2), entryKey(ix, b, 2) + 8), allFF(8));
        EXPECT_EQ(ixtest::checkBLinkTree(ix, hostNo), "") << "after key " << n;
    }
    EXPECT_EQ(leafPairs(ix, hostNo).size(), n);
}

// Lead compression: with P, then F stored against P, inserting X between them
// lets F take more leading bytes from X than it took from P; F is re-encoded
// in place. The expected bytes follow from the format, entry by entry.
TEST(InsertCompression, FollowingEntryIsReencodedAgainstTheNewKey) {
    struct Case {
        const char* name;
        int16_t keyLength;
        uint8_t keyType;
        bool duplicates;
        const char* p;
        const char* fText;
        const char* x;
        Bytes area;
    };
    const Case cases[] = {
        {"lead, pointer layout",
         8,
         keyLeadCompression,
         false,
         "A",
         "ABCDEF",
         "ABCD",
         {0x11, 0, 0, 0, 0, 'A', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
          0x33, 0, 0, 0, 1, 'B', 'C', 'D', ' ', ' ', ' ', ' ',
          0x22, 0, 0, 0, 4, 'E', 'F', ' ', ' '}},
        {"lead, duplicates leaf (no pointer)",
         12,
         keyLeadCompression,
         true,
         "A",
         "ABCDEF",
         "ABCD",
         {0, 'A', ' ', ' ', ' ', ' ', ' ', ' ', ' ', 0, 0, 0, 0x11,
          1, 'B', 'C', 'D', ' ', ' ', ' ', ' ', 0, 0, 0, 0x33,
          4, 'E', 'F', ' ', ' ', 0, 0, 0, 0x22}},
        {"lead and trail",
         8,
         keyLeadCompression | keyTrailCompression,
         false,
         "A",
         "ABCDEF",
         "ABCD",
         {0x11, 0, 0, 0, 0, 7, 'A',
          0x33, 0, 0, 0, 1, 4, 'B', 'C', 'D',
          0x22, 0, 0, 0, 4, 2, 'E', 'F'}},
        // F shares 7 bytes with X, but X's last 6 bytes are left-out pad: F may
        // take only the 2 bytes X really stores.
        {"lead limited by the new key's trail",
         8,
         keyLeadCompression | keyTrailCompression,
         false,
         "A",
         "AB     Z",
         "AB",
         {0x11, 0, 0, 0, 0, 7, 'A',
          0x33, 0, 0, 0, 1, 6, 'B',
          0x22, 0, 0, 0, 2, 0, ' ', ' ', ' ', ' ', ' ', 'Z'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ixcore::Isam ix;
        IndexFiles f(ix);
        f.create({{c.keyLength, c.keyType, c.duplicates}});
        const Bytes p = key(c.p, c.keyLength);
        const Bytes fk = key(c.fText, c.keyLength);
        const Bytes x = key(c.x, c.keyLength);
        ASSERT_EQ(addKey(ix, hostNo, p.data(), 0x11, 0), 0);
        ASSERT_EQ(addKey(ix, hostNo, fk.data(), 0x22, 0), 0);
        ASSERT_EQ(addKey(ix, hostNo, x.data(), 0x33, 0), 0);
        EXPECT_EQ(ixtest::checkBLinkTree(ix, hostNo), "");
        const auto pairs = leafPairs(ix, hostNo);
        ASSERT_EQ(pairs.size(), 3u);
        EXPECT_EQ(pairs[0].second, 0x11u);
        EXPECT_EQ(pairs[1].second, 0x33u);
        EXPECT_EQ(pairs[2].second, 0x22u);
        const int16_t value = c.duplicates ? c.keyLength - 4 : c.keyLength;
        EXPECT_TRUE(std::equal(fk.begin(), fk.begin() + value, pairs[2].first.begin()));
        f.reopen();
        const RawNode n = rawNode(f.path, headerOnDisk(f.path).rootNode);
        EXPECT_EQ(n.keyCount, 3);
        ASSERT_EQ(n.bytesUsed, c.area.size());
        EXPECT_EQ(Bytes(n.area.begin(), n.area.begin() + static_cast<long>(c.area.size())), c.area);
    }
}

// Lead and trail compression: P, then F stored against P with lead 4; the new
// key K between them shares those 4 bytes with F, but stores only its first
// byte, the other 5 being left-out pad. F must not keep lead 4 against K: it
// is re-encoded with lead 1 and stores the 3 pad bytes again. Removing K
// afterwards then gives F back its place against P, byte for byte.
TEST(InsertCompression, FollowingEntryTakesNoneOfTheNewKeysLeftOutPad) {
    struct Case {
        const char* name;
        bool duplicates;
        Bytes afterInsert;
        Bytes afterRemoval;
    };
    const Bytes p = {0x41, 0x20, 0x20, 0x20, 0x05, 0x20};
    const Bytes k = {0x41, 0x20, 0x20, 0x20, 0x20, 0x20};
    const Bytes fk = {0x41, 0x20, 0x20, 0x20, 0x21, 0x00};
    const Case cases[] = {
        {"pointer layout",
         false,
         {0x11, 0, 0, 0, 0, 1, 0x41, 0x20, 0x20, 0x20, 0x05,
          0x33, 0, 0, 0, 1, 5,
          0x22, 0, 0, 0, 1, 0, 0x20, 0x20, 0x20, 0x21, 0x00},
         {0x11, 0, 0, 0, 0, 1, 0x41, 0x20, 0x20, 0x20, 0x05,
          0x22, 0, 0, 0, 1, 0, 0x20, 0x20, 0x20, 0x21, 0x00}},
        {"duplicates leaf (no pointer)",
         true,
         {0, 1, 0x41, 0x20, 0x20, 0x20, 0x05, 0, 0, 0, 0x11,
          1, 5, 0, 0, 0, 0x33,
          1, 0, 0x20, 0x20, 0x20, 0x21, 0x00, 0, 0, 0, 0x22},
         {0, 1, 0x41, 0x20, 0x20, 0x20, 0x05, 0, 0, 0, 0x11,
          1, 0, 0x20, 0x20, 0x20, 0x21, 0x00, 0, 0, 0, 0x22}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int16_t keyLength = c.duplicates ? 10 : 6;
        auto full = [&](const Bytes& value) {
            Bytes b = value;
            b.resize(static_cast<size_t>(keyLength), 0);
            return b;
        };
        ixcore::Isam ix;
        IndexFiles f(ix);
        f.create({{keyLength, keyLeadCompression | keyTrailCompression, c.duplicates}});
        ASSERT_EQ(addKey(ix, hostNo, full(p).data(), 0x11, 0), 0);
        ASSERT_EQ(addKey(ix, hostNo, full(fk).data(), 0x22, 0), 0);
        ASSERT_EQ(addKey(ix, hostNo, full(k).data(), 0x33, 0), 0);
        EXPECT_EQ(ixtest::checkBLinkTree(ix, hostNo), "");
        auto values = [&] {
            std::vector<std::pair<Bytes, uint32_t>> out;
            for (const auto& [key, pos] : leafPairs(ix, hostNo))
                out.push_back({Bytes(key.begin(), key.begin() + 6), pos});
            return out;
        };
        EXPECT_EQ(keyListDifference(values(), {{p, 0x11}, {k, 0x33}, {fk, 0x22}}), "");
        f.reopen();
        RawNode n = rawNode(f.path, headerOnDisk(f.path).rootNode);
        EXPECT_EQ(n.keyCount, 3);
        ASSERT_EQ(n.bytesUsed, c.afterInsert.size());
        EXPECT_EQ(Bytes(n.area.begin(), n.area.begin() + static_cast<long>(c.afterInsert.size())), c.afterInsert);

        ASSERT_EQ(deleteKey(ix, hostNo, full(k).data(), 0x33), 0) << ix.ioError;
        EXPECT_EQ(ixtest::checkBLinkTree(ix, hostNo), "");
        EXPECT_EQ(keyListDifference(values(), {{p, 0x11}, {fk, 0x22}}), "");
        EXPECT_EQ(findEqual(ix, hostNo, full(fk).data()), c.duplicates ? 0u : 0x22u);
        f.reopen();
        n = rawNode(f.path, headerOnDisk(f.path).rootNode);
        EXPECT_EQ(n.keyCount, 2);
        ASSERT_EQ(n.bytesUsed, c.afterRemoval.size());
        EXPECT_EQ(Bytes(n.area.begin(), n.area.begin() + static_cast<long>(c.afterRemoval.size())), c.afterRemoval);
    }
}

// The entry that stores its left-out lead bytes again may be the one that
// makes the leaf overflow: the leaf then splits as after any insertion, and
// every key is still found, before and after the new key is removed again.
TEST(InsertCompression, FollowingEntryGrowingPastTheLimitSplitsTheLeaf) {
    ixcore::Isam ix;
    IndexFiles f(ix, 1);
    f.create({{24, keyLeadCompression | keyTrailCompression, false}});
    ASSERT_EQ(f.index()->header.leafMaxBytes, 64);
    auto value = [](char first, uint8_t at21, uint8_t rest) {
        Bytes v(24, padChar);
        v[0] = static_cast<uint8_t>(first);
        v[21] = at21;
        v[22] = v[23] = rest;
        return v;
    };
    // P 28 bytes (trail 2), F 9 (lead 21 against P), G 7: 44 of 64.
    const std::vector<std::pair<Bytes, uint32_t>> before = {
        {value('A', 0x05, padChar), 0x10}, {value('A', '!', 0), 0x20}, {value('Z', padChar, padChar), 0x30}};
    for (const auto& [v, pos] : before) ASSERT_EQ(addKey(ix, hostNo, v.data(), pos, 0), 0);
    const NodePos leaf = f.index()->header.rootNode;
    ASSERT_EQ(ixtest::checkBLinkTree(ix, hostNo), "");
    ASSERT_EQ(f.index()->header.rootNode, leaf);

    // K is 6 bytes (lead 1, trail 23) and would fit; F storing its 20 pad
    // bytes again does not.
    const Bytes k = value('A', padChar, padChar);
    ASSERT_EQ(addKey(ix, hostNo, k.data(), 0x40, 0), 0);
    EXPECT_EQ(ixtest::checkBLinkTree(ix, hostNo), "");
    EXPECT_NE(f.index()->header.rootNode, leaf) << "the leaf did not split";
    const std::vector<std::pair<Bytes, uint32_t>> all = {before[0], {k, 0x40}, before[1], before[2]};
    EXPECT_EQ(keyListDifference(leafPairs(ix, hostNo), all), "");
    for (const auto& [v, pos] : all) EXPECT_EQ(findEqual(ix, hostNo, v.data()), pos) << hexKey(v);

    ASSERT_EQ(deleteKey(ix, hostNo, k.data(), 0x40), 0) << ix.ioError;
    EXPECT_EQ(ixtest::checkBLinkTree(ix, hostNo), "");
    EXPECT_EQ(keyListDifference(leafPairs(ix, hostNo), before), "");
    for (const auto& [v, pos] : before) EXPECT_EQ(findEqual(ix, hostNo, v.data()), pos) << hexKey(v);
}

// ixcheck, on a set of our own whose index compresses: sound as insertion
// leaves it, and damaged once the following entry is put back to lead 4
// against the new key's 5 left-out pad bytes (what insertion wrote before).
TEST(InsertCompression, IxcheckReportsALeadIntoTheEntryBeforesPad) {
    ixcore::Isam ix;
    ixtest::TempDir tmp;
    const std::string set = tmp / "PADS";
    {
        ixtest::resetLibrary(ix);
        ASSERT_EQ(startIsam(ix, boardNodeBuffers, boardFileNumbers, boardSectorsPerNode), 0);
        ixcore::BoardSets sets;
        ixtest::openLockFile(ix, sets, tmp.path);
        ixtest::TestSet t(set, 16, {{{1, 6, 0}}}, {ixtest::indexOf({{1, 6, 0}}, false, false, ' ')});
        t.indexes[0].keyType = keyLeadCompression | keyTrailCompression;
        ASSERT_EQ(createFileSet(ix, &t.def), 0) << ix.isamError;
        static uint8_t record[16];
        for (const Bytes& k : {Bytes{0x41, 0x20, 0x20, 0x20, 0x05, 0x20}, Bytes{0x41, 0x20, 0x20, 0x20, 0x21, 0x00},
                               Bytes{0x41, 0x20, 0x20, 0x20, 0x20, 0x20}}) {
            std::memset(record, 'r', sizeof record);
            std::memcpy(record + 1, k.data(), k.size());
            ASSERT_EQ(addRecord(ix, t.def.assignedFileNo, record), 0) << ix.isamError;
        }
        ixtest::resetLibrary(ix);
    }
    ixtest::RunResult r = ixtest::runProgram(ixtest::toolPath("ixcheck"), {set}, "");
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

    const std::string idx = set + ".IDX";
    Bytes bytes = ixtest::readFile(idx);
    FileHeader h;
    decodeHeader(bytes.data(), h);
    uint8_t* node = bytes.data() + h.rootNode;
    // P (11 bytes), K (6), then F: pointer, lead 1, trail 0, 5 text bytes.
    ASSERT_EQ(get16le(node + 10), 28);
    uint8_t* f = node + nodeHeaderSize + 17;
    ASSERT_EQ(f[4], 1);
    const uint8_t broken[] = {4, 0, 0x21, 0x00};
    std::memcpy(f + 4, broken, sizeof broken);
    put16le(node + 10, 25);
    ixtest::writeFile(idx, bytes);
    r = ixtest::runProgram(ixtest::toolPath("ixcheck"), {set}, "");
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("entry 3: leadCount 4 takes bytes the entry before left out as padding (its trailCount is 5)"),
              std::string::npos)
        << r.out;
}

// Compressed entries differ in size: splitting this leaf of five at n / 2
// would hand the right node 67 bytes (its first entry stored again in full)
// against a limit of 64, its entries running into its high key. The split
// moves to the nearest point where both halves fit.
TEST(InsertCompression, SplitPointMovesSoThatBothHalvesFit) {
    ixcore::Isam ix;
    IndexFiles f(ix, 1);
    f.create({{24, keyLeadCompression | keyTrailCompression, false}});
    ASSERT_EQ(f.index()->header.leafMaxBytes, 64);
    const std::string x23(23, 'X');
    const std::vector<std::string> texts = {"A", "AA", "C" + x23, "C" + x23.substr(0, 22) + "Y"};
    // Sizes 7, 7, 30, 7: 51 bytes; then "B..." (30 bytes) goes third.
    for (size_t i = 0; i < texts.size(); ++i)
        ASSERT_EQ(addKey(ix, hostNo, key(texts[i], 24).data(), 16u * (i + 1), 0), 0);
    const NodePos leaf = f.index()->header.rootNode;
    ASSERT_EQ(addKey(ix, hostNo, key("B" + std::string(23, 'Z'), 24).data(), 80, 0), 0);
    EXPECT_EQ(ixtest::checkBLinkTree(ix, hostNo), "");
    const auto pairs = leafPairs(ix, hostNo);
    ASSERT_EQ(pairs.size(), 5u);
    EXPECT_EQ(pairs[2].first, key("B" + std::string(23, 'Z'), 24));
    EXPECT_EQ(pairs[3].first, key(texts[2], 24));
    EXPECT_EQ(pairs[4].first, key(texts[3], 24));
    f.reopen();
    const FileHeader h = headerOnDisk(f.path);
    const RawNode l = rawNode(f.path, leaf);
    const RawNode r = rawNode(f.path, l.rightLink);
    EXPECT_EQ(l.keyCount, 3);
    EXPECT_EQ(l.bytesUsed, 44);
    EXPECT_EQ(rawHighKey(l, h), key("B" + std::string(23, 'Z'), 24));
    EXPECT_EQ(r.keyCount, 2);
    EXPECT_EQ(r.bytesUsed, 37);
    EXPECT_EQ(rawHighKey(r, h), allFF(24));
}

// packsolo takes a new node from the free-node list first; a head not marked
// free is error 301, and the full leaf that needed the node is left as it was.
TEST(InsertNewNode, DamagedFreeListHeadIsRefusedAndChangesNothing) {
    ixcore::Isam ix;
    IndexFiles f(ix, 1);
    ixtest::IndexLayout layout;
    for (int i = 1; i <= 8; ++i) layout.keys.push_back({key("K" + std::to_string(i), 8), 16u * i});
    ixtest::IndexFileOptions options;
    options.nodeSize = 128;
    options.freeNodes = 1;
    options.fileMode = openMode;
    ixtest::BuiltFile built = ixtest::buildIndexFile(f.path, {layout}, options);
    const uint32_t head = built.fileSize - 128;
    Bytes node = ixtest::readNodeBytes(f.path, head, 128);
    put32le(&node[4], 0);   // leftLink: no longer marked free
    ixtest::writeNodeBytes(f.path, head, node);
    f.open();
    ASSERT_EQ(f.index()->header.freeListHead, head);
    const auto before = leafPairs(ix, hostNo);
    const Bytes k = key("K0", 8);
    if constexpr (multiUser) {
        // packnet never reads the list: the file grows instead.
        EXPECT_EQ(addKey(ix, hostNo, k.data(), 1, 0), 0);
        // The split's right node at the old end, the new root after it.
        EXPECT_EQ(f.index()->header.rootNode, built.fileSize + 128);
    } else {
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_EQ(addKey(ix, hostNo, k.data(), 1, 0), FREE_NODE_DAMAGED);
            EXPECT_EQ(ix.ioError, FREE_NODE_DAMAGED);
            EXPECT_EQ(ixtest::checkBLinkTree(ix, hostNo), "");
            EXPECT_EQ(leafPairs(ix, hostNo), before);
        }
        EXPECT_EQ(f.index()->header.freeListHead, head);
    }
}

// The space index of a variable-length data file lives in the file itself:
// each new node is a space of its own, headed FB FB, nodeSize, nodeSize.
TEST(InsertNewNode, VariableLengthFileNodesAreMarkedSpaces) {
    ixcore::Isam ix;
    IndexFiles f(ix, 1);
    const std::string varPath = f.dir / "VAR.DAT";
    constexpr FileNo var = 3;
    ASSERT_EQ(createDataFile(ix, var, varPath.c_str(), 20, 0, modePermanent | modeVariable), 0);
    ASSERT_EQ(closeFile(ix, var, 0), 0);
    ASSERT_EQ(openFile(ix, var, varPath.c_str(), openMode | modeVariable), 0);
    const uint16_t nodeSize = ix.fileTable[var].header.nodeSize;
    ASSERT_EQ(nodeSize, 128);
    for (uint32_t i = 1; i <= 60; ++i) {
        Bytes k(6, 0);
        put16be(k.data(), static_cast<uint16_t>(i * 37 % 50 + 10));
        ASSERT_EQ(addKey(ix, var, k.data(), 1000 + 20 * i, 0), 0) << i;
    }
    EXPECT_EQ(ixtest::checkBLinkTree(ix, var), "");
    EXPECT_EQ(leafPairs(ix, var).size(), 60u);
    std::set<NodePos> nodes;
    for (const ixtest::LeafEntry& e : ixtest::collectLeafKeys(ix, var)) nodes.insert(e.node);
    nodes.insert(ix.fileTable[var].header.rootNode);
    ASSERT_GE(nodes.size(), 4u);
    const uint32_t end = ix.fileTable[var].header.logicalEnd;
    ASSERT_EQ(closeFile(ix, var, 0), 0);
    const Bytes file = ixtest::readFile(varPath);
    ASSERT_GE(file.size(), end + 1u);
    // Spaces back to back from the header area (one node) to the end.
    uint32_t spaces = 0;
    for (uint32_t at = nodeSize; at <= end; at += 6u + nodeSize, ++spaces) {
        EXPECT_EQ(get16le(&file[at]), markNode) << "space at " << at;
        EXPECT_EQ(get16le(&file[at + 2]), nodeSize);
        EXPECT_EQ(get16le(&file[at + 4]), nodeSize);
        EXPECT_TRUE(spaces > 0 || at + 6 == *nodes.begin());
    }
    EXPECT_EQ((end + 1u - nodeSize) % (6u + nodeSize), 0u);
    EXPECT_GE(spaces, nodes.size());
    for (NodePos pos : nodes) EXPECT_EQ((pos - nodeSize - 6u) % (6u + nodeSize), 0u) << pos;
}

// 128-byte nodes and 34-byte keys leave 3 entries per interior node and 2 per
// leaf: ascending keys reach 10 interior levels within a few thousand.
TEST(InsertDepth, TenthInteriorLevelStopsTheProgram) {
    ixcore::Isam ix;
    IndexFiles f(ix, 1, 3);
    f.create({{34, 0, false}});
    ASSERT_EQ(f.index()->header.interiorMaxEntries, 3);
    auto height = [&] {
        int levels = 0;
        for (NodePos node = f.index()->header.rootNode; node != 0;) {
            NodeBuffer* b = getNode(ix, node, f.index());
            if (b == nullptr) return -1;
            ++levels;
            node = b->leafFlag != 0 ? 0 : childOf(ix, b, 1);
        }
        return levels;
    };
    uint32_t n = 0;
    while (height() < 11 && n < 100000) {
        ++n;
        ASSERT_EQ(addKey(ix, hostNo, ixtest::numberKey(n, 34).data(), n, 0), 0);
    }
    ASSERT_EQ(height(), 11) << "after " << n << " keys";
    EXPECT_EQ(ixtest::checkBLinkTree(ix, hostNo), "");
    const Bytes next = ixtest::numberKey(n + 1, 34);
    EXPECT_EQ(ixtest::expectFatalStop(FATAL_TOO_DEEP, [&] { addKey(ix, hostNo, next.data(), n + 1, 0); }), "");
    // Deletion records its path only where it reclaims nodes.
    const Bytes first = ixtest::numberKey(1, 34);
    if constexpr (multiUser) {
        EXPECT_EQ(deleteKey(ix, hostNo, first.data(), 1), 0);
    } else {
        EXPECT_EQ(ixtest::expectFatalStop(FATAL_TOO_DEEP, [&] { deleteKey(ix, hostNo, first.data(), 1); }), "");
    }
}

// packnet writes every node at once: a write that fails at any step of a
// split is reported, gives up every lock, and leaves a tree that is valid on
// disk and can be closed, holding every earlier key.
TEST(InsertFailure, FailedWriteAtEachStepOfASplitReleasesEverything) {
    if constexpr (!multiUser) {
        GTEST_SKIP() << "packsolo writes nodes only when buffers are reused or closed";
    }
    struct Case {
        const char* name;
        std::vector<int> setup;
        int writes;
    };
    const Case cases[] = {
        // Two leaves, the left one full: the next key splits it, touching the
        // header, both halves, the right neighbour and the parent.
        {"leaf under a parent", {10, 20, 30, 40, 50, 60, 70, 80, 90, 11, 12, 13, 14}, 5},
        // One full leaf root: the header and both halves, then the new root's
        // header, its node and the header naming it.
        {"leaf root", {10, 20, 30, 40, 50, 60, 70, 80}, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool sawSuccess = false;
        int failures = 0;
        for (uint32_t nth = 1; nth <= 20 && !sawSuccess; ++nth) {
            SCOPED_TRACE("failing write " + std::to_string(nth));
            ixcore::Isam ix;
            IndexFiles f(ix, 1);
            f.create({{8, 0, false}});
            std::vector<std::pair<Bytes, uint32_t>> keys;
            for (int i : c.setup) {
                keys.push_back({key("K" + std::to_string(i), 8), static_cast<uint32_t>(i)});
                ASSERT_EQ(addKey(ix, hostNo, keys.back().first.data(), keys.back().second, 0), 0);
            }
            const Bytes extra = key("K15", 8);
            injectDosFault(DosOp::write, nth);
            const int16_t r = addKey(ix, hostNo, extra.data(), 15, 0);
            clearDosFaults();
            if (r == 0) {
                sawSuccess = true;
            } else {
                ++failures;
                EXPECT_EQ(r, WRITE_SHORT);
                EXPECT_EQ(ix.ioError, WRITE_SHORT);
            }
            EXPECT_TRUE(heldIndexLocks(f).empty());
            f.reopen();
            EXPECT_EQ(searchable(ix, hostNo), "");
            auto present = leafPairs(ix, hostNo);
            for (const auto& k : keys)
                EXPECT_TRUE(std::find(present.begin(), present.end(), k) != present.end()) << "lost a key";
            if (r == 0) {
                EXPECT_EQ(present.size(), keys.size() + 1);
                EXPECT_EQ(ixtest::checkBLinkTree(ix, hostNo), "");
            }
            // Whatever the failure left, the next insertions go on from it.
            for (int i = 100; i < 120; ++i)
                ASSERT_EQ(addKey(ix, hostNo, key("K" + std::to_string(i), 8).data(), static_cast<uint32_t>(i), 0), 0);
            EXPECT_EQ(searchable(ix, hostNo), "");
        }
        EXPECT_TRUE(sawSuccess);
        EXPECT_EQ(failures, c.writes);
    }
}

// A lock refused for good (held by another process for longer than the
// retries) fails the insertion with 50 and leaves nothing of ours held.
TEST(InsertFailure, RefusedLocksGiveUpTheLocksAlreadyTaken) {
    if constexpr (!multiUser) {
        GTEST_SKIP() << "packsolo takes no locks";
    }
    struct Case {
        const char* name;
        bool holdHeader;   // else the parent of the leaf that splits
    };
    for (const Case c : {Case{"header lock (new node)", true}, Case{"parent lock (climb)", false}}) {
        SCOPED_TRACE(c.name);
        ixcore::Isam ix;
        IndexFiles f(ix, 1);
        f.create({{8, 0, false}});
        for (int i = 1; i <= 9; ++i)
            ASSERT_EQ(addKey(ix, hostNo, key("K" + std::to_string(i * 10), 8).data(), i, 0), 0);
        for (int i : {11, 12, 13, 14}) ASSERT_EQ(addKey(ix, hostNo, key("K" + std::to_string(i), 8).data(), i, 0), 0);
        const auto before = leafPairs(ix, hostNo);
        const uint32_t held = lockByteAddress(f.index(), c.holdHeader ? 0 : f.index()->header.rootNode);

        // Another process holds the byte until told to let go.
        int ready[2], done[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(done), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            const int16_t h = dosOpen(f.lockPath.c_str(), DosAccess::readWrite, DosSharing::noLock);
            const char ok = (h >= 0 && dosLockByte(h, held) == DosLockResult::done) ? 'y' : 'n';
            if (::write(ready[1], &ok, 1) != 1) ::_exit(2);
            char go;
            if (::read(done[0], &go, 1) < 0) ::_exit(3);
            ::_exit(0);
        }
        char ok = 'n';
        ASSERT_EQ(::read(ready[0], &ok, 1), 1);
        ASSERT_EQ(ok, 'y');
        EXPECT_EQ(addKey(ix, hostNo, key("K15", 8).data(), 15, 0), LOCK_NODE_FAILED);
        EXPECT_EQ(ix.ioError, LOCK_NODE_FAILED);
        if (::write(done[1], "x", 1) != 1) ADD_FAILURE();
        int status = 0;
        ::waitpid(child, &status, 0);
        for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
        EXPECT_TRUE(heldIndexLocks(f).empty());
        f.reopen();
        EXPECT_EQ(searchable(ix, hostNo), "");
        const auto after = leafPairs(ix, hostNo);
        for (const auto& k : before) EXPECT_TRUE(std::find(after.begin(), after.end(), k) != after.end());
        // With the parent's lock refused the split itself was done: the key
        // is there, its new node reached through the right links only.
        EXPECT_EQ(addKey(ix, hostNo, key("K15", 8).data(), 15, 0), c.holdHeader ? 0 : KEY_EXISTS);
        EXPECT_EQ(searchable(ix, hostNo), "");
        if (c.holdHeader) {
            EXPECT_EQ(ixtest::checkBLinkTree(ix, hostNo), "");
        }
    }
}

// Processes insert interleaved keys into one shared index at once, from an
// empty index (they race for the first root) through many levels: 30-byte
// keys in 128-byte nodes leave 2 entries per leaf and 3 per interior node, so
// the root is replaced again and again while a refused lock holds one process
// back for a second. Every key must be in the tree and the tree sound.
TEST(InsertConcurrent, ProcessesInsertingAtOnceLeaveAValidTreeWithEveryKey) {
    ixcore::Isam ix;
    if constexpr (!multiUser) {
        GTEST_SKIP() << "packsolo works alone on its files";
    }
    constexpr uint32_t processes = 3;
    constexpr uint32_t perProcess = 300;
    constexpr int16_t keyLength = 30;
    auto keyOf = [](uint32_t v) { return ixtest::numberKey(v * 2654435761u, keyLength); };
    ixtest::TempDir dir;
    const std::string lockPath = dir / "LOCK.DAT";
    const std::string path = dir / "TREE.IDX";
    {
        ixtest::LibrarySession s(ix, 12, 22, 1);
        ASSERT_EQ(createDataFile(ix, 0, lockPath.c_str(), 128, 0, openMode), 0);
        ASSERT_EQ(closeFile(ix, 0, 0), 0);
        ASSERT_EQ(createIndexFile(ix, hostNo, path.c_str(), keyLength, 0, 0, 0, 0, openMode), 0);
        ASSERT_EQ(closeFile(ix, hostNo, 0), 0);
    }

    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (uint32_t w = 0; w < processes; ++w) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(go[1]);
            char start;
            if (::read(go[0], &start, 1) < 0) ::_exit(3);
            if (initFileTables(ix, 12, 22, 1) != 0) ::_exit(4);
            if (openFile(ix, 0, lockPath.c_str(), openMode) != 0) ::_exit(5);
            if (openFile(ix, hostNo, path.c_str(), openMode) != 0) ::_exit(6);
            std::mt19937 rng(w + 1);
            std::vector<uint32_t> mine;
            for (uint32_t i = 0; i < perProcess; ++i) mine.push_back(processes * i + w + 1);
            std::shuffle(mine.begin(), mine.end(), rng);
            for (uint32_t v : mine) {
                if (addKey(ix, hostNo, keyOf(v).data(), v, 0) != 0) ::_exit(10);
            }
            if (closeFile(ix, hostNo, 0) != 0 || closeFile(ix, 0, 0) != 0) ::_exit(7);
            ::_exit(0);
        }
        children.push_back(child);
    }
    ::close(go[0]);
    ::close(go[1]);   // the children read end-of-file and start together
    for (pid_t c : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(c, &status, 0), c);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }

    ixtest::LibrarySession s(ix, 12, 22, 1);
    ASSERT_EQ(openFile(ix, 0, lockPath.c_str(), openMode), 0);
    ASSERT_EQ(openFile(ix, hostNo, path.c_str(), openMode), 0);
    EXPECT_EQ(ixtest::checkBLinkTree(ix, hostNo), "");
    std::vector<std::pair<Bytes, uint32_t>> expected;
    for (uint32_t v = 1; v <= processes * perProcess; ++v) expected.push_back({keyOf(v), v});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keyListDifference(leafPairs(ix, hostNo), expected), "");
    EXPECT_EQ(searchable(ix, hostNo), "");
    ASSERT_EQ(closeFile(ix, hostNo, 0), 0);
    ASSERT_EQ(closeFile(ix, 0, 0), 0);
}

}  // namespace
}  // namespace ixtest
