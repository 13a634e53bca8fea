// SPDX-License-Identifier: MIT
// Tests of start-up, opening with header validation, closing, the open-handle
// limit and positioned block I/O, through real files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "files/build.h"
#include "files/create.h"
#include "index/node.h"
#include "index/pool.h"
#include "index/start_up.h"
#include "support/file_images.h"

using namespace ixcore;
using namespace ixtest;

TEST(FilesStart, ArgumentsOutOfRangeGive11AndASecondStartGives125) {
    ixcore::IndexLayer ix;
    struct Case {
        int16_t buffers, files, sectors;
    };
    for (const Case c : {Case{2, 22, 8}, Case{12, -1, 8}, Case{12, 22, 0}, Case{-3, 22, 8}}) {
        EXPECT_EQ(initFileTables(ix, c.buffers, c.files, c.sectors), BAD_START_ARGS);
        EXPECT_EQ(ix.ioError, BAD_START_ARGS);
        EXPECT_EQ(ix.fileTable, nullptr);
    }
    ASSERT_EQ(initFileTables(ix, 3, 0, 1), 0);
    EXPECT_EQ(initFileTables(ix, 12, 22, 8), ALREADY_STARTED);
    EXPECT_EQ(ix.fileCount, 0);  // the first start-up stands
    releaseFileTables(ix);
    EXPECT_EQ(ix.fileTable, nullptr);
    EXPECT_EQ(ix.nodePool, nullptr);
    EXPECT_EQ(ix.nodeDataArea, nullptr);
}

TEST(FilesStart, BlocksOver65535BytesGive10AndLeaveNothingTaken) {
    ixcore::IndexLayer ix;
    // Three images of 128 x 170 + spare fit one block; of 128 x 171 they do not.
    ASSERT_EQ(initFileTables(ix, 3, 4, 170), 0);
    releaseFileTables(ix);
    EXPECT_EQ(initFileTables(ix, 3, 4, 171), NO_MEMORY);
    EXPECT_EQ(ix.fileTable, nullptr);
    EXPECT_EQ(ix.nodePool, nullptr);
    // One image alone beyond 65535 bytes must not wrap to a small block.
    EXPECT_EQ(initFileTables(ix, 3, 4, 600), NO_MEMORY);
    // A file table beyond one block.
    EXPECT_EQ(initFileTables(ix, 3, 5000, 1), NO_MEMORY);
    EXPECT_EQ(ix.fileTable, nullptr);
    // Nothing was left behind: a start-up now succeeds.
    ASSERT_EQ(initFileTables(ix, 12, 22, 8), 0);
    releaseFileTables(ix);
}

TEST(FilesStart, BuffersAndEntriesStartFree) {
    ixcore::IndexLayer ix;
    StartedTables tables(ix, 12, 22, 8);
    const uint32_t imageSize = 1024 + nodeSpareBytes;
    EXPECT_GE(nodeSpareBytes, 4u + 2u + maxKeyLength);  // room for the largest entry
    for (int i = 0; i < 12; ++i) {
        const NodeBuffer& b = ix.nodePool[i];
        EXPECT_EQ(b.fileNumber, -1);
        EXPECT_FALSE(b.dirty);
        EXPECT_EQ(b.lastUse, 0);
        EXPECT_EQ(b.image, ix.nodeDataArea + i * imageSize);
        EXPECT_EQ(b.entryArea, b.image + nodeHeaderSize);
    }
    // Every image with its spare bytes is usable without touching the next.
    for (int i = 0; i < 12; ++i) std::memset(ix.nodePool[i].image, i + 1, imageSize);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(ix.nodePool[i].image[0], i + 1);
    for (int i = 0; i < 22; ++i) {
        EXPECT_EQ(ix.fileTable[i].state, stateFree);
        EXPECT_EQ(ix.fileTable[i].lastUse, 0);
    }
    EXPECT_EQ(ix.fileUseCounter, 0);
    EXPECT_EQ(ix.openHandleCount, 0);
}

namespace {

// An index file of one host and members 1..n at fileNo 2 whose headers can
// be spoiled one fault at a time; 32 header places so that any member count
// up to 31 can be read.
struct SpoiledIndex {
    std::vector<FileHeader> headers;
    SpoiledIndex() {
        headers.push_back(indexHostHeader(1));
        for (int16_t k = 1; k <= 31; ++k) headers.push_back(indexMemberHeader(k));
    }
};

struct Fault {
    int16_t error;
    const char* what;
    std::function<void(SpoiledIndex&)> apply;
};

}  // namespace

