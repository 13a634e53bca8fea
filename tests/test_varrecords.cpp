// SPDX-License-Identifier: MIT
// Tests of variable-length files: the space header, records in spaces, and
// spaces handed out, split, released and merged through the space index.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <utility>

#include "files/space_header.h"
#include "index/search.h"
#include "locks/byte_locks.h"
#include "records/records.h"
#include "records/var_records.h"
#include "support/lock_library.h"

namespace {

using namespace ixcore;
using namespace ixtest;

// Checks the variable-length record layer against real files, comparing what each call returns and
// leaves in ioError with the bytes then found on disk. Files come in two ways: VarFileBuilder lays
// out spaces by hand, even broken ones, without index keys, while VarSpacesTest starts from a bare
// header and obtains its spaces from newSpace, so that index and file agree. A space there goes
// through newSpace, writeVarRecord, unlockRecord and releaseSpace, though several tests release
// one that was never written. Where the multi-user and single-user builds differ, multiUser picks
// the expected result.
constexpr FileNo varFile = 2;
constexpr uint32_t headerArea = 256;

// A variable-length file made by hand: spaces back to back after the header
// area, none of them keyed (the space index is empty).
struct VarFileBuilder {
    FileHeader header;
    std::vector<uint8_t> bytes;
    // The first 256 bytes stay zero until finish encodes the header into them, so spaces must be
    // added before finish is called.
    explicit VarFileBuilder(uint16_t recordLength) : header(variableHeader(recordLength)), bytes(headerArea, 0) {}
    // Returns the position of the data, not of the header: the first space has its header at 256
    // and yields 262. Nothing is checked, so a test can store a broken mark or a used length that
    // does not match.
    RecordPos add(uint16_t mark, uint16_t spaceLength, uint16_t usedLength, uint8_t fill) {
        const size_t at = bytes.size();
        bytes.resize(at + spaceHeaderSize + spaceLength, fill);
        put16le(&bytes[at], mark);
        put16le(&bytes[at + 2], spaceLength);
        put16le(&bytes[at + 4], usedLength);
        return static_cast<RecordPos>(at + spaceHeaderSize);
    }
    std::vector<uint8_t> finish() {
        // Both ends name the last byte, not the size: one space of 10 bytes gives 256 + 6 + 10 =
        // 272 bytes and an end of 271.
        header.logicalEnd = header.physicalEnd = static_cast<uint32_t>(bytes.size() - 1);
        encodeHeader(header, bytes.data());
        return bytes;
    }
};

// A space header as its three fields (mark, spaceLength, usedLength).
using Fields = std::array<uint16_t, 3>;
Fields fieldsOf(const SpaceHeader& h) { return Fields{h.mark, h.spaceLength, h.usedLength}; }

Fields headerAt(const std::vector<uint8_t>& bytes, RecordPos pos) {
    // A position below 6 would reach before the buffer, and one beyond the end has no header. Both
    // give three zeros, and since 0 is no valid mark, a comparison with a real header then fails
    // instead of reading out of bounds.
    if (pos < spaceHeaderSize || bytes.size() < pos) return Fields{};
    const uint8_t* p = bytes.data() + pos - spaceHeaderSize;
    return Fields{get16le(p), get16le(p + 2), get16le(p + 4)};
}

// Each test gets its own layer and library. openVar must run before onDisk or dataOnDisk, because
// it sets the path they read; both load the file afresh each time, so they see what was written to
// disk and not a copy in memory.
struct VarTest : ::testing::Test {
    ixcore::RecordLayer ix;
    LockLibrary lib{ix};
    std::string path;
    void openVar(const std::vector<uint8_t>& bytes, uint16_t mode = sharedPermanent) {
        path = lib.open(varFile, "VAR.DAT", bytes, mode);
    }
    FileControl* var() { return &ix.fileTable[varFile]; }
    Fields onDisk(RecordPos pos) { return headerAt(ixtest::readFile(path), pos); }
    std::vector<uint8_t> dataOnDisk(RecordPos pos, size_t n) {
        const std::vector<uint8_t> bytes = ixtest::readFile(path);
        // A file too short for the range gives an empty vector, which cannot equal the n bytes a
        // test expects.
        if (bytes.size() < pos + n) return {};
        return std::vector<uint8_t>(bytes.begin() + pos, bytes.begin() + pos + n);
    }
};

// --- Space headers ------------------------------------------------------------

TEST_F(VarTest, HeaderLivesSixBytesBeforeItsSpace) {
    VarFileBuilder b(20);
    const RecordPos pos = b.add(markUsed, 10, 4, 'd');
    ASSERT_EQ(pos, headerArea + 6);
    openVar(b.finish());

    SpaceHeader h;
    EXPECT_EQ(readSpaceHeader(ix, var(), pos, h), 0);
    EXPECT_EQ(fieldsOf(h), (Fields{markUsed, 10, 4}));
    // The length 0x1234 is far above the 10 bytes really there, yet the write succeeds:
    // writeSpaceHeader does not compare the header with the file. Unlike the mark, whose two bytes
    // are equal, this value shows that the low byte is stored first.
    EXPECT_EQ(writeSpaceHeader(ix, var(), pos, SpaceHeader{markFree, 0x1234, 0}), 0);
    const std::vector<uint8_t> bytes = ixtest::readFile(path);
    const std::vector<uint8_t> written(bytes.begin() + headerArea, bytes.begin() + headerArea + 6);
    EXPECT_EQ(written, (std::vector<uint8_t>{0xFD, 0xFD, 0x34, 0x12, 0x00, 0x00}));
    // The bytes on either side of the header, at 255 and 262, must keep their values, which
    // catches a write that spills over its six bytes.
    EXPECT_EQ(bytes[headerArea - 1], 0);
    EXPECT_EQ(bytes[pos], 'd');
}

TEST(VarSpaceMark, OnlyTheThreeMarksPass) {
    ixcore::RecordLayer ix;
    // 0xFDFA and 0xFAFD each share one byte with markFree, 0xFDFD, and are still refused, so both
    // bytes of the mark count.
    const struct {
        uint16_t mark;
        int16_t error;
    } cases[] = {{markUsed, 0},         {markFree, 0},      {markNode, 0},     {0xFDFA, BAD_SPACE_MARK},
                 {0xFAFD, BAD_SPACE_MARK}, {0, BAD_SPACE_MARK}, {0xFFFF, BAD_SPACE_MARK}};
    for (const auto& c : cases) {
        // Cleared before each case, so that an error left by the previous one cannot pass for the
        // result of this one.
        ix.ioError = 0;
        EXPECT_EQ(checkSpaceMark(ix, SpaceHeader{c.mark, 8, 0}), c.error) << std::hex << c.mark;
        EXPECT_EQ(ix.ioError, c.error) << std::hex << c.mark;
    }
}

TEST_F(VarTest, HeaderTransfersRefused) {
    VarFileBuilder b(20);
    b.add(markUsed, 10, 4, 'd');
    openVar(b.finish());
    lib.open(1, "FIXED.DAT", headerAreaBytes(fixedHeader(26)));

    SpaceHeader h;
    EXPECT_EQ(readSpaceHeader(ix, var(), 0, h), VAR_POSITION_ZERO);
    EXPECT_EQ(writeSpaceHeader(ix, var(), 0, h), VAR_POSITION_ZERO);
    // Counting starts just before the call, so zero reads show that the file kind is refused
    // before the disk is touched.
    resetDosCounters();
    EXPECT_EQ(readSpaceHeader(ix, &ix.fileTable[1], 136, h), WRONG_FILE_KIND);
    EXPECT_EQ(ix.ioError, WRONG_FILE_KIND);
    EXPECT_EQ(dosCounters.reads, 0u);
}

// --- Records in spaces, without the space index ----------------------------------

TEST_F(VarTest, ReadingRecords) {
    VarFileBuilder b(20);
    const RecordPos used = b.add(markUsed, 40, 30, 'u');
    const RecordPos freed = b.add(markFree, 40, 0, 'f');
    const RecordPos node = b.add(markNode, 256, 256, 'n');
    const RecordPos broken = b.add(0xFDFA, 40, 30, 'x');
    openVar(b.finish());
    lib.open(1, "FIXED.DAT", headerAreaBytes(fixedHeader(26)));

    std::vector<uint8_t> buffer(300, 0);
    EXPECT_EQ(readVarRecord(ix, varFile, used, buffer.data(), 30), 0);
    // The space is filled with 'u' for all 40 bytes but only 30 are in use. The 31st byte of the
    // buffer must still be 0, which shows that the used length, not the space length, decides how
    // much is copied.
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 31),
              [] { std::vector<uint8_t> v(30, 'u'); v.push_back(0); return v; }());

    const int16_t empty = multiUser ? EMPTY_VAR_RECORD_NET : EMPTY_VAR_RECORD_SOLO;
    // The two node rows fix the order of the checks: with room for 100 the 256 used bytes are
    // found too long first, and only with enough room is the mark reported as no record.
    const struct {
        const char* what;
        RecordPos pos;
        uint16_t room;
        bool buffer;
        int16_t error;
    } cases[] = {
        {"a buffer one byte short", used, 29, true, BUFFER_TOO_SHORT},
        {"a free space holds no data", freed, 300, true, empty},
        {"a node is no record", node, 300, true, NOT_A_RECORD},
        {"a node longer than the buffer", node, 100, true, BUFFER_TOO_SHORT},
        {"a broken mark", broken, 300, true, BAD_SPACE_MARK},
        {"position 0", 0, 300, true, POSITION_ZERO},
        {"no buffer", used, 300, false, NO_BUFFER},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readVarRecord(ix, varFile, c.pos, c.buffer ? buffer.data() : nullptr, c.room), c.error) << c.what;
        EXPECT_EQ(ix.ioError, c.error) << c.what;
    }

    EXPECT_EQ(varRecordLength(ix, varFile, used), 30u);
    EXPECT_EQ(ix.ioError, 0);
    // A length of 0 is returned for each refusal, so the caller must look at ioError. A free space
    // counts as no record here, whereas readVarRecord reports it as empty.
    const struct {
        FileNo file;
        RecordPos pos;
        int16_t error;
    } lengths[] = {{varFile, freed, NOT_A_RECORD}, {varFile, node, NOT_A_RECORD}, {varFile, 0, POSITION_ZERO},
                   {1, 136, WRONG_FILE_KIND}};
    for (const auto& c : lengths) {
        EXPECT_EQ(varRecordLength(ix, c.file, c.pos), 0u) << c.pos;
        EXPECT_EQ(ix.ioError, c.error) << c.pos;
    }
}

