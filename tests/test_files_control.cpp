// SPDX-License-Identifier: MIT
// Tests of the file table's operations: header encoding, look-up, use
// stamps, header transfer, the update flag, write refusal and file growth.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "files/build.h"
#include "files/create.h"
#include "support/file_images.h"

using namespace ixcore;
using namespace ixtest;

TEST(FilesHeader, EveryByteRoundTripsIncludingReserved) {
    std::mt19937 rng(20261222);
    for (int round = 0; round < 200; ++round) {
        uint8_t in[fileHeaderSize];
        for (uint8_t& b : in) b = static_cast<uint8_t>(rng());
        FileHeader h;
        decodeHeader(in, h);
        uint8_t out[fileHeaderSize];
        std::memset(out, 0xA5, sizeof out);
        encodeHeader(h, out);
        ASSERT_EQ(std::memcmp(in, out, fileHeaderSize), 0) << "round " << round;
    }
}

TEST(FilesHeader, FieldsSitAtTheirOffsetsLittleEndian) {
    uint8_t b[fileHeaderSize] = {};
    b[0] = 0x61;                                  // formatMarker
    b[2] = 0x00, b[3] = 0x04;                     // nodeSize 1024
    b[10] = 0x01;                                 // fileKind 1
    b[16] = 0xFF;                                 // updateFlag
    b[17] = 0x0C;                                 // keyType
    b[28] = 0xFF, b[29] = 0x13;                   // logicalEnd 0x13FF
    b[40] = 0x00, b[41] = 0x10;                   // rootNode 4096
    b[58] = 0x1A;                                 // keyLength 26
    b[60] = 0x03;                                 // memberCount 3
    b[62] = 0xFF, b[63] = 0xFF;                   // memberIndex -1
    FileHeader h;
    decodeHeader(b, h);
    EXPECT_EQ(h.formatMarker, 97);
    EXPECT_EQ(h.nodeSize, 1024);
    EXPECT_EQ(h.fileKind, indexFile);
    EXPECT_EQ(h.updateFlag, 0xFF);
    EXPECT_EQ(h.keyType, 0x0C);
    EXPECT_EQ(h.logicalEnd, 0x13FFu);
    EXPECT_EQ(h.rootNode, 4096u);
    EXPECT_EQ(h.keyLength, 26);
    EXPECT_EQ(h.memberCount, 3);
    EXPECT_EQ(h.memberIndex, -1);
}

TEST(FilesControl, LookUpRefusals) {
    ixcore::IndexLayer ix;
    ASSERT_EQ(ix.fileTable, nullptr);
    EXPECT_EQ(getFileControl(ix, 0), nullptr);
    EXPECT_EQ(ix.ioError, NOT_STARTED);

    StartedTables tables(ix, 12, 22, 8);
    struct Case {
        FileNo fileNo;
        int16_t error;
    };
    for (const Case c : {Case{22, BAD_FILE_NUMBER}, Case{-1, BAD_FILE_NUMBER}, Case{0, FILE_NOT_OPEN},
                         Case{21, FILE_NOT_OPEN}}) {
        ix.ioError = 99;
        EXPECT_EQ(getFileControl(ix, c.fileNo), nullptr) << c.fileNo;
        EXPECT_EQ(ix.ioError, c.error) << c.fileNo;
    }
    ix.fileTable[4].state = stateOpen;
    ix.ioError = 99;
    EXPECT_EQ(getFileControl(ix, 4), &ix.fileTable[4]);
    EXPECT_EQ(ix.ioError, 0);
}

TEST(FilesControlDeathTest, ReservedOrUnknownStateStopsWith222) {
    for (const FileState state : {stateReserved, static_cast<FileState>(0x78)}) {
        EXPECT_EXIT(
            {
                ixcore::IndexLayer ix;
                StartedTables tables(ix);
                ix.fileTable[3].state = state;
                getFileControl(ix, 3);
            },
            ::testing::ExitedWithCode(1), "")
            << static_cast<int>(state);
    }
}

