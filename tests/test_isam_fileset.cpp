// SPDX-License-Identifier: MIT
// ISAM start-up and file sets: numbering, the tables an open set fills, the
// refusals of open and create and what they leave, closing.
#include <filesystem>
#include <memory>

#include "support/isam_session.h"

namespace ixtest {
namespace {

struct IsamFileSet : IsamStarted {
    TempDir dir;
    BoardSets sets;
    void SetUp() override {
        IsamStarted::SetUp();
        openLockFile(ix, sets, dir.path);
    }
    // A MEMBER-like set: 26-byte records, a unique 6-byte index and a
    // duplicates index, the second with a serial-number segment.
    std::unique_ptr<TestSet> makeSet(const std::string& name = "SET") {
        return std::make_unique<TestSet>(
            dir / name, 26,
            std::vector<std::vector<SegmentDef>>{{{1, 4, SEG_COPY}, {5, 2, SEG_COPY}}, {{10, 4, SEG_SERIAL}}},
            std::vector<IndexDef>{indexOf({{1, 4, 0}, {5, 2, 0}}, false, true, 0), indexOf({{10, 4, 3}}, true, true, 0)});
    }
    // Creates the set's files and closes them again.
    void createOnDisk(TestSet& set) {
        ASSERT_EQ(createFileSet(ix, &set.def), 0);
        ASSERT_EQ(closeFileSet(ix, &set.def), 0);
    }
    // Nothing of an open is left: both numbers free in both tables.
    void expectNothingOpen(FileNo n) {
        EXPECT_EQ(ix.fileTable[n].state, stateFree) << n;
        EXPECT_EQ(ix.fileTable[n + 1].state, stateFree) << n + 1;
        EXPECT_EQ(isamFile(ix, n).isamOpenState, isamFree);
        EXPECT_EQ(isamFile(ix, n + 1).isamOpenState, isamFree);
    }
    FileNo firstFree() const { return multiUser ? 1 : 0; }   // packnet's lock file holds 0
};

TEST(IsamStart, LimitsAndRestart) {
    ixcore::Isam ix;
    resetLibrary(ix);
    EXPECT_EQ(startIsam(ix, 12, 33, 8), TOO_MANY_FILES);
    EXPECT_EQ(ix.isamError, TOO_MANY_FILES);
    EXPECT_EQ(ix.fileTable, nullptr);
    EXPECT_EQ(startIsam(ix, 2, 22, 8), BAD_START_ARGS);
    EXPECT_EQ(ix.fileTable, nullptr);

    // Start-up clears the ISAM tables and the lock table.
    dataState(ix, 5).currentRecord = 1234;
    indexState(ix, 5).dataFileOf = 7;
    dataState(ix, 5).indexFilesOf[0] = 9;
    isamFile(ix, 5).isamOpenState = isamOpen;
    ix.lockTable[3] = {4, LOCK_ON_READ, 130};
    ASSERT_EQ(startIsam(ix, 12, 32, 8), 0);
    EXPECT_EQ(dataState(ix, 5).currentRecord, 0u);
    EXPECT_EQ(indexState(ix, 5).dataFileOf, -1);
    EXPECT_EQ(dataState(ix, 5).indexFilesOf[0], -1);
    EXPECT_EQ(isamFile(ix, 5).isamOpenState, isamFree);
    EXPECT_EQ(ix.lockTable[3].fileNo, -1);

    EXPECT_EQ(startIsam(ix, boardNodeBuffers, boardFileNumbers, boardSectorsPerNode), ALREADY_STARTED);
    EXPECT_EQ(ix.isamError, ALREADY_STARTED);
    EXPECT_EQ(ix.fileCount, 32);

    EXPECT_EQ(closeAllFiles(ix), 0);
    EXPECT_EQ(ix.fileTable, nullptr);
    ix.ioError = 99;
    EXPECT_EQ(closeAllFiles(ix), 0);   // a second close-all does nothing
    EXPECT_EQ(ix.ioError, 0);
    uint8_t buffer[32];
    EXPECT_EQ(firstRecord(ix, 0, buffer), NOT_STARTED);
}

TEST_F(IsamFileSet, FindFreeFileNumbers) {
    struct Case {
        FileNo dataFileNo;
        int16_t indexCount;
        std::vector<int> busy;
        FileState busyState;
        int16_t expected;
        FileNo errorFile;
    };
    std::vector<int> allButLast;
    for (int k = 0; k < 21; ++k) allButLast.push_back(k);
    const Case cases[] = {
        {-1, 2, {}, stateOpen, 0, 0},
        {-1, 2, {0, 1, 2}, stateOpen, 3, 0},
        {-1, 2, {1}, stateOpen, 2, 0},
        {-1, 2, {3}, stateOpen, 0, 0},
        {-1, 2, {2}, stateReserved, 3, 0},   // a reserved member slot is not free
        {20, 2, {}, stateOpen, -46, 21},      // would need number 22
        {19, 2, {}, stateOpen, 19, 0},
        {19, 2, {21}, stateOpen, -46, 20},
        {-1, 2, allButLast, stateOpen, -46, 21},
        {-1, 0, allButLast, stateOpen, 21, 0},
    };
    // Hand-marked entries stand in for files of other sets.
    resetLibrary(ix);
    ASSERT_EQ(startIsam(ix, boardNodeBuffers, boardFileNumbers, boardSectorsPerNode), 0);
    for (const Case& c : cases) {
        for (int k : c.busy) ix.fileTable[k].state = c.busyState;
        FileSetDef def{};
        def.dataFileNo = c.dataFileNo;
        def.indexCount = c.indexCount;
        def.assignedFileNo = 5;
        ix.isamError = 0;
        EXPECT_EQ(findFreeFileNumbers(ix, &def), c.expected) << c.dataFileNo << "/" << c.busy.size();
        EXPECT_EQ(def.assignedFileNo, -1);
        if (c.expected < 0) {
            EXPECT_EQ(ix.isamError, FILE_NUMBER_IN_USE);
            EXPECT_EQ(ix.isamErrorFile, c.errorFile);
        }
        for (int k : c.busy) ix.fileTable[k].state = stateFree;
    }
}

TEST_F(IsamFileSet, OpenFillsTheTables) {
    auto set = makeSet();
    createOnDisk(*set);
    ASSERT_EQ(openFileSet(ix, &set->def), 0);
    const FileNo n = set->def.assignedFileNo;
    EXPECT_EQ(n, firstFree());
    EXPECT_EQ(isamFile(ix, n).isamOpenState, isamOpen);
    EXPECT_EQ(isamFile(ix, n + 1).isamOpenState, isamOpen);
    EXPECT_EQ(dataState(ix, n).indexFilesOf[0], n + 1);
    EXPECT_EQ(dataState(ix, n).indexFilesOf[1], n + 2);
    EXPECT_EQ(dataState(ix, n).indexFilesOf[2], -1);
    EXPECT_EQ(dataFileOf(ix, n + 1), n);
    EXPECT_EQ(dataFileOf(ix, n + 2), n);
    EXPECT_TRUE(indexState(ix, n + 1).nullKeyCheck);
    EXPECT_FALSE(indexState(ix, n + 1).hasVarSegment);
    EXPECT_EQ(indexState(ix, n + 1).segmentTable[1].offset, 5);
    EXPECT_EQ(indexState(ix, n + 1).segmentTable[2].offset, -1);
    EXPECT_EQ(indexState(ix, n + 2).segmentTable[1].offset, -1);
    EXPECT_EQ(ix.fileTable[n].serialOffset, 11);   // offset 10 of the mode-3 segment, plus 1
    EXPECT_EQ(ix.fileTable[n + 1].header.memberCount, 1);
}

// Every refusal of an open leaves both files closed, the numbers free and
// the definition unassigned; the right definition then opens on the same
// numbers (in packsolo the exclusive handles would refuse a second open).
TEST_F(IsamFileSet, OpenRefusalsLeaveBothFilesClosed) {
    auto good = makeSet();
    createOnDisk(*good);
    const FileNo n = firstFree();
    const std::string path = dir / "SET";

    // Six one-byte segments are one more than a segment table row holds. Together they make 6
    // bytes, the same key length as the first index on disk, so a length check alone would not
    // refuse them.
    std::vector<SegmentDef> six = {{0, 1, 0}, {1, 1, 0}, {2, 1, 0}, {3, 1, 0}, {4, 1, 0}, {5, 1, 0}};
    struct Case {
        const char* what;
        std::vector<std::vector<SegmentDef>> segs;
        std::vector<IndexDef> idx;
        FileNo dataFileNo;
        int16_t error;
        FileNo errorFile;
        // The defaults describe the files as they are on disk, so only the rows about the data
        // file's length or kind need to give these two fields.
        uint16_t recordLength = 26;
        bool variable = false;
    };
    std::vector<Case> cases;
    cases.push_back({"three indexes for two", {{{1, 4, 0}}, {{5, 2, 0}}, {{7, 2, 0}}},
                     {indexOf({{1, 4, 0}}, false, true, 0), indexOf({{5, 2, 0}}, false, true, 0),
                      indexOf({{7, 2, 0}}, false, true, 0)},
                     -1, INDEX_COUNT_MISMATCH, n});
    cases.push_back({"one index for two", {{{1, 4, 0}}}, {indexOf({{1, 4, 0}}, false, true, 0)}, -1,
                     INDEX_COUNT_MISMATCH, n});
    cases.push_back({"six segments", {six, {{10, 4, 3}}},
                     {indexOf(six, false, true, 0), indexOf({{10, 4, 3}}, true, true, 0)}, -1, TOO_MANY_SEGMENTS,
                     static_cast<FileNo>(n + 1)});
    // The lengths match the files, 6 and 4 + 4, so what is left to refuse is the translated flag
    // while no translate table is set.
    cases.push_back({"translated segment", {{{1, 6, 0}}, {{10, 4, SEG_COPY | SEG_TRANSLATED}}},
                     {indexOf({{1, 6, 0}}, false, true, 0), indexOf({{10, 4, 0}}, true, true, 0)}, -1,
                     NO_TRANSLATE_TABLE, static_cast<FileNo>(n + 2)});
    {
        // Duplicates allowed, but no room for the position suffix.
        IndexDef noSuffix = indexOf({{10, 4, 3}}, true, true, 0);
        // An index with duplicates needs 4 more bytes for the record position, so 4 segment bytes
        // call for a key length of 8, not 4.
        noSuffix.keyLength = 4;
        cases.push_back({"duplicates without suffix", {{{1, 6, 0}}, {{10, 4, 3}}},
                         {indexOf({{1, 6, 0}}, false, true, 0), noSuffix}, -1, KEY_LENGTH_MISMATCH,
                         static_cast<FileNo>(n + 2)});
    }
    {
        IndexDef tooShort = indexOf({{1, 6, 0}}, false, true, 0);
        // The segments add up to 6 bytes and no suffix is due without duplicates, so 5 contradicts
        // the definition itself.
        tooShort.keyLength = 5;
        cases.push_back({"key length below the segments", {{{1, 6, 0}}, {{10, 4, 3}}},
                         {tooShort, indexOf({{10, 4, 3}}, true, true, 0)}, -1, KEY_LENGTH_MISMATCH,
                         static_cast<FileNo>(n + 1)});
    }
    // Starting at 20, the set would need 20, 21 and 22, but the highest number is 21.
    cases.push_back({"no room for the numbers", {{{1, 6, 0}}, {{10, 4, 3}}},
                     {indexOf({{1, 6, 0}}, false, true, 0), indexOf({{10, 4, 3}}, true, true, 0)}, 20,
                     FILE_NUMBER_IN_USE, 21});
    {
        // Ten indexes are the limit. The files hold two, so this would also be a count mismatch;
        // the error expected shows that the limit is tested first.
        std::vector<std::vector<SegmentDef>> segs(11, std::vector<SegmentDef>{{1, 4, 0}});
        std::vector<IndexDef> idx(11, indexOf({{1, 4, 0}}, true, true, 0));
        cases.push_back({"eleven indexes", segs, idx, -1, TOO_MANY_INDEXES, n});
    }

    // The definition must describe the files as they are: record length and
    // kind of the data file (116), key length and duplicates rule of each
    // index header (115).
    const std::vector<std::vector<SegmentDef>> goodSegs = {{{1, 4, 0}, {5, 2, 0}}, {{10, 4, 3}}};
    const std::vector<IndexDef> goodIdx = {indexOf({{1, 4, 0}, {5, 2, 0}}, false, true, 0),
                                           indexOf({{10, 4, 3}}, true, true, 0)};
    cases.push_back({"another record length", goodSegs, goodIdx, -1, DATA_FILE_MISMATCH, n, 27});
    cases.push_back({"variable-length for fixed", goodSegs, goodIdx, -1, DATA_FILE_MISMATCH, n, 26, true});
    // This definition agrees with itself, 4 + 3 = 7, and is refused only against the 6 in the
    // index header.
    cases.push_back({"another key length", {{{1, 4, 0}, {5, 3, 0}}, {{10, 4, 3}}},
                     {indexOf({{1, 4, 0}, {5, 3, 0}}, false, true, 0), indexOf({{10, 4, 3}}, true, true, 0)}, -1,
                     KEY_LENGTH_MISMATCH, static_cast<FileNo>(n + 1)});
    // Eight plain bytes give the same key length as 4 bytes plus the suffix on disk, which leaves
    // the duplicates rule as the only difference.
    cases.push_back({"no duplicates for duplicates", {{{1, 4, 0}, {5, 2, 0}}, {{10, 8, 0}}},
                     {indexOf({{1, 4, 0}, {5, 2, 0}}, false, true, 0), indexOf({{10, 8, 0}}, false, true, 0)}, -1,
                     KEY_LENGTH_MISMATCH, static_cast<FileNo>(n + 2)});

    for (const Case& c : cases) {
        TestSet bad(path, c.recordLength, c.segs, c.idx);
        bad.def.dataFileNo = c.dataFileNo;
        if (c.variable) bad.def.dataMode = static_cast<uint16_t>(bad.def.dataMode | modeVariable);
        EXPECT_EQ(openFileSet(ix, &bad.def), c.error) << c.what;
        EXPECT_EQ(ix.isamError, c.error) << c.what;
        EXPECT_EQ(ix.isamErrorFile, c.errorFile) << c.what;
        EXPECT_EQ(bad.def.assignedFileNo, -1) << c.what;
        expectNothingOpen(n);
        ASSERT_EQ(openFileSet(ix, &good->def), 0) << "after " << c.what;
        EXPECT_EQ(good->def.assignedFileNo, n);
        ASSERT_EQ(closeFileSet(ix, &good->def), 0);
    }
}

TEST_F(IsamFileSet, OpenWithAMissingFile) {
    auto set = makeSet();
    createOnDisk(*set);
    const FileNo n = firstFree();
    // The data file is still there and opens first, so the failure falls on n + 1 and the open has
    // to undo its own first step.
    std::filesystem::rename(dir / "SET.IDX", dir / "SET.SAVE");
    EXPECT_EQ(openFileSet(ix, &set->def), OPEN_FAILED);
    EXPECT_EQ(ix.isamErrorFile, n + 1);
    EXPECT_EQ(set->def.assignedFileNo, -1);
    expectNothingOpen(n);   // the data file was closed again

    std::filesystem::rename(dir / "SET.SAVE", dir / "SET.IDX");
    std::filesystem::remove(dir / "SET.DAT");
    EXPECT_EQ(openFileSet(ix, &set->def), OPEN_FAILED);
    EXPECT_EQ(ix.isamErrorFile, n);
    expectNothingOpen(n);
}

TEST_F(IsamFileSet, CreateLeavesTheSetOpen) {
    auto set = makeSet();
    ASSERT_EQ(createFileSet(ix, &set->def), 0);
    const FileNo n = set->def.assignedFileNo;
    EXPECT_EQ(n, firstFree());
    EXPECT_EQ(isamFile(ix, n).isamOpenState, isamOpen);
    EXPECT_EQ(isamFile(ix, n + 1).isamOpenState, isamOpen);
    EXPECT_EQ(dataState(ix, n).indexFilesOf[1], n + 2);
    EXPECT_EQ(dataState(ix, n).indexFilesOf[2], -1);
    EXPECT_EQ(ix.fileTable[n + 2].header.duplicateFlag, 1);
    EXPECT_EQ(ix.fileTable[n + 2].header.keyLength, 8);
    EXPECT_EQ(ix.fileTable[n].serialOffset, 11);

    // Usable at once: a record added gets a key in both indexes.
    Bytes record(26, 'r');
    ASSERT_EQ(addRecord(ix, n, record.data()), 0);
    EXPECT_EQ(indexKeys(ix, static_cast<FileNo>(n + 1)).size(), 1u);
    EXPECT_EQ(indexKeys(ix, static_cast<FileNo>(n + 2)).size(), 1u);
    ASSERT_EQ(closeAllFiles(ix), 0);

    // And opens again as written.
    ASSERT_EQ(startIsam(ix, boardNodeBuffers, boardFileNumbers, boardSectorsPerNode), 0);
    openLockFile(ix, sets, dir.path);
    ASSERT_EQ(openFileSet(ix, &set->def), 0);
    EXPECT_EQ(indexKeys(ix, static_cast<FileNo>(n + 2)).size(), 1u);
}

TEST_F(IsamFileSet, SetWithoutIndexes) {
    TestSet plain(dir / "PLAIN", 128, {}, {});
    ASSERT_EQ(createFileSet(ix, &plain.def), 0);
    const FileNo n = plain.def.assignedFileNo;
    EXPECT_EQ(dataState(ix, n).indexFilesOf[0], -1);
    EXPECT_TRUE(fileExists(dir / "PLAIN.DAT"));
    EXPECT_FALSE(fileExists(dir / "PLAIN.IDX"));
    ASSERT_EQ(closeFileSet(ix, &plain.def), 0);
    ASSERT_EQ(openFileSet(ix, &plain.def), 0);
    EXPECT_EQ(plain.def.assignedFileNo, n);
}

// A failed creation removes every file it made and leaves the numbers free;
// files that were there before are left alone.
TEST_F(IsamFileSet, CreateCleansUp) {
    const FileNo n = firstFree();
    struct Case {
        const char* what;
        int secondKeyLength;     // of the second index; 0 = as its segments say
        uint16_t secondMode;
        int16_t error;
        FileNo errorFile;
    };
    const Case cases[] = {
        {"key length mismatch", 7, SEG_SERIAL, KEY_LENGTH_MISMATCH, static_cast<FileNo>(n + 2)},
        {"translated segment", 0, SEG_SERIAL | SEG_TRANSLATED, NO_TRANSLATE_TABLE, static_cast<FileNo>(n + 2)},
        {"member key too long", 65, SEG_SERIAL, KEY_TOO_LONG, static_cast<FileNo>(n + 2)},
    };
    {
        // A refused first index takes the data file with it too.
        auto set = makeSet("BAD");
        set->indexes[0].keyLength = 9;
        EXPECT_EQ(createFileSet(ix, &set->def), KEY_LENGTH_MISMATCH);
        EXPECT_EQ(ix.isamErrorFile, n + 1);
        EXPECT_FALSE(fileExists(dir / "BAD.DAT"));
        EXPECT_FALSE(fileExists(dir / "BAD.IDX"));
        EXPECT_EQ(ix.fileTable[n + 2].state, stateFree);
    }
    for (const Case& c : cases) {
        auto set = makeSet("BAD");
        set->segments[1][0].segmentMode = c.secondMode;
        if (c.secondKeyLength != 0) set->indexes[1].keyLength = static_cast<int16_t>(c.secondKeyLength);
        EXPECT_EQ(createFileSet(ix, &set->def), c.error) << c.what;
        EXPECT_EQ(ix.isamErrorFile, c.errorFile) << c.what;
        EXPECT_EQ(set->def.assignedFileNo, -1);
        EXPECT_FALSE(fileExists(dir / "BAD.DAT")) << c.what;
        EXPECT_FALSE(fileExists(dir / "BAD.IDX")) << c.what;
        // Every number is free again, the member slot that was reserved for
        // the second index too: the next set gets the same numbers.
        for (FileNo k = n; k <= n + 2; ++k) EXPECT_EQ(ix.fileTable[k].state, stateFree) << c.what << " " << k;
        EXPECT_EQ(isamFile(ix, n).isamOpenState, isamFree);
        EXPECT_EQ(isamFile(ix, n + 1).isamOpenState, isamFree);
    }
}

TEST_F(IsamFileSet, CreateOverExistingFiles) {
    const FileNo n = firstFree();
    const Bytes old = {'o', 'l', 'd'};
    writeFile(dir / "SET.DAT", old);
    auto set = makeSet();
    EXPECT_EQ(createFileSet(ix, &set->def), DATA_EXISTS);
    EXPECT_EQ(ix.isamErrorFile, n);
    // Comparing the bytes shows that the old file was neither replaced nor truncated, which a
    // check for its existence would miss.
    EXPECT_EQ(readFile(dir / "SET.DAT"), old);
    EXPECT_FALSE(fileExists(dir / "SET.IDX"));
    EXPECT_EQ(ix.fileTable[n].state, stateFree);

    std::filesystem::remove(dir / "SET.DAT");
    writeFile(dir / "SET.IDX", old);
    // The same definition is used again after its refusal. This time the data file can be made,
    // and the create stops at the index file.
    EXPECT_EQ(createFileSet(ix, &set->def), INDEX_EXISTS);
    EXPECT_EQ(ix.isamErrorFile, n + 1);
    EXPECT_FALSE(fileExists(dir / "SET.DAT"));   // the data file it made is gone again
    EXPECT_EQ(readFile(dir / "SET.IDX"), old);
    EXPECT_EQ(ix.fileTable[n].state, stateFree);
    EXPECT_EQ(ix.fileTable[n + 1].state, stateFree);
}

TEST_F(IsamFileSet, NameIsCutTo59Characters) {
    // Neighbouring letters differ, so a cut at another place would give another name. The
    // directory path must be well below 59 characters, or the cut would fall inside it.
    std::string path = dir.path + "/";
    while (path.size() < 70) path += static_cast<char>('a' + path.size() % 26);
    const std::string used = path.substr(0, 59);
    auto set = std::make_unique<TestSet>(path, 26, std::vector<std::vector<SegmentDef>>{{{1, 6, 0}}},
                                         std::vector<IndexDef>{indexOf({{1, 6, 0}}, false, true, 0)});
    ASSERT_EQ(createFileSet(ix, &set->def), 0);
    EXPECT_TRUE(fileExists(used + ".DAT"));
    EXPECT_TRUE(fileExists(used + ".IDX"));
    EXPECT_STREQ(ix.fileTable[set->def.assignedFileNo].fileName, (used + ".DAT").c_str());
    ASSERT_EQ(closeFileSet(ix, &set->def), 0);
    // The open must shorten the long name just as the create did, or it would not find the files.
    ASSERT_EQ(openFileSet(ix, &set->def), 0);
}

// Ten indexes fill indexFilesOf with no end marker; every one is kept.
TEST_F(IsamFileSet, TenIndexes) {
    std::vector<std::vector<SegmentDef>> segs;
    std::vector<IndexDef> idx;
    for (int i = 0; i < 10; ++i) {
        segs.push_back({{static_cast<int16_t>(i), 1, SEG_COPY}});
        idx.push_back(indexOf(segs.back(), true, false, 0));
    }
    TestSet set(dir / "TEN", 16, segs, idx);
    ASSERT_EQ(createFileSet(ix, &set.def), 0);
    const FileNo n = set.def.assignedFileNo;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(dataState(ix, n).indexFilesOf[i], n + 1 + i);
    Bytes record = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'};
    ASSERT_EQ(addRecord(ix, n, record.data()), 0);
    for (int i = 0; i < 10; ++i) {
        const auto keys = indexKeys(ix, static_cast<FileNo>(n + 1 + i));
        ASSERT_EQ(keys.size(), 1u) << i;
        EXPECT_EQ(keys[0].key[0], record[i]);
    }
    ASSERT_EQ(deleteRecord(ix, n), 0);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(indexKeys(ix, static_cast<FileNo>(n + 1 + i)).empty()) << i;
}

TEST_F(IsamFileSet, CloseFileSet) {
    auto set = makeSet();
    EXPECT_EQ(closeFileSet(ix, &set->def), BAD_FILE_NUMBER);   // never opened
    EXPECT_EQ(ix.isamErrorFile, -1);

    ASSERT_EQ(createFileSet(ix, &set->def), 0);
    const FileNo n = set->def.assignedFileNo;
    Bytes record(26, 'r');
    ASSERT_EQ(addRecord(ix, n, record.data()), 0);
    EXPECT_NE(dataState(ix, n).currentRecord, 0u);
    EXPECT_EQ(closeFileSet(ix, &set->def), 0);
    EXPECT_EQ(ix.isamError, 0);
    EXPECT_EQ(set->def.assignedFileNo, -1);
    EXPECT_EQ(dataState(ix, n).currentRecord, 0u);
    expectNothingOpen(n);
}

TEST_F(IsamFileSet, CloseAllClosesEverySetOnce) {
    auto a = makeSet("A");
    auto b = makeSet("B");
    ASSERT_EQ(createFileSet(ix, &a->def), 0);
    ASSERT_EQ(createFileSet(ix, &b->def), 0);
    const FileNo na = a->def.assignedFileNo;
    const FileNo nb = b->def.assignedFileNo;
    EXPECT_EQ(nb, na + 3);
    EXPECT_EQ(closeAllFiles(ix), 0);
    EXPECT_EQ(ix.fileTable, nullptr);
    EXPECT_EQ(ix.fileCount, 0);
    // The definitions keep their last numbers.
    EXPECT_EQ(a->def.assignedFileNo, na);
    EXPECT_EQ(closeAllFiles(ix), 0);

    // Every handle was closed: the files open again, also exclusively.
    ASSERT_EQ(startIsam(ix, boardNodeBuffers, boardFileNumbers, boardSectorsPerNode), 0);
    openLockFile(ix, sets, dir.path);
    ASSERT_EQ(openFileSet(ix, &a->def), 0);
    ASSERT_EQ(openFileSet(ix, &b->def), 0);
}

// A closed set's entries keep their links; only an open data file's own list
// makes a number one of its indexes, so the numbers a later set reuses count
// as its own.
TEST_F(IsamFileSet, OnlyAnOpenDataFileMakesANumberItsIndex) {
    auto a = makeSet("A");
    ASSERT_EQ(createFileSet(ix, &a->def), 0);
    const FileNo n = a->def.assignedFileNo;
    EXPECT_FALSE(indexOfOpenSet(ix, n));
    EXPECT_TRUE(indexOfOpenSet(ix, n + 1));
    EXPECT_TRUE(indexOfOpenSet(ix, n + 2));
    ASSERT_EQ(closeFileSet(ix, &a->def), 0);
    EXPECT_EQ(indexState(ix, n + 1).dataFileOf, n);
    EXPECT_FALSE(indexOfOpenSet(ix, n + 1));

    // Two sets without indexes on n and n + 1: n is open again, and lists none.
    TestSet c(dir / "C", 26, {}, {});
    TestSet b(dir / "B", 26, {}, {});
    c.def.dataFileNo = n;
    b.def.dataFileNo = static_cast<FileNo>(n + 1);
    ASSERT_EQ(createFileSet(ix, &c.def), 0);
    ASSERT_EQ(createFileSet(ix, &b.def), 0);
    EXPECT_EQ(indexState(ix, n + 1).dataFileOf, n);
    EXPECT_FALSE(indexOfOpenSet(ix, n + 1));
    EXPECT_FALSE(indexOfOpenSet(ix, n + 2));
    Bytes record(26, 'b');
    ASSERT_EQ(addRecord(ix, b.def.assignedFileNo, record.data()), 0);
    EXPECT_NE(dataState(ix, n + 1).currentRecord, 0u);
}

// The null-key rule is on only for skipNullKeys 1: a key made only of the
// fill character is then not entered; any other value enters it.
TEST_F(IsamFileSet, NullKeysAreSkippedOnlyForSkipNullKeysOne) {
    struct Case {
        uint16_t skipNullKeys;
        bool check;
        size_t keysEntered;
    };
    const Case cases[] = {{0, false, 1}, {1, true, 0}, {2, false, 1}};
    for (const Case& c : cases) {
        auto set = makeSet("NULL" + std::to_string(c.skipNullKeys));
        set->indexes[0].skipNullKeys = c.skipNullKeys;
        ASSERT_EQ(createFileSet(ix, &set->def), 0);
        const FileNo n = set->def.assignedFileNo;
        EXPECT_EQ(indexState(ix, n + 1).nullKeyCheck, c.check) << c.skipNullKeys;
        Bytes record(26, 0);   // the first index's segments all of fill character 0
        ASSERT_EQ(addRecord(ix, n, record.data()), 0);
        EXPECT_EQ(indexKeys(ix, static_cast<FileNo>(n + 1)).size(), c.keysEntered) << c.skipNullKeys;
        ASSERT_EQ(closeFileSet(ix, &set->def), 0);
    }
}

TEST_F(IsamFileSet, ReserveFileNumber) {
    EXPECT_EQ(reserveFileNumber(ix, -1), BAD_FILE_NUMBER);
    EXPECT_EQ(reserveFileNumber(ix, 22), BAD_FILE_NUMBER);
    EXPECT_EQ(ix.isamErrorFile, 22);
    EXPECT_EQ(reserveFileNumber(ix, 15), 0);
    EXPECT_EQ(isamFile(ix, 15).isamOpenState, isamReserved);
    EXPECT_EQ(reserveFileNumber(ix, 15), FILE_NUMBER_IN_USE);
    isamFile(ix, 15).isamOpenState = isamFree;
}

}  // namespace
}  // namespace ixtest
