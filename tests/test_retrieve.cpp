// SPDX-License-Identifier: MIT
// Record reads on real sets: by key, in key order, in physical order, after
// deletions, at the ends, and the refusal of a record changed behind the
// library's back.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "index/pool.h"
#include "index/start_up.h"
#include "records/var_records.h"
#include "support/isam_session.h"

namespace ixtest {
namespace {

// One membership of the fixture as MEMBER.DAT holds it.
struct Membership {
    RecordPos pos;
    uint32_t user;
    uint16_t forum;
    Bytes key;   // the 6 usernum_idx bytes
};

// The active memberships, read straight from the file, in slot order.
std::vector<Membership> membershipsOnDisk(const std::string& dataDir) {
    const Bytes file = readFile(dataDir + "/MEMBER.DAT");
    const uint32_t logicalEnd = get32le(file.data() + 28);
    std::vector<Membership> out;
    for (uint32_t pos = 130; pos + 26 <= logicalEnd + 1; pos += 26) {
        const uint8_t* r = file.data() + pos;
        if (r[0] == 0xFF) continue;
        out.push_back({pos, get32le(r + 1), get16le(r + 5), Bytes(r + 1, r + 7)});
    }
    return out;
}

// The order of usernum_idx: the 6 stored bytes compared unsigned from the
// first; a key of six zero bytes is null (fill 0) and not in the index.
std::vector<RecordPos> usernumOrder(std::vector<Membership> all) {
    std::erase_if(all, [](const Membership& m) { return m.key == Bytes(6, 0); });
    std::sort(all.begin(), all.end(), [](const Membership& a, const Membership& b) { return a.key < b.key; });
    std::vector<RecordPos> out;
    for (const Membership& m : all) out.push_back(m.pos);
    return out;
}

struct IsamRetrieve : IsamStarted {
    TempDir dir;
    std::string dataDir;
    BoardSets sets;
    FileNo member = -1, usernum = -1, forumIdx = -1, users = -1, sequence = -1;
    uint8_t buffer[userRecordLength] = {};

    std::unique_ptr<TempDir> other;   // a second board replaces the first
    void SetUp() override {
        IsamStarted::SetUp();
        copyFixture("board-small", dir.path);
        dataDir = dir / "DATA";
        openBoard(ix, sets, dir.path);
        numbers();
    }
    void load(const std::string& board) {
        resetLibrary(ix);
        ASSERT_EQ(startIsam(ix, boardNodeBuffers, boardFileNumbers, boardSectorsPerNode), 0);
        other = std::make_unique<TempDir>();
        copyFixture(board, other->path);
        dataDir = other->path + "/DATA";
        openBoard(ix, sets, other->path);
        numbers();
    }
    void numbers() {
        member = memberData();
        usernum = static_cast<FileNo>(member + usernumIndexOffset);
        forumIdx = static_cast<FileNo>(member + 2);
        users = usersData();
        sequence = static_cast<FileNo>(users + sequenceIndexOffset);
    }
    uint32_t userOf(const uint8_t* record) const { return get32le(record + memberUserNumberOffset); }
    uint16_t forumOf(const uint8_t* record) const { return get16le(record + memberForumNumberOffset); }

