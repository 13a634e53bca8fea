// SPDX-License-Identifier: MIT
// Tests of the lock-file byte locks and of the ISAM lock modes with their
// record-lock table, through real files and a second handle or process.
#include <gtest/gtest.h>

#include "locks/byte_locks.h"
#include "locks/lock_mode.h"
#include "records/records.h"
#include "support/lock_library.h"

namespace {

using namespace ixcore;
using namespace ixtest;

FileControl entryOf(int16_t kind, uint16_t recordLength, uint16_t nodeSize, FileNo number) {
    FileControl e{};
    e.header.fileKind = kind;
    e.header.recordLength = recordLength;
    e.header.nodeSize = nodeSize;
    e.fileNumber = number;
    return e;
}

TEST(LocksAddress, WorkedExamplesAndUnits) {
    struct Case {
        const char* what;
        int16_t kind;
        uint16_t recordLength, nodeSize;
        FileNo number;
        uint32_t pos, address;
    } cases[] = {
        {"record 130 of file 11, 26-byte records", fixedData, 26, 0, 11, 130, 0x0B000005},
        {"header of file 11", fixedData, 26, 0, 11, 0, 0x0B000000},
        {"record 155 still in unit 5", fixedData, 26, 0, 11, 155, 0x0B000005},
        {"node 3072, 1024-byte nodes, host 12", indexFile, 0, 1024, 12, 3072, 0x0C000003},
        {"index header of host 12", indexFile, 0, 1024, 12, 0, 0x0C000000},
        {"variable data: the position itself", variableData, 20, 256, 5, 1000, 0x050003E8},
        {"unit bits above 23 are OR'd with the file", variableData, 20, 256, 2, 0x01234567, 0x03234567},
        {"only the low 8 bits of the file number", fixedData, 128, 0, 0x1FF, 256, 0xFF000002},
    };
    for (const Case& c : cases) {
        const FileControl e = entryOf(c.kind, c.recordLength, c.nodeSize, c.number);
        EXPECT_EQ(lockByteAddress(&e, c.pos), c.address) << c.what;
    }
}

TEST(LocksAddress, NoRecordSharesTheHeaderByte) {
    for (uint16_t length : {5, 26, 127, 128, 129, 213, 414}) {
        const FileControl e = entryOf(fixedData, length, 0, 11);
        EXPECT_NE(lockByteAddress(&e, firstSlotOf(length)), lockByteAddress(&e, 0)) << length;
    }
}

// Which files lock: a file that is neither shared nor read-only never
// reaches the operating system; in packsolo nothing does.
TEST(LocksByteLocks, OnlySharedAndReadOnlyFilesLock) {
    struct Case {
        uint16_t mode;
        bool locks;
    } cases[] = {
        {modePermanent, false},            // exclusive
        {0, false},                        // exclusive, not permanent
        {modeReadOnly, true},              // read-only
        {sharedPermanent, true},           // shared and permanent, as the board's sets
        {modeShared, true},
    };
    for (const Case& c : cases) {
        ixcore::RecordLayer ix;
        LockLibrary lib(ix);
        lib.open(1, "DATA.DAT", headerAreaBytes(fixedHeader(26)), c.mode);
        OtherHandle other(lib.lockPath);
        FileControl* data = &ix.fileTable[1];
        const bool expectLock = multiUser && c.locks;

        resetDosCounters();
        EXPECT_EQ(lockRecord(ix, data, 130), 0) << c.mode;
        EXPECT_EQ(dosCounters.locks, expectLock ? 1u : 0u) << c.mode;
        EXPECT_EQ(other.sees(0x01000005), expectLock) << c.mode;
        resetDosCounters();
        EXPECT_EQ(unlockRecord(ix, data, 130), 0) << c.mode;
        EXPECT_EQ(dosCounters.unlocks, expectLock ? 1u : 0u) << c.mode;
        EXPECT_FALSE(other.sees(0x01000005)) << c.mode;
    }
}

// Members of an index file lock in their host's address space.
TEST(LocksByteLocks, NodesLockUnderTheHostNumber) {
    ixcore::RecordLayer ix;
    LockLibrary lib(ix);
    lib.open(3, "INDEX.IDX", indexFileBytes());
    OtherHandle other(lib.lockPath);
    FileControl* member = &ix.fileTable[4];

    EXPECT_EQ(lockNode(ix, member, 3072), 0);
    EXPECT_EQ(lockNode(ix, member, 0), 0);
    EXPECT_EQ(other.sees(0x03000003), multiUser);
    EXPECT_EQ(other.sees(0x03000000), multiUser);
    EXPECT_FALSE(other.sees(0x04000003));
    EXPECT_EQ(unlockNode(ix, member, 3072), 0);
    EXPECT_EQ(unlockNode(ix, &ix.fileTable[3], 0), 0);
    EXPECT_FALSE(other.sees(0x03000003));
    EXPECT_FALSE(other.sees(0x03000000));
}

TEST(LocksByteLocks, UnlockOfAByteNotHeldIsRefused) {
    if constexpr (!multiUser) GTEST_SKIP() << "packsolo takes and releases no locks";
    ixcore::RecordLayer ix;
    LockLibrary lib(ix);
    lib.open(1, "DATA.DAT", headerAreaBytes(fixedHeader(26)));
    lib.open(3, "INDEX.IDX", indexFileBytes());

    EXPECT_EQ(unlockRecord(ix, &ix.fileTable[1], 130), UNLOCK_RECORD_FAILED);
    EXPECT_EQ(ix.ioError, UNLOCK_RECORD_FAILED);
    EXPECT_EQ(unlockNode(ix, &ix.fileTable[4], 1024), UNLOCK_NODE_FAILED);
    EXPECT_EQ(ix.ioError, UNLOCK_NODE_FAILED);
    // Released once, a byte is not held any more.
    ASSERT_EQ(lockRecord(ix, &ix.fileTable[1], 130), 0);
    EXPECT_EQ(unlockRecord(ix, &ix.fileTable[1], 130), 0);
    EXPECT_EQ(unlockRecord(ix, &ix.fileTable[1], 130), UNLOCK_RECORD_FAILED);
}

// Within a held change an unlock is kept (the byte stays held, a second
// unlock is refused, a lock takes it back without a call); releaseHeld gives
// the kept bytes back in one call per run of them that holds no other lock
// of the handle, and that other lock stays.
TEST(LocksByteLocks, HeldReleasesGoBackTogetherAndSpareOtherLocks) {
    if constexpr (!multiUser) GTEST_SKIP() << "packsolo takes and releases no locks";
    ixcore::RecordLayer ix;
    LockLibrary lib(ix);
    lib.open(1, "DATA.DAT", headerAreaBytes(fixedHeader(26)));
    FileControl* data = &ix.fileTable[1];
    OtherHandle other(lib.lockPath);
    ASSERT_EQ(lockRecord(ix, data, 130), 0);   // 0x01000005: kept by the caller throughout

    resetDosCounters();
    holdReleases(ix);
    for (RecordPos pos : {26u, 0u, 260u}) ASSERT_EQ(lockRecord(ix, data, pos), 0);
    for (RecordPos pos : {26u, 0u, 260u}) EXPECT_EQ(unlockRecord(ix, data, pos), 0);
    EXPECT_EQ(unlockRecord(ix, data, 26), UNLOCK_RECORD_FAILED);
    EXPECT_EQ(lockRecord(ix, data, 260), 0);
    EXPECT_EQ(unlockRecord(ix, data, 260), 0);
    EXPECT_EQ(dosCounters.locks, 3u);
    EXPECT_EQ(dosCounters.unlocks, 0u);
    EXPECT_EQ(releaseHeld(ix), 0);
    // 0x01000000 and 0x01000001 in one call; 0x0100000A apart, past the held 0x01000005.
    EXPECT_EQ(dosCounters.unlocks, 2u);
    for (uint32_t address : {0x01000000u, 0x01000001u, 0x0100000Au}) EXPECT_FALSE(other.sees(address)) << address;
    EXPECT_TRUE(other.sees(0x01000005));
    // The holding is over: unlocks are made at once again.
    EXPECT_EQ(unlockRecord(ix, data, 130), 0);
    EXPECT_FALSE(other.sees(0x01000005));
    EXPECT_EQ(releaseHeld(ix), 0);
}

// A lock refused inside a held change gives the kept bytes back before it
// waits, and the change goes on holding what it gives up after that.
TEST(LocksByteLocks, HeldChangeGivesItsKeptBytesBackBeforeAWait) {
    if constexpr (!multiUser) GTEST_SKIP() << "packsolo takes no locks";
    ixcore::RecordLayer ix;
    LockLibrary lib(ix);
    lib.open(1, "DATA.DAT", headerAreaBytes(fixedHeader(26)));
    FileControl* data = &ix.fileTable[1];
    OtherHandle other(lib.lockPath);
    holdReleases(ix);
    ASSERT_EQ(lockRecord(ix, data, 26), 0);
    ASSERT_EQ(unlockRecord(ix, data, 26), 0);
    EXPECT_TRUE(other.sees(0x01000001));
    clearDosFaults();
    injectDosFault(DosOp::lock, 1);   // refused once: one wait, then granted
    resetDosCounters();
    ASSERT_EQ(lockRecord(ix, data, 52), 0);
    EXPECT_EQ(dosCounters.unlocks, 1u);
    EXPECT_FALSE(other.sees(0x01000001));
    ASSERT_EQ(unlockRecord(ix, data, 52), 0);
    EXPECT_TRUE(other.sees(0x01000002));
    EXPECT_EQ(releaseHeld(ix), 0);
    EXPECT_FALSE(other.sees(0x01000002));
}

// What the handle knows it holds follows its own calls: a byte a held change
// gave up counts as given up while the lock file still holds it, a refused
// lock is not held, and a file that takes no locks needs none.
TEST(LocksByteLocks, HeldBytesFollowTheHandlesCalls) {
    ixcore::RecordLayer ix;
    LockLibrary lib(ix);
    lib.open(1, "DATA.DAT", headerAreaBytes(fixedHeader(26)));
    lib.open(2, "OWN.DAT", headerAreaBytes(fixedHeader(26)), modePermanent);
    lib.open(3, "INDEX.IDX", indexFileBytes());
    FileControl* data = &ix.fileTable[1];
    FileControl* own = &ix.fileTable[2];
    FileControl* host = &ix.fileTable[3];
    FileControl* member = &ix.fileTable[4];
    OtherHandle other(lib.lockPath);
    // packsolo answers yes to every question: its contracts need no locks.
    const bool no = !multiUser;

    EXPECT_EQ(holdsRecordLock(ix, data, 130), no);
    EXPECT_TRUE(holdsRecordLock(ix, own, 130));
    EXPECT_TRUE(holdsNoNodeLocks(ix, member));
    ASSERT_EQ(lockRecord(ix, data, 130), 0);
    ASSERT_EQ(lockNode(ix, member, 1024), 0);
    EXPECT_TRUE(holdsRecordLock(ix, data, 130));
    EXPECT_EQ(holdsRecordLock(ix, data, 156), no);
    // A member's node locks lie in its host's address space.
    EXPECT_TRUE(holdsNodeLock(ix, host, 1024));
    EXPECT_TRUE(holdsNodeLock(ix, member, 1024));
    EXPECT_EQ(holdsNodeLock(ix, member, 0), no);
    EXPECT_EQ(holdsNoNodeLocks(ix, host), no);

    holdReleases(ix);
    ASSERT_EQ(unlockNode(ix, member, 1024), 0);
    EXPECT_EQ(holdsNodeLock(ix, member, 1024), no);
    EXPECT_TRUE(holdsNoNodeLocks(ix, member));
    EXPECT_EQ(other.sees(0x03000001), multiUser);
    ASSERT_EQ(lockNode(ix, member, 1024), 0);   // taken back without a call
    EXPECT_TRUE(holdsNodeLock(ix, member, 1024));
    ASSERT_EQ(unlockNode(ix, member, 1024), 0);
    EXPECT_EQ(releaseHeld(ix), 0);
    EXPECT_TRUE(holdsNoNodeLocks(ix, member));
    // The record's lock was no part of the held change.
    EXPECT_TRUE(holdsRecordLock(ix, data, 130));

    if constexpr (multiUser) {
        injectDosFault(DosOp::lock, 1);
        EXPECT_EQ(tryLockRecord(ix, data, 26), LOCK_RECORD_FAILED);
        clearDosFaults();
        EXPECT_FALSE(holdsRecordLock(ix, data, 26));
    }
    ASSERT_EQ(unlockRecord(ix, data, 130), 0);
    EXPECT_EQ(holdsRecordLock(ix, data, 130), no);
}

TEST(LocksByteLocks, RefusedLockIsTriedAgain) {
    if constexpr (!multiUser) GTEST_SKIP() << "packsolo takes no locks";
    ixcore::RecordLayer ix;
    LockLibrary lib(ix);
    lib.open(1, "DATA.DAT", headerAreaBytes(fixedHeader(26)));
    OtherHandle other(lib.lockPath);
    clearDosFaults();
    injectDosFault(DosOp::lock, 1);   // the first try is refused, the second granted

    EXPECT_EQ(lockRecord(ix, &ix.fileTable[1], 156), 0);
    EXPECT_EQ(dosCallsSeen(DosOp::lock), 2u);
    EXPECT_TRUE(other.sees(0x01000006));
}

TEST(LocksByteLocks, LockFileThatCannotBePositioned) {
    if constexpr (!multiUser) GTEST_SKIP() << "packsolo never touches the lock file";
    ixcore::RecordLayer ix;
    LockLibrary lib(ix);
    lib.open(1, "DATA.DAT", headerAreaBytes(fixedHeader(26)));
    const int16_t handle = ix.fileTable[0].handle;
    ix.fileTable[0].handle = -1;

    EXPECT_EQ(lockRecord(ix, &ix.fileTable[1], 130), SEEK_FAILED);
    EXPECT_EQ(ix.ioError, SEEK_FAILED);
    EXPECT_EQ(unlockNode(ix, &ix.fileTable[1], 130), SEEK_FAILED);
    ix.fileTable[0].handle = handle;
}

// The peek of readers that take no lock: another description's byte is seen
// and nothing is taken by looking; this process's own bytes come from the
// platform's set; without an open lock file nothing is asked at all.
TEST(LocksPeek, SeesOtherHoldersAndTellsItsOwnBytesApart) {
    ixcore::RecordLayer ix;
    LockLibrary lib(ix);
    lib.open(1, "DATA.DAT", headerAreaBytes(fixedHeader(26)));
    const FileControl* data = &ix.fileTable[1];
    OtherHandle other(lib.lockPath);
    ASSERT_EQ(dosLockByte(other.handle, 0x01000005), DosLockResult::done);   // record 130

    resetDosCounters();
    EXPECT_TRUE(lockHeldElsewhere(ix, data, 130));
    EXPECT_FALSE(lockHeldElsewhere(ix, data, 156));
    EXPECT_EQ(dosCounters.locks, 2u);   // each peek one call
    EXPECT_FALSE(lockHeldHere(ix, data, 130));
    EXPECT_FALSE(holdsAnyLock(ix));
    EXPECT_EQ(dosCounters.locks, 2u);   // what this process holds costs no call
    ASSERT_EQ(dosUnlockByte(other.handle, 0x01000005), DosLockResult::done);
    EXPECT_FALSE(lockHeldElsewhere(ix, data, 130));

    if constexpr (multiUser) {
        ASSERT_EQ(lockRecord(ix, &ix.fileTable[1], 156), 0);
        EXPECT_TRUE(lockHeldHere(ix, data, 156));
        EXPECT_TRUE(holdsAnyLock(ix));
        EXPECT_FALSE(lockHeldElsewhere(ix, data, 156));   // its own lock is no other holder
        EXPECT_TRUE(other.sees(0x01000006));
        ASSERT_EQ(unlockRecord(ix, &ix.fileTable[1], 156), 0);
        EXPECT_FALSE(holdsAnyLock(ix));
    }

    ASSERT_EQ(dosLockByte(other.handle, 0x01000005), DosLockResult::done);
    const ixcore::FileState state = ix.fileTable[0].state;
    ix.fileTable[0].state = stateSuspended;
    resetDosCounters();
    EXPECT_FALSE(lockHeldElsewhere(ix, data, 130));
    EXPECT_EQ(dosCounters.locks, 0u);
    ix.fileTable[0].state = state;
    EXPECT_TRUE(lockHeldElsewhere(ix, data, 130));
}

TEST(LocksByteLocks, LockByFileNumber) {
    ixcore::RecordLayer ix;
    LockLibrary lib(ix);
    lib.open(1, "DATA.DAT", headerAreaBytes(fixedHeader(26)));
    lib.open(3, "INDEX.IDX", indexFileBytes());
    OtherHandle other(lib.lockPath);

    struct Step {
        const char* what;
        FileNo file;
        uint16_t mode;
        int16_t result;     // in packnet; packsolo always gives 0
        bool heldAfter;     // the byte of record 130 of file 1
    } steps[] = {
        {"mode 6 takes no lock", 1, 6, 0, false},
        {"mode 2 locks", 1, 2, 0, true},
        {"mode 0 unlocks", 1, 0, 0, false},
        {"mode 0 again is refused", 1, 0, UNLOCK_RECORD_FAILED, false},
        {"an index file", 3, 2, WRONG_FILE_KIND, false},
        {"an index member", 4, 2, WRONG_FILE_KIND, false},
        {"a free file number", 7, 2, FILE_NOT_OPEN, false},
        {"a number beyond the table", 40, 2, BAD_FILE_NUMBER, false},
    };
    for (const Step& s : steps) {
        ix.ioError = 99;
        resetDosCounters();
        const int16_t expected = multiUser ? s.result : 0;
        EXPECT_EQ(lockByFileNo(ix, s.file, s.mode, 130), expected) << s.what;
        EXPECT_EQ(ix.ioError, expected) << s.what;
        if (s.mode == 6 || !multiUser) {
            EXPECT_EQ(dosCounters.locks + dosCounters.unlocks, 0u) << s.what;
        }
        EXPECT_EQ(other.sees(0x01000005), multiUser && s.heldAfter) << s.what;
    }
}

// One holder process for both waits: each waiting lock costs ten seconds.
TEST(LocksWaiting, ByteHeldByAnotherProcess) {
    ixcore::RecordLayer ix;
    LockLibrary lib(ix);
    lib.open(1, "DATA.DAT", headerAreaBytes(fixedHeader(26)));
    lib.open(3, "INDEX.IDX", indexFileBytes());
    {
        ForkedHolder holder(lib.lockPath, {0x01000005, 0x03000002});
        ASSERT_TRUE(holder.holding);
        clearDosFaults();
        if constexpr (!multiUser) {
            // packsolo works alone on its files: nothing is asked of the system.
            EXPECT_EQ(lockRecord(ix, &ix.fileTable[1], 130), 0);
            EXPECT_EQ(lockNode(ix, &ix.fileTable[4], 2048), 0);
            EXPECT_EQ(dosCallsSeen(DosOp::lock), 0u);
            return;
        }
        EXPECT_EQ(lockRecord(ix, &ix.fileTable[1], 130), LOCK_RECORD_FAILED);
        EXPECT_EQ(ix.ioError, LOCK_RECORD_FAILED);
        EXPECT_EQ(dosCallsSeen(DosOp::lock), 1u + lockRetries);

        clearDosFaults();
        EXPECT_EQ(lockNode(ix, &ix.fileTable[4], 2048), LOCK_NODE_FAILED);
        EXPECT_EQ(ix.ioError, LOCK_NODE_FAILED);
        EXPECT_EQ(dosCallsSeen(DosOp::lock), 1u + lockRetries);

        // Bytes the holder does not hold are granted meanwhile.
        EXPECT_EQ(lockRecord(ix, &ix.fileTable[1], 156), 0);
        EXPECT_EQ(unlockRecord(ix, &ix.fileTable[1], 156), 0);
    }
    // Once the holder is gone the same bytes are granted at the first try.
    clearDosFaults();
    EXPECT_EQ(lockRecord(ix, &ix.fileTable[1], 130), 0);
    EXPECT_EQ(lockNode(ix, &ix.fileTable[3], 2048), 0);
    EXPECT_EQ(dosCallsSeen(DosOp::lock), 2u);
}

// --- ISAM lock modes and the record-lock table ------------------------------

struct LocksModeTest : ::testing::Test {
    ixcore::RecordLayer ix;
    LockLibrary lib{ix};
    std::string dataPath;
    void SetUp() override {
        dataPath = lib.open(1, "DATA.DAT", headerAreaBytes(fixedHeader(26)));
        lib.open(2, "OTHER.DAT", headerAreaBytes(fixedHeader(26)));
    }
    int listed() const {
        int n = 0;
        for (const LockEntry& e : ix.lockTable) n += e.fileNo >= 0;
        return n;
    }
    const LockEntry* entryFor(FileNo f, RecordPos pos) const {
        for (const LockEntry& e : ix.lockTable)
            if (e.fileNo == f && e.pos == pos) return &e;
        return nullptr;
    }
};

TEST_F(LocksModeTest, ModeChangesByRequestType) {
    const uint16_t starts[] = {LOCK_OFF, LOCK_ON_READ, LOCK_SUSPENDED, LOCK_READ_SHARED};
    struct Case {
        uint16_t type;
        uint16_t after[4];   // for each start value above
    } cases[] = {
        {0, {0, 0, 0, 0}},
        {1, {2, 2, 2, 2}},
        {2, {2, 2, 2, 2}},
        {3, {0, 3, 3, 3}},
        {4, {0, 2, 2, 6}},
        {5, {0, 2, 6, 6}},
        {6, {0, 6, 3, 6}},
        {7, {0, 2, 3, 6}},
        {0xFFFF, {0, 2, 3, 6}},   // a negative type
    };
    for (const Case& c : cases) {
        for (int i = 0; i < 4; ++i) {
            ix.lockMode = starts[i];
            ix.isamError = 99;
            EXPECT_EQ(setLockMode(ix, c.type), 0) << "type " << c.type << " from " << starts[i];
            EXPECT_EQ(ix.lockMode, c.after[i]) << "type " << c.type << " from " << starts[i];
            EXPECT_EQ(ix.isamError, 0);
        }
    }
}

TEST_F(LocksModeTest, NothingIsLockedWhileOffOrSuspended) {
    for (uint16_t mode : {LOCK_OFF, LOCK_SUSPENDED}) {
        ix.lockMode = mode;
        ix.lockSkipOnce = true;
        resetDosCounters();
        EXPECT_EQ(acquireRecordLock(ix, 130, 1), 0);
        EXPECT_FALSE(ix.lockSkipOnce);
        EXPECT_EQ(listed(), 0);
        EXPECT_EQ(dosCounters.locks, 0u);
    }
}

TEST_F(LocksModeTest, RecordReadTwiceIsLockedAndListedOnce) {
    OtherHandle other(lib.lockPath);
    ASSERT_EQ(setLockMode(ix, LOCK_ON_READ), 0);
    resetDosCounters();
    EXPECT_EQ(acquireRecordLock(ix, 130, 1), 0);
    EXPECT_EQ(acquireRecordLock(ix, 130, 1), 0);
    EXPECT_EQ(dosCounters.locks, multiUser ? 1u : 0u);
    EXPECT_EQ(listed(), 1);
    const LockEntry* e = entryFor(1, 130);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->mode, LOCK_ON_READ);
    EXPECT_EQ(other.sees(0x01000005), multiUser);
}

