// SPDX-License-Identifier: MIT
// Tests of file creation: the header bytes a new data or index file gets on
// disk, the node limits, every refusal, and that nothing existing is touched.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "files/build.h"
#include "files/create.h"
#include "support/file_images.h"

using namespace ixcore;
using namespace ixtest;

// The whole header is compared as raw bytes, so a shifted field, a changed width or a different
// byte order fails here even if the layer could still read back its own files. createDataFile
// takes the slot, path, record length, extension size and mode, in that order.
TEST(Create, LockFileCaseGivesA128ByteFileByteForByte) {
    TempDir dir;
    ixcore::IndexLayer ix;
    StartedTables tables(ix);
    const std::string path = dir / "DUMMYLOK.DAT";
    ASSERT_EQ(createDataFile(ix, 0, path.c_str(), 128, 0, 3), 0);
    EXPECT_EQ(ix.ioError, 0);
    const auto bytes = readFile(path);
    ASSERT_EQ(bytes.size(), 128u);
    // Starts as 64 zero bytes, so each header byte not set below must be zero on disk. Numbers are
    // stored low byte first: record length 128 is the single byte 0x80 at offset 4.
    std::vector<uint8_t> expected(64, 0);
    expected[0] = 0x61;                 // formatMarker 97
    expected[4] = 0x80;                 // recordLength 128
    expected[8] = 0x02;                 // fileMode 3 without modeShared
    expected[18] = 0x01;                // duplicateFlag
    expected[28] = 0x7F;                // logicalEnd 127
    expected[32] = 0x7F;                // physicalEnd 127
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 64), expected);

    // The board's own lock file differs only in the mode of its last open.
    auto fixture = readFile(fixturesDir() + "/board-small/DATA/DUMMYLOK.DAT");
    ASSERT_EQ(fixture.size(), 128u);
    fixture[8] = 0x02;
    EXPECT_EQ(std::vector<uint8_t>(fixture.begin(), fixture.begin() + 64), expected);

    // The slot must be usable straight after creation, with no separate open. Mode 3 includes the
    // permanent bit, so lastUse stays 0 and the handle is left out of openHandleCount.
    const FileControl& e = ix.fileTable[0];
    EXPECT_EQ(e.state, stateOpen);
    EXPECT_EQ(e.fileNumber, 0);
    EXPECT_EQ(e.lastUse, 0);  // permanent
    EXPECT_EQ(ix.openHandleCount, 0);
    // The new file can be closed and opened again as the pack run does.
    ASSERT_EQ(closeFile(ix, 0, 0), 0);
    ASSERT_EQ(openFile(ix, 0, path.c_str(), 3), 0);
    EXPECT_EQ(ix.fileTable[0].header.recordLength, 128);
}

TEST(Create, FixedRecordAreaSizes) {
    struct Case {
        uint16_t recordLength;
        // Offset of the last byte of the header area, which is one less than the first record's
        // position. For length 26 the first multiple at or above 128 is 5 x 26 = 130, giving 129;
        // for 500 it is 500 itself, giving 499.
        uint32_t logicalEnd;
    };
    // The first record starts at the first multiple of the record length from 128.
    for (const Case c : {Case{26, 129}, Case{5, 129}, Case{128, 127}, Case{129, 128}, Case{64, 127}, Case{500, 499}}) {
        TempDir dir;
        ixcore::IndexLayer ix;
        StartedTables tables(ix);
        const std::string path = dir / "D.DAT";
        ASSERT_EQ(createDataFile(ix, 1, path.c_str(), c.recordLength, 4096, 0), 0) << c.recordLength;
        const auto bytes = readFile(path);
        // Both end fields name the last byte and not the size, so the file is one byte longer than
        // logicalEnd.
        EXPECT_EQ(bytes.size(), c.logicalEnd + 1) << c.recordLength;
        const FileHeader h = decodedAt(bytes, 0);
        EXPECT_EQ(h.logicalEnd, c.logicalEnd) << c.recordLength;
        // The 4096-byte extension size is only recorded at creation. No space is set aside for it
        // yet, so the physical end equals the logical end.
        EXPECT_EQ(h.physicalEnd, c.logicalEnd) << c.recordLength;
        EXPECT_EQ(h.recordLength, c.recordLength);
        EXPECT_EQ(h.extensionSize, 4096);
        EXPECT_EQ(h.fileKind, fixedData);
        EXPECT_EQ(h.nodeSize, 0);
        EXPECT_EQ(h.keyLength, 0);
        EXPECT_EQ(h.duplicateFlag, 1);
        EXPECT_EQ(h.formatMarker, 97);
        EXPECT_EQ(ix.openHandleCount, 1);  // mode 0 counts against the limit
        // A nonzero lastUse marks a file that may be suspended to free a handle, unlike the
        // permanent file in the test above, which keeps 0.
        EXPECT_NE(ix.fileTable[1].lastUse, 0);
    }
}