// With recordLength 20 the second limit is 26, so 64 decides; with 80 it is 86, so an excess of
// 150 - 80 = 70 stays although it is above 64.
TEST(VarRewrite, SmallExcessStaysWithTheRecord) {
    // Excess up to 64 bytes, or up to recordLength + 6, stays with the record.
    const struct {
        uint16_t recordLength, spaceLength, n;
        uint16_t mark;
    } cases[] = {
        {20, 120, 100, markFree},   // excess 20
        {20, 164, 100, markUsed},   // excess 64, not above 64
        {80, 150, 80, markFree},    // excess 70, not above recordLength + 6
        {20, 100, 100, markUsed},   // an exact fit
    };
    for (const auto& c : cases) {
        ixcore::RecordLayer ix;
        LockLibrary own(ix);
        VarFileBuilder b(c.recordLength);
        const RecordPos pos = b.add(c.mark, c.spaceLength, 0, 0xEE);
        // A used space right behind acts as a guard: its header and the file size must not change,
        // whatever happens to the excess in front of it.
        const RecordPos after = b.add(markUsed, 10, 10, 'z');
        const std::string file = own.open(varFile, "VAR.DAT", b.finish());
        const std::vector<uint8_t> record(c.n, 'r');

        EXPECT_EQ(writeVarRecord(ix, varFile, pos, record.data(), c.n), 0) << c.spaceLength;
        const std::vector<uint8_t> bytes = ixtest::readFile(file);
        // The space keeps its full length and only the used length becomes n, so the spare bytes
        // are still there for a longer rewrite.
        EXPECT_EQ(headerAt(bytes, pos), (Fields{markUsed, c.spaceLength, c.n})) << c.spaceLength;
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + pos, bytes.begin() + pos + c.n), record);
        // On an exact fit the byte at pos + n already belongs to the next header, so there is no
        // spare byte to look at.
        if (c.n < c.spaceLength) {
            EXPECT_EQ(bytes[pos + c.n], 0xEE) << c.spaceLength;
        }
        EXPECT_EQ(headerAt(bytes, after), (Fields{markUsed, 10, 10}));
        EXPECT_EQ(bytes.size(), after + 10u);
    }
}