TEST_F(LocksModeTest, ReadSharedEntryIsLockedWhenReadInModeTwo) {
    OtherHandle other(lib.lockPath);
    ASSERT_EQ(setLockMode(ix, LOCK_ON_READ), 0);
    ASSERT_EQ(setLockMode(ix, LOCK_READ_SHARED), 0);
    resetDosCounters();
    EXPECT_EQ(acquireRecordLock(ix, 156, 1), 0);
    EXPECT_EQ(dosCounters.locks, 0u);
    ASSERT_NE(entryFor(1, 156), nullptr);
    EXPECT_EQ(entryFor(1, 156)->mode, LOCK_READ_SHARED);
    EXPECT_FALSE(other.sees(0x01000006));

    ASSERT_EQ(setLockMode(ix, LOCK_SUSPENDED), 0);
    ASSERT_EQ(setLockMode(ix, LOCK_RESUME), 0);
    ASSERT_EQ(ix.lockMode, LOCK_ON_READ);
    resetDosCounters();
    EXPECT_EQ(acquireRecordLock(ix, 156, 1), 0);
    EXPECT_EQ(dosCounters.locks, multiUser ? 1u : 0u);
    EXPECT_EQ(listed(), 1);
    EXPECT_EQ(entryFor(1, 156)->mode, LOCK_ON_READ);
    EXPECT_EQ(other.sees(0x01000006), multiUser);
}

