// SPDX-License-Identifier: MIT
// Record maintenance on the fixture board: delete, add and rewrite with every
// index in step, and rollback proved by failing each I/O step in turn.
#include <algorithm>
#include <functional>
#include <memory>
#include <sys/vfs.h>

#include "index/delete.h"
#include "locks/byte_locks.h"
#include "support/isam_session.h"
#include "support/lock_library.h"

namespace ixtest {
namespace {

// A fresh copy of board-small, opened as the pack run opens it.
struct Board {
    Isam ix;
    std::unique_ptr<TempDir> dir;
    std::string dataDir;
    BoardSets sets;
    void fresh(int16_t buffers = 12) {
        resetLibrary(ix);
        dir = std::make_unique<TempDir>();
        copyFixture("board-small", dir->path);
        dataDir = dir->path + "/DATA";
        ASSERT_EQ(startIsam(ix, buffers, boardFileNumbers, boardSectorsPerNode), 0);
        openBoard(ix, sets, dir->path);
    }
    // Closes everything and opens the same files again: what is on disk.
    void reopen() {
        ASSERT_EQ(closeAllFiles(ix), 0);
        ASSERT_EQ(startIsam(ix, boardNodeBuffers, boardFileNumbers, boardSectorsPerNode), 0);
        openBoard(ix, sets, dir->path);
    }
    ~Board() { resetLibrary(ix); }
};

FileNo member() { return memberData(); }
FileNo usernum() { return static_cast<FileNo>(memberData() + 1); }
FileNo forumIdx() { return static_cast<FileNo>(memberData() + 2); }
FileNo users() { return usersData(); }
FileNo sequence() { return static_cast<FileNo>(usersData() + sequenceIndexOffset); }

void sortKeys(std::vector<KeyEntry>& keys) {
    std::sort(keys.begin(), keys.end(), [](const KeyEntry& a, const KeyEntry& b) { return a.key < b.key; });
}

// The state a set must have after record pos was removed from it.
SetState withoutRecord(SetState s, RecordPos pos) {
    std::erase_if(s.records, [&](const RecordEntry& r) { return r.pos == pos; });
    --s.activeCount;
    for (auto& keys : s.keys) std::erase_if(keys, [&](const KeyEntry& k) { return k.pos == pos; });
    return s;
}

// The state a set must have after record pos got the image bytes; its keys
// are the ones each index builds from the image.
SetState withRecord(Isam& ix, SetState s, const FileSetDef& def, RecordPos pos, const Bytes& bytes) {
    bool found = false;
    for (RecordEntry& r : s.records)
        if (r.pos == pos) {
            r.bytes = bytes;
            found = true;
        }
    if (!found) {
        s.records.push_back({pos, bytes});
        std::sort(s.records.begin(), s.records.end(),
                  [](const RecordEntry& a, const RecordEntry& b) { return a.pos < b.pos; });
        ++s.activeCount;
    }
    for (int i = 0; i < def.indexCount; ++i) {
        const FileNo index = static_cast<FileNo>(def.assignedFileNo + 1 + i);
        auto& keys = s.keys[i];
        std::erase_if(keys, [&](const KeyEntry& k) { return k.pos == pos; });
        uint8_t key[maxKeyLength];
        const uint16_t length = buildKey(ix, index, bytes.data(), key, pos);
        if (length != 0) keys.push_back({Bytes(key, key + length), pos});
        sortKeys(keys);
    }
    return s;
}

struct IsamMaintain : ::testing::Test {
    Board board;
    Isam& ix = board.ix;
    uint8_t buffer[userRecordLength] = {};
    uint8_t image[userRecordLength] = {};
    void SetUp() override { board.fresh(); }
    void TearDown() override { resetLibrary(ix); }
};

TEST_F(IsamMaintain, DeleteRemovesEveryKeyThenChainsTheSlot) {
    const Bytes oldHead = fileBytes(board.dataDir + "/MEMBER.DAT", 24, 4);
    const Bytes slotBefore = fileBytes(board.dataDir + "/MEMBER.DAT", 260, 26);
    const SetState before = setState(ix, board.sets.memberSet);
    ASSERT_EQ(equalRecord(ix, usernum(), memberKey(1, 1).data(), buffer), 0);
    ASSERT_EQ(dataState(ix, member()).currentRecord, 260u);

    resetDosCounters();
    ASSERT_EQ(deleteRecord(ix, member()), 0);
    // packnet pushes the change to the disk; packsolo makes durable only the
    // marks of the two files it changes, before it changes them.
    if constexpr (multiUser) {
        EXPECT_GT(dosCounters.syncs, 0u);
    } else {
        EXPECT_EQ(dosCounters.syncs, 2u);
        EXPECT_EQ(fileBytes(board.dataDir + "/MEMBER.DAT", 16, 1), Bytes{0xFF});
        EXPECT_EQ(fileBytes(board.dataDir + "/MEMBER.IDX", 16, 1), Bytes{0xFF});
    }
    // The current record still names the deleted slot.
    EXPECT_EQ(dataState(ix, member()).currentRecord, 260u);
    EXPECT_EQ(setState(ix, board.sets.memberSet), withoutRecord(before, 260));
    EXPECT_EQ(equalRecord(ix, usernum(), memberKey(1, 1).data(), buffer), NO_RECORD);

    // On disk: the slot heads the delete chain, linked to the old head, the
    // rest of its bytes unchanged; one record fewer.
    board.reopen();
    const Bytes header = fileBytes(board.dataDir + "/MEMBER.DAT", 0, 64);
    EXPECT_EQ(get32le(header.data() + 24), 260u);
    EXPECT_EQ(get32le(header.data() + 20), 24u);
    const Bytes slot = fileBytes(board.dataDir + "/MEMBER.DAT", 260, 26);
    EXPECT_EQ(slot[0], 0xFF);
    EXPECT_EQ(Bytes(slot.begin() + 1, slot.begin() + 5), oldHead);
    EXPECT_EQ(Bytes(slot.begin() + 5, slot.end()), Bytes(slotBefore.begin() + 5, slotBefore.end()));
    EXPECT_EQ(setState(ix, board.sets.memberSet), withoutRecord(before, 260));
}

// packnet starts the index file's write-out before it writes the data file,
// so the reset that ends the deletion only writes the data file out and
// flushes (where one flush covers both) without starting the index again.
TEST_F(IsamMaintain, PacknetDeletionStartsTheIndexWriteOutBeforeTheDataFile) {
    if constexpr (!multiUser) GTEST_SKIP() << "packsolo never resets the disk";
    struct statfs sf;
    ASSERT_EQ(::statfs(board.dataDir.c_str(), &sf), 0);
    const bool flushing = sf.f_type == 0xEF53 || sf.f_type == 0x58465342;
    const int16_t data = ix.fileTable[member()].handle;
    const int16_t index = hostOf(ix, &ix.fileTable[usernum()])->handle;
    ASSERT_LT(data, index);
    // The first reset after the open gives each file an fdatasync of its own.
    ASSERT_EQ(equalRecord(ix, usernum(), memberKey(1, 1).data(), buffer), 0);
    ASSERT_EQ(deleteRecord(ix, member()), 0);

    ASSERT_EQ(equalRecord(ix, usernum(), memberKey(15, 2).data(), buffer), 0);
    resetDosCounters();
    ASSERT_EQ(deleteRecord(ix, member()), 0);
    const DosSyncStep* steps = nullptr;
    const unsigned n = dosLastResetSteps(steps);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(steps[0].handle, data);
    EXPECT_EQ(steps[0].kind, flushing ? DosSyncKind::range : DosSyncKind::full);
    EXPECT_EQ(steps[1].handle, index);
    EXPECT_EQ(steps[1].kind, DosSyncKind::full);
    // The early start and the range write-out; elsewhere neither.
    EXPECT_EQ(dosCounters.rangeSyncs, flushing ? 2u : 0u);
    EXPECT_EQ(dosCounters.syncs, flushing ? 3u : 2u);
}

// A packnet deletion takes its locks one by one as before and gives them all
// back with one call once its writes are made: afterwards another handle
// can take every lock byte of the set's record slots and index nodes.
TEST_F(IsamMaintain, PacknetDeletionGivesItsLocksBackInOneCall) {
    if constexpr (!multiUser) GTEST_SKIP() << "packsolo takes no locks";
    ASSERT_EQ(equalRecord(ix, usernum(), memberKey(1, 1).data(), buffer), 0);
    setLockMode(ix, LOCK_ON_READ);
    ASSERT_EQ(rereadRecord(ix, member(), buffer), 0);
    resetDosCounters();
    ASSERT_EQ(deleteRecord(ix, member()), 0);
    // Both leaves and the data header; the record was locked by the re-read.
    EXPECT_EQ(dosCounters.locks, 3u);
    EXPECT_EQ(dosCounters.unlocks, 1u);
    setLockMode(ix, LOCK_OFF);
    EXPECT_EQ(dosCounters.unlocks, 1u);

    OtherHandle other(board.dataDir + "/DUMMYLOK.DAT");
    const FileControl* data = &ix.fileTable[member()];
    const FileControl* host = hostOf(ix, &ix.fileTable[usernum()]);
    const uint32_t slots = data->header.logicalEnd / data->header.recordLength + 1;
    const uint32_t nodes = static_cast<uint32_t>(readFile(board.dataDir + "/MEMBER.IDX").size());
    for (uint32_t unit = 0; unit <= slots; ++unit)
        EXPECT_FALSE(other.sees(lockByteAddress(data, unit * data->header.recordLength))) << "slot " << unit;
    for (uint32_t unit = 0; unit <= nodes / host->header.nodeSize + 1; ++unit)
        EXPECT_FALSE(other.sees(lockByteAddress(host, unit * host->header.nodeSize))) << "node " << unit;
}

TEST_F(IsamMaintain, SecondDeleteFailsAndChangesNothing) {
    ASSERT_EQ(equalRecord(ix, usernum(), memberKey(15, 2).data(), buffer), 0);
    const RecordPos pos = dataState(ix, member()).currentRecord;
    ASSERT_EQ(deleteRecord(ix, member()), 0);
    const SetState afterFirst = setState(ix, board.sets.memberSet);
    EXPECT_EQ(deleteRecord(ix, member()), KEY_NOT_FOUND);
    EXPECT_EQ(ix.isamErrorFile, usernum());
    EXPECT_EQ(dataState(ix, member()).currentRecord, pos);
    EXPECT_EQ(setState(ix, board.sets.memberSet), afterFirst);
}

// The second index lost the key already: the first index gets its key back
// and the data record is not touched.
TEST_F(IsamMaintain, DeleteFailingInTheSecondIndexPutsTheFirstKeyBack) {
    const SetState before = setState(ix, board.sets.memberSet);
    ASSERT_EQ(equalRecord(ix, usernum(), memberKey(37, 5).data(), buffer), 0);
    const RecordPos pos = dataState(ix, member()).currentRecord;
    uint8_t key[maxKeyLength];
    ASSERT_NE(buildKey(ix, forumIdx(), buffer, key, 0), 0);
    ASSERT_EQ(deleteKey(ix, forumIdx(), key, pos), 0);
    SetState expected = before;
    std::erase_if(expected.keys[1], [&](const KeyEntry& k) { return k.pos == pos; });

    EXPECT_EQ(deleteRecord(ix, member()), KEY_NOT_FOUND);
    EXPECT_EQ(ix.isamErrorFile, forumIdx());
    EXPECT_EQ(setState(ix, board.sets.memberSet), expected);
    board.reopen();
    EXPECT_EQ(setState(ix, board.sets.memberSet), expected);
}

// The membership of user 0 in forum 0 has a null key in both indexes.
TEST_F(IsamMaintain, RecordWithNullKeysIsDeletedWithoutTouchingTheIndexes) {
    const SetState before = setState(ix, board.sets.memberSet);
    int16_t r = firstRecord(ix, member(), buffer);
    while (r == 0 && dataState(ix, member()).currentRecord != 754) r = nextRecord(ix, member(), buffer);
    ASSERT_EQ(r, 0);
    resetDosCounters();
    ASSERT_EQ(deleteRecord(ix, member()), 0);
    const SetState after = setState(ix, board.sets.memberSet);
    EXPECT_EQ(after, withoutRecord(before, 754));
    EXPECT_EQ(after.keys, before.keys);
}

TEST_F(IsamMaintain, AddWritesTheNextSerialNumber) {
    const SetState before = setState(ix, board.sets.usersSet);
    const uint32_t serial = get32le(fileBytes(board.dataDir + "/USERS.DAT", 36, 4).data());
    ASSERT_EQ(serial, 38425u);
    std::memset(image, ' ', sizeof image);
    std::memcpy(image, "NEW", 3);
    std::memcpy(image + 16, "PERSON", 6);
    std::memcpy(image + 32, "newbie", 6);
    put16le(image + userLevelOffset, 5);
    put32le(image + userSequenceOffset, 0xDEADBEEF);   // overwritten by the add

    resetDosCounters();
    ASSERT_EQ(addRecord(ix, users(), image), 0);
    if constexpr (multiUser) {
        EXPECT_GT(dosCounters.syncs, 0u);
    }
    EXPECT_EQ(get32le(image + userSequenceOffset), serial + 1);
    const RecordPos pos = dataState(ix, users()).currentRecord;
    EXPECT_EQ(dataState(ix, users()).currentBuffer, image);
    EXPECT_EQ(pos, 3312u);   // the slot on the delete chain
    const Bytes added(image, image + userRecordLength);
    EXPECT_EQ(setState(ix, board.sets.usersSet), withRecord(ix, before, board.sets.usersSet, pos, added));

    // The serial-number index finds the new user by the number it got, and
    // every index reaches it.
    uint8_t number[4];
    put32le(number, serial + 1);
    ASSERT_EQ(equalRecord(ix, sequence(), number, buffer), 0);
    EXPECT_EQ(dataState(ix, users()).currentRecord, pos);
    board.reopen();
    EXPECT_EQ(fileBytes(board.dataDir + "/USERS.DAT", pos, userRecordLength), added);
    EXPECT_EQ(setState(ix, board.sets.usersSet), withRecord(ix, before, board.sets.usersSet, pos, added));
}

TEST_F(IsamMaintain, RewriteChangesOnlyTheKeysThatDiffer) {
    ASSERT_EQ(equalRecord(ix, usernum(), memberKey(6, 5).data(), buffer), 0);
    const RecordPos pos = dataState(ix, member()).currentRecord;
    const Bytes indexBefore = readFile(board.dataDir + "/MEMBER.IDX");
    const SetState before = setState(ix, board.sets.memberSet);

    // Bytes outside every key: no index changes, on disk not a byte.
    std::memcpy(image, buffer, memberRecordLength);
    for (unsigned i = 7; i < memberRecordLength; ++i) image[i] = static_cast<uint8_t>(image[i] ^ 0x5A);
    ASSERT_EQ(rewriteRecord(ix, member(), image), 0);
    EXPECT_EQ(dataState(ix, member()).currentBuffer, image);
    const Bytes rewritten(image, image + memberRecordLength);
    EXPECT_EQ(setState(ix, board.sets.memberSet), withRecord(ix, before, board.sets.memberSet, pos, rewritten));
    board.reopen();
    EXPECT_EQ(readFile(board.dataDir + "/MEMBER.IDX"), indexBefore);
    EXPECT_EQ(fileBytes(board.dataDir + "/MEMBER.DAT", pos, memberRecordLength), rewritten);

    // The forum number is in both keys: both move, the record stays put.
    // foundKey stays the key the search found, not one the rewrite built.
    ASSERT_EQ(atLeastRecord(ix, usernum(), memberKey(6, 5).data(), buffer), 0);
    const Bytes found(ix.foundKey, ix.foundKey + maxKeyLength);
    EXPECT_EQ(Bytes(found.begin(), found.begin() + 6), memberKey(6, 5));
    std::memcpy(image, buffer, memberRecordLength);
    put16le(image + memberForumNumberOffset, 2);
    ASSERT_EQ(rewriteRecord(ix, member(), image), 0);
    EXPECT_EQ(Bytes(ix.foundKey, ix.foundKey + maxKeyLength), found);
    const Bytes moved(image, image + memberRecordLength);
    EXPECT_EQ(setState(ix, board.sets.memberSet), withRecord(ix, before, board.sets.memberSet, pos, moved));
    EXPECT_EQ(equalRecord(ix, usernum(), memberKey(6, 5).data(), buffer), NO_RECORD);
    ASSERT_EQ(equalRecord(ix, usernum(), memberKey(6, 2).data(), buffer), 0);
    EXPECT_EQ(dataState(ix, member()).currentRecord, pos);
}

// An add whose slot cannot be listed in a full lock table gives the slot
// back: the set is as it was.
TEST_F(IsamMaintain, AddWithAFullLockTableGivesTheSlotBack) {
    const SetState before = setState(ix, board.sets.memberSet);
    ix.lockMode = LOCK_ON_READ;
    for (int i = 0; i < lockTableSize; ++i)
        ix.lockTable[i] = {users(), LOCK_ON_READ, static_cast<RecordPos>(414 * (i + 1))};
    Bytes record(memberRecordLength, 0x21);
    EXPECT_EQ(addRecord(ix, member(), record.data()), LOCK_TABLE_FULL);
    EXPECT_EQ(ix.isamErrorFile, member());
    clearLockTable(ix);
    ix.lockMode = LOCK_OFF;
    EXPECT_EQ(setState(ix, board.sets.memberSet), before);
    // The slot is free again: the next add takes the same one.
    ASSERT_EQ(addRecord(ix, member(), record.data()), 0);
    EXPECT_EQ(dataState(ix, member()).currentRecord, 598u);
}

// One change to make on a fresh board, and what it must leave on success.
struct Change {
    const char* what;
    FileSetDef* set;
    std::function<void()> prepare;                        // after the snapshot: position, fill the image
    std::function<int16_t()> run;
    std::function<SetState(const SetState&)> expected;    // the state after success
};

struct IsamRollback : ::testing::Test {
    Board board;
    Isam& ix = board.ix;
    uint8_t buffer[userRecordLength] = {};
    uint8_t image[userRecordLength] = {};
    void TearDown() override { resetLibrary(ix); }