TEST(FilesOpen, RefusalsComeInTheirOrderAndLeaveEntriesFreeAndTheHandleClosed) {
    // Each case spoils its own field and every field checked after it, so
    // that only the right order of the checks yields the expected number.
    const std::vector<Fault> faults = {
        {BAD_FILE_KIND, "fileKind 7", [](SpoiledIndex& s) { s.headers[0].fileKind = 7; }},
        {NODE_SIZE_TOO_BIG, "nodeSize 1025", [](SpoiledIndex& s) { s.headers[0].nodeSize = 1025; }},
        {BAD_FORMAT_MARKER, "marker 98", [](SpoiledIndex& s) { s.headers[0].formatMarker = 98; }},
        {KEY_TOO_LONG, "keyLength 65", [](SpoiledIndex& s) { s.headers[0].keyLength = 65; }},
        {FILE_FLAGGED, "updateFlag 99", [](SpoiledIndex& s) { s.headers[0].updateFlag = 99; }},
        {BAD_MEMBER, "memberCount 32", [](SpoiledIndex& s) { s.headers[0].memberCount = 32; }},
        {FILE_NOT_CLEAN, "updateFlag 0xFF", [](SpoiledIndex& s) { s.headers[0].updateFlag = 0xFF; }},
        {FILE_NOT_CLEAN, "data file with members", [](SpoiledIndex& s) { s.headers[0].fileKind = fixedData; }},
        {BAD_FILE_NUMBER, "members past the table", [](SpoiledIndex& s) { s.headers[0].memberCount = 20; }},
        {BAD_KEY_TYPE, "member keyType 3", [](SpoiledIndex& s) { s.headers[1].keyType = 3; }},
    };
    for (size_t i = 0; i <= faults.size(); ++i) {
        TempDir dir;
        ixcore::IndexLayer ix;
        StartedTables tables(ix, 12, 22, 8);
        // Slot 3, the first member place, is held by another open file.
        const std::string other = dir / "OTHER.DAT";
        writeHeaderFile(other, {dataHeader(40, 0)}, 160);
        ASSERT_EQ(openFile(ix, 3, other.c_str(), 0), 0);
        const FileHeader otherHeader = ix.fileTable[3].header;

        SpoiledIndex s;
        for (size_t j = faults.size(); j-- > i;) faults[j].apply(s);
        const std::string path = dir / "X.IDX";
        writeHeaderFile(path, s.headers, 2048);
        const int16_t expected = i < faults.size() ? faults[i].error : FILE_NUMBER_IN_USE;
        const char* what = i < faults.size() ? faults[i].what : "member slot in use";
        const uint64_t closesBefore = dosCounters.closes;

        EXPECT_EQ(openFile(ix, 2, path.c_str(), 0), expected) << what;
        EXPECT_EQ(ix.ioError, expected) << what;
        EXPECT_EQ(ix.fileTable[2].state, stateFree) << what;
        EXPECT_EQ(ix.openHandleCount, 1) << what;  // only OTHER.DAT's
        EXPECT_EQ(dosCounters.closes, closesBefore + 1) << what;
        // The file in the member's place keeps its state and its header image.
        EXPECT_EQ(ix.fileTable[3].state, stateOpen) << what;
        EXPECT_EQ(std::memcmp(&ix.fileTable[3].header, &otherHeader, sizeof otherHeader), 0) << what;
        for (int k = 4; k < 22; ++k) EXPECT_EQ(ix.fileTable[k].state, stateFree) << what << " slot " << k;
    }
}