TEST_F(LocksModeTest, TableHoldsThirtyTwoRecords) {
    OtherHandle other(lib.lockPath);
    ASSERT_EQ(setLockMode(ix, LOCK_ON_READ), 0);
    resetDosCounters();
    for (uint32_t k = 0; k < lockTableSize; ++k) ASSERT_EQ(acquireRecordLock(ix, 130 + 26 * k, 1), 0) << k;
    const RecordPos extra = 130 + 26 * lockTableSize;
    ix.isamErrorFile = 0;
    EXPECT_EQ(acquireRecordLock(ix, extra, 1), LOCK_TABLE_FULL);
    EXPECT_EQ(ix.isamError, LOCK_TABLE_FULL);
    EXPECT_EQ(ix.isamErrorFile, 1);
    EXPECT_EQ(dosCounters.locks, multiUser ? 32u : 0u);
    EXPECT_EQ(entryFor(1, extra), nullptr);
    EXPECT_FALSE(other.sees(lockByteAddress(&ix.fileTable[1], extra)));
    // A record already listed needs no new entry.
    EXPECT_EQ(acquireRecordLock(ix, 130, 1), 0);
    // The table's own entries are the first to be released.
    EXPECT_EQ(setLockMode(ix, LOCK_OFF), 0);
    EXPECT_EQ(listed(), 0);
    EXPECT_FALSE(other.sees(0x01000005));
}

