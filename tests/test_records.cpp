// SPDX-License-Identifier: MIT
// Tests of fixed-length record slots: positions, the delete chain, taking
// and releasing slots under the header lock, and what each build keeps.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "index/start_up.h"
#include "locks/byte_locks.h"
#include "records/records.h"
#include "records/slot_pass.h"
#include "support/lock_library.h"

namespace {

using namespace ixcore;
using namespace ixtest;

constexpr uint16_t length26 = 26;
constexpr uint32_t headerByte = 0x01000000;   // file 1's header lock

std::vector<uint8_t> record(char c) { return std::vector<uint8_t>(length26, static_cast<uint8_t>(c)); }

std::vector<uint8_t> slotOnDisk(const std::string& path, RecordPos pos) {
    const std::vector<uint8_t> bytes = ixtest::readFile(path);
    if (bytes.size() < pos + length26) return {};
    return std::vector<uint8_t>(bytes.begin() + pos, bytes.begin() + pos + length26);
}

// The header as this build keeps it: on disk in packnet, in memory in packsolo.
const FileHeader& keptHeader(ixcore::FileLayer& ix, const std::string& path, FileHeader& scratch) {
    // The header is returned by reference, so in packnet the caller provides scratch to hold it. A
    // later call with the same scratch overwrites the earlier result.
    if constexpr (multiUser) {
        scratch = headerOnDisk(path);
        return scratch;
    } else {
        (void)path;
        return ix.fileTable[1].header;
    }
}

struct RecordsTest : ::testing::Test {
    ixcore::RecordLayer ix;
    // lib is declared after ix because it is built on ix. Members are destroyed in reverse order,
    // so lib goes first, while ix still exists.
    LockLibrary lib{ix};
    std::string path;
    void openData(const FileHeader& h, uint16_t mode = sharedPermanent) {
        path = lib.open(1, "DATA.DAT", headerAreaBytes(h), mode);
    }
    void SetUp() override {}
    RecordPos add(char c) {
        const RecordPos pos = newRecord(ix, 1);
        EXPECT_NE(pos, 0u) << "ioError " << ix.ioError;
        if (pos == 0) return 0;
        EXPECT_EQ(writeRecord(ix, 1, pos, record(c).data()), 0);
        // The caller owns the new slot's lock; these tests give it up at once.
        unlockRecord(ix, &ix.fileTable[1], pos);
        return pos;
    }
};

TEST(RecordsFirstSlot, SmallestMultipleAtLeast128) {
    // 26 needs five lengths, since 4 * 26 = 104 is below 128 and 5 * 26 = 130 is not. For 127 one
    // length falls just short, so the answer is 254, while 129 and 414 are enough on their own.
    const struct {
        uint16_t length;
        uint32_t first;
    } cases[] = {{26, 130}, {414, 414}, {128, 128}, {5, 130}, {64, 128}, {127, 254}, {129, 129}, {213, 213}};
    for (const auto& c : cases) EXPECT_EQ(firstSlotOf(c.length), c.first) << c.length;
}

TEST_F(RecordsTest, FirstRecordOfANewFile) {
    openData(fixedHeader(length26, 4096));
    // A second handle on the lock file shows which lock bytes this library holds. The byte for
    // slot 130 is 0x01000005, which is headerByte plus 5, and 130 / 26 = 5.
    OtherHandle other(lib.lockPath);

    EXPECT_EQ(newRecord(ix, 1), 130u);
    EXPECT_EQ(ix.ioError, 0);
    EXPECT_EQ(ix.lastSerialNumber, 1u);
    const FileHeader& h = ix.fileTable[1].header;
    // logicalEnd is the offset of the last byte in use, 130 + 26 - 1 = 155. physicalEnd lies
    // further out, at 4095, with the 4096 passed to fixedHeader.
    EXPECT_EQ(h.logicalEnd, 155u);
    EXPECT_EQ(h.physicalEnd, 4095u);
    EXPECT_EQ(h.entryCount, 1u);
    EXPECT_EQ(h.serialNumber, 1u);
    if constexpr (multiUser) {
        const FileHeader disk = headerOnDisk(path);
        EXPECT_EQ(disk.logicalEnd, 155u);
        EXPECT_EQ(disk.entryCount, 1u);
        EXPECT_EQ(disk.serialNumber, 1u);
        EXPECT_EQ(disk.updateFlag, 0);
        // The slot comes back locked; the header lock is gone again.
        EXPECT_TRUE(other.sees(0x01000005));
        EXPECT_FALSE(other.sees(headerByte));
    } else {
        // packsolo marks the file as being changed and writes the rest at close.
        const FileHeader disk = headerOnDisk(path);
        EXPECT_EQ(disk.updateFlag, updateUnderWay);
        // The disk still shows the end of an empty file, one byte before slot 130. The update flag
        // tells a reader that these fields are not current.
        EXPECT_EQ(disk.logicalEnd, 129u);
        EXPECT_FALSE(other.sees(0x01000005));
    }
    EXPECT_EQ(newRecord(ix, 1), 156u);
    EXPECT_EQ(ix.lastSerialNumber, 2u);
    EXPECT_EQ(activeRecordCount(ix, 1), 2u);

    unlockRecord(ix, &ix.fileTable[1], 130);
    unlockRecord(ix, &ix.fileTable[1], 156);
    // In packsolo it is this close that writes the new end and count and clears the flag, so from
    // here on both builds must show the same header on disk.
    ASSERT_EQ(closeFile(ix, 1, 0), 0);
    const FileHeader closed = headerOnDisk(path);
    EXPECT_EQ(closed.logicalEnd, 181u);
    EXPECT_EQ(closed.entryCount, 2u);
    EXPECT_EQ(closed.updateFlag, 0);
}

TEST_F(RecordsTest, DeleteChainIsLastInFirstOut) {
    openData(fixedHeader(length26));
    const RecordPos a = add('a');
    const RecordPos b = add('b');
    const RecordPos c = add('c');
    ASSERT_EQ(a, 130u);
    ASSERT_EQ(b, 156u);
    ASSERT_EQ(c, 182u);

    // Releasing a and then b builds a chain that runs from b to a and ends with 0. The slots
    // therefore come back as b, then a, and the third call appends at 182 + 26 = 208.
    EXPECT_EQ(releaseRecord(ix, 1, a), 0);
    EXPECT_EQ(releaseRecord(ix, 1, b), 0);

    // A deleted slot: the mark, the next slot's position, the rest untouched.
    std::vector<uint8_t> expectB = record('b');
    // Byte 0 takes the mark and bytes 1 to 4 the next position, low byte first; bytes 5 to 25 keep
    // the old record. Slot writes reach the disk in both builds, so this check needs no
    // keptHeader.
    expectB[0] = deletedMark;
    put32le(expectB.data() + 1, a);
    EXPECT_EQ(slotOnDisk(path, b), expectB);
    std::vector<uint8_t> expectA = record('a');
    expectA[0] = deletedMark;
    put32le(expectA.data() + 1, 0);
    EXPECT_EQ(slotOnDisk(path, a), expectA);
    EXPECT_EQ(slotOnDisk(path, c), record('c'));
    FileHeader scratch;
    EXPECT_EQ(keptHeader(ix, path, scratch).freeListHead, b);
    EXPECT_EQ(keptHeader(ix, path, scratch).entryCount, 1u);

    EXPECT_EQ(newRecord(ix, 1), b);
    EXPECT_EQ(keptHeader(ix, path, scratch).freeListHead, a);
    EXPECT_EQ(newRecord(ix, 1), a);
    EXPECT_EQ(keptHeader(ix, path, scratch).freeListHead, 0u);
    EXPECT_EQ(newRecord(ix, 1), 208u);
    EXPECT_EQ(keptHeader(ix, path, scratch).entryCount, 4u);
    EXPECT_EQ(activeRecordCount(ix, 1), 4u);
}

TEST_F(RecordsTest, ReleasingTheChainHeadTwice) {
    openData(fixedHeader(length26));
    OtherHandle other(lib.lockPath);
    const RecordPos a = add('a');
    add('b');
    ASSERT_EQ(releaseRecord(ix, 1, a), 0);
    const std::vector<uint8_t> before = ixtest::readFile(path);

    // Slot a is the head, so a second release would store a as its own next slot, a chain without
    // end, and lower the count again. The refusal comes before anything is written.
    EXPECT_EQ(releaseRecord(ix, 1, a), ALREADY_RELEASED);
    EXPECT_EQ(ix.ioError, ALREADY_RELEASED);
    EXPECT_EQ(ix.fileTable[1].header.entryCount, 1u);
    EXPECT_EQ(ixtest::readFile(path), before);
    EXPECT_FALSE(other.sees(headerByte));
}

TEST_F(RecordsTest, DamagedChainHead) {
    openData(fixedHeader(length26));
    OtherHandle other(lib.lockPath);
    const RecordPos a = add('a');
    add('b');
    ASSERT_EQ(releaseRecord(ix, 1, a), 0);
    // Someone overwrote the deleted slot: it no longer carries the mark.
    ASSERT_EQ(writeRecord(ix, 1, a, record('x').data()), 0);

    // Handing out a slot without the mark could overwrite a live record, so newRecord stops and
    // leaves the chain head where it is.
    EXPECT_EQ(newRecord(ix, 1), 0u);
    EXPECT_EQ(ix.ioError, CHAIN_DAMAGED);
    // The two adds had brought this to 2. A failed call sets it back to 0, so an old number cannot
    // be taken for a new one.
    EXPECT_EQ(ix.lastSerialNumber, 0u);
    FileHeader scratch;
    EXPECT_EQ(keptHeader(ix, path, scratch).entryCount, 1u);
    EXPECT_EQ(keptHeader(ix, path, scratch).freeListHead, a);
    EXPECT_EQ(ix.fileTable[1].header.entryCount, 1u);
    EXPECT_FALSE(other.sees(headerByte));
    EXPECT_FALSE(other.sees(lockByteAddress(&ix.fileTable[1], a)));
}

TEST_F(RecordsTest, ReadOnlyFileRefusesEveryChange) {
    FileHeader h = fixedHeader(length26);
    h.logicalEnd = h.physicalEnd = 155;
    h.entryCount = 1;
    openData(h, modeReadOnly);
    const std::vector<uint8_t> before = ixtest::readFile(path);

    EXPECT_EQ(newRecord(ix, 1), 0u);
    EXPECT_EQ(ix.ioError, READ_ONLY);
    EXPECT_EQ(releaseRecord(ix, 1, 130), READ_ONLY);
    EXPECT_EQ(writeRecord(ix, 1, 130, record('w').data()), READ_ONLY);
    // The buffer starts out as ones, so the zeros expected below prove that the read filled it.
    std::vector<uint8_t> buffer(length26, 1);
    EXPECT_EQ(readRecord(ix, 1, 130, buffer.data()), 0);
    EXPECT_EQ(buffer, std::vector<uint8_t>(length26, 0));
    EXPECT_EQ(ix.fileTable[1].header.entryCount, 1u);
    EXPECT_EQ(ixtest::readFile(path), before);
}

TEST_F(RecordsTest, PositionChecks) {
    FileHeader h = fixedHeader(length26);
    h.logicalEnd = h.physicalEnd = 181;
    openData(h);
    // Zero and the end are checked, not slot boundaries: 1 and 131 start no slot and still pass.
    // 181 is the last byte in use and 182 the first beyond it.
    const struct {
        RecordPos pos;
        int16_t error;
    } cases[] = {
        {0, POSITION_ZERO}, {1, 0}, {130, 0}, {131, 0}, {181, 0}, {182, BEYOND_END}, {100000, BEYOND_END},
    };
    for (const auto& c : cases) {
        ix.ioError = 0;
        EXPECT_EQ(checkRecordPos(ix, &ix.fileTable[1], c.pos), c.error) << c.pos;
        EXPECT_EQ(ix.ioError, c.error) << c.pos;
    }
}

TEST_F(RecordsTest, TransfersAndTheirRefusals) {
    openData(fixedHeader(length26));
    const RecordPos a = add('r');
    std::vector<uint8_t> buffer(length26, 0);
    EXPECT_EQ(readRecord(ix, 1, a, buffer.data()), 0);
    EXPECT_EQ(buffer, record('r'));
    EXPECT_EQ(slotOnDisk(path, a), record('r'));

    EXPECT_EQ(readRecord(ix, 1, a, nullptr), NO_BUFFER);
    EXPECT_EQ(writeRecord(ix, 1, a, nullptr), NO_BUFFER);
    // Slot a is at 130 and the file ends at 155, so the next slot, at 156, has not been handed out
    // yet.
    EXPECT_EQ(readRecord(ix, 1, a + length26, buffer.data()), BEYOND_END);
    EXPECT_EQ(writeRecord(ix, 1, 0, buffer.data()), POSITION_ZERO);
    EXPECT_EQ(readRecord(ix, 5, a, buffer.data()), FILE_NOT_OPEN);
    EXPECT_EQ(newRecord(ix, 40), 0u);
    EXPECT_EQ(ix.ioError, BAD_FILE_NUMBER);
    EXPECT_EQ(releaseRecord(ix, 5, a), FILE_NOT_OPEN);
    // A count of 0 is also right for an empty file, so a caller has to tell the refusal by
    // ioError.
    EXPECT_EQ(activeRecordCount(ix, 5), 0u);
    EXPECT_EQ(ix.ioError, FILE_NOT_OPEN);
}

TEST_F(RecordsTest, OnlyFixedLengthFilesHaveSlots) {
    lib.open(2, "VAR.DAT", headerAreaBytes(variableHeader(20)));
    lib.open(3, "INDEX.IDX", indexFileBytes());
    EXPECT_EQ(newRecord(ix, 2), 0u);
    EXPECT_EQ(ix.ioError, WRONG_FILE_KIND);
    EXPECT_EQ(releaseRecord(ix, 2, 200), WRONG_FILE_KIND);
    EXPECT_EQ(activeRecordCount(ix, 2), 0u);
    EXPECT_EQ(ix.ioError, WRONG_FILE_KIND);
    EXPECT_EQ(activeRecordCount(ix, 3), 0u);
    EXPECT_EQ(ix.ioError, WRONG_FILE_KIND);
}

// A failed step undoes the count and gives every lock back.
TEST_F(RecordsTest, FailedHeaderWriteUndoesNewRecord) {
    openData(fixedHeader(length26));
    OtherHandle other(lib.lockPath);
    const std::vector<uint8_t> before = ixtest::readFile(path);
    // The first write is the header: packnet's after taking the slot,
    // packsolo's when it marks the file as being changed.
    injectDosFault(DosOp::write, 1);

    EXPECT_EQ(newRecord(ix, 1), 0u);
    EXPECT_EQ(ix.ioError, WRITE_SHORT);
    EXPECT_EQ(ix.lastSerialNumber, 0u);
    // In packsolo the header in memory is the one that counts until the close, so a count left at
    // 1 would later reach the disk without a record behind it.
    EXPECT_EQ(ix.fileTable[1].header.entryCount, 0u);
    EXPECT_EQ(ixtest::readFile(path), before);
    EXPECT_FALSE(other.sees(headerByte));
    EXPECT_FALSE(other.sees(0x01000005));
}

// A release whose slot write fails leaves the chain as it was: the slot never
// becomes the head of a chain it is not marked in.
TEST_F(RecordsTest, FailedSlotWriteLeavesTheChainWhole) {
    openData(fixedHeader(length26));
    OtherHandle other(lib.lockPath);
    const RecordPos a = add('a');
    const RecordPos b = add('b');
    ASSERT_EQ(releaseRecord(ix, 1, a), 0);
    // Clearing first makes the 1 count from here. The earlier changes have already marked the file
    // in packsolo, so in both builds the next write is the slot of b.
    clearDosFaults();
    injectDosFault(DosOp::write, 1);

    EXPECT_EQ(releaseRecord(ix, 1, b), WRITE_SHORT);
    EXPECT_EQ(ix.fileTable[1].header.entryCount, 1u);
    EXPECT_EQ(ix.fileTable[1].header.freeListHead, a);
    EXPECT_EQ(slotOnDisk(path, b), record('b'));
    EXPECT_FALSE(other.sees(headerByte));

    // The chain still holds just a, so the second call appends at 182, and b at 156 stays an
    // active record.
    EXPECT_EQ(newRecord(ix, 1), a);
    EXPECT_EQ(newRecord(ix, 1), 182u);
}

TEST_F(RecordsTest, PositionAppendedByAnotherProcess) {
    FileHeader h = fixedHeader(length26);
    h.logicalEnd = h.physicalEnd = 181;
    h.entryCount = 2;
    openData(h);
    std::vector<uint8_t> buffer(length26, 0);

    if constexpr (!multiUser) {
        // packsolo trusts its own header: a bigger end on disk is not looked at.
        patchHeaderOnDisk(path, [](FileHeader& d) { d.logicalEnd = d.physicalEnd = 207; });
        EXPECT_EQ(readRecord(ix, 1, 182, buffer.data()), BEYOND_END);
        return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A fresh library of its own, as another program of the board has.
        releaseFileTables(ix);
        // The child reports by exit status because a failed expectation there would not reach the
        // parent's test result. It leaves with _exit, which skips the destructors and exit
        // handlers it inherited through the fork.
        int rc = 1;
        if (initFileTables(ix, 12, 16, 8) == 0 && openFile(ix, 0, lib.lockPath.c_str(), sharedPermanent) == 0 &&
            openFile(ix, 1, path.c_str(), sharedPermanent) == 0) {
            const RecordPos pos = newRecord(ix, 1);
            if (pos == 182 && writeRecord(ix, 1, pos, record('c').data()) == 0) rc = 0;
        }
        ::_exit(rc);
    }
    ASSERT_GT(pid, 0);
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The parent still has the header from its open. Position 182 lies past that end, so
    // readRecord has to look at the header on disk before it may refuse, which moves logicalEnd to
    // 181 + 26 = 207.
    EXPECT_EQ(ix.fileTable[1].header.logicalEnd, 181u);
    EXPECT_EQ(readRecord(ix, 1, 182, buffer.data()), 0);
    EXPECT_EQ(buffer, record('c'));
    EXPECT_EQ(ix.fileTable[1].header.logicalEnd, 207u);
    EXPECT_EQ(activeRecordCount(ix, 1), 3u);
    EXPECT_EQ(newRecord(ix, 1), 208u);
    // The child took serial number 1 from the header on disk, so this one is 2.
    EXPECT_EQ(ix.lastSerialNumber, 2u);
}

TEST_F(RecordsTest, SerialNumberWrap) {
    FileHeader h = fixedHeader(length26);
    // Adding 1 to this value wraps to 0, which is not given out as a serial number, since a
    // lastSerialNumber of 0 stands for a failed call.
    h.serialNumber = 0xFFFFFFFFu;
    openData(h);
    OtherHandle other(lib.lockPath);

    EXPECT_EQ(newRecord(ix, 1), 0u);
    EXPECT_EQ(ix.ioError, SERIAL_EXHAUSTED);
    EXPECT_EQ(ix.lastSerialNumber, 0u);
    EXPECT_EQ(ix.fileTable[1].header.entryCount, 0u);
    if constexpr (multiUser) {
        // Each call starts from the header on disk, so each one fails.
        EXPECT_EQ(newRecord(ix, 1), 0u);
        EXPECT_EQ(ix.ioError, SERIAL_EXHAUSTED);
        const FileHeader disk = headerOnDisk(path);
        EXPECT_EQ(disk.serialNumber, 0xFFFFFFFFu);
        EXPECT_EQ(disk.entryCount, 0u);
        EXPECT_EQ(disk.logicalEnd, 129u);
        EXPECT_FALSE(other.sees(headerByte));
    } else {
        // packsolo keeps the wrapped 0 in memory: the next serial number is 1.
        EXPECT_EQ(newRecord(ix, 1), 130u);
        EXPECT_EQ(ix.lastSerialNumber, 1u);
        // The count is 1 after one failed and one successful call, so the failed one was fully
        // undone.
        EXPECT_EQ(ix.fileTable[1].header.entryCount, 1u);
    }
}

// What a pass over the slots covers: the slots whose every byte lies at or
// before the logical end, none for a file of another kind.
TEST(RecordsSlotRange, WholeSlotsWithinTheLogicalEnd) {
    FileHeader variable = variableHeader(26);
    variable.logicalEnd = 100000;
    FileHeader noLength = fixedHeader(26);
    noLength.recordLength = 0;
    const struct {
        const char* name;
        FileHeader h;
        uint32_t end;
        SlotRange expected;
    } cases[] = {
        {"no slot yet", fixedHeader(26), 129, {130, 26, 0}},
        {"one slot", fixedHeader(26), 155, {130, 26, 1}},
        {"a slot cut by the end", fixedHeader(26), 180, {130, 26, 1}},
        {"two slots", fixedHeader(26), 181, {130, 26, 2}},
        {"an end before the first slot", fixedHeader(100), 50, {}},
        {"an end past 2^31", fixedHeader(26), 0x80000000u, {}},
        {"no record length", noLength, 4095, {}},
        {"variable-length records", variable, 100000, {}},
    };
    for (const auto& c : cases) {
        FileHeader h = c.h;
        h.logicalEnd = c.end;
        const SlotRange r = slotRangeOf(h);
        EXPECT_EQ(r.firstSlot, c.expected.firstSlot) << c.name;
        EXPECT_EQ(r.recordLength, c.expected.recordLength) << c.name;
        EXPECT_EQ(r.wholeSlots, c.expected.wholeSlots) << c.name;
    }
}

// Every whole slot handed out once, in order, with its bytes, in pieces of
// whole slots of at most 65535 bytes (100-byte records: 655 a piece, so
// three reads for 1400 slots); a read that fails ends the pass after the
// pieces read before it, none of whose slots is handed out twice.
TEST_F(RecordsTest, SlotPassHandsOutEveryWholeSlotOnceInOrder) {
    constexpr uint16_t length = 100;
    constexpr uint32_t slots = 1400;
    FileHeader h = fixedHeader(length);
    const uint32_t first = firstSlotOf(length);
    h.logicalEnd = h.physicalEnd = first + slots * length + 59;   // and part of one more slot
    std::vector<uint8_t> bytes = headerAreaBytes(h);
    for (size_t at = first; at < bytes.size(); ++at) bytes[at] = static_cast<uint8_t>(at * 7 + at / 251);
    path = lib.open(1, "DATA.DAT", bytes);
    const SlotRange range = slotRangeOf(ix.fileTable[1].header);
    ASSERT_EQ(range.wholeSlots, slots);

    struct Seen {
        const std::vector<uint8_t>* file;
        std::vector<uint32_t> slots;
        int wrongBytes = 0;
    };
    const SlotVisitor note = [](void* context, uint32_t slot, const uint8_t* record) {
        Seen& seen = *static_cast<Seen*>(context);
        seen.slots.push_back(slot);
        const uint32_t pos = firstSlotOf(length) + slot * length;
        if (std::memcmp(record, seen.file->data() + pos, length) != 0) ++seen.wrongBytes;
    };
    Seen seen{&bytes, {}, 0};
    resetDosCounters();
    EXPECT_EQ(passSlots(ix, &ix.fileTable[1], range, note, &seen), SlotPassEnd::complete);
    EXPECT_EQ(dosCounters.reads, 3u);
    ASSERT_EQ(seen.slots.size(), slots);
    for (uint32_t i = 0; i < slots; ++i) ASSERT_EQ(seen.slots[i], i);
    EXPECT_EQ(seen.wrongBytes, 0);

    // The file cut in the second piece: its read comes back short.
    ASSERT_EQ(::truncate(path.c_str(), first + 1000 * length), 0);
    seen = Seen{&bytes, {}, 0};
    EXPECT_EQ(passSlots(ix, &ix.fileTable[1], range, note, &seen), SlotPassEnd::readFailed);
    EXPECT_EQ(ix.ioError, READ_SHORT);
    ASSERT_EQ(seen.slots.size(), 65535u / length);
    for (uint32_t i = 0; i < seen.slots.size(); ++i) ASSERT_EQ(seen.slots[i], i);
    EXPECT_EQ(seen.wrongBytes, 0);
}

}  // namespace