// Fields no creation writes and the library cannot work with: each refused
// with its number, the field and the header it lies in kept for the
// caller's reason, no entry taken; the sound headers beside them open.
TEST(FilesOpen, HeadersNoCreationWritesAreRefusedWithTheFieldNamed) {
    struct Case {
        const char* what;
        bool index;                       // an index file of 2 members, else a data file of 26-byte records
        std::function<void(std::vector<FileHeader>&)> spoil;
        int16_t error;
        int16_t header;
        const char* field;
        const char* words;                // describeHeaderRefusal's text
    };
    const std::vector<Case> cases = {
        {"member keyType 0x20", true, [](auto& h) { h[1].keyType = 0x20; }, BAD_KEY_TYPE, 1, "keyType",
         "header field keyType of index 1 (byte 81) is 0x20 (error 52)"},
        {"host keyType 0x05", true, [](auto& h) { h[0].keyType = 0x05; }, BAD_KEY_TYPE, 0, "keyType",
         "header field keyType (byte 17) is 0x05 (error 52)"},
        {"member duplicateFlag 2", true, [](auto& h) { h[2].duplicateFlag = 2; }, BAD_HEADER_FIELD, 2,
         "duplicateFlag", "header field duplicateFlag of index 2 (byte 146) is 0x02 (error 117)"},
        {"member fileKind 0", true, [](auto& h) { h[1].fileKind = fixedData; }, BAD_FILE_KIND, 1, "fileKind",
         "header field fileKind of index 1 (byte 74) is 0 (error 13)"},
        {"member formatMarker 0", true, [](auto& h) { h[2].formatMarker = 0; }, BAD_FORMAT_MARKER, 2,
         "formatMarker", "header field formatMarker of index 2 (byte 128) is 0 (error 43)"},
        {"member updateFlag 0xFF", true, [](auto& h) { h[1].updateFlag = 0xFF; }, FILE_NOT_CLEAN, 1, "updateFlag",
         "header field updateFlag of index 1 (byte 80) is 0xFF (error 14)"},
        {"nodeSize 736", true, [](auto& h) { h[0].nodeSize = 704 + 32; }, BAD_HEADER_FIELD, 0, "nodeSize",
         "header field nodeSize (byte 2) is 736 (error 117)"},
        {"leafMaxBytes past the node", true, [](auto& h) { h[1].leafMaxBytes = 1011; }, BAD_HEADER_FIELD, 1,
         "leafMaxBytes", "header field leafMaxBytes of index 1 (byte 114) is 1011 (error 117)"},
        {"data recordLength 4", false, [](auto& h) { h[0].recordLength = 4; }, RECORD_TOO_SHORT, 0, "recordLength",
         "header field recordLength (byte 4) is 4 (error 21)"},
        {"data nodeSize 1024", false, [](auto& h) { h[0].nodeSize = 1024; }, BAD_HEADER_FIELD, 0, "nodeSize",
         "header field nodeSize (byte 2) is 1024 (error 117)"},
        {"data keyType 4", false, [](auto& h) { h[0].keyType = 4; }, BAD_KEY_TYPE, 0, "keyType",
         "header field keyType (byte 17) is 0x04 (error 52)"},
        {"data keyLength 6", false, [](auto& h) { h[0].keyLength = 6; }, BAD_HEADER_FIELD, 0, "keyLength",
         "header field keyLength (byte 58) is 6 (error 117)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ixcore::IndexLayer ix;
        StartedTables tables(ix);
        const std::string path = dir / (c.index ? "X.IDX" : "X.DAT");
        std::vector<FileHeader> headers;
        if (c.index) headers = {indexHostHeader(2), indexMemberHeader(1), indexMemberHeader(2)};
        else headers = {dataHeader(26)};
        writeHeaderFile(path, headers, c.index ? 1024 : 130);
        ASSERT_EQ(openFile(ix, 0, path.c_str(), 0), 0) << "the sound headers";
        ASSERT_EQ(closeFile(ix, 0, 0), 0);
        c.spoil(headers);
        writeHeaderFile(path, headers, c.index ? 1024 : 130);
        EXPECT_EQ(openFile(ix, 0, path.c_str(), 0), c.error);
        EXPECT_EQ(ix.headerRefusal.error, c.error);
        EXPECT_EQ(ix.headerRefusal.header, c.header);
        ASSERT_NE(ix.headerRefusal.field, nullptr);
        EXPECT_STREQ(ix.headerRefusal.field, c.field);
        EXPECT_STREQ(ix.headerRefusalFile, path.c_str());
        char words[128];
        describeHeaderRefusal(ix.headerRefusal, words, sizeof words);
        EXPECT_STREQ(words, c.words);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(ix.fileTable[k].state, stateFree);
        EXPECT_EQ(ix.openHandleCount, 0);
        // The same verdict from the bytes alone, as the tools ask it.
        const std::vector<uint8_t> bytes = readFile(path);
        HeaderRefusal why;
        EXPECT_EQ(checkHeaderBytes(bytes.data(), bytes.size(), 8, why), c.error);
        EXPECT_STREQ(why.field, c.field);
        // A later open that fails for another cause leaves no stale reason.
        EXPECT_EQ(openFile(ix, 0, (dir / "MISSING.DAT").c_str(), 0), OPEN_FAILED);
        EXPECT_EQ(ix.headerRefusal.error, 0);
    }
}

TEST(FilesOpen, OtherRefusals) {
    TempDir dir;
    ixcore::IndexLayer ix;
    StartedTables tables(ix, 12, 22, 8);
    const std::string path = dir / "D.DAT";
    writeHeaderFile(path, {dataHeader(26)}, 130);

    EXPECT_EQ(openFile(ix, 22, path.c_str(), 0), BAD_FILE_NUMBER);
    EXPECT_EQ(openFile(ix, -1, path.c_str(), 0), BAD_FILE_NUMBER);
    EXPECT_EQ(openFile(ix, 0, (dir / "MISSING.DAT").c_str(), 0), OPEN_FAILED);
    EXPECT_EQ(ix.fileTable[0].state, stateFree);
    EXPECT_EQ(ix.openHandleCount, 0);
    // A name that does not fit the entry is not cut to another file's name.
    EXPECT_EQ(openFile(ix, 0, (dir / std::string(70, 'A')).c_str(), 0), OPEN_FAILED);

    ASSERT_EQ(openFile(ix, 0, path.c_str(), 0), 0);
    EXPECT_EQ(openFile(ix, 0, path.c_str(), 0), FILE_NUMBER_IN_USE);

    // Headers that cannot be read: a file shorter than one header.
    const std::string stub = dir / "STUB.DAT";
    writeFile(stub, std::vector<uint8_t>(20, 0));
    EXPECT_EQ(openFile(ix, 1, stub.c_str(), 0), READ_SHORT);
    EXPECT_EQ(ix.fileTable[1].state, stateFree);
    EXPECT_EQ(ix.openHandleCount, 1);

    // Member headers past the end of the file.
    const std::string shortIndex = dir / "SHORT.IDX";
    writeHeaderFile(shortIndex, {indexHostHeader(2), indexMemberHeader(1)}, 128);
    EXPECT_EQ(openFile(ix, 5, shortIndex.c_str(), 0), READ_SHORT);
    EXPECT_EQ(ix.openHandleCount, 1);
}

TEST(FilesOpen, MemberHeaderMustNameItsOwnPlace) {
    // Entries find their host memberIndex slots back: a member header that
    // names another place would send them outside their file.
    TempDir dir;
    ixcore::IndexLayer ix;
    StartedTables tables(ix);
    const std::string path = dir / "X.IDX";
    for (const int16_t wrong : {int16_t{0}, int16_t{2}, int16_t{-4}, int16_t{1000}}) {
        writeHeaderFile(path, {indexHostHeader(2), indexMemberHeader(wrong), indexMemberHeader(2)}, 1024);
        EXPECT_EQ(openFile(ix, 0, path.c_str(), 0), BAD_MEMBER) << wrong;
        EXPECT_EQ(ix.openHandleCount, 0);
    }
    writeHeaderFile(path, {indexHostHeader(2), indexMemberHeader(1), indexMemberHeader(2)}, 1024);
    ASSERT_EQ(openFile(ix, 0, path.c_str(), 0), 0);
    EXPECT_EQ(ix.fileTable[1].state, stateOpen);
    EXPECT_EQ(ix.fileTable[2].state, stateOpen);
    EXPECT_EQ(ix.fileTable[2].fileNumber, 2);
    EXPECT_EQ(ix.fileTable[2].handle, -1);
    EXPECT_EQ(hostOf(ix, &ix.fileTable[2]), &ix.fileTable[0]);
}

TEST(FilesOpen, ADifferentModeIsStoredExceptForReadOnlyOpens) {
    TempDir dir;
    ixcore::IndexLayer ix;
    StartedTables tables(ix);
    const std::string path = dir / "D.DAT";
    writeHeaderFile(path, {dataHeader(26, 3)}, 130);

    ASSERT_EQ(openFile(ix, 0, path.c_str(), 0x0102), 0);
    EXPECT_EQ(ix.fileTable[0].header.fileMode, 0x0102);
    EXPECT_EQ(decodedAt(readFile(path), 0).fileMode, 0x0102);  // high byte carried along
    ASSERT_EQ(closeFile(ix, 0, 0), 0);

    resetDosCounters();
    ASSERT_EQ(openFile(ix, 0, path.c_str(), 0x0102), 0);  // the same mode: nothing written
    EXPECT_EQ(dosCounters.writes, 0u);
    ASSERT_EQ(closeFile(ix, 0, 0), 0);

    ASSERT_EQ(openFile(ix, 0, path.c_str(), modeReadOnly | modePermanent), 0);
    EXPECT_EQ(ix.fileTable[0].header.fileMode, modeReadOnly | modePermanent);
    EXPECT_EQ(decodedAt(readFile(path), 0).fileMode, 0x0102);
    EXPECT_EQ(checkWritable(ix, &ix.fileTable[0]), READ_ONLY);
    ASSERT_EQ(closeFile(ix, 0, 0), 0);
}

TEST(FilesOpen, SharedReadOnlyOpensReadOnlyWithDenyNone) {
    TempDir dir;
    ixcore::IndexLayer ix;
    StartedTables tables(ix);
    const std::string path = dir / "D.DAT";
    writeHeaderFile(path, {dataHeader(26, 3)}, 130);
    // A writer of the running board holds the file shared meanwhile.
    const int16_t writer = dosOpen(path.c_str(), DosAccess::readWrite, DosSharing::denyNone);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(openFile(ix, 0, path.c_str(), modeShared | modeReadOnly), 0);
    EXPECT_EQ(ix.fileTable[0].header.fileMode, modeShared | modeReadOnly);  // kept: its copies are re-read
    const std::vector<uint8_t> before = readFile(path);
    // Other shared handles may come in; an exclusive one may not.
    const int16_t reader = dosOpen(path.c_str(), DosAccess::readWrite, DosSharing::denyNone);
    EXPECT_GE(reader, 0);
    if (reader >= 0) dosClose(reader);
    EXPECT_LT(dosOpen(path.c_str(), DosAccess::readWrite, DosSharing::denyReadWrite), 0);
    EXPECT_LT(dosOpen(path.c_str(), DosAccess::readWrite, DosSharing::compatibility), 0);
    // The handle reads but cannot write, and the open wrote nothing.
    uint8_t byte = 0;
    EXPECT_EQ(blockIo(ix, ioRead, &ix.fileTable[0], 0, &byte, 1), 0);
    EXPECT_EQ(byte, 0x61);
    EXPECT_EQ(blockIo(ix, ioWrite, &ix.fileTable[0], 200, &byte, 1), WRITE_SHORT);
    ASSERT_EQ(closeFile(ix, 0, 0), 0);
    EXPECT_EQ(readFile(path), before);
    dosClose(writer);
}

TEST(FilesOpen, ReadOnlyWithoutSharing) {
    TempDir dir;
    ixcore::IndexLayer ix;
    StartedTables tables(ix);
    const std::string path = dir / "D.DAT";
    writeHeaderFile(path, {dataHeader(26, 3)}, 130);
    ASSERT_EQ(openFile(ix, 0, path.c_str(), modeReadOnly), 0);
    uint8_t byte = 0;
    if constexpr (multiUser) {
        // Other readers may come in; a deny-read-write open may not.
        const int16_t reader = dosOpen(path.c_str(), DosAccess::readOnly, DosSharing::denyWrite);
        EXPECT_GE(reader, 0);
        if (reader >= 0) dosClose(reader);
        EXPECT_LT(dosOpen(path.c_str(), DosAccess::readWrite, DosSharing::denyReadWrite), 0);
        EXPECT_EQ(blockIo(ix, ioWrite, &ix.fileTable[0], 200, &byte, 1), WRITE_SHORT);
    } else {
        // packsolo opens everything else read/write in compatibility mode.
        EXPECT_LT(dosOpen(path.c_str(), DosAccess::readOnly, DosSharing::denyNone), 0);
        EXPECT_EQ(blockIo(ix, ioWrite, &ix.fileTable[0], 200, &byte, 1), 0);
    }
}

TEST(FilesOpen, SharingOfTheOtherModes) {
    struct Case {
        uint16_t mode;
        bool sharedAdmitted;  // may another deny-none handle come in?
    };
    for (const Case c : {Case{modeShared, multiUser}, Case{0, false}, Case{modePermanent, false}}) {
        TempDir dir;
        ixcore::IndexLayer ix;
        StartedTables tables(ix);
        const std::string path = dir / "D.DAT";
        writeHeaderFile(path, {dataHeader(26, c.mode)}, 130);
        ASSERT_EQ(openFile(ix, 0, path.c_str(), c.mode), 0);
        const int16_t other = dosOpen(path.c_str(), DosAccess::readWrite, DosSharing::denyNone);
        EXPECT_EQ(other >= 0, c.sharedAdmitted) << c.mode;
        if (other >= 0) dosClose(other);
    }
}

TEST(FilesOpen, VariableLengthFileGetsTheVariableBit) {
    TempDir dir;
    ixcore::IndexLayer ix;
    StartedTables tables(ix);
    const std::string path = dir / "V.DAT";
    FileHeader h = dataHeader(1, 0);
    h.fileKind = variableData;
    h.nodeSize = 256;
    h.keyLength = 6;
    h.logicalEnd = h.physicalEnd = 255;
    writeHeaderFile(path, {h}, 256);
    ASSERT_EQ(openFile(ix, 0, path.c_str(), modePermanent), 0);
    EXPECT_EQ(ix.fileTable[0].header.fileMode, modePermanent | modeVariable);
    EXPECT_EQ(decodedAt(readFile(path), 0).fileMode, modePermanent | modeVariable);
}

namespace {

// Six non-permanent 26-byte-record files D0..D5 at file numbers 0..5.
std::string dataPath(const TempDir& dir, int i) { return dir / ("D" + std::to_string(i) + ".DAT"); }

void makeDataFiles(const TempDir& dir, int count) {
    for (int i = 0; i < count; ++i) {
        FileHeader h = dataHeader(26, 0);
        h.serialNumber = static_cast<uint32_t>(100 + i);
        writeHeaderFile(dataPath(dir, i), {h}, 130);
    }
}

}  // namespace

TEST(FilesHandleLimit, SixthFileSuspendsTheLeastRecentlyUsed) {
    TempDir dir;
    ixcore::IndexLayer ix;
    StartedTables tables(ix);
    makeDataFiles(dir, 6);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(openFile(ix, static_cast<FileNo>(i), dataPath(dir, i).c_str(), 0), 0);
    EXPECT_EQ(ix.openHandleCount, 5);
    ASSERT_NE(getFileControl(ix, 0), nullptr);  // 0 is now the most recent; 1 the least

    ASSERT_EQ(openFile(ix, 5, dataPath(dir, 5).c_str(), 0), 0);
    EXPECT_EQ(ix.openHandleCount, 5);
    EXPECT_EQ(ix.fileTable[1].state, stateSuspended);
    EXPECT_EQ(ix.fileTable[1].lastUse, 0);
    for (int i : {0, 2, 3, 4, 5}) EXPECT_EQ(ix.fileTable[i].state, stateOpen) << i;

    // The suspended file's header changes on disk meanwhile; reopening it
    // must not read its headers again.
    auto bytes = readFile(dataPath(dir, 1));
    bytes[36] = 0x77;
    writeFile(dataPath(dir, 1), bytes);
    resetDosCounters();
    FileControl* e = getFileControl(ix, 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->state, stateOpen);
    EXPECT_EQ(e->header.serialNumber, 101u);
    EXPECT_EQ(dosCounters.reads, 0u);
    EXPECT_NE(e->lastUse, 0);
    // Reopening made room by suspending the next least recent, 2.
    EXPECT_EQ(ix.fileTable[2].state, stateSuspended);
    EXPECT_EQ(ix.openHandleCount, 5);
    // The reopened handle is usable.
    uint8_t marker = 0;
    EXPECT_EQ(blockIo(ix, ioRead, e, 0, &marker, 1), 0);
    EXPECT_EQ(marker, 0x61);

    // Closing a suspended file only frees its entry.
    resetDosCounters();
    EXPECT_EQ(closeFile(ix, 2, 0), 0);
    EXPECT_EQ(ix.fileTable[2].state, stateFree);
    EXPECT_EQ(dosCounters.closes, 0u);
    EXPECT_EQ(ix.openHandleCount, 5);
}

TEST(FilesHandleLimit, PermanentFilesAreNeitherCountedNorSuspended) {
    TempDir dir;
    ixcore::IndexLayer ix;
    StartedTables tables(ix);
    makeDataFiles(dir, 6);
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(openFile(ix, static_cast<FileNo>(i), dataPath(dir, i).c_str(), modePermanent), 0);
    EXPECT_EQ(ix.openHandleCount, 0);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(ix.fileTable[i].state, stateOpen);
        EXPECT_EQ(ix.fileTable[i].lastUse, 0);
    }
    EXPECT_EQ(suspendLeastRecentFile(ix), 0);
}