TEST_F(LocksModeTest, ListedLocksBlockTypeTwoAndGoWithTypeOne) {
    OtherHandle other(lib.lockPath);
    ASSERT_EQ(setLockMode(ix, LOCK_ON_READ), 0);
    ASSERT_EQ(acquireRecordLock(ix, 130, 1), 0);
    ASSERT_EQ(acquireRecordLock(ix, 182, 2), 0);

    ix.isamErrorFile = 7;
    EXPECT_EQ(setLockMode(ix, LOCK_ON_READ), LOCKS_HELD);
    EXPECT_EQ(ix.isamError, LOCKS_HELD);
    EXPECT_EQ(ix.isamErrorFile, 0);
    EXPECT_EQ(listed(), 2);
    EXPECT_EQ(other.sees(0x01000005), multiUser);

    EXPECT_EQ(setLockMode(ix, LOCK_RELEASE_ON_READ), 0);
    EXPECT_EQ(ix.isamError, 0);
    EXPECT_EQ(ix.lockMode, LOCK_ON_READ);
    EXPECT_EQ(listed(), 0);
    EXPECT_FALSE(other.sees(0x01000005));
    EXPECT_FALSE(other.sees(0x02000007));
}

TEST_F(LocksModeTest, SkipOnceListsWithoutLocking) {
    OtherHandle other(lib.lockPath);
    ASSERT_EQ(setLockMode(ix, LOCK_ON_READ), 0);
    ix.lockSkipOnce = true;
    resetDosCounters();
    EXPECT_EQ(acquireRecordLock(ix, 208, 1), 0);
    EXPECT_FALSE(ix.lockSkipOnce);
    EXPECT_EQ(dosCounters.locks, 0u);
    ASSERT_NE(entryFor(1, 208), nullptr);
    EXPECT_FALSE(other.sees(0x01000008));
    // Releasing an entry whose byte was never locked is no failure.
    EXPECT_EQ(setLockMode(ix, LOCK_OFF), 0);
    EXPECT_EQ(ix.isamError, 0);
    EXPECT_EQ(listed(), 0);
}

