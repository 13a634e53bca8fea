// SPDX-License-Identifier: MIT
// Tests of the node buffer pool: reuse order, use stamps across the wrap,
// write-through and write-back per build, re-reads of shared nodes, the root,
// failed transfers and the pool's fatal stops.
#include <gtest/gtest.h>

#include "files/build.h"
#include "files/bytes.h"
#include "files/errors.h"
#include "files/file_control.h"
#include "files/file_io.h"
#include "index/node.h"
#include "index/pool.h"
#include "locks/byte_locks.h"
#include "platform/dos.h"
#include "support/index_builder.h"

using namespace ixcore;
using ixtest::Bytes;
using ixtest::IndexLayout;
using ixtest::IndexTestFile;

namespace {

// One index of `leaves` leaves of 2 keys each (4-byte keys 1, 2, 3, ...).
IndexLayout leafChain(int leaves) {
    IndexLayout L;
    L.keyLength = 4;
    // Leaf n, counted from 0, holds keys 2n + 1 and 2n + 2, so leaf 1 starts with key 3. The value
    // paired with key i is 130 + 26 * i, which is 156 for key 1.
    for (int i = 1; i <= 2 * leaves; ++i)
        L.keys.push_back({ixtest::numberKey(static_cast<uint32_t>(i), 4), 130u + 26u * static_cast<uint32_t>(i)});
    L.leafFill = 2;
    return L;
}

// Pointer subtraction gives the place in the pool, so b must be non-null and point into
// ix.nodePool.
int poolIndex(IndexLayer& ix, const NodeBuffer* b) { return static_cast<int>(b - ix.nodePool); }

constexpr uint16_t sharedMode = modeShared | modePermanent;

}  // namespace

TEST(PoolReuse, LeastRecentlyStampedBufferGoesFirst) {
    ixcore::IndexLayer ix;
    // Twenty leaves are just enough: 12 fill the pool, 6 replace the oldest ones and the last 2
    // settle the equal stamps.
    IndexTestFile f(ix, {leafChain(20)}, modePermanent);
    const std::vector<uint32_t>& leaves = f.built.indexes[0].levels[0];
    ASSERT_EQ(ix.bufferCount, 12);
    // Free buffers (stamp 0) are taken in pool order.
    for (int i = 0; i < 12; ++i) {
        NodeBuffer* b = getNode(ix, leaves[static_cast<size_t>(i)], f.index());
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(poolIndex(ix, b), i);
        EXPECT_EQ(b->nodePos, leaves[static_cast<size_t>(i)]);
    }
    // Hits in an unshared file come from the pool and renew the stamp.
    resetDosCounters();
    // These lookups leave buffers 0 to 5 newer than 6 to 11 although they were filled earlier,
    // which tells reuse by last use from reuse by time of loading.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(poolIndex(ix, getNode(ix, leaves[static_cast<size_t>(i)], f.index())), i);
    EXPECT_EQ(dosCounters.reads, 0u);
    // Leaves 6..11 are now the oldest, in that order.
    for (int i = 12; i < 18; ++i) {
        NodeBuffer* b = getNode(ix, leaves[static_cast<size_t>(i)], f.index());
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(poolIndex(ix, b), i - 6);
    }
    EXPECT_EQ(dosCounters.reads, 6u);
    // Equal stamps: the buffer earlier in the pool.
    ix.nodePool[9].lastUse = 1;
    // Stamp 1 is older than the others now in use, while 0 would mark a free buffer. Buffer 4 goes
    // first and gets a fresh stamp, which leaves 9 as the oldest for leaf 19. Leaf 18 thereby
    // displaces leaf 4, whose later lookup goes to buffer 0.
    ix.nodePool[4].lastUse = 1;
    EXPECT_EQ(poolIndex(ix, getNode(ix, leaves[18], f.index())), 4);
    EXPECT_EQ(poolIndex(ix, getNode(ix, leaves[19], f.index())), 9);
    // The node the reused buffer held is read again when asked for.
    EXPECT_EQ(poolIndex(ix, getNode(ix, leaves[4], f.index())), 0);
}