// Each refusal must return its error, leave the same number in ix.ioError and create nothing.
// Length 4 is refused while FixedRecordAreaSizes creates a file with length 5, so 5 is the
// shortest fixed record.
TEST(Create, DataFileRefusals) {
    TempDir dir;
    ixcore::IndexLayer ix;
    StartedTables tables(ix);
    struct Case {
        FileNo fileNo;
        uint16_t recordLength;
        uint16_t mode;
        int16_t error;
    };
    // Set by hand: a slot that is only reserved, as the slots of undefined index members are, must
    // count as in use.
    ix.fileTable[3].state = stateReserved;
    for (const Case c : {Case{0, 4, 0, RECORD_TOO_SHORT}, Case{0, 0, 0, RECORD_TOO_SHORT}, Case{22, 26, 0, BAD_FILE_NUMBER},
                         Case{-1, 26, 0, BAD_FILE_NUMBER}, Case{3, 26, 0, FILE_NUMBER_IN_USE}}) {
        const std::string path = dir / "R.DAT";
        EXPECT_EQ(createDataFile(ix, c.fileNo, path.c_str(), c.recordLength, 0, c.mode), c.error) << c.recordLength;
        EXPECT_EQ(ix.ioError, c.error);
        // The checks have to come before the file is made. Each round uses the same path, so a
        // leftover file would also disturb the rounds after it.
        EXPECT_FALSE(fileExists(path));
    }
    // A variable-length file has no record-length minimum.
    EXPECT_EQ(createDataFile(ix, 0, (dir / "V.DAT").c_str(), 0, 0, modeVariable), 0);
    // A directory that does not exist.
    EXPECT_EQ(createDataFile(ix, 1, (dir / "NO/D.DAT").c_str(), 26, 0, 0), DATA_CREATE_FAILED);
    // A failed create must give its slot back, or the file number could not be used again.
    EXPECT_EQ(ix.fileTable[1].state, stateFree);
    // Before the one retry the least recent file made room for it.
    EXPECT_EQ(ix.fileTable[0].state, stateSuspended);
    // The variable-length file was the one counted handle. It was suspended to make room and the
    // failed create took none, so the count is back to 0.
    EXPECT_EQ(ix.openHandleCount, 0);
}

// Nodes are 128 bytes per sector, but a variable-length data file stops at 256: 8 sectors would
// give 1024 and still yield 256, while 1 sector gives 128. The header area is one such node,
// whatever the record length.
TEST(Create, VariableLengthFileNodeSizeAndLimits) {
    struct Case {
        int16_t sectors;
        uint16_t nodeSize;
        int16_t interiorEntries, leafEntries;
        uint16_t leafBytes;
    };
    for (const Case c : {Case{8, 256, 24, 40, 234}, Case{2, 256, 24, 40, 234}, Case{1, 128, 11, 19, 108}}) {
        TempDir dir;
        ixcore::IndexLayer ix;
        StartedTables tables(ix, 12, 22, c.sectors);
        const std::string path = dir / "V.DAT";
        ASSERT_EQ(
            createDataFile(ix, 0, path.c_str(), 300, 2048, modeShared | modeReadOnly | modeVariable | modePermanent),
            0);
        const auto bytes = readFile(path);
        EXPECT_EQ(bytes.size(), c.nodeSize);
        const FileHeader h = decodedAt(bytes, 0);
        EXPECT_EQ(h.nodeSize, c.nodeSize);
        EXPECT_EQ(h.interiorMaxEntries, c.interiorEntries);
        EXPECT_EQ(h.leafMaxEntries, c.leafEntries);
        EXPECT_EQ(h.leafMaxBytes, c.leafBytes);
        EXPECT_EQ(h.interiorMaxBytes, c.nodeSize - 14);
        EXPECT_EQ(h.logicalEnd, c.nodeSize - 1u);
        EXPECT_EQ(h.physicalEnd, c.nodeSize - 1u);
        EXPECT_EQ(h.fileKind, variableData);
        EXPECT_EQ(h.keyLength, 6);
        EXPECT_EQ(h.recordLength, 300);
        // The shared and read-only bits describe one opening of the file, so they are not stored
        // in the header; the variable and permanent bits are.
        EXPECT_EQ(h.fileMode, modeVariable | modePermanent);
        EXPECT_EQ(h.rootNode, 0u);
        EXPECT_EQ(h.duplicateFlag, 1);
    }
}