TEST_F(VarTest, WritesRefused) {
    VarFileBuilder b(20);
    const RecordPos small = b.add(markUsed, 40, 40, 's');
    const RecordPos node = b.add(markNode, 256, 256, 'n');
    const RecordPos broken = b.add(0x1234, 40, 40, 'x');
    openVar(b.finish());
    // Taken after opening, so that anything opening itself writes is not mistaken for the work of
    // a refused call.
    const std::vector<uint8_t> before = ixtest::readFile(path);
    const std::vector<uint8_t> record(41, 'r');

    // Position 0 gives VAR_POSITION_ZERO here, while readVarRecord and varRecordLength give
    // POSITION_ZERO for it.
    const struct {
        const char* what;
        RecordPos pos;
        uint16_t n;
        bool buffer;
        int16_t error;
    } cases[] = {
        {"longer than its space", small, 41, true, SPACE_TOO_SMALL},
        {"an index node", node, 20, true, NOT_A_RECORD},
        {"a broken mark", broken, 20, true, BAD_SPACE_MARK},
        {"position 0", 0, 20, true, VAR_POSITION_ZERO},
        {"no buffer", small, 20, false, NO_BUFFER},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(writeVarRecord(ix, varFile, c.pos, c.buffer ? record.data() : nullptr, c.n), c.error) << c.what;
        EXPECT_EQ(ix.ioError, c.error) << c.what;
    }
    EXPECT_EQ(ixtest::readFile(path), before);
}