TEST(PoolStamps, WrapShiftsOrRenumbersKeepingTheOrder) {
    struct Case {
        const char* what;
        std::vector<uint16_t> before;  // stamps of buffers 0..
        int stamped;                   // the buffer given the new stamp
        std::vector<uint16_t> after;
        uint16_t counter;
    };
    // In the first row the oldest used stamp, 100, becomes 1, so 99 comes off the used stamps:
    // 65535 gives 65436, and the new stamp is 65437. With an oldest stamp of 1 a shift makes no
    // room, so used stamps are replaced by their ranks: 1, 9, 700 and 65535 become 1, 2, 3 and 4,
    // and the new one is 5. A free buffer keeps its 0 unless it is the one being stamped.
    const Case cases[] = {
        {"oldest 100: shift by 99", {0, 100, 65535, 300, 65000}, 0, {65437, 1, 65436, 201, 64901}, 65437},
        {"stamped buffer among the old", {50, 51, 65535}, 1, {1, 65487, 65486}, 65487},
        {"oldest already 1: renumber densely", {1, 9, 65535, 0, 700}, 3, {1, 2, 4, 5, 3}, 5},
        {"renumber with the stamped buffer's old stamp", {1, 2, 65535, 40000}, 0, {5, 2, 4, 3}, 5},
        {"no used buffer", {0, 0, 0}, 2, {0, 0, 2}, 2},
    };
    for (const Case& c : cases) {
        ixcore::IndexLayer ix;
        ixtest::LibrarySession session(ix, static_cast<int16_t>(c.before.size()));
        for (size_t i = 0; i < c.before.size(); ++i) ix.nodePool[i].lastUse = c.before[i];
        // One more increment of this 16-bit counter would give 0, the mark of a free buffer, so
        // stampNode has to make room first.
        ix.nodeUseCounter = 65535;
        // The stamped buffer's old stamp still takes part in the renumbering: in the fourth row it
        // holds rank 1, so 2, 40000 and 65535 become 2, 3 and 4, and the buffer itself ends at 5.
        stampNode(ix, &ix.nodePool[c.stamped]);
        std::vector<uint16_t> got;
        for (size_t i = 0; i < c.before.size(); ++i) got.push_back(ix.nodePool[i].lastUse);
        EXPECT_EQ(got, c.after) << c.what;
        EXPECT_EQ(ix.nodeUseCounter, c.counter) << c.what;
    }
}

// Through the wrap the reuse order stays least recently used.
TEST(PoolStamps, ReuseOrderSurvivesTheWrap) {
    ixcore::IndexLayer ix;
    IndexTestFile f(ix, {leafChain(14)}, modePermanent);
    const std::vector<uint32_t>& leaves = f.built.indexes[0].levels[0];
    ix.nodeUseCounter = 65530;
    for (int i = 0; i < 12; ++i) ASSERT_NE(getNode(ix, leaves[static_cast<size_t>(i)], f.index()), nullptr);
    EXPECT_LT(ix.nodeUseCounter, 65530);  // wrapped
    // A buffer in use with stamp 0 would look free and be taken ahead of older ones.
    for (int i = 0; i < 12; ++i) EXPECT_NE(ix.nodePool[i].lastUse, 0);
    // Buffer 0 (stamped before the wrap) is still the oldest, then buffer 1.
    EXPECT_EQ(poolIndex(ix, getNode(ix, leaves[12], f.index())), 0);
    EXPECT_EQ(poolIndex(ix, getNode(ix, leaves[13], f.index())), 1);
    EXPECT_EQ(poolIndex(ix, getNode(ix, leaves[0], f.index())), 2);
}