    // Walks an index (or a data file) to its end, returning the positions.
    std::vector<RecordPos> walk(FileNo file, bool forward = true) {
        std::vector<RecordPos> seen;
        const FileNo data = file == member || file == users ? file : dataFileOf(ix, file);
        int16_t r = forward ? firstRecord(ix, file, buffer) : lastRecord(ix, file, buffer);
        for (; r == 0 && seen.size() < 100000;
             r = forward ? nextRecord(ix, file, buffer) : previousRecord(ix, file, buffer))
            seen.push_back(dataState(ix, data).currentRecord);
        EXPECT_EQ(r, NO_RECORD);
        return seen;
    }
};

TEST_F(IsamRetrieve, KeyOrderOfUsernumIdx) {
  for (const char* board : {"board-small", "board-medium"}) {
    SCOPED_TRACE(board);
    if (std::string(board) != "board-small") load(board);
    const std::vector<RecordPos> expected = usernumOrder(membershipsOnDisk(dataDir));
    // One active membership of each board has a null key.
    ASSERT_EQ(expected.size(), std::string(board) == "board-small" ? 24u : 4999u);

    const Bytes file = readFile(dataDir + "/MEMBER.DAT");
    ASSERT_EQ(firstRecord(ix, usernum, buffer), 0);
    if (std::string(board) == "board-small") {
        EXPECT_EQ(userOf(buffer), 256u);
    }
    std::vector<RecordPos> seen = {dataState(ix, member).currentRecord};
    std::vector<uint32_t> users = {userOf(buffer)};
    while (nextRecord(ix, usernum, buffer) == 0) {
        seen.push_back(dataState(ix, member).currentRecord);
        users.push_back(userOf(buffer));
        // The buffer holds the record at the current position.
        const RecordPos pos = dataState(ix, member).currentRecord;
        ASSERT_EQ(Bytes(file.begin() + pos, file.begin() + pos + 26), Bytes(buffer, buffer + 26));
    }
    EXPECT_EQ(seen, expected);
    // 256 (bytes 00 01 00 00) comes before 1 (bytes 01 00 00 00).
    EXPECT_LT(std::find(users.begin(), users.end(), 256u), std::find(users.begin(), users.end(), 1u));

    // Past the end: 101 from the index, and the last record stays current.
    EXPECT_EQ(ix.isamError, NO_RECORD);
    EXPECT_EQ(ix.isamErrorFile, usernum);
    EXPECT_EQ(dataState(ix, member).currentRecord, expected.back());
    EXPECT_EQ(nextRecord(ix, usernum, buffer), NO_RECORD);
    EXPECT_EQ(rereadRecord(ix, member, buffer), 0);
    EXPECT_EQ(dataState(ix, member).currentRecord, expected.back());

    std::vector<RecordPos> backward = walk(usernum, false);
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(backward, expected);
  }
}

TEST_F(IsamRetrieve, PhysicalOrder) {
    std::vector<RecordPos> slots;
    for (const Membership& m : membershipsOnDisk(dataDir)) slots.push_back(m.pos);
    ASSERT_EQ(slots.size(), 25u);
    // Slots 598 and 728 are deleted; the null-key membership is a record too.
    EXPECT_EQ(walk(member), slots);
    std::vector<RecordPos> backward = walk(member, false);
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(backward, slots);

    // Before the first slot and past the logical end: 101 from the data file.
    ASSERT_EQ(firstRecord(ix, member, buffer), 0);
    EXPECT_EQ(previousRecord(ix, member, buffer), NO_RECORD);
    EXPECT_EQ(ix.isamErrorFile, member);
    EXPECT_EQ(dataState(ix, member).currentRecord, slots.front());
    ASSERT_EQ(lastRecord(ix, member, buffer), 0);
    EXPECT_EQ(dataState(ix, member).currentRecord, slots.back());
    EXPECT_EQ(nextRecord(ix, member, buffer), NO_RECORD);
    EXPECT_EQ(ix.isamErrorFile, member);
}

TEST_F(IsamRetrieve, ByKeyValue) {
    // Every membership's user is found through sequence_index by the four
    // userNumber bytes, except user 0, who does not exist.
    for (const Membership& m : membershipsOnDisk(dataDir)) {
        const int16_t r = equalRecord(ix, sequence, m.key.data(), buffer);
        if (m.user == 0) {
            EXPECT_EQ(r, NO_RECORD);
            EXPECT_EQ(ix.isamErrorFile, sequence);
            continue;
        }
        ASSERT_EQ(r, 0) << m.user;
        EXPECT_EQ(get32le(buffer + userSequenceOffset), m.user);
    }
    const RecordPos lastUser = dataState(ix, users).currentRecord;
    uint8_t missing[4] = {0x99, 0x99, 0x99, 0x99};
    EXPECT_EQ(equalRecord(ix, sequence, missing, buffer), NO_RECORD);
    EXPECT_EQ(dataState(ix, users).currentRecord, lastUser);   // a failed read keeps the current record

    // At least / at most on usernum_idx.
    const Bytes between = memberKey(2, 0);   // 02 00 00 00 00 00
    ASSERT_EQ(atLeastRecord(ix, usernum, between.data(), buffer), 0);
    EXPECT_EQ(userOf(buffer), 6u);
    EXPECT_EQ(forumOf(buffer), 1u);
    ASSERT_EQ(atMostRecord(ix, usernum, between.data(), buffer), 0);
    EXPECT_EQ(userOf(buffer), 1u);
    EXPECT_EQ(forumOf(buffer), 5u);
    const Bytes exact = memberKey(15, 2);
    ASSERT_EQ(atMostRecord(ix, usernum, exact.data(), buffer), 0);
    EXPECT_EQ(userOf(buffer), 15u);
    EXPECT_EQ(forumOf(buffer), 2u);
    const Bytes above(6, 0xFF);
    EXPECT_EQ(atLeastRecord(ix, usernum, above.data(), buffer), NO_RECORD);
    EXPECT_EQ(ix.isamErrorFile, usernum);
    // Six zero bytes lie below every key: the null-key membership is not entered.
    const Bytes zero(6, 0);
    EXPECT_EQ(atMostRecord(ix, usernum, zero.data(), buffer), NO_RECORD);
    ASSERT_EQ(equalRecord(ix, usernum, memberKey(777, 1).data(), buffer), 0);
    EXPECT_EQ(dataState(ix, member).currentRecord, 546u);
}

TEST_F(IsamRetrieve, RequestsWithoutCurrentRecordOrOnTheWrongFile) {
    struct Case {
        const char* what;
        std::function<int16_t()> call;
        int16_t error;
        FileNo file;
    };
    const Case cases[] = {
        {"next by index", [&] { return nextRecord(ix, usernum, buffer); }, NO_CURRENT_RECORD, member},
        {"previous by index", [&] { return previousRecord(ix, forumIdx, buffer); }, NO_CURRENT_RECORD, member},
        {"next physical", [&] { return nextRecord(ix, member, buffer); }, NO_CURRENT_RECORD, member},
        {"reread", [&] { return rereadRecord(ix, member, buffer); }, NO_CURRENT_RECORD, member},
        {"delete", [&] { return deleteRecord(ix, member); }, NO_CURRENT_RECORD, member},
        {"rewrite", [&] { return rewriteRecord(ix, member, buffer); }, NO_CURRENT_RECORD, member},
        {"not a file number", [&] { return firstRecord(ix, 40, buffer); }, BAD_FILE_NUMBER, 40},
        {"a free number", [&] { return firstRecord(ix, 20, buffer); }, FILE_NOT_OPEN, 20},
    };
    for (const Case& c : cases) {
        ix.isamErrorFile = 77;
        EXPECT_EQ(c.call(), c.error) << c.what;
        EXPECT_EQ(ix.isamError, c.error) << c.what;
        EXPECT_EQ(ix.isamErrorFile, c.file) << c.what;
    }

    EXPECT_EQ(currentPosition(ix, member), 0u);
    EXPECT_EQ(ix.isamError, NO_CURRENT_RECORD);
    ASSERT_EQ(firstRecord(ix, usernum, buffer), 0);
    EXPECT_EQ(currentPosition(ix, usernum), 0u);
    EXPECT_EQ(ix.isamError, WRONG_FILE_KIND);
    EXPECT_EQ(ix.isamErrorFile, usernum);
    EXPECT_EQ(currentPosition(ix, member), dataState(ix, member).currentRecord);
    EXPECT_EQ(ix.isamError, 0);
}

// The walk goes on from the deleted record's key value: deleting every
// other record as it is visited changes nothing in what is visited.
TEST_F(IsamRetrieve, NextAfterDeletingTheCurrentRecord) {
  for (const char* board : {"board-small", "board-medium"}) {
    SCOPED_TRACE(board);
    if (std::string(board) != "board-small") load(board);
    const std::vector<RecordPos> expected = usernumOrder(membershipsOnDisk(dataDir));
    std::vector<RecordPos> seen, deleted;
    int16_t r = firstRecord(ix, usernum, buffer);
    for (size_t i = 0; r == 0; ++i, r = nextRecord(ix, usernum, buffer)) {
        seen.push_back(dataState(ix, member).currentRecord);
        if (i % 2 != 0) continue;
        // As the pack run does it: under the record's lock in packnet.
        if constexpr (multiUser) {
            ASSERT_EQ(setLockMode(ix, LOCK_ON_READ), 0);
            ASSERT_EQ(rereadRecord(ix, member, buffer), 0);
        }
        ASSERT_EQ(deleteRecord(ix, member), 0);
        deleted.push_back(dataState(ix, member).currentRecord);
        if constexpr (multiUser) {
            ASSERT_EQ(setLockMode(ix, LOCK_OFF), 0);
        }
    }
    EXPECT_EQ(r, NO_RECORD);
    EXPECT_EQ(seen, expected);
    // The index now holds exactly the records that were not deleted.
    std::vector<RecordPos> kept;
    for (size_t i = 1; i < expected.size(); i += 2) kept.push_back(expected[i]);
    EXPECT_EQ(walk(usernum), kept);
    std::vector<RecordPos> keptByKey;
    for (const KeyEntry& k : indexKeys(ix, usernum)) keptByKey.push_back(k.pos);
    EXPECT_EQ(keptByKey, kept);
  }
}

// In an index with duplicates the step passes exactly the deleted record
// among those of equal value.
TEST_F(IsamRetrieve, NextAfterDeletingInADuplicatesIndex) {
    std::vector<Membership> all = membershipsOnDisk(dataDir);
    std::erase_if(all, [](const Membership& m) { return m.forum == 0; });   // null in forum_idx
    std::sort(all.begin(), all.end(), [](const Membership& a, const Membership& b) {
        return a.forum != b.forum ? a.forum < b.forum : a.pos < b.pos;
    });
    std::vector<RecordPos> expected;
    for (const Membership& m : all) expected.push_back(m.pos);

    std::vector<RecordPos> seen;
    for (int16_t r = firstRecord(ix, forumIdx, buffer); r == 0; r = nextRecord(ix, forumIdx, buffer)) {
        seen.push_back(dataState(ix, member).currentRecord);
        if (forumOf(buffer) == 1) {
            ASSERT_EQ(deleteRecord(ix, member), 0);
        }
    }
    EXPECT_EQ(seen, expected);
    for (const Membership& m : all) {
        const bool gone = m.forum == 1;
        EXPECT_EQ(hasKeyFor(indexKeys(ix, forumIdx), m.pos), !gone) << m.pos;
        EXPECT_EQ(hasKeyFor(indexKeys(ix, usernum), m.pos), !gone) << m.pos;
    }
}

TEST_F(IsamRetrieve, StepFromARecordWithoutKey) {
    // The membership of user 0 in forum 0 (slot 754) is reached only in
    // physical order; it has no key to step from in either index.
    int16_t r = firstRecord(ix, member, buffer);
    while (r == 0 && dataState(ix, member).currentRecord != 754) r = nextRecord(ix, member, buffer);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(nextRecord(ix, usernum, buffer), NO_RECORD);
    EXPECT_EQ(ix.isamErrorFile, usernum);
    EXPECT_EQ(previousRecord(ix, forumIdx, buffer), NO_RECORD);
    EXPECT_EQ(ix.isamErrorFile, forumIdx);
    EXPECT_EQ(dataState(ix, member).currentRecord, 754u);
}

// A record changed or deleted behind the library's back after its key was
// entered: packnet refuses it by the key check (160), packsolo only refuses a
// deleted slot (114).
TEST_F(IsamRetrieve, RecordChangedBehindTheIndex) {
    ASSERT_EQ(equalRecord(ix, usernum, memberKey(1, 1).data(), buffer), 0);
    const RecordPos before = dataState(ix, member).currentRecord;
    const std::string file = dataDir + "/MEMBER.DAT";

    patchFile(file, 364 + 5, {9, 0});   // user 15 forum 4 now says forum 9
    const int16_t changed = equalRecord(ix, usernum, memberKey(15, 4).data(), buffer);
    if constexpr (multiUser) {
        EXPECT_EQ(changed, RECORD_CHANGED);
        EXPECT_EQ(ix.isamErrorFile, member);
        EXPECT_EQ(dataState(ix, member).currentRecord, before);
    } else {
        EXPECT_EQ(changed, 0);
        EXPECT_EQ(forumOf(buffer), 9u);
    }

    patchFile(file, 390, {0xFF});   // user 37 forum 1 now a deleted slot
    EXPECT_EQ(equalRecord(ix, usernum, memberKey(37, 1).data(), buffer), multiUser ? RECORD_CHANGED : RECORD_DELETED);
    EXPECT_EQ(ix.isamErrorFile, member);

    // The same for the current record read again.
    ASSERT_EQ(equalRecord(ix, usernum, memberKey(37, 4).data(), buffer), 0);
    patchFile(file, 416, {0xFF});
    EXPECT_EQ(rereadRecord(ix, member, buffer), multiUser ? RECORD_CHANGED : RECORD_DELETED);
    EXPECT_EQ(dataState(ix, member).currentRecord, 416u);
}

// A step through an index that reaches a record no longer carrying the key
// it was found by: packnet refuses it (another process may have changed it);
// in packsolo index and data disagree, and going on from that record's own
// key could send a scan round for ever, so the program stops.
TEST_F(IsamRetrieve, StepToARecordWithoutItsKey) {
    ASSERT_EQ(equalRecord(ix, usernum, memberKey(6, 5).data(), buffer), 0);
    patchFile(dataDir + "/MEMBER.DAT", 546 + 5, {9, 0});   // the next one, user 777 forum 1
    if constexpr (multiUser) {
        EXPECT_EQ(nextRecord(ix, usernum, buffer), RECORD_CHANGED);
        EXPECT_EQ(ix.isamErrorFile, member);
        EXPECT_EQ(dataState(ix, member).currentRecord, 156u);
    } else {
        EXPECT_EXIT(
            {
                ::dup2(2, 1);
                nextRecord(ix, usernum, buffer);
            },
            ::testing::ExitedWithCode(1), "ixcore fatal error #254\\.");
    }
}

TEST_F(IsamRetrieve, ReadFailuresPassUp) {
    // The n-th read fails in turn: the failure is the short read, named by
    // the file whose read failed, and the current record stays as it was.
    ASSERT_EQ(equalRecord(ix, usernum, memberKey(6, 3).data(), buffer), 0);
    const RecordPos before = dataState(ix, member).currentRecord;
    const Bytes target = memberKey(15, 3);
    int failures = 0;
    for (uint32_t n = 1; n < 50; ++n) {
        injectDosFault(DosOp::read, n);
        const int16_t r = equalRecord(ix, usernum, target.data(), buffer);
        clearDosFaults();
        if (r == 0) break;
        ++failures;
        EXPECT_EQ(r, READ_SHORT) << n;
        EXPECT_EQ(ix.ioError, READ_SHORT) << n;
        EXPECT_TRUE(ix.isamErrorFile == usernum || ix.isamErrorFile == member) << n;
        EXPECT_EQ(dataState(ix, member).currentRecord, before) << n;
    }
    EXPECT_GE(failures, 1);   // at least the record read itself
    EXPECT_EQ(dataState(ix, member).currentRecord, 182u);
}

// packnet's lastRecord reads the header again: a record another process
// appended since the set was opened is the last one.
TEST_F(IsamRetrieve, LastRecordSeesAnotherProcessAppend) {
    if constexpr (!multiUser) GTEST_SKIP() << "packsolo keeps the header in memory";
    ASSERT_EQ(lastRecord(ix, member, buffer), 0);
    EXPECT_EQ(dataState(ix, member).currentRecord, 806u);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Another process: its own library over the same files. The three
        // slots of the delete chain go first, the fourth is appended.
        Isam other;
        int code = startIsam(other, boardNodeBuffers, boardFileNumbers, boardSectorsPerNode) == 0 ? 0 : 10;
        setName(sets.dummylokName, dataDir + "/DUMMYLOK");
        if (code == 0 && openFileSet(other, &sets.dummylokSet) != 0) code = 11;
        if (code == 0 && openFileSet(other, &sets.memberSet) != 0) code = 12;
        for (uint32_t i = 0; code == 0 && i < 4; ++i) {
            Bytes record(26, 0x11);
            put32le(record.data() + 1, 5000 + i);
            if (addRecord(other, sets.memberSet.assignedFileNo, record.data()) != 0) code = 13;
        }
        if (code == 0 && closeAllFiles(other) != 0) code = 14;
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    ASSERT_EQ(lastRecord(ix, member, buffer), 0);
    EXPECT_EQ(dataState(ix, member).currentRecord, 858u);
    EXPECT_EQ(userOf(buffer), 5003u);
}

TEST_F(IsamRetrieve, EmptyAndAllDeletedSets) {
    TestSet set(dir / "EMPTY", 26, {{{1, 6, SEG_COPY}}}, {indexOf({{1, 6, 0}}, false, true, 0)});
    ASSERT_EQ(createFileSet(ix, &set.def), 0);
    const FileNo n = set.def.assignedFileNo;
    const FileNo index = static_cast<FileNo>(n + 1);
    EXPECT_EQ(firstRecord(ix, index, buffer), NO_RECORD);
    EXPECT_EQ(ix.isamErrorFile, index);
    EXPECT_EQ(lastRecord(ix, index, buffer), NO_RECORD);
    EXPECT_EQ(firstRecord(ix, n, buffer), NO_RECORD);
    EXPECT_EQ(ix.isamErrorFile, n);
    EXPECT_EQ(lastRecord(ix, n, buffer), NO_RECORD);

    for (uint8_t i = 1; i <= 3; ++i) {
        Bytes record(26, i);
        ASSERT_EQ(addRecord(ix, n, record.data()), 0);
    }
    ASSERT_EQ(firstRecord(ix, n, buffer), 0);
    const RecordPos first = dataState(ix, n).currentRecord;
    ASSERT_EQ(firstRecord(ix, index, buffer), 0);
    EXPECT_EQ(dataState(ix, n).currentRecord, first);
    do {
        ASSERT_EQ(deleteRecord(ix, n), 0);
    } while (nextRecord(ix, index, buffer) == 0);
    EXPECT_EQ(firstRecord(ix, n, buffer), NO_RECORD);
    EXPECT_EQ(lastRecord(ix, n, buffer), NO_RECORD);
    EXPECT_EQ(firstRecord(ix, index, buffer), NO_RECORD);
    // A failed first read keeps the deleted record as the current one.
    EXPECT_NE(dataState(ix, n).currentRecord, 0u);
}

TEST_F(IsamRetrieve, VariableLengthDataFile) {
    TestSet set(dir / "VAR", 10, {}, {});
    set.def.dataMode = static_cast<uint16_t>(set.def.dataMode | modeVariable);
    ASSERT_EQ(createFileSet(ix, &set.def), 0);
    const FileNo n = set.def.assignedFileNo;
    EXPECT_EQ(firstRecord(ix, n, buffer), NO_RECORD);
    EXPECT_EQ(lastRecord(ix, n, buffer), WRONG_FILE_KIND);
    EXPECT_EQ(ix.ioError, WRONG_FILE_KIND);

    // Two records; physical order runs forward over the spaces.
    const char* texts[] = {"0123456789first\0", "abcdefghijsecond\0"};
    std::vector<RecordPos> written;
    for (const char* t : texts) {
        const uint16_t length = static_cast<uint16_t>(std::strlen(t) + 1);
        const RecordPos pos = newSpace(ix, n, length);
        ASSERT_NE(pos, 0u);
        ASSERT_EQ(writeVarRecord(ix, n, pos, t, length), 0);
        written.push_back(pos);
    }
    ASSERT_EQ(firstRecord(ix, n, buffer), 0);
    EXPECT_EQ(dataState(ix, n).currentRecord, written[0]);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 10), "0123456789");
    EXPECT_EQ(previousRecord(ix, n, buffer), WRONG_FILE_KIND);
    EXPECT_EQ(ix.isamErrorFile, n);
    ASSERT_EQ(nextRecord(ix, n, buffer), 0);
    EXPECT_EQ(dataState(ix, n).currentRecord, written[1]);
    EXPECT_EQ(nextRecord(ix, n, buffer), NO_RECORD);
    EXPECT_EQ(currentPosition(ix, n), 0u);
    EXPECT_EQ(ix.isamError, WRONG_FILE_KIND);
}

}  // namespace
}  // namespace ixtest