TEST(FilesHandleLimit, EqualStampsSuspendTheHigherFileNumber) {
    TempDir dir;
    ixcore::IndexLayer ix;
    StartedTables tables(ix);
    makeDataFiles(dir, 3);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(openFile(ix, static_cast<FileNo>(i), dataPath(dir, i).c_str(), 0), 0);
    ix.fileTable[0].lastUse = ix.fileTable[1].lastUse = 4;
    ix.fileTable[2].lastUse = 9;
    EXPECT_EQ(suspendLeastRecentFile(ix), 1);
    EXPECT_EQ(ix.fileTable[1].state, stateSuspended);
    EXPECT_EQ(ix.fileTable[0].state, stateOpen);
}

TEST(FilesHandleLimit, SuspendedIndexKeepsItsReservedMemberSlots) {
    TempDir dir;
    ixcore::IndexLayer ix;
    StartedTables tables(ix);
    makeDataFiles(dir, 5);
    const std::string idx = dir / "X.IDX";
    ASSERT_EQ(createIndexFile(ix, 10, idx.c_str(), 10, 0, 0, 2, 1024, 0), 0);
    ASSERT_EQ(addIndexMember(ix, 10, 10, 0, 0, 1), 0);
    ASSERT_EQ(ix.fileTable[12].state, stateReserved);
    // Opening five more files pushes the index out: it is the oldest.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(openFile(ix, static_cast<FileNo>(i), dataPath(dir, i).c_str(), 0), 0);
    EXPECT_EQ(ix.fileTable[10].state, stateSuspended);
    EXPECT_EQ(ix.fileTable[11].state, stateSuspended);
    EXPECT_EQ(ix.fileTable[12].state, stateSuspendedReserved);

    // Reaching it through its reserved slot brings the whole file back.
    FileControl* e = getFileControl(ix, 12);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e, &ix.fileTable[12]);
    EXPECT_EQ(ix.fileTable[10].state, stateOpen);
    EXPECT_EQ(ix.fileTable[11].state, stateOpen);
    EXPECT_EQ(ix.fileTable[12].state, stateReserved);
    EXPECT_NE(ix.fileTable[10].lastUse, 0);
    EXPECT_EQ(addIndexMember(ix, 10, 10, 0, 0, 2), 0);
    EXPECT_EQ(decodedAt(readFile(idx), 128).memberIndex, 2);
}