TEST(FilesControl, StampsCountUpAndPermanentFilesGetNone) {
    ixcore::IndexLayer ix;
    StartedTables tables(ix);
    for (int i = 0; i < 3; ++i) ix.fileTable[i].state = stateOpen;
    ix.fileTable[2].header.fileMode = modePermanent;
    EXPECT_EQ(getFileControl(ix, 0)->lastUse, 1);
    EXPECT_EQ(getFileControl(ix, 1)->lastUse, 2);
    EXPECT_EQ(getFileControl(ix, 0)->lastUse, 3);
    EXPECT_EQ(stampUse(ix, &ix.fileTable[2]), 0);
    EXPECT_EQ(getFileControl(ix, 2)->lastUse, 0);
    EXPECT_EQ(ix.fileUseCounter, 3);
}

TEST(FilesControl, StampWrapMovesStampsDownKeepingTheirOrder) {
    ixcore::IndexLayer ix;
    StartedTables tables(ix);
    // Hosts at 0, 2 and 5; 1 is a member of 0 with an old stamp of its own;
    // 7 is a free entry that still carries a stamp, and counts too.
    const FileNo hosts[] = {0, 2, 5, 7};
    const uint16_t stamps[] = {60000, 300, 65535, 500};
    for (int i = 0; i < 4; ++i) {
        ix.fileTable[hosts[i]].state = hosts[i] == 7 ? stateFree : stateOpen;
        ix.fileTable[hosts[i]].lastUse = stamps[i];
    }
    ix.fileTable[0].header.memberCount = 1;
    ix.fileTable[1].state = stateOpen;
    ix.fileTable[1].header.memberIndex = 1;
    ix.fileTable[1].lastUse = 100;  // below the least host stamp: wraps around
    ix.fileUseCounter = 0xFFFF;

    const uint16_t stamp = stampUse(ix, &ix.fileTable[2]);
    // Least host stamp 300 becomes 1: everything moves down by 299.
    EXPECT_EQ(ix.fileTable[2].lastUse, stamp);
    EXPECT_EQ(stamp, 65535 - 299 + 1);
    EXPECT_EQ(ix.fileUseCounter, stamp);
    EXPECT_EQ(ix.fileTable[0].lastUse, 60000 - 299);
    EXPECT_EQ(ix.fileTable[5].lastUse, 65535 - 299);
    EXPECT_EQ(ix.fileTable[7].lastUse, 500 - 299);
    EXPECT_EQ(ix.fileTable[1].lastUse, static_cast<uint16_t>(100 - 299));
    EXPECT_EQ(ix.fileTable[3].lastUse, 0);  // no stamp stays no stamp
}

TEST(FilesControl, StampWrapWithOldestAtOneRenumbersByRank) {
    ixcore::IndexLayer ix;
    StartedTables tables(ix);
    const uint16_t stamps[] = {1, 40000, 7, 40000, 65535};
    for (int i = 0; i < 5; ++i) {
        ix.fileTable[i].state = stateOpen;
        ix.fileTable[i].lastUse = stamps[i];
    }
    ix.fileUseCounter = 0xFFFF;
    // A plain shift by 0 would hand out stamp 0, the mark of "never used".
    const uint16_t stamp = stampUse(ix, &ix.fileTable[5]);
    EXPECT_EQ(ix.fileTable[0].lastUse, 1);
    EXPECT_EQ(ix.fileTable[2].lastUse, 2);
    EXPECT_EQ(ix.fileTable[1].lastUse, 3);
    EXPECT_EQ(ix.fileTable[3].lastUse, 3);
    EXPECT_EQ(ix.fileTable[4].lastUse, 4);
    EXPECT_EQ(stamp, 5);
    EXPECT_EQ(ix.fileTable[5].lastUse, 5);
}