TEST_F(VarTest, ReadOnlyFileRefusesChanges) {
    VarFileBuilder b(20);
    const RecordPos pos = b.add(markUsed, 40, 40, 's');
    openVar(b.finish(), modeReadOnly);
    const std::vector<uint8_t> record(10, 'r');
    EXPECT_EQ(writeVarRecord(ix, varFile, pos, record.data(), 10), READ_ONLY);
    EXPECT_EQ(releaseSpace(ix, varFile, pos), READ_ONLY);
    // newSpace returns a position, so failure shows as 0 and the reason must be taken from
    // ioError; the two calls above return the error itself.
    EXPECT_EQ(newSpace(ix, varFile, 10), 0u);
    EXPECT_EQ(ix.ioError, READ_ONLY);
}

// A record of no bytes writes its header only: nothing is taken from the
// caller's buffer.
TEST_F(VarTest, EmptyRecordWritesOnlyItsHeader) {
    VarFileBuilder b(20);
    const RecordPos pos = b.add(markFree, 50, 0, 0xEE);
    openVar(b.finish());
    const uint8_t one = 'r';

    EXPECT_EQ(writeVarRecord(ix, varFile, pos, &one, 0), 0);
    EXPECT_EQ(onDisk(pos), (Fields{markUsed, 50, 0}));
    EXPECT_EQ(dataOnDisk(pos, 50), std::vector<uint8_t>(50, 0xEE));
    uint8_t buffer[50];
    // The space is now marked used, yet reading gives the same error as a free space does: a used
    // length of 0 is what makes a record empty.
    EXPECT_EQ(readVarRecord(ix, varFile, pos, buffer, sizeof buffer),
              multiUser ? EMPTY_VAR_RECORD_NET : EMPTY_VAR_RECORD_SOLO);
}

// --- Spaces through the space index -------------------------------------------

struct VarSpacesTest : VarTest {
    void SetUp() override { openVar(VarFileBuilder(20).finish()); }

    // A new space, its lock given up as its caller would after writing it.
    RecordPos handOut(uint16_t n) {
        // A failed expectation does not end the test, so after a failure 0 is passed on as the
        // position and later checks may fail too.
        const RecordPos pos = newSpace(ix, varFile, n);
        EXPECT_NE(pos, 0u) << "ioError " << ix.ioError;
        unlockRecord(ix, var(), pos);
        return pos;
    }
    // Every key of the space index, in order, as (length, position).
    std::vector<std::pair<uint16_t, RecordPos>> keys() {
        std::vector<std::pair<uint16_t, RecordPos>> out;
        uint8_t key[maxKeyLength];
        for (RecordPos pos = firstKey(ix, varFile, key); pos != 0; pos = nextKey(ix, varFile, key)) {
            // The length is stored high byte first: 300 is 01 2C, and 1 * 256 + 44 gives 300
            // again.
            out.emplace_back(static_cast<uint16_t>(key[0] << 8 | key[1]), pos);
            // The position is held twice, as the value of the key and in its last four bytes. The
            // copy inside the key keeps spaces of equal length apart.
            EXPECT_EQ(get32be(key + 2), pos);
            // Ends the walk if a damaged index leads round in a circle, so the test fails instead
            // of hanging.
            if (out.size() > 1000) break;
        }
        return out;
    }
    using Keys = std::vector<std::pair<uint16_t, RecordPos>>;
};