TEST(PoolWrites, ChangedNodeReachesTheDiskPerBuild) {
    ixcore::IndexLayer ix;
    IndexTestFile f(ix, {leafChain(14)}, modePermanent);
    const std::vector<uint32_t>& leaves = f.built.indexes[0].levels[0];
    const Bytes original = ixtest::readNodeBytes(f.path, leaves[0], 1024);
    NodeBuffer* b = getNode(ix, leaves[0], f.index());
    ASSERT_NE(b, nullptr);
    b->entryArea[4] = 0x77;  // first key's first byte
    resetDosCounters();
    ASSERT_EQ(putNode(ix, b, 1), 0);
    Bytes expected = original;
    expected[14 + 4] = 0x77;
    put16le(&expected[8], 1);
    if constexpr (multiUser) {
        // Written through at once; an unshared file keeps the buffer as a copy.
        EXPECT_EQ(dosCounters.writes, 1u);
        EXPECT_FALSE(b->dirty);
        EXPECT_EQ(ixtest::readNodeBytes(f.path, leaves[0], 1024), expected);
        EXPECT_EQ(getNode(ix, leaves[0], f.index()), b);
    } else {
        // Kept until the buffer is reused.
        EXPECT_EQ(dosCounters.writes, 0u);
        EXPECT_TRUE(b->dirty);
        EXPECT_EQ(ixtest::readNodeBytes(f.path, leaves[0], 1024), original);
        EXPECT_EQ(getNode(ix, leaves[0], f.index()), b);  // a hit on a changed node is normal here
        for (int i = 1; i <= 12; ++i) ASSERT_NE(getNode(ix, leaves[static_cast<size_t>(i)], f.index()), nullptr);
        EXPECT_EQ(dosCounters.writes, 1u);
        EXPECT_EQ(ixtest::readNodeBytes(f.path, leaves[0], 1024), expected);
    }
    // Either way the node reads back as changed.
    for (int i = 1; i <= 12; ++i) ASSERT_NE(getNode(ix, leaves[static_cast<size_t>(i)], f.index()), nullptr);
    b = getNode(ix, leaves[0], f.index());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->keyCount, 1);
    EXPECT_EQ(b->entryArea[4], 0x77);
}

TEST(PoolWrites, CloseWritesBackAndFreesTheFilesBuffers) {
    // Two index files: closing one leaves the other's buffers alone.
    IndexLayout two = leafChain(3);
    ixcore::IndexLayer ix;
    IndexTestFile f(ix, {leafChain(3), two}, modePermanent);
    const std::string otherPath = f.dir / "OTHER.IDX";
    const ixtest::BuiltFile other = ixtest::buildIndexFile(otherPath, {leafChain(2)});
    ASSERT_EQ(openFile(ix, 5, otherPath.c_str(), modePermanent), 0);
    NodeBuffer* kept = getNode(ix, other.indexes[0].root, &ix.fileTable[5]);
    ASSERT_NE(kept, nullptr);

    const uint32_t hostLeaf = f.built.indexes[0].levels[0][1];
    const uint32_t memberLeaf = f.built.indexes[1].levels[0][2];
    // Marking comes before the changes because a close that finds a changed node in an unmarked
    // file is a fatal stop, as the next test shows.
    ASSERT_EQ(markUpdated(ix, f.index()), 0);
    NodeBuffer* a = getNode(ix, hostLeaf, f.index(0));
    ASSERT_NE(a, nullptr);
    a->entryArea[4] = 0x55;
    ASSERT_EQ(putNode(ix, a, 2), 0);
    NodeBuffer* m = getNode(ix, memberLeaf, f.index(1));
    ASSERT_NE(m, nullptr);
    m->entryArea[12] = 0x66;
    ASSERT_EQ(putNode(ix, m, 2), 0);

    ASSERT_EQ(closeFile(ix, 1, modePermanent), 0);
    for (int i = 0; i < ix.bufferCount; ++i) {
        // The two indexes of this file have numbers 1 and 2. Closing file 1 has to free the
        // buffers of both, or a file opened later under either number could meet old nodes.
        EXPECT_FALSE(ix.nodePool[i].fileNumber == 1 || ix.nodePool[i].fileNumber == 2) << "buffer " << i;
    }
    EXPECT_EQ(kept->fileNumber, 5);
    EXPECT_EQ(kept->nodePos, other.indexes[0].root);
    // In packsolo putNode left both changes in memory, so it is the close that brings them to the
    // disk. In packnet putNode had written them already.
    EXPECT_EQ(ixtest::readNodeBytes(f.path, hostLeaf, 1024)[14 + 4], 0x55);
    EXPECT_EQ(ixtest::readNodeBytes(f.path, memberLeaf, 1024)[14 + 12], 0x66);
    EXPECT_EQ(ixtest::readFile(f.path)[16], 0);  // closed cleanly
}