TEST(FilesHandleLimit, FailedReopenGives38AndStaysSuspended) {
    TempDir dir;
    ixcore::IndexLayer ix;
    StartedTables tables(ix);
    makeDataFiles(dir, 6);
    for (int i = 0; i < 6; ++i) ASSERT_EQ(openFile(ix, static_cast<FileNo>(i), dataPath(dir, i).c_str(), 0), 0);
    ASSERT_EQ(ix.fileTable[0].state, stateSuspended);
    ::unlink(dataPath(dir, 0).c_str());
    EXPECT_EQ(getFileControl(ix, 0), nullptr);
    EXPECT_EQ(ix.ioError, REOPEN_FAILED);
    EXPECT_EQ(ix.fileTable[0].state, stateSuspended);
}

TEST(FilesClose, RefusalsAndTheStatesLeftBehind) {
    TempDir dir;
    ixcore::IndexLayer ix;
    StartedTables tables(ix);
    const std::string idx = dir / "X.IDX";
    ASSERT_EQ(createIndexFile(ix, 4, idx.c_str(), 10, 0, 0, 3, 1024, 2), 0);
    ASSERT_EQ(addIndexMember(ix, 4, 10, 0, 0, 1), 0);
    ASSERT_EQ(addIndexMember(ix, 4, 10, 0, 0, 3), 0);

    EXPECT_EQ(closeFile(ix, 22, 0), BAD_FILE_NUMBER);
    EXPECT_EQ(closeFile(ix, -1, 0), BAD_FILE_NUMBER);
    EXPECT_EQ(closeFile(ix, 0, 0), FILE_NOT_OPEN);
    EXPECT_EQ(closeFile(ix, 5, 0), BAD_MEMBER);
    // A reserved slot is a member too, though its placeholder header says 0.
    EXPECT_EQ(closeFile(ix, 6, 0), BAD_MEMBER);
    EXPECT_EQ(ix.fileTable[4].state, stateOpen);

    EXPECT_EQ(closeFile(ix, 4, 0), 0);
    EXPECT_EQ(ix.fileTable[4].state, stateFree);
    EXPECT_EQ(ix.fileTable[5].state, stateFree);
    EXPECT_EQ(ix.fileTable[6].state, stateReserved);
    EXPECT_EQ(ix.fileTable[7].state, stateFree);
    EXPECT_EQ(closeFile(ix, 4, 0), FILE_NOT_OPEN);
}