TEST_F(VarSpacesTest, NewSpaceAtTheEnd) {
    OtherHandle other(lib.lockPath);
    const RecordPos pos = newSpace(ix, varFile, 100);
    EXPECT_EQ(pos, headerArea + 6);
    EXPECT_EQ(ix.ioError, 0);
    EXPECT_EQ(ix.lastSerialNumber, 1u);
    EXPECT_EQ(var()->header.logicalEnd, headerArea + 106 - 1);
    // A space added at the end is marked used at once with a used length of 0, unlike a reused
    // one, which keeps its free mark until it is written.
    EXPECT_EQ(onDisk(pos), (Fields{markUsed, 100, 0}));
    if constexpr (multiUser) {
        const FileHeader disk = headerOnDisk(path);
        EXPECT_EQ(disk.logicalEnd, headerArea + 106 - 1);
        EXPECT_EQ(disk.serialNumber, 1u);
        // Handed out locked, as a new fixed-length record is.
        EXPECT_TRUE(other.sees(0x02000000 | pos));
        EXPECT_FALSE(other.sees(0x02000000));
    }
    const std::vector<uint8_t> record(100, 'r');
    EXPECT_EQ(writeVarRecord(ix, varFile, pos, record.data(), 100), 0);
    std::vector<uint8_t> back(100, 0);
    EXPECT_EQ(readVarRecord(ix, varFile, pos, back.data(), 100), 0);
    EXPECT_EQ(back, record);
    EXPECT_EQ(varRecordLength(ix, varFile, pos), 100u);
    EXPECT_TRUE(keys().empty());
}

TEST_F(VarSpacesTest, TakesTheSmallestFittingSpaceAndSplitsALargeExcess) {
    // Free spaces of 80, 120 and 300 bytes, each followed by a used one.
    const RecordPos p80 = handOut(80);
    // The small used spaces keep the free ones apart; without them, releasing a space could join
    // it to a free follower and change the lengths expected below.
    handOut(10);
    const RecordPos p120 = handOut(120);
    handOut(10);
    const RecordPos p300 = handOut(300);
    handOut(10);
    ASSERT_EQ(releaseSpace(ix, varFile, p80), 0);
    ASSERT_EQ(releaseSpace(ix, varFile, p120), 0);
    ASSERT_EQ(releaseSpace(ix, varFile, p300), 0);
    ASSERT_EQ(keys(), (Keys{{80, p80}, {120, p120}, {300, p300}}));

    // 100 bytes: the 120-byte space whole, still marked free until written.
    EXPECT_EQ(newSpace(ix, varFile, 100), p120);
    EXPECT_EQ(onDisk(p120), (Fields{markFree, 120, 0}));
    EXPECT_EQ(keys(), (Keys{{80, p80}, {300, p300}}));
    const std::vector<uint8_t> hundred(100, 'h');
    EXPECT_EQ(writeVarRecord(ix, varFile, p120, hundred.data(), 100), 0);
    EXPECT_EQ(onDisk(p120), (Fields{markUsed, 120, 100}));
    unlockRecord(ix, var(), p120);

    // 100 bytes into the 300-byte space: the excess of 200 becomes a free
    // space of 194 bytes behind the record.
    EXPECT_EQ(newSpace(ix, varFile, 250), p300);
    EXPECT_EQ(writeVarRecord(ix, varFile, p300, hundred.data(), 100), 0);
    unlockRecord(ix, var(), p300);
    EXPECT_EQ(onDisk(p300), (Fields{markUsed, 100, 100}));
    EXPECT_EQ(onDisk(p300 + 106), (Fields{markFree, 194, 0}));
    EXPECT_EQ(dataOnDisk(p300, 100), hundred);
    EXPECT_EQ(keys(), (Keys{{80, p80}, {194, p300 + 106}}));
    EXPECT_EQ(varRecordLength(ix, varFile, p300), 100u);
}

TEST_F(VarSpacesTest, MergesWithTheFollowingSpaceOnly) {
    const RecordPos before = handOut(30);
    const RecordPos middle = handOut(50);
    const RecordPos follower = handOut(60);
    handOut(10);
    ASSERT_EQ(releaseSpace(ix, varFile, before), 0);
    ASSERT_EQ(releaseSpace(ix, varFile, follower), 0);
    ASSERT_EQ(keys(), (Keys{{30, before}, {60, follower}}));

    // The length in a header leads to the next space, but nothing in it leads back to the one
    // before, so the free 30 bytes in front stay separate. The follower's header becomes part of
    // the joined space, hence the extra 6, and its key of 60 must go.
    EXPECT_EQ(releaseSpace(ix, varFile, middle), 0);
    EXPECT_EQ(onDisk(middle), (Fields{markFree, 50 + 60 + 6, 0}));
    EXPECT_EQ(onDisk(before), (Fields{markFree, 30, 0}));
    EXPECT_EQ(keys(), (Keys{{30, before}, {116, middle}}));
    // The joined space serves a request the two halves could not.
    EXPECT_EQ(newSpace(ix, varFile, 110), middle);
}