    // Deletes membership (1, 1) at slot 260: two keys, then the slot.
    Change deleteMembership() {
        return {"delete", &board.sets.memberSet,
                [this] { ASSERT_EQ(equalRecord(ix, usernum(), memberKey(1, 1).data(), buffer), 0); },
                [this] { return deleteRecord(ix, member()); },
                [](const SetState& before) { return withoutRecord(before, 260); }};
    }
    // Adds a user: a slot, the serial number, the record, four keys.
    Change addUser() {
        return {"add", &board.sets.usersSet,
                [this] {
                    std::memset(image, ' ', sizeof image);
                    std::memcpy(image, "NEW", 3);
                    std::memcpy(image + 16, "PERSON", 6);
                    std::memcpy(image + 32, "newbie", 6);
                    put16le(image + userLevelOffset, 5);
                },
                [this] { return addRecord(ix, users(), image); },
                [this](const SetState& before) {
                    return withRecord(ix, before, board.sets.usersSet, dataState(ix, users()).currentRecord,
                                      Bytes(image, image + userRecordLength));
                }};
    }
    // Rewrites user 256 with a new last name, level and handle: three of its
    // four keys change.
    Change rewriteUser() {
        return {"rewrite", &board.sets.usersSet,
                [this] {
                    uint8_t number[4];
                    put32le(number, 256);
                    ASSERT_EQ(equalRecord(ix, sequence(), number, buffer), 0);
                    ASSERT_EQ(dataState(ix, users()).currentRecord, 414u);
                    std::memcpy(image, buffer, userRecordLength);
                    std::memcpy(image + userLastNameOffset, "KOWALSKA", 8);
                    std::memcpy(image + userHandleOffset, "jan678", 6);
                    put16le(image + userLevelOffset, 2);
                },
                [this] { return rewriteRecord(ix, users(), image); },
                [this](const SetState& before) {
                    return withRecord(ix, before, board.sets.usersSet, 414, Bytes(image, image + userRecordLength));
                }};
    }