// Expected limits come from nodeSize - 14 usable bytes. An interior entry takes the key, its count
// bytes and 4 more; a leaf entry drops those 4 when duplicates is 1.
TEST(Create, NodeLimitFormulas) {
    struct Case {
        uint16_t nodeSize;
        int16_t keyLength;
        uint16_t keyType, duplicates;
        int16_t interiorEntries, leafEntries;
        uint16_t leafBytes;
    };
    // For the 22-byte key with duplicates, 1010 / 26 = 38 interior and 1010 / 22 = 45 leaf
    // entries. The leaf byte limit is the full entries less one key: 45 x 22 - 22 = 968. Without
    // duplicates it is 38 x 26 - 22 = 966. Key type 12 adds two count bytes to the key and type 4
    // adds one.
    const Case cases[] = {
        {1024, 32, 0, 0, 28, 28, 976},
        {1024, 22, 0, 1, 38, 45, 968},
        {1024, 20, 12, 1, 38, 45, 968},   // two count bytes: as a 22-byte key
        {1024, 21, 4, 1, 38, 45, 968},
        {1024, 22, 0, 2, 38, 38, 966},    // only 1 means duplicates
        {128, 34, 0, 0, 3, 3, 80},
        {256, 6, 0, 1, 24, 40, 234},
    };
    for (const Case& c : cases) {
        FileHeader h;
        setNodeLimits(h, c.nodeSize, c.keyLength, c.keyType, c.duplicates);
        EXPECT_EQ(h.interiorMaxBytes, c.nodeSize - 14) << c.keyLength;
        EXPECT_EQ(h.interiorMaxEntries, c.interiorEntries) << c.keyLength;
        EXPECT_EQ(h.leafMaxEntries, c.leafEntries) << c.keyLength;
        EXPECT_EQ(h.leafMaxBytes, c.leafBytes) << c.keyLength;
    }
}

// The host header and 31 member headers of 64 bytes fill 32 x 64 = 2048 bytes, exactly two
// 1024-byte nodes. The table is started with 32 slots because the host and its members take
// consecutive file numbers, 0 to 31 here.
TEST(Create, IndexFileWith31MembersHasA2048ByteAreaAndZeroPlaceholders) {
    TempDir dir;
    ixcore::IndexLayer ix;
    StartedTables tables(ix, 12, 32, 8);
    const std::string path = dir / "X.IDX";
    ASSERT_EQ(createIndexFile(ix, 0, path.c_str(), 22, 12, 1, 31, 4096, modeShared | modePermanent), 0);
    const auto bytes = readFile(path);
    ASSERT_EQ(bytes.size(), 2048u);
    const FileHeader h = decodedAt(bytes, 0);
    EXPECT_EQ(h.formatMarker, 97);
    EXPECT_EQ(h.fileKind, indexFile);
    EXPECT_EQ(h.nodeSize, 1024);
    EXPECT_EQ(h.logicalEnd, 2047u);
    EXPECT_EQ(h.physicalEnd, 2047u);
    EXPECT_EQ(h.memberCount, 31);
    EXPECT_EQ(h.memberIndex, 0);
    EXPECT_EQ(h.keyLength, 22);
    EXPECT_EQ(h.keyType, 12);
    EXPECT_EQ(h.duplicateFlag, 1);
    EXPECT_EQ(h.fileMode, modePermanent);
    EXPECT_EQ(h.extensionSize, 4096);
    EXPECT_EQ(h.recordLength, 0);
    EXPECT_EQ(h.interiorMaxEntries, 1010 / 28);
    EXPECT_EQ(h.leafMaxEntries, 1010 / 24);
    // Only the host's header is written at creation. A zero format marker in a member's place is
    // what shows that the member is not defined yet.
    for (size_t i = 64; i < 64 * 32; ++i) ASSERT_EQ(bytes[i], 0) << "placeholder byte " << i;
    EXPECT_EQ(ix.fileTable[0].state, stateOpen);
    // Creation reserves the members' slots at once, so no other file can take a number that
    // addIndexMember will need later.
    for (int k = 1; k <= 31; ++k) EXPECT_EQ(ix.fileTable[k].state, stateReserved) << k;
}