TEST(PoolWrites, DirtyNodeOfAnUnmarkedFileStopsAtClose) {
    ixcore::IndexLayer ix;
    IndexTestFile f(ix, {leafChain(2)}, modePermanent);
    const uint32_t leaf = f.built.indexes[0].levels[0][0];
    EXPECT_EQ(ixtest::expectFatalStop(FATAL_DIRTY_AT_CLOSE,
                                      [&] {
                                          NodeBuffer* b = getNode(ix, leaf, f.index());
                                          if (b == nullptr) return;
                                          b->dirty = true;  // changed, yet the file never marked as changing
                                          closeFile(ix, 1, modePermanent);
                                      }),
              "");
}

TEST(PoolShared, SharedNodesAreReadOnEveryHitAndGivenUpAfterAWrite) {
    struct Case {
        uint16_t mode;
        uint64_t readsForTwoLookups;
    };
    // packnet, shared: the first read of a node is made twice (it must match a
    // whole version); the hit's read again matches the pooled copy, once.
    const Case cases[] = {{modePermanent, 1}, {sharedMode, multiUser ? 3u : 1u}};
    for (const Case& c : cases) {
        ixcore::IndexLayer ix;
        IndexTestFile f(ix, {leafChain(2)}, c.mode, {}, true);
        const uint32_t leaf = f.built.indexes[0].levels[0][0];
        resetDosCounters();
        NodeBuffer* b = getNode(ix, leaf, f.index());
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(getNode(ix, leaf, f.index()), b);
        EXPECT_EQ(dosCounters.reads, c.readsForTwoLookups) << "mode " << c.mode;
        ASSERT_EQ(markUpdated(ix, f.index()), 0);
        // A shared node is written under its lock.
        ASSERT_EQ(lockNode(ix, f.index(), leaf), 0);
        ASSERT_EQ(putNode(ix, b, b->keyCount), 0);
        ASSERT_EQ(unlockNode(ix, f.index(), leaf), 0);
        if (multiUser && c.mode == sharedMode) {
            EXPECT_EQ(b->fileNumber, -1);
            EXPECT_EQ(b->nodePos, bufferGivenUp);
            EXPECT_FALSE(b->dirty);
        } else {
            EXPECT_EQ(b->fileNumber, f.fileNo);
            EXPECT_EQ(b->nodePos, leaf);
        }
    }
}

// packnet's contract: a node of a shared file is written under its lock (a
// debug build asserts it); the node just claimed at the file's end is
// written once before it is linked in, so without one.
TEST(PoolSharedDeathTest, NodeWrittenWithoutItsLockStops) {
#ifdef NDEBUG
    GTEST_SKIP() << "the contract is asserted in debug builds";
#else
    if constexpr (!multiUser) GTEST_SKIP() << "packsolo takes no locks";
    ixcore::IndexLayer ix;
    IndexTestFile f(ix, {leafChain(2)}, sharedMode, {}, true);
    const uint32_t leaf = f.built.indexes[0].levels[0][0];
    ASSERT_EQ(markUpdated(ix, f.index()), 0);
    EXPECT_DEATH(
        {
            NodeBuffer* b = getNode(ix, leaf, f.index());
            if (b != nullptr) putNode(ix, b, b->keyCount);
        },
        "holdsNodeLock");
    ix.unlinkedNode = {f.fileNo, leaf};
    NodeBuffer* b = getNode(ix, leaf, f.index());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(putNode(ix, b, b->keyCount), 0);
    EXPECT_EQ(ix.unlinkedNode.file, -1);   // one write only
#endif
}