    // Makes the n-th call of op fail, for n = 1, 2, ... until the change
    // succeeds. Every failure must leave the set exactly as before, in this
    // session and on disk. Returns how many runs failed after at least one
    // step had been made (a key or the slot), so had something to undo.
    int failEachStep(const Change& c, DosOp op, const char* opName) {
        int undone = 0;
        bool succeeded = false;
        for (uint32_t n = 1; n <= 400 && !succeeded; ++n) {
            board.fresh();
            const SetState before = setState(ix, *c.set);
            c.prepare();
            const FileNo firstIndex = static_cast<FileNo>(c.set->assignedFileNo + 1);
            const Bytes foundBefore(ix.foundKey, ix.foundKey + maxKeyLength);
            resetDosCounters();
            injectDosFault(op, n);
            const int16_t r = c.run();
            const int16_t error = ix.isamError;
            const FileNo errorFile = ix.isamErrorFile;
            clearDosFaults();
            const std::string where = std::string(c.what) + ", " + opName + " " + std::to_string(n);
            // A change and its undo keep their keys apart from the key the
            // caller's last search found.
            EXPECT_EQ(Bytes(ix.foundKey, ix.foundKey + maxKeyLength), foundBefore) << where;
            // Every completed change and every undo reaches the disk in packnet.
            if (multiUser && op != DosOp::sync && dosCounters.writes > 0) {
                EXPECT_GT(dosCounters.syncs, 0u) << where;
            }
            // packsolo syncs only to make a file's mark durable before its
            // first change: once for each of the set's two files at most.
            if (!multiUser) {
                EXPECT_LE(dosCounters.syncs, 2u) << where;
                if (r == 0 && op != DosOp::sync) {
                    EXPECT_EQ(dosCounters.syncs, 2u) << where;
                }
            }
            if (r == 0) {
                succeeded = true;
                const SetState expected = c.expected(before);
                EXPECT_EQ(setState(ix, *c.set), expected) << where;
                board.reopen();
                EXPECT_EQ(setState(ix, *c.set), expected) << where << ", reopened";
                break;
            }
            EXPECT_EQ(r, error) << where;
            EXPECT_NE(r, ROLLBACK_FAILED) << where;
            if (errorFile != firstIndex) ++undone;
            EXPECT_EQ(setState(ix, *c.set), before) << where << ": error " << r << " in file " << errorFile;
            board.reopen();
            EXPECT_EQ(setState(ix, *c.set), before) << where << ", reopened";
        }
        EXPECT_TRUE(succeeded) << c.what << ", " << opName;
        return undone;
    }
};

// How many failed runs of a change had steps to undo, by the call that fails.
// A packsolo sync makes a file's mark durable before its first change: the
// second file of the set is marked after the first one's changes, which a
// failed sync there undoes.
enum class Undos { some, none, any, someInPacknet, someInPacksolo };

TEST_F(IsamRollback, EveryChangeUndoneAtEveryFailingStep) {
    struct Failing {
        DosOp op;
        const char* name;
        Undos undos;
    };
    const std::pair<Change, std::vector<Failing>> cases[] = {
        // packsolo reads no node again that its pool holds: nothing to fail.
        {deleteMembership(),
         {{DosOp::read, "read", Undos::someInPacknet},
          {DosOp::write, "write", Undos::some},
          {DosOp::sync, "sync", Undos::someInPacksolo}}},
        {addUser(),
         {{DosOp::write, "write", Undos::some},
          {DosOp::read, "read", Undos::any},
          {DosOp::sync, "sync", Undos::someInPacksolo}}},
        {rewriteUser(),
         {{DosOp::write, "write", Undos::some},
          {DosOp::read, "read", Undos::any},
          {DosOp::sync, "sync", Undos::someInPacksolo}}},
    };
    for (const auto& [change, failings] : cases) {
        for (const Failing& f : failings) {
            const int undone = failEachStep(change, f.op, f.name);
            const std::string where = std::string(change.what) + ", " + f.name;
            switch (f.undos) {
            case Undos::some:
                EXPECT_GT(undone, 0) << where;
                break;
            case Undos::none:
                EXPECT_EQ(undone, 0) << where;
                break;
            case Undos::someInPacknet:
                EXPECT_EQ(undone > 0, multiUser) << where;
                break;
            case Undos::someInPacksolo:
                EXPECT_EQ(undone > 0, !multiUser) << where;
                break;
            case Undos::any:
                break;
            }
        }
    }
}

// packnet: a lock another handle of the lock file holds is refused after the
// retries; the steps made before it are undone. About ten seconds each.
TEST_F(IsamRollback, RefusedLocksAreUndone) {
    if constexpr (!multiUser) GTEST_SKIP() << "packsolo takes no locks";
    struct Case {
        const char* what;
        std::function<Change()> change;
        std::function<uint32_t()> address;
        int16_t error;
        std::function<FileNo()> file;
    };
    auto forumLeaf = [this] {
        return lockByteAddress(&ix.fileTable[usernum()], ix.fileTable[forumIdx()].header.rootNode);
    };
    const Case cases[] = {
        {"delete, second index's leaf held", [this] { return deleteMembership(); }, forumLeaf, LOCK_NODE_FAILED,
         forumIdx},
        {"delete, data header held", [this] { return deleteMembership(); },
         [this] { return lockByteAddress(&ix.fileTable[member()], 0); }, LOCK_RECORD_FAILED, member},
        {"add, second index's leaf held",
         [this] {
             return Change{"add membership", &board.sets.memberSet, [] {},
                           [this] {
                               std::memset(image, 0x21, memberRecordLength);
                               return addRecord(ix, member(), image);
                           },
                           nullptr};
         },
         forumLeaf, LOCK_NODE_FAILED, forumIdx},
    };
    for (const Case& c : cases) {
        board.fresh();
        const Change change = c.change();
        const SetState before = setState(ix, *change.set);
        change.prepare();
        const std::string lockFile = board.dataDir + "/DUMMYLOK.DAT";
        const int16_t holder = dosOpen(lockFile.c_str(), DosAccess::readWrite, DosSharing::denyNone);
        ASSERT_GE(holder, 0);
        const uint32_t address = c.address();
        ASSERT_EQ(dosLockByte(holder, address), DosLockResult::done) << c.what;
        const int16_t r = change.run();
        const FileNo errorFile = ix.isamErrorFile;
        EXPECT_EQ(dosUnlockByte(holder, address), DosLockResult::done);
        dosClose(holder);
        EXPECT_EQ(r, c.error) << c.what;
        EXPECT_EQ(errorFile, c.file()) << c.what;
        EXPECT_EQ(setState(ix, *change.set), before) << c.what;
        board.reopen();
        EXPECT_EQ(setState(ix, *change.set), before) << c.what << ", reopened";
    }
}

// A second fault makes one undo step fail: 105, and every other undo step is
// still made. A pool of three buffers for four indexes makes the undo read
// nodes again in packsolo too.
TEST_F(IsamRollback, FailedUndoStepGives105AndTheOthersAreStillDone) {
    auto position = [this] {
        uint8_t number[4];
        put32le(number, 256);
        ASSERT_EQ(equalRecord(ix, sequence(), number, buffer), 0);
        ASSERT_EQ(dataState(ix, users()).currentRecord, 414u);
    };
    // First the write whose failure fails the release of the slot, after
    // every key was removed.
    uint32_t releaseWrite = 0;
    for (uint32_t n = 1; n <= 100 && releaseWrite == 0; ++n) {
        board.fresh(3);
        position();
        injectDosFault(DosOp::write, n);
        const int16_t r = deleteRecord(ix, users());
        clearDosFaults();
        ASSERT_NE(r, 0) << "no write of the deletion could be failed";
        if (ix.isamErrorFile == users()) releaseWrite = n;
    }
    ASSERT_NE(releaseWrite, 0u);

    int found = 0;
    for (uint32_t n = 1; n <= 400; ++n) {
        board.fresh(3);
        const SetState before = setState(ix, board.sets.usersSet);
        position();
        injectDosFault(DosOp::write, releaseWrite);
        injectDosFault(DosOp::read, n);
        const int16_t r = deleteRecord(ix, users());
        const bool readFaultFired = dosCallsSeen(DosOp::read) >= n;
        clearDosFaults();
        if (!readFaultFired) break;
        if (r != ROLLBACK_FAILED) continue;
        ++found;
        const std::string where = "read " + std::to_string(n);
        const SetState after = setState(ix, board.sets.usersSet);
        EXPECT_EQ(after.records, before.records) << where;
        int missing = 0;
        for (size_t i = 0; i < before.keys.size(); ++i) {
            if (after.keys[i] == before.keys[i]) continue;
            ++missing;
            std::vector<KeyEntry> without = before.keys[i];
            std::erase_if(without, [](const KeyEntry& k) { return k.pos == 414; });
            EXPECT_EQ(after.keys[i], without) << where << ", index " << i;
        }
        EXPECT_EQ(missing, 1) << where;
    }
    EXPECT_GT(found, 0);
}

}  // namespace
}  // namespace ixtest