namespace {

// Opens a 26-byte-record data file made by creation at fileNo 0.
FileControl* newDataFile(ixcore::IndexLayer& ix, const TempDir& dir, uint16_t extensionSize, uint16_t mode = 0) {
    EXPECT_EQ(createDataFile(ix, 0, (dir / "D.DAT").c_str(), 26, extensionSize, mode), 0);
    return &ix.fileTable[0];
}

bool allBytesAre(const std::vector<uint8_t>& bytes, size_t from, size_t to, uint8_t value) {
    if (bytes.size() <= to) return false;
    for (size_t i = from; i <= to; ++i)
        if (bytes[i] != value) return false;
    return true;
}

}  // namespace

TEST(FilesExtend, NewFileReservesToTheExtensionSizeFilledWithFF) {
    TempDir dir;
    ixcore::IndexLayer ix;
    StartedTables tables(ix);
    FileControl* e = newDataFile(ix, dir, 4096);
    ASSERT_EQ(e->header.logicalEnd, 129u);
    resetDosCounters();
    const uint32_t opensBefore = dosCallsSeen(DosOp::open);

    EXPECT_EQ(extendFile(ix, e, 26), 130u);
    EXPECT_EQ(e->header.logicalEnd, 155u);
    EXPECT_EQ(e->header.physicalEnd, 4095u);
    EXPECT_EQ(dosCounters.writes, 8u);  // seven blocks of 512 and 382 bytes
    EXPECT_EQ(dosCallsSeen(DosOp::open), opensBefore + 1);  // the handle was reopened
    const auto bytes = readFile(dir / "D.DAT");
    ASSERT_EQ(bytes.size(), 4096u);
    EXPECT_TRUE(allBytesAre(bytes, 130, 4095, 0xFF));
    EXPECT_EQ(ix.ioError, 0);
    // The reopened handle works.
    uint8_t probe[4];
    EXPECT_EQ(blockIo(ix, ioRead, e, 4092, probe, 4), 0);
    EXPECT_EQ(probe[3], 0xFF);
}

TEST(FilesExtend, FullFileGrowsByOneExtension) {
    TempDir dir;
    ixcore::IndexLayer ix;
    StartedTables tables(ix);
    FileControl* e = newDataFile(ix, dir, 4096);
    e->header.logicalEnd = e->header.physicalEnd = 8191;
    resetDosCounters();
    EXPECT_EQ(extendFile(ix, e, 26), 8192u);
    EXPECT_EQ(e->header.physicalEnd, 12287u);
    EXPECT_EQ(e->header.logicalEnd, 8217u);
    EXPECT_EQ(dosCounters.writes, 8u);  // eight whole blocks, no remainder
    const auto bytes = readFile(dir / "D.DAT");
    ASSERT_EQ(bytes.size(), 12288u);
    EXPECT_TRUE(allBytesAre(bytes, 8192, 12287, 0xFF));
    EXPECT_TRUE(allBytesAre(bytes, 130, 8191, 0x00));  // the hole before is untouched
}

TEST(FilesExtend, SpaceWithinThePhysicalEndOrLargeRequestsWriteNothing) {
    TempDir dir;
    ixcore::IndexLayer ix;
    StartedTables tables(ix);
    FileControl* e = newDataFile(ix, dir, 4096);
    ASSERT_EQ(extendFile(ix, e, 26), 130u);
    resetDosCounters();
    // Inside the reserved extension: only logicalEnd moves.
    EXPECT_EQ(extendFile(ix, e, 26), 156u);
    EXPECT_EQ(e->header.logicalEnd, 181u);
    EXPECT_EQ(e->header.physicalEnd, 4095u);
    // A request reaching past physicalEnd and at least extensionSize long
    // moves physicalEnd to the new logicalEnd and writes nothing.
    EXPECT_EQ(extendFile(ix, e, 4096), 182u);
    EXPECT_EQ(e->header.logicalEnd, 4277u);
    EXPECT_EQ(e->header.physicalEnd, 4277u);
    EXPECT_EQ(dosCounters.writes, 0u);
    EXPECT_EQ(dosCounters.opens, 0u);
    EXPECT_EQ(readFile(dir / "D.DAT").size(), 4096u);

    // extensionSize 0: every request is at least as long.
    e->header.extensionSize = 0;
    EXPECT_EQ(extendFile(ix, e, 1), 4278u);
    EXPECT_EQ(e->header.physicalEnd, 4278u);
    EXPECT_EQ(dosCounters.writes, 0u);
}