// packnet: a node read while this process holds its lock byte needs one
// read (no other process writes it meanwhile); read without the byte it
// takes two agreeing reads and a look at the byte (counted as a lock call).
TEST(PoolShared, ANodeReadUnderItsOwnLockIsReadOnce) {
    if constexpr (!multiUser) GTEST_SKIP() << "packsolo takes no locks and reads once";
    ixcore::IndexLayer ix;
    IndexTestFile f(ix, {leafChain(3)}, sharedMode, {}, true);
    struct Case {
        bool locked;
        int leafIndex;   // a leaf the pool holds no copy of yet
        uint64_t reads;
    };
    for (const Case c : {Case{false, 1, 2}, Case{true, 2, 1}}) {
        const uint32_t leaf = f.built.indexes[0].levels[0][static_cast<size_t>(c.leafIndex)];
        if (c.locked) {
            ASSERT_EQ(lockNode(ix, f.index(), leaf), 0);
        }
        resetDosCounters();
        NodeBuffer* b = getNode(ix, leaf, f.index());
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(dosCounters.reads, c.reads) << "locked " << c.locked;
        EXPECT_EQ(dosCounters.locks, c.locked ? 0u : 1u) << "locked " << c.locked;
        EXPECT_EQ(b->nodePos, leaf);
        EXPECT_EQ(b->leafFlag, 1);
        if (c.locked) {
            EXPECT_EQ(unlockNode(ix, f.index(), leaf), 0);
        }
    }
}

TEST(PoolShared, ANodeChangedOnDiskIsSeenOnlyWhenShared) {
    ixcore::IndexLayer ix;
    IndexTestFile f(ix, {leafChain(2)}, sharedMode);
    const uint32_t leaf = f.built.indexes[0].levels[0][0];
    NodeBuffer* b = getNode(ix, leaf, f.index());
    ASSERT_NE(b, nullptr);
    Bytes node = ixtest::readNodeBytes(f.path, leaf, 1024);
    node[14 + 4] = 0x99;  // another process changes the first key
    ixtest::writeNodeBytes(f.path, leaf, node);
    b = getNode(ix, leaf, f.index());
    ASSERT_NE(b, nullptr);
    // Key 1 is stored high byte first as 00 00 00 01, so its first byte is 0x00 before the change.
    // packsolo answers from its pooled copy even for a file opened shared.
    EXPECT_EQ(b->entryArea[4], multiUser ? 0x99 : 0x00);
}

TEST(PoolRoot, SharedHeadersAreReadAgain) {
    ixcore::IndexLayer ix;
    IndexTestFile f(ix, {leafChain(3)}, sharedMode);
    const uint32_t root = f.built.indexes[0].root;
    EXPECT_EQ(rootOf(ix, f.index()), root);
    Bytes file = ixtest::readFile(f.path);
    put32le(&file[40], 0x1C00);  // another process made a new root
    ixtest::writeFile(f.path, file);
    EXPECT_EQ(rootOf(ix, f.index()), multiUser ? 0x1C00u : root);
    if constexpr (multiUser) {
        injectDosFault(DosOp::read, 1);
        ix.ioError = 0;
        EXPECT_EQ(rootOf(ix, f.index()), 0u);
        EXPECT_EQ(ix.ioError, READ_SHORT);
    }
}

TEST(PoolFailures, FailedReadLeavesNoCopyBehind) {
    for (uint16_t mode : {uint16_t{modePermanent}, sharedMode}) {
        ixcore::IndexLayer ix;
        IndexTestFile f(ix, {leafChain(2)}, mode);
        const uint32_t leaf = f.built.indexes[0].levels[0][1];
        injectDosFault(DosOp::read, 1);
        EXPECT_EQ(getNode(ix, leaf, f.index()), nullptr);
        EXPECT_EQ(ix.ioError, READ_SHORT);
        // If the buffer picked for the failed read kept the file number and position, the next
        // lookup would take its incomplete content for the node.
        for (int i = 0; i < ix.bufferCount; ++i) EXPECT_EQ(ix.nodePool[i].fileNumber, -1) << "buffer " << i;
        resetDosCounters();
        NodeBuffer* b = getNode(ix, leaf, f.index());
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(dosCounters.reads, multiUser && mode == sharedMode ? 2u : 1u);  // no copy left to match
        EXPECT_EQ(b->keyCount, 2);
        EXPECT_EQ(get32be(b->entryArea + 4), 3u);
        if (multiUser && mode == sharedMode) {
            // The re-read of a hit fails the same way.
            injectDosFault(DosOp::read, 1);
            EXPECT_EQ(getNode(ix, leaf, f.index()), nullptr);
            // A pooled copy that could not be compared with the disk is given up, so the lookup
            // after it reads the node afresh and succeeds, the fault having struck once.
            EXPECT_EQ(b->fileNumber, -1);
            ASSERT_NE(getNode(ix, leaf, f.index()), nullptr);
        }
    }
}