// The area is (members + 1) x 64 bytes rounded up to the 1024-byte node. With 15 members it is
// exactly 1024; one more makes 1088, which takes a second node.
TEST(Create, IndexHeaderAreaIsTakenUpToAWholeNode) {
    struct Case {
        int16_t members;
        uint32_t area;
    };
    for (const Case c : {Case{0, 1024}, Case{15, 1024}, Case{16, 2048}}) {
        TempDir d;
        ixcore::IndexLayer ix;
        StartedTables t(ix, 12, 32, 8);
        ASSERT_EQ(createIndexFile(ix, 0, (d / "Y.IDX").c_str(), 10, 0, 0, c.members, 0, 2), 0);
        EXPECT_EQ(readFile(d / "Y.IDX").size(), c.area) << c.members;
        EXPECT_EQ(ix.fileTable[0].header.logicalEnd, c.area - 1) << c.members;
    }
}

// The order of the checks matters as well as the errors. 32 members in a 22-slot table reports
// BAD_MEMBER, not BAD_FILE_NUMBER, and the last row has a bad key length, a bad key type and a
// small node, yet reports the node.
TEST(Create, IndexFileRefusals) {
    struct Case {
        int16_t sectors;
        FileNo fileNo;
        int16_t keyLength;
        uint16_t keyType;
        int16_t members;
        int16_t error;
    };
    // A node must hold at least 3 interior entries. With 1 sector, 128 - 14 = 114 bytes are
    // usable, and a 35-byte key needs 39 per entry, so only 2 fit. File number 4 with 2 members
    // needs slots 4 to 6, which meets the occupied one.
    const Case cases[] = {
        {8, 0, 10, 0, 32, BAD_MEMBER},
        {8, 0, 10, 0, -1, BAD_MEMBER},
        {8, 0, 10, 0, 22, BAD_FILE_NUMBER},  // the last member would be 22
        {8, -1, 10, 0, 0, BAD_FILE_NUMBER},
        {8, 4, 10, 0, 2, FILE_NUMBER_IN_USE},  // slot 6 is in use
        {8, 0, 65, 0, 0, KEY_TOO_LONG},
        {8, 0, 0, 0, 0, KEY_TOO_LONG},
        {8, 0, 10, 3, 0, BAD_KEY_TYPE},
        {8, 0, 10, 2, 0, BAD_KEY_TYPE},
        {1, 0, 35, 0, 0, NODE_TOO_SMALL},
        {1, 0, 65, 3, 0, NODE_TOO_SMALL},  // too small comes first
    };
    for (const Case& c : cases) {
        TempDir dir;
        ixcore::IndexLayer ix;
        StartedTables tables(ix, 12, 22, c.sectors);
        // Only the state is set, with no file behind it, so it is put back to free at the end of
        // the round before the tables go out of scope.
        ix.fileTable[6].state = stateOpen;
        const std::string path = dir / "X.IDX";
        EXPECT_EQ(createIndexFile(ix, c.fileNo, path.c_str(), c.keyLength, c.keyType, 0, c.members, 0, 2), c.error)
            << c.keyLength << "/" << c.members;
        EXPECT_EQ(ix.ioError, c.error);
        EXPECT_FALSE(fileExists(path));
        ix.fileTable[6].state = stateFree;
    }
    // 34 bytes with 128-byte nodes: 114 / 38 = 3 interior entries, enough.
    TempDir dir;
    ixcore::IndexLayer ix;
    StartedTables tables(ix, 12, 22, 1);
    ASSERT_EQ(createIndexFile(ix, 0, (dir / "X.IDX").c_str(), 34, 0, 0, 0, 0, 2), 0);
    EXPECT_EQ(ix.fileTable[0].header.interiorMaxEntries, 3);
    EXPECT_EQ(createIndexFile(ix, 1, (dir / "NO/X.IDX").c_str(), 10, 0, 0, 0, 0, 2), INDEX_CREATE_FAILED);
}