TEST(FilesExtend, LogicalEndPastSigned32BitsGives39AndChangesNothing) {
    TempDir dir;
    ixcore::IndexLayer ix;
    StartedTables tables(ix);
    FileControl* e = newDataFile(ix, dir, 0);
    e->header.logicalEnd = e->header.physicalEnd = 0x7FFFFFF0u;
    EXPECT_EQ(extendFile(ix, e, 16), 0u);
    EXPECT_EQ(ix.ioError, FILE_TOO_LARGE);
    EXPECT_EQ(e->header.logicalEnd, 0x7FFFFFF0u);
    EXPECT_EQ(e->header.physicalEnd, 0x7FFFFFF0u);
    ix.ioError = 0;
    EXPECT_EQ(extendFile(ix, e, 15), 0x7FFFFFF1u);
    EXPECT_EQ(e->header.logicalEnd, 0x7FFFFFFFu);
}

TEST(FilesExtend, FailedFillStillHandsOutTheSpace) {
    TempDir dir;
    ixcore::IndexLayer ix;
    StartedTables tables(ix);
    FileControl* e = newDataFile(ix, dir, 4096);
    injectDosFault(DosOp::write, 3);
    EXPECT_EQ(extendFile(ix, e, 26), 130u);
    EXPECT_EQ(ix.ioError, 0);
    EXPECT_EQ(e->header.logicalEnd, 155u);
    EXPECT_EQ(e->header.physicalEnd, 155u);
}

TEST(FilesExtend, FailedReopenGives49) {
    TempDir dir;
    ixcore::IndexLayer ix;
    StartedTables tables(ix);
    // Not permanent: while its handle is closed the file itself must not be
    // taken for suspension to make room for the retry.
    FileControl* e = newDataFile(ix, dir, 4096, 0);
    injectDosFault(DosOp::open, 1);
    EXPECT_EQ(extendFile(ix, e, 26), 0u);
    EXPECT_EQ(ix.ioError, HANDLE_REOPEN_FAILED);
    EXPECT_EQ(e->state, stateOpen);
    EXPECT_EQ(ix.openHandleCount, 0);
    EXPECT_EQ(e->header.logicalEnd, 155u);
    EXPECT_EQ(e->header.physicalEnd, 4095u);
}

TEST(FilesControl, ReadAndWriteHeadersCoverHostAndAllMembers) {
    TempDir dir;
    ixcore::IndexLayer ix;
    StartedTables tables(ix);
    const std::string path = dir / "X.IDX";
    ASSERT_EQ(createIndexFile(ix, 4, path.c_str(), 10, 0, 0, 2, 1024, 2), 0);
    ASSERT_EQ(addIndexMember(ix, 4, 12, 0, 1, 1), 0);
    ASSERT_EQ(addIndexMember(ix, 4, 14, 4, 0, 2), 0);

    ix.fileTable[4].header.rootNode = 1024;
    ix.fileTable[6].header.rootNode = 3072;
    // Through a member entry: the host header and every member header go out.
    ASSERT_EQ(writeHeaders(ix, &ix.fileTable[5]), 0);
    const auto bytes = readFile(path);
    EXPECT_EQ(decodedAt(bytes, 0).rootNode, 1024u);
    EXPECT_EQ(decodedAt(bytes, 128).rootNode, 3072u);
    EXPECT_EQ(decodedAt(bytes, 64).keyLength, 12);
    EXPECT_EQ(decodedAt(bytes, 128).keyLength, 14);

    ix.fileTable[4].header.rootNode = 0;
    ix.fileTable[6].header.rootNode = 0;
    ix.fileTable[5].header.keyLength = 0;
    ASSERT_EQ(readHeaders(ix, &ix.fileTable[4]), 0);
    EXPECT_EQ(ix.fileTable[4].header.rootNode, 1024u);
    EXPECT_EQ(ix.fileTable[5].header.keyLength, 12);
    EXPECT_EQ(ix.fileTable[6].header.rootNode, 3072u);

    // The headers travel in one transfer; a failed one is reported and
    // leaves every image as it was.
    resetDosCounters();
    ASSERT_EQ(readHeaders(ix, &ix.fileTable[4]), 0);
    EXPECT_EQ(dosCounters.reads, 1u);
    injectDosFault(DosOp::read, 1);
    ix.fileTable[4].header.rootNode = 0;
    ix.fileTable[6].header.rootNode = 0;
    EXPECT_EQ(readHeaders(ix, &ix.fileTable[4]), READ_SHORT);
    EXPECT_EQ(ix.fileTable[4].header.rootNode, 0u);
    EXPECT_EQ(ix.fileTable[6].header.rootNode, 0u);
    injectDosFault(DosOp::write, 1);
    EXPECT_EQ(writeHeaders(ix, &ix.fileTable[4]), WRITE_SHORT);
}