TEST(PoolFailures, FailedWriteKeepsTheNodeChanged) {
    ixcore::IndexLayer ix;
    IndexTestFile f(ix, {leafChain(14)}, modePermanent);
    const std::vector<uint32_t>& leaves = f.built.indexes[0].levels[0];
    ASSERT_EQ(markUpdated(ix, f.index()), 0);
    NodeBuffer* b = getNode(ix, leaves[0], f.index());
    ASSERT_NE(b, nullptr);
    injectDosFault(DosOp::write, 1);
    if constexpr (multiUser) {
        EXPECT_EQ(putNode(ix, b, 2), WRITE_SHORT);
        EXPECT_TRUE(b->dirty);
        EXPECT_EQ(writeNode(ix, b), 0);
        EXPECT_FALSE(b->dirty);
    } else {
        ASSERT_EQ(putNode(ix, b, 2), 0);
        // The changed buffer is the oldest once 11 others are in use: its
        // write at reuse fails and the lookup with it.
        for (int i = 1; i <= 11; ++i) ASSERT_NE(getNode(ix, leaves[static_cast<size_t>(i)], f.index()), nullptr);
        EXPECT_EQ(getNode(ix, leaves[12], f.index()), nullptr);
        EXPECT_EQ(ix.ioError, WRITE_SHORT);
        EXPECT_TRUE(b->dirty);
        EXPECT_EQ(b->nodePos, leaves[0]);
        ASSERT_NE(getNode(ix, leaves[12], f.index()), nullptr);
        EXPECT_EQ(b->nodePos, leaves[12]);
    }
}

TEST(PoolFatal, InconsistenciesStop) {
    struct Case {
        const char* what;
        int fatal;
        bool netOnly;
        void (*body)(IndexLayer& ix, IndexTestFile& f);
    };
    const Case cases[] = {
        {"NodePos 0", FATAL_NODE_ZERO, false, [](IndexLayer& ix, IndexTestFile& f) { getNode(ix, 0, f.index()); }},
        {"negative count", FATAL_NEGATIVE_COUNT, false,
         [](IndexLayer& ix, IndexTestFile& f) {
             NodeBuffer* b = getNode(ix, f.built.indexes[0].root, f.index());
             if (b != nullptr) putNode(ix, b, -1);
         }},
        {"written for another member", FATAL_WRITE_OWNER, false,
         [](IndexLayer& ix, IndexTestFile& f) {
             NodeBuffer* b = getNode(ix, f.built.indexes[0].root, f.index());
             if (b == nullptr) return;
             b->ownerMember = 1;
             writeNode(ix, b);
         }},
        {"read for another member", FATAL_READ_OWNER, false,
         [](IndexLayer& ix, IndexTestFile& f) { getNode(ix, f.built.indexes[1].root, f.index(0)); }},
        {"lookup meets a changed buffer", FATAL_DIRTY_HIT, true,
         [](IndexLayer& ix, IndexTestFile& f) {
             NodeBuffer* b = getNode(ix, f.built.indexes[0].root, f.index());
             if (b == nullptr) return;
             b->dirty = true;  // as newNode hands it out, before its putNode
             getNode(ix, f.built.indexes[0].root, f.index());
         }},
    };
    for (const Case& c : cases) {
        if (c.netOnly && !multiUser) continue;
        ixcore::IndexLayer ix;
        IndexTestFile f(ix, {leafChain(2), leafChain(2)}, modePermanent);
        EXPECT_EQ(ixtest::expectFatalStop(c.fatal, [&] { c.body(ix, f); }), "") << c.what;
    }
}