// Member n of host 2 lives in slot 2 + n, and its header sits at offset 64 x n in the host's file.
// So slots 3 and 4 belong to members 1 and 2, at offsets 64 and 128.
TEST(Create, MembersAreAddedOneByOneAndTheFileOpensAgain) {
    TempDir dir;
    ixcore::IndexLayer ix;
    StartedTables tables(ix);
    const std::string path = dir / "X.IDX";
    ASSERT_EQ(createIndexFile(ix, 2, path.c_str(), 10, 0, 0, 2, 1024, 2), 0);

    struct Refusal {
        FileNo host;
        int16_t keyLength;
        uint16_t keyType;
        int16_t member;
        int16_t error;
    };
    // The file was created with 2 members, so 0, which is the host itself, and 3 both fall outside
    // the valid range 1 to 2. Slot 0 was never opened, so it cannot act as a host.
    for (const Refusal r : {Refusal{2, 10, 0, 0, BAD_MEMBER}, Refusal{2, 10, 0, 3, BAD_MEMBER},
                            Refusal{2, 65, 0, 1, KEY_TOO_LONG}, Refusal{2, 10, 2, 1, BAD_KEY_TYPE},
                            Refusal{0, 10, 0, 1, FILE_NOT_OPEN}}) {
        EXPECT_EQ(addIndexMember(ix, r.host, r.keyLength, r.keyType, 0, r.member), r.error) << r.member;
        EXPECT_EQ(ix.ioError, r.error);
    }
    // A refused definition leaves the slot reserved with its zero placeholder.
    EXPECT_EQ(ix.fileTable[3].state, stateReserved);
    EXPECT_EQ(decodedAt(readFile(path), 64).formatMarker, 0);

    // This succeeds because the refusals above left the slot reserved. Success turns it to open,
    // so the same call again is refused as a number in use.
    ASSERT_EQ(addIndexMember(ix, 2, 26, 4, 1, 1), 0);
    EXPECT_EQ(addIndexMember(ix, 2, 26, 4, 1, 1), FILE_NUMBER_IN_USE);
    auto bytes = readFile(path);
    const FileHeader m = decodedAt(bytes, 64);
    EXPECT_EQ(m.formatMarker, 97);
    EXPECT_EQ(m.fileKind, indexFile);
    EXPECT_EQ(m.memberIndex, 1);
    // Fields that belong to the file as a whole, such as its ends, mode and extension size, are
    // filled with ones in a member's header. The real values are kept in the host's header alone.
    EXPECT_EQ(m.memberCount, -1);
    EXPECT_EQ(m.fileMode, 0xFFFF);
    EXPECT_EQ(m.extensionSize, 0xFFFF);
    EXPECT_EQ(m.logicalEnd, 0xFFFFFFFFu);
    EXPECT_EQ(m.physicalEnd, 0xFFFFFFFFu);
    EXPECT_EQ(m.nodeSize, 1024);
    EXPECT_EQ(m.keyLength, 26);
    EXPECT_EQ(m.keyType, 4);
    EXPECT_EQ(m.duplicateFlag, 1);
    // Key type 4 adds one count byte to the 26-byte key: 26 + 1 + 4 = 31 per interior entry, and
    // 27 per leaf entry since duplicates are on.
    EXPECT_EQ(m.interiorMaxEntries, 1010 / 31);
    EXPECT_EQ(m.leafMaxEntries, 1010 / 27);
    EXPECT_EQ(decodedAt(bytes, 128).formatMarker, 0);  // member 2 still a placeholder
    EXPECT_EQ(ix.fileTable[3].state, stateOpen);
    EXPECT_EQ(ix.fileTable[3].fileNumber, 3);
    // A member has no handle of its own, as its data is in the host's file.
    EXPECT_EQ(ix.fileTable[3].handle, -1);

    ASSERT_EQ(addIndexMember(ix, 2, 8, 0, 0, 2), 0);
    // Closing and reopening the host alone must bring both members back from their headers on
    // disk, which shows that the definitions were written and not just held in the table.
    ASSERT_EQ(closeFile(ix, 2, 0), 0);
    ASSERT_EQ(openFile(ix, 2, path.c_str(), 2), 0);
    EXPECT_EQ(ix.fileTable[3].header.keyLength, 26);
    EXPECT_EQ(ix.fileTable[4].header.keyLength, 8);
    EXPECT_EQ(ix.fileTable[4].state, stateOpen);

    // A data file takes no members.
    ASSERT_EQ(createDataFile(ix, 10, (dir / "D.DAT").c_str(), 26, 0, 2), 0);
    EXPECT_EQ(addIndexMember(ix, 10, 10, 0, 0, 1), WRONG_FILE_KIND);
}