TEST(FilesControl, MarkUpdatedWritesTheFlagOnceInTheSingleUserBuild) {
    TempDir dir;
    ixcore::IndexLayer ix;
    StartedTables tables(ix);
    const std::string path = dir / "D.DAT";
    FileControl* e = newDataFile(ix, dir, 4096, modePermanent);
    resetDosCounters();
    EXPECT_EQ(markUpdated(ix, e), 0);
    EXPECT_EQ(markUpdated(ix, e), 0);
    if constexpr (multiUser) {
        EXPECT_EQ(e->header.updateFlag, 0);
        EXPECT_EQ(dosCounters.writes, 0u);
        EXPECT_EQ(readFile(path)[16], 0);
    } else {
        EXPECT_EQ(e->header.updateFlag, 0xFF);
        EXPECT_EQ(dosCounters.writes, 1u);
        EXPECT_EQ(dosCounters.syncs, 1u);   // durable before any change
        EXPECT_EQ(readFile(path)[16], 0xFF);
        // A clean close clears it on disk again: the changes made durable
        // first, then the clearing.
        ASSERT_EQ(closeFile(ix, 0, 0), 0);
        EXPECT_EQ(readFile(path)[16], 0);
        EXPECT_EQ(dosCounters.syncs, 3u);
    }
}