TEST_F(LocksModeTest, FailedLookupLeavesTheTableAlone) {
    ASSERT_EQ(setLockMode(ix, LOCK_ON_READ), 0);
    EXPECT_EQ(acquireRecordLock(ix, 130, 5), FILE_NOT_OPEN);
    EXPECT_EQ(ix.isamError, FILE_NOT_OPEN);
    EXPECT_EQ(ix.isamErrorFile, 5);
    EXPECT_EQ(listed(), 0);
}

// The pack run's deletion: the listed record is released by releaseRecord,
// and the later release of the table ignores the refused unlock.
TEST_F(LocksModeTest, DeletedRecordLeavesTheTableCleanly) {
    OtherHandle other(lib.lockPath);
    const RecordPos pos = newRecord(ix, 1);
    ASSERT_EQ(pos, 130u);
    ASSERT_EQ(setLockMode(ix, LOCK_ON_READ), 0);
    ix.lockSkipOnce = true;   // newRecord returned the slot locked
    ASSERT_EQ(acquireRecordLock(ix, pos, 1), 0);
    EXPECT_EQ(acquireRecordLock(ix, pos, 1), 0);
    EXPECT_EQ(other.sees(0x01000005), multiUser);

    EXPECT_EQ(releaseRecord(ix, 1, pos), 0);
    EXPECT_FALSE(other.sees(0x01000005));
    EXPECT_EQ(setLockMode(ix, LOCK_OFF), 0);
    EXPECT_EQ(ix.isamError, 0);
    EXPECT_EQ(ix.lockMode, LOCK_OFF);
    EXPECT_EQ(listed(), 0);
}

}  // namespace