// A free-marked follower without a key is a space handed out and not yet
// written: packnet confirms the key and leaves it; packsolo trusts the mark.
TEST_F(VarTest, FollowerWithoutKey) {
    VarFileBuilder b(20);
    const RecordPos used = b.add(markUsed, 40, 40, 'u');
    const RecordPos handed = b.add(markFree, 60, 0, 'h');
    openVar(b.finish());

    if constexpr (multiUser) {
        EXPECT_EQ(releaseSpace(ix, varFile, used), 0);
        EXPECT_EQ(onDisk(used), (Fields{markFree, 40, 0}));
        EXPECT_EQ(onDisk(handed), (Fields{markFree, 60, 0}));
        uint8_t key[maxKeyLength] = {};
        EXPECT_EQ(firstKey(ix, varFile, key), used);
        EXPECT_EQ(nextKey(ix, varFile, key), 0u);
    } else {
        // The release fails on the missing key and leaves the header of the space as it was, still
        // marked used.
        EXPECT_EQ(releaseSpace(ix, varFile, used), SPACE_INDEX_FAILED);
        EXPECT_EQ(onDisk(used), (Fields{markUsed, 40, 40}));
    }
}

// Joined, the two would need 40000 + 30000 + 6 = 70006 bytes, which a 16-bit length would store as
// 4470. Both must therefore stay as separate free spaces, each with its own key.
TEST_F(VarTest, NoMergeBeyondSixteenBits) {
    VarFileBuilder b(20);
    const RecordPos first = b.add(markUsed, 40000, 10, 'a');
    b.add(markUsed, 30000, 10, 'b');
    openVar(b.finish());
    // The follower becomes a keyed free space first.
    const RecordPos second = first + 40000 + 6;
    ASSERT_EQ(releaseSpace(ix, varFile, second), 0);

    EXPECT_EQ(releaseSpace(ix, varFile, first), 0);
    EXPECT_EQ(onDisk(first), (Fields{markFree, 40000, 0}));
    EXPECT_EQ(onDisk(second), (Fields{markFree, 30000, 0}));
    uint8_t key[maxKeyLength] = {};
    // The shorter space comes first although it lies later in the file. 40000 is 9C 40 and 30000
    // is 75 30, so this order also needs key bytes compared as unsigned.
    EXPECT_EQ(firstKey(ix, varFile, key), second);
    EXPECT_EQ(nextKey(ix, varFile, key), first);
}

TEST_F(VarSpacesTest, RequestsTheFileCannotHold) {
    const RecordPos small = handOut(100);
    handOut(10);
    ASSERT_EQ(releaseSpace(ix, varFile, small), 0);
    const uint32_t end = var()->header.logicalEnd;

    // With its 6 header bytes this request comes to 65536, one more than 16 bits can hold. The
    // refusal must leave the end of the file and the index alone, and the last serial number reads
    // 0.
    EXPECT_EQ(newSpace(ix, varFile, 65530), 0u);
    EXPECT_EQ(ix.ioError, VAR_TOO_LONG);
    EXPECT_EQ(ix.lastSerialNumber, 0u);
    EXPECT_EQ(var()->header.logicalEnd, end);
    EXPECT_EQ(keys(), (Keys{{100, small}}));

    lib.open(1, "FIXED.DAT", headerAreaBytes(fixedHeader(26)));
    EXPECT_EQ(newSpace(ix, 1, 10), 0u);
    EXPECT_EQ(ix.ioError, WRONG_FILE_KIND);
}

// With the high bytes first, comparing keys byte by byte sorts by length and then by position,
// which a search for the smallest fitting space relies on. The space header on disk stores its
// fields the other way round, low byte first.
TEST(VarSpaceKey, LengthThenPositionHighBytesFirst) {
    uint8_t key[6];
    const uint16_t length = 0x0102;
    EXPECT_EQ(makeSpaceKey(0x03040506, &length, key), 6);
    EXPECT_EQ(std::vector<uint8_t>(key, key + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
}

}  // namespace