// A sync that fails where a mark is made durable, or where a close makes the
// changes durable before it clears the mark, or the clearing itself: the
// call fails, and the file on disk is marked exactly when it may hold a
// change that is not durable.
TEST(FilesControl, AFailedSyncNeverLeavesChangesUnmarked) {
    if constexpr (multiUser) GTEST_SKIP() << "packnet never sets the update flag";
    struct Case {
        const char* what;
        bool failMark;        // else the close's sync number `nth`
        uint32_t nth;
        int16_t error;
        uint8_t flagOnDisk;
    };
    const Case cases[] = {
        {"the mark's", true, 1, WRITE_SHORT, 0},
        {"the close's before clearing", false, 1, CLOSE_FAILED, 0xFF},
        {"the close's after clearing", false, 2, CLOSE_FAILED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ixcore::IndexLayer ix;
        StartedTables tables(ix);
        const std::string path = dir / "D.DAT";
        FileControl* e = newDataFile(ix, dir, 4096, modePermanent);
        const int16_t handle = e->handle;
        if (c.failMark) {
            injectDosFault(DosOp::sync, c.nth);
            EXPECT_EQ(markUpdated(ix, e), c.error);
            clearDosFaults();
            // Taken back: not marked, in memory or on disk, and tried again.
            EXPECT_EQ(e->header.updateFlag, 0);
            EXPECT_EQ(readFile(path)[16], c.flagOnDisk);
            resetDosCounters();
            EXPECT_EQ(markUpdated(ix, e), 0);
            EXPECT_EQ(dosCounters.syncs, 1u);
            EXPECT_EQ(readFile(path)[16], 0xFF);
            EXPECT_EQ(closeFile(ix, 0, 0), 0);
            continue;
        }
        ASSERT_EQ(markUpdated(ix, e), 0);
        uint8_t b = 7;
        ASSERT_EQ(blockIo(ix, ioWrite, e, 140, &b, 1), 0);
        injectDosFault(DosOp::sync, c.nth);
        EXPECT_EQ(closeFile(ix, 0, 0), c.error);
        clearDosFaults();
        EXPECT_EQ(readFile(path)[16], c.flagOnDisk);
        EXPECT_EQ(readFile(path)[140], 7);
        // A close that fails before its header write keeps the handle.
        if (c.nth == 1) dosClose(handle);
    }
}

TEST(FilesControl, FileLeftFlaggedByMarkUpdatedIsRefusedAtNextOpen) {
    if constexpr (multiUser) GTEST_SKIP() << "packnet never sets the update flag";
    TempDir dir;
    ixcore::IndexLayer ix;
    StartedTables tables(ix);
    const std::string path = dir / "D.DAT";
    FileControl* e = newDataFile(ix, dir, 4096, modePermanent);
    ASSERT_EQ(markUpdated(ix, e), 0);
    // The program stops without closing: only the handle goes.
    dosClose(e->handle);
    e->state = stateFree;
    EXPECT_EQ(openFile(ix, 1, path.c_str(), modePermanent), FILE_NOT_CLEAN);
    EXPECT_EQ(ix.fileTable[1].state, stateFree);
}

TEST(FilesControl, CheckWritableRefusesReadOnlyHosts) {
    ixcore::IndexLayer ix;
    StartedTables tables(ix);
    ix.fileTable[0].state = stateOpen;
    ix.fileTable[0].header.fileMode = modeReadOnly | modePermanent;
    ix.fileTable[0].header.memberCount = 1;
    ix.fileTable[1].state = stateOpen;
    ix.fileTable[1].header.memberIndex = 1;
    ix.fileTable[1].header.fileMode = 0xFFFF & ~modeReadOnly;  // a member's own mode does not count
    ix.fileTable[2].state = stateOpen;
    ix.fileTable[2].header.fileMode = modeShared;

    ix.ioError = 0;
    EXPECT_EQ(checkWritable(ix, &ix.fileTable[1]), READ_ONLY);
    EXPECT_EQ(ix.ioError, READ_ONLY);
    ix.ioError = 7;
    EXPECT_EQ(checkWritable(ix, &ix.fileTable[2]), 0);
    EXPECT_EQ(ix.ioError, 7);
    ix.ioError = 0;
}

TEST(FilesControl, SerialNumberReadsSharedHeadersAgain) {
    TempDir dir;
    ixcore::IndexLayer ix;
    StartedTables tables(ix);
    const std::string path = dir / "S.DAT";
    FileHeader h = dataHeader(26);
    h.serialNumber = 41;
    writeHeaderFile(path, {h}, 130);
    ASSERT_EQ(openFile(ix, 3, path.c_str(), modeShared | modePermanent), 0);
    EXPECT_EQ(fileSerialNumber(ix, 3), 41u);

    // Another process hands out a serial number and, opening the file its
    // own way, leaves its mode in the header.
    auto bytes = readFile(path);
    bytes[36] = 42;
    bytes[8] = 0x01;
    writeFile(path, bytes);
    if constexpr (multiUser) {
        EXPECT_EQ(fileSerialNumber(ix, 3), 42u);
        // Our handle is still a permanent one: the re-read keeps our mode.
        EXPECT_EQ(ix.fileTable[3].header.fileMode, modeShared | modePermanent);
    } else {
        EXPECT_EQ(fileSerialNumber(ix, 3), 41u);  // headers are read once at open
    }

    EXPECT_EQ(fileSerialNumber(ix, 4), 0u);
    EXPECT_EQ(ix.ioError, FILE_NOT_OPEN);
}