TEST(FilesClose, FailedCloseGives24) {
    TempDir dir;
    ixcore::IndexLayer ix;
    StartedTables tables(ix);
    const std::string path = dir / "D.DAT";
    writeHeaderFile(path, {dataHeader(26)}, 130);
    ASSERT_EQ(openFile(ix, 0, path.c_str(), 0), 0);
    dosClose(ix.fileTable[0].handle);  // the handle is gone under the library
    EXPECT_EQ(closeFile(ix, 0, 0), CLOSE_FAILED);
    EXPECT_EQ(ix.fileTable[0].state, stateFree);
    EXPECT_EQ(ix.openHandleCount, 0);
}

// Each transfer carries its offset: a short one leaves nothing behind that
// the next could trip on, and what DOS could not seek to is SEEK_FAILED
// before any call.
TEST(FilesBlockIo, TransfersCarryTheirOffsetAndAskForNoSeek) {
    TempDir dir;
    ixcore::IndexLayer ix;
    StartedTables tables(ix);
    const std::string path = dir / "D.DAT";
    writeHeaderFile(path, {dataHeader(26)}, 130);
    ASSERT_EQ(openFile(ix, 0, path.c_str(), modePermanent), 0);
    FileControl* e = &ix.fileTable[0];
    uint8_t record[26];
    for (int i = 0; i < 26; ++i) record[i] = static_cast<uint8_t>(i + 1);

    resetDosCounters();
    EXPECT_EQ(blockIo(ix, ioWrite, e, 156, record, 26), 0);
    EXPECT_EQ(blockIo(ix, ioWrite, e, 130, record, 0), 0);  // length 0: one record, before the last
    EXPECT_EQ(dosCounters.writes, 2u);
    const auto bytes = readFile(path);
    ASSERT_EQ(bytes.size(), 182u);
    EXPECT_EQ(std::memcmp(bytes.data() + 130, record, 26), 0);
    EXPECT_EQ(std::memcmp(bytes.data() + 156, record, 26), 0);

    // A short read (nothing past the end of the file), then reads elsewhere.
    uint8_t back[26];
    EXPECT_EQ(blockIo(ix, ioRead, e, 182, back, 26), READ_SHORT);
    EXPECT_EQ(ix.ioError, READ_SHORT);
    EXPECT_EQ(blockIo(ix, ioRead, e, 156, back, 26), 0);
    EXPECT_EQ(std::memcmp(back, record, 26), 0);

    // An injected short transfer fails that call alone.
    ix.ioError = 0;
    injectDosFault(DosOp::read, 1);
    EXPECT_EQ(blockIo(ix, ioRead, e, 130, back, 26), READ_SHORT);
    injectDosFault(DosOp::write, 1);
    EXPECT_EQ(blockIo(ix, ioWrite, e, 130, record, 26), WRITE_SHORT);
    EXPECT_EQ(ix.ioError, WRITE_SHORT);
    std::memset(back, 0, sizeof back);
    EXPECT_EQ(blockIo(ix, ioRead, e, 130, back, 26), 0);
    EXPECT_EQ(std::memcmp(back, record, 26), 0);

    // A position DOS cannot seek to, and a handle that is gone.
    resetDosCounters();
    EXPECT_EQ(blockIo(ix, ioRead, e, 0x80000000u, back, 1), SEEK_FAILED);
    EXPECT_EQ(ix.ioError, SEEK_FAILED);
    EXPECT_EQ(blockIo(ix, ioWrite, e, 0xFFFFFFFFu, record, 1), SEEK_FAILED);
    EXPECT_EQ(blockIo(ix, ioRead, e, 0x7FFFFFFFu, back, 1), READ_SHORT);   // reachable, past the end
    const int16_t handle = e->handle;
    e->handle = -1;
    EXPECT_EQ(blockIo(ix, ioRead, e, 130, back, 26), SEEK_FAILED);
    EXPECT_EQ(passingRead(ix, e, 130, back, 26), SEEK_FAILED);
    e->handle = handle;
    EXPECT_EQ(dosCounters.reads, 1u);   // only the reachable one reached the system
}