namespace {

// The pattern is the same on each call, so the test can write it once and compare with a fresh
// copy later. Values wrap at 256: index 37 gives 262, stored as 6.
std::vector<uint8_t> someBytes() {
    std::vector<uint8_t> b(300);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

// Creating over the existing file at path must fail with the "exists" number
// and leave the file exactly as it was.
void expectUntouched(const std::string& path, const char* what) {
    // A fresh layer for each call keeps slots 0 and 1 free at the start, so a refusal can come
    // only from the existing file.
    ixcore::IndexLayer ix;
    StartedTables tables(ix);
    // dosCounters outlives this layer and counts earlier opens too, so only the difference is
    // compared.
    const uint64_t opensBefore = dosCounters.opens;
    EXPECT_EQ(createDataFile(ix, 0, path.c_str(), 26, 0, 2), DATA_EXISTS) << what;
    EXPECT_EQ(ix.ioError, DATA_EXISTS) << what;
    EXPECT_EQ(createIndexFile(ix, 1, path.c_str(), 10, 0, 0, 0, 0, 2), INDEX_EXISTS) << what;
    EXPECT_EQ(readFile(path), someBytes()) << what;
    EXPECT_EQ(dosCounters.opens, opensBefore) << what;  // not even opened
    EXPECT_EQ(ix.fileTable[0].state, stateFree) << what;
    EXPECT_EQ(ix.fileTable[1].state, stateFree) << what;
    EXPECT_EQ(ix.openHandleCount, 0) << what;
}

}  // namespace

// The refusal must be the same whether the file is idle, held in this process or held by another
// one: a sharing conflict must not be reported in place of the "exists" error.
TEST(Create, AnExistingFileIsLeftByteIdentical) {
    TempDir dir;
    const std::string path = dir / "E.DAT";
    writeFile(path, someBytes());
    expectUntouched(path, "plain");

    // Held exclusively by a second handle of this process.
    {
        const int fd = ::open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(ixtest::holdSharing(fd, true));
        expectUntouched(path, "second handle");
        ::close(fd);
    }

    // Held exclusively by another process.
    {
        // The child uses ready to say that it holds the file, and the parent uses release to let
        // it go. Each side closes the ends it does not use; if the child kept release[1], its read
        // would never see end of file.
        int ready[2], release[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(release), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            const int fd = ::open(path.c_str(), O_RDWR);
            // The child sends its result as a byte, and the parent makes the assertions, so no
            // test failure has to be reported from the forked process.
            const char ok = fd >= 0 && ixtest::holdSharing(fd, true) ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            char c;
            (void)!::read(release[0], &c, 1);  // until the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        char ok = 'n';
        // Blocks until the child has tried to take the hold, so the check below cannot run before
        // the file is really held.
        ASSERT_EQ(::read(ready[0], &ok, 1), 1);
        ASSERT_EQ(ok, 'y');
        // The helper uses only EXPECT checks, so a failed one still returns here and the child is
        // released and reaped.
        expectUntouched(path, "other process");
        ::close(release[1]);
        ::close(ready[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

TEST(Create, ANameThatAppearsAfterTheExistenceTestIsNotTruncated) {
    // A dangling symbolic link passes the existence test (nothing is there
    // to stat) yet makes the exclusive create see an existing name.
    TempDir dir;
    const std::string link = dir / "L.DAT";
    const std::string target = dir / "TARGET.DAT";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ixcore::IndexLayer ix;
    StartedTables tables(ix);
    EXPECT_EQ(createDataFile(ix, 0, link.c_str(), 26, 0, 2), DATA_EXISTS);
    EXPECT_EQ(createIndexFile(ix, 1, link.c_str(), 10, 0, 0, 0, 0, 2), INDEX_EXISTS);
    // An open that created without the exclusive flag would follow the link and make the target,
    // so its absence proves that the name itself was refused.
    EXPECT_FALSE(fileExists(target));
    EXPECT_EQ(ix.openHandleCount, 0);
}

// Unlike a refused create, this one fails after the file exists, so nothing is undone: the slot
// stays open for the caller to close, and the name is now taken on disk.
TEST(Create, FailedHeaderWriteIsReportedAndTheFileStaysOpen) {
    TempDir dir;
    ixcore::IndexLayer ix;
    StartedTables tables(ix);
    const std::string path = dir / "D.DAT";
    // The filler is one write; the header write is the second.
    injectDosFault(DosOp::write, 2);
    EXPECT_EQ(createDataFile(ix, 0, path.c_str(), 128, 0, 2), WRITE_SHORT);
    EXPECT_EQ(ix.ioError, WRITE_SHORT);
    EXPECT_EQ(ix.fileTable[0].state, stateOpen);
    EXPECT_TRUE(fileExists(path));
}