TEST(FilesDelete, RemovesOrGives55) {
    ixcore::IndexLayer ix;
    TempDir dir;
    const std::string path = dir / "GONE.DAT";
    writeFile(path, {1, 2, 3});
    ix.ioError = 0;
    EXPECT_EQ(deleteFile(ix, path.c_str()), 0);
    EXPECT_FALSE(fileExists(path));
    EXPECT_EQ(deleteFile(ix, path.c_str()), DELETE_FAILED);
    EXPECT_EQ(ix.ioError, DELETE_FAILED);
    ix.ioError = 0;
}

TEST(FilesDisk, ResetSyncsTheWrittenHandles) {
    TempDir dir;
    ixcore::IndexLayer ix;
    StartedTables tables(ix);
    const std::string path = dir / "D.DAT";
    writeHeaderFile(path, {dataHeader(26)}, 130);
    ASSERT_EQ(openFile(ix, 0, path.c_str(), modePermanent), 0);
    flushDiskBuffers();
    resetDosCounters();
    uint8_t b = 1;
    ASSERT_EQ(blockIo(ix, ioWrite, &ix.fileTable[0], 140, &b, 1), 0);
    flushDiskBuffers();
    EXPECT_EQ(dosCounters.syncs, 1u);
    flushDiskBuffers();
    EXPECT_EQ(dosCounters.syncs, 1u);
}
