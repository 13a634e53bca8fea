// SPDX-License-Identifier: MIT
// Key construction: every segment mode and flag, the sign rules, variable
// fields and their bounds, the duplicate suffix and the null-key rule.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "support/isam_session.h"

namespace ixtest {
namespace {

constexpr FileNo dataNo = 1;
constexpr FileNo indexNo = 2;

struct IsamKeys : IsamStarted {
    // An index described straight into the ISAM tables, over a data file
    // entry that only carries its record length and kind.
    void define(std::vector<SegmentEntry> segs, bool duplicates = false, bool nullCheck = false, uint8_t empty = ' ',
                uint16_t recordLength = 64, int16_t kind = fixedData) {
        ix.fileTable[dataNo].header.recordLength = recordLength;
        ix.fileTable[dataNo].header.fileKind = kind;
        ix.fileTable[indexNo].header.duplicateFlag = duplicates ? 1 : 0;
        indexState(ix, indexNo).dataFileOf = dataNo;
        indexState(ix, indexNo).emptyChar = empty;
        indexState(ix, indexNo).nullKeyCheck = nullCheck;
        for (int s = 0; s < maxSegments; ++s) indexState(ix, indexNo).segmentTable[s] = {-1, 0, 0};
        for (size_t s = 0; s < segs.size(); ++s) indexState(ix, indexNo).segmentTable[s] = segs[s];
    }
    Bytes key(const Bytes& record, RecordPos pos = 0) {
        uint8_t out[maxKeyLength];
        std::memset(out, 0xEE, sizeof out);
        const uint16_t n = buildKey(ix, indexNo, record.data(), out, pos);
        lastLength = n;
        return Bytes(out, out + n);
    }
    uint16_t lastLength = 0;
};

Bytes padded(const std::string& text, size_t length, uint8_t pad = ' ') {
    Bytes b(length, pad);
    std::memcpy(b.data(), text.data(), std::min(text.size(), length));
    return b;
}

// level_index of USERS: (102, 2, signed descending), (16, 16, copy), with
// duplicates, null test on spaces.
TEST_F(IsamKeys, LevelIndexWorkedExamples) {
    define({{102, 2, SEG_SIGNED_INT | SEG_DESCENDING}, {16, 16, SEG_COPY}}, true, true, ' ', userRecordLength);
    const Bytes name = padded("KOWALSKI", 16);
    struct Case {
        int16_t level;
        uint8_t b0, b1;
    };
    for (const Case& c : {Case{10, 0x7F, 0xF5}, Case{0, 0x7F, 0xFF}, Case{-1, 0x80, 0x00}, Case{32767, 0x00, 0x00}}) {
        Bytes record(userRecordLength, 0x5A);
        put16le(record.data() + 102, static_cast<uint16_t>(c.level));
        std::copy(name.begin(), name.end(), record.begin() + 16);
        const Bytes k = key(record, 0x00012345);
        ASSERT_EQ(k.size(), 22u) << c.level;
        EXPECT_EQ(k[0], c.b0) << c.level;
        EXPECT_EQ(k[1], c.b1) << c.level;
        EXPECT_EQ(Bytes(k.begin() + 2, k.begin() + 18), name);
        EXPECT_EQ(Bytes(k.begin() + 18, k.end()), (Bytes{0x00, 0x01, 0x23, 0x45}));
    }
}

// Only the 18 value bytes decide a null key, after the transformation: 24543
// with 16 spaces is the one null record; the suffix is never looked at.
TEST_F(IsamKeys, NullKeyLooksAtValueBytesOnly) {
    define({{102, 2, SEG_SIGNED_INT | SEG_DESCENDING}, {16, 16, SEG_COPY}}, true, true, ' ', userRecordLength);
    Bytes record(userRecordLength, 0);
    put16le(record.data() + 102, 24543);
    std::fill(record.begin() + 16, record.begin() + 32, ' ');
    EXPECT_EQ(key(record, 0x11223344).size(), 0u);
    EXPECT_EQ(lastLength, 0);

    put16le(record.data() + 102, 24542);
    EXPECT_EQ(key(record).size(), 22u);
    put16le(record.data() + 102, 24543);
    record[31] = 'X';
    EXPECT_EQ(key(record).size(), 22u);

    // Without the null test the same record has its full key.
    record[31] = ' ';
    indexState(ix, indexNo).nullKeyCheck = false;
    const Bytes k = key(record, 7);
    ASSERT_EQ(k.size(), 22u);
    EXPECT_EQ(Bytes(k.begin(), k.begin() + 18), Bytes(18, ' '));
}

TEST_F(IsamKeys, DescendingSpacesAreNotNull) {
    define({{0, 4, SEG_COPY | SEG_DESCENDING}}, false, true, ' ');
    Bytes record(64, ' ');
    const Bytes k = key(record);
    EXPECT_EQ(k, Bytes(4, 0xDF));
    // The inverted form of spaces is what counts as empty then.
    std::fill(record.begin(), record.begin() + 4, 0xDF);
    EXPECT_EQ(key(record).size(), 0u);
}

TEST_F(IsamKeys, SignedIntegersOrderAsNumbers) {
    define({{0, 2, SEG_SIGNED_INT}});
    struct Case {
        int16_t v;
        Bytes k;
    };
    for (const Case& c : {Case{-32768, {0x00, 0x00}}, Case{-1, {0x7F, 0xFF}}, Case{0, {0x80, 0x00}},
                          Case{1, {0x80, 0x01}}, Case{32767, {0xFF, 0xFF}}}) {
        Bytes record(64, 0);
        put16le(record.data(), static_cast<uint16_t>(c.v));
        EXPECT_EQ(key(record), c.k) << c.v;
    }
    // Every value's key is below the next value's, over the whole range, and
    // the descending flag turns the order round.
    for (bool descending : {false, true}) {
        define({{0, 2, static_cast<uint16_t>(SEG_SIGNED_INT | (descending ? SEG_DESCENDING : 0))}});
        Bytes previous;
        for (int v = -32768; v <= 32767; ++v) {
            Bytes record(64, 0);
            put16le(record.data(), static_cast<uint16_t>(v));
            const Bytes k = key(record);
            if (!previous.empty()) {
                const bool ordered = descending ? previous > k : previous < k;
                ASSERT_TRUE(ordered) << v << (descending ? " descending" : "");
            }
            previous = k;
        }
    }
    // A 4-byte field follows the same rule.
    define({{0, 4, SEG_SIGNED_INT}});
    Bytes record(64, 0);
    put32le(record.data(), static_cast<uint32_t>(-2));
    EXPECT_EQ(key(record), (Bytes{0x7F, 0xFF, 0xFF, 0xFE}));
}

TEST_F(IsamKeys, ReversedIsUnsignedMostSignificantFirst) {
    define({{3, 4, SEG_REVERSED}});
    Bytes record(64, 0);
    put32le(record.data() + 3, 0x12345678);
    EXPECT_EQ(key(record), (Bytes{0x12, 0x34, 0x56, 0x78}));
    put32le(record.data() + 3, 0x80000000u);
    const Bytes high = key(record);
    put32le(record.data() + 3, 0x7FFFFFFFu);
    EXPECT_GT(high, key(record));
}

TEST_F(IsamKeys, FloatsOrderAsNumbersBothWays) {
    const double values[] = {-1e300, -2.5, -1.0, -0.5, -1e-300, 0.0, 1e-300, 0.5, 1.0, 2.5, 1e300};
    for (bool descending : {false, true}) {
        define({{8, 8, static_cast<uint16_t>(SEG_FLOAT | (descending ? SEG_DESCENDING : 0))}});
        Bytes previous;
        for (double v : values) {
            Bytes record(64, 0);
            uint64_t bits;
            std::memcpy(&bits, &v, 8);
            for (int i = 0; i < 8; ++i) record[8 + i] = static_cast<uint8_t>(bits >> (8 * i));   // little-endian
            const Bytes k = key(record);
            if (!previous.empty()) {
                EXPECT_TRUE(descending ? previous > k : previous < k) << v;
            }
            previous = k;
        }
    }
    // 1.0 is 3F F0 00..: the sign bit set; -1.0 (BF F0 00..) inverted whole.
    define({{0, 8, SEG_FLOAT}});
    Bytes record(64, 0);
    record[7] = 0x3F;
    record[6] = 0xF0;
    EXPECT_EQ(key(record), (Bytes{0xBF, 0xF0, 0, 0, 0, 0, 0, 0}));
    record[7] = 0xBF;
    EXPECT_EQ(key(record), (Bytes{0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(IsamKeys, UppercaseRaisesAsciiLettersOnly) {
    for (int b = 0; b < 256; ++b) {
        const uint8_t expected = (b >= 'a' && b <= 'z') ? static_cast<uint8_t>(b - 0x20) : static_cast<uint8_t>(b);
        ASSERT_EQ(upcaseAscii(static_cast<uint8_t>(b)), expected) << b;
    }
    define({{32, 15, SEG_UPPERCASE}});
    Bytes record(64, 0);
    const std::string handle = "mary a897\xe9z{`";
    std::memcpy(record.data() + 32, handle.data(), handle.size());
    const Bytes k = key(record);
    EXPECT_EQ(Bytes(k.begin(), k.begin() + 13), Bytes({'M', 'A', 'R', 'Y', ' ', 'A', '8', '9', '7', 0xE9, 'Z', '{', '`'}));
}

TEST_F(IsamKeys, CopyAndSerialTakeBytesUnchanged) {
    define({{104, 4, SEG_SERIAL}, {1, 2, SEG_COPY}});
    Bytes record(userRecordLength, 0);
    put32le(record.data() + 104, 38425);
    record[1] = 0xFF;
    record[2] = 0x00;
    EXPECT_EQ(key(record), (Bytes{0x19, 0x96, 0x00, 0x00, 0xFF, 0x00}));
}

// A variable-length data file: 10 fixed bytes, then zero-terminated fields.
TEST_F(IsamKeys, VariableFields) {
    Bytes record(10, 'F');
    for (const char* field : {"alpha", "be", "gamma-delta", ""}) {
        record.insert(record.end(), field, field + std::strlen(field));
        record.push_back(0);
    }
    // Without a known length buildKey may look 64 bytes past the fixed part.
    record.resize(10 + maxKeyLength, 0);
    struct Case {
        int16_t field, length;
        uint16_t mode;
        std::string expected;
    };
    const Case cases[] = {
        {0, 8, SEG_VAR_FIELD, "alpha   "},          // shorter: padded with spaces
        {0, 5, SEG_VAR_FIELD, "alpha"},             // exactly L: no fill
        {2, 5, SEG_VAR_FIELD, "gamma"},             // offset 2: the third field, cut at L
        {1, 4, SEG_VAR_FIELD_UPPER, "BE  "},
        {3, 3, SEG_VAR_FIELD, "   "},               // an empty field
        {9, 3, SEG_VAR_FIELD, "   "},               // beyond the last field
    };
    for (const Case& c : cases) {
        // The pad is the library's space, whatever the index's empty character.
        define({{c.field, c.length, c.mode}}, false, false, 0, 10, variableData);
        const Bytes k = key(record);
        EXPECT_EQ(std::string(k.begin(), k.end()), c.expected) << c.field << "/" << c.length;
    }
}

// A variable field is never looked for beyond the record: a fixed-length
// record has none, and buildKeyWithin stops at the length it is given. The
// records sit in buffers of their exact size so that a sanitizer sees any
// read past them.
TEST_F(IsamKeys, VariableFieldsStayInsideTheRecord) {
    define({{0, 6, SEG_VAR_FIELD}}, false, false, ' ', 12, fixedData);
    const Bytes fixedRecord(12, 'x');
    EXPECT_EQ(key(fixedRecord), Bytes(6, ' '));

    define({{1, 6, SEG_VAR_FIELD}}, false, false, ' ', 4, variableData);
    const Bytes record = {'f', 'f', 'f', 'f', 'o', 'n', 'e', 0, 't', 'w', 'o', 'x', 'y', 0};
    uint8_t out[maxKeyLength];
    // The whole record: the second field is "twoxy".
    ASSERT_EQ(buildKeyWithin(ix, indexNo, record.data(), static_cast<uint32_t>(record.size()), out, 0), 6);
    EXPECT_EQ(std::string(out, out + 6), "twoxy ");
    // A record that ends inside the second field.
    ASSERT_EQ(buildKeyWithin(ix, indexNo, record.data(), 10, out, 0), 6);
    EXPECT_EQ(std::string(out, out + 6), "tw    ");

    // Without a known length a variable record is searched within one key
    // length (64 bytes) after its fixed part, even when no zero ends it.
    Bytes unterminated(4 + maxKeyLength, 'a');
    unterminated[4 + 60] = 0;
    const Bytes k = key(unterminated);
    EXPECT_EQ(std::string(k.begin(), k.end()), "aaa   ");
}

TEST_F(IsamKeys, DuplicateSuffixIsBigEndianPosition) {
    define({{0, 2, SEG_COPY}}, true);
    Bytes record(64, 'k');
    EXPECT_EQ(key(record, 0xA1B2C3D4), (Bytes{'k', 'k', 0xA1, 0xB2, 0xC3, 0xD4}));
    // Equal values then sort by position.
    EXPECT_LT(key(record, 0x000000FF), key(record, 0x00000100));
}

// Five segments carry no end marker: whatever follows them (here the next
// index's segments) is not a sixth segment.
TEST_F(IsamKeys, FiveSegmentsWithoutEndMarker) {
    define({{0, 1, SEG_COPY}, {1, 1, SEG_COPY}, {2, 1, SEG_COPY}, {3, 1, SEG_COPY}, {4, 1, SEG_COPY}});
    indexState(ix, indexNo + 1).segmentTable[0] = {5, 9, SEG_COPY};
    Bytes record = {'a', 'b', 'c', 'd', 'e', 'f', 'g'};
    record.resize(64, 0);
    EXPECT_EQ(key(record), (Bytes{'a', 'b', 'c', 'd', 'e'}));
    indexState(ix, indexNo + 1).segmentTable[0] = {-1, 0, 0};
}

TEST_F(IsamKeys, TranslationAppliesBeforeDescending) {
    static uint16_t table[256];
    for (int b = 0; b < 256; ++b) table[b] = static_cast<uint16_t>(0x1200 | ((b >= 'A' && b <= 'Z') ? b + 0x20 : b));
    ix.keyTranslateTable = table;
    define({{0, 3, SEG_COPY | SEG_TRANSLATED}, {0, 3, SEG_COPY | SEG_TRANSLATED | SEG_DESCENDING}});
    Bytes record = {'A', 'b', 'Z'};
    record.resize(64, 0);
    EXPECT_EQ(key(record), (Bytes{'a', 'b', 'z', static_cast<uint8_t>(~'a'), static_cast<uint8_t>(~'b'),
                                  static_cast<uint8_t>(~'z')}));
    ix.keyTranslateTable = nullptr;
}

TEST_F(IsamKeys, UndefinedModeIsFatal226) {
    for (uint16_t mode : {6, 7, 10, 11, 12, 13, 14, 15}) {
        define({{0, 2, SEG_COPY}, {2, 2, static_cast<uint16_t>(mode | SEG_DESCENDING)}});
        Bytes record(64, 1);
        EXPECT_EXIT(
            {
                ::dup2(2, 1);   // the fatal message goes to standard output
                key(record);
            },
            ::testing::ExitedWithCode(1), "ixcore fatal error #226\\.")
            << mode;
    }
}

// A target of back-to-back segment values becomes the key in place; the
// segment table is as it was afterwards.
TEST_F(IsamKeys, TargetToKey) {
    define({{40, 3, SEG_VAR_FIELD_UPPER}, {7, 2, SEG_SIGNED_INT | SEG_DESCENDING}, {20, 2, SEG_REVERSED}});
    SegmentEntry before[maxSegments];
    std::memcpy(before, indexState(ix, indexNo).segmentTable, sizeof before);
    uint8_t target[8] = {'a', 'B', 'c', 0x0A, 0x00, 0x01, 0x02, 0x77};
    EXPECT_EQ(targetToKey(ix, indexNo, target), target);
    const uint8_t expected[8] = {'A', 'B', 'C', 0x7F, 0xF5, 0x02, 0x01, 0x77};
    EXPECT_EQ(Bytes(target, target + 8), Bytes(expected, expected + 8));
    EXPECT_EQ(std::memcmp(before, indexState(ix, indexNo).segmentTable, sizeof before), 0);
}

// The keys the board's own writer put into the fixture's six indexes are
// exactly the keys buildKey makes from the records: byte order, sign rule,
// uppercase, duplicate suffix and null keys on real data.
TEST(IsamKeysOnBoard, FixtureIndexesHoldTheBuiltKeys) {
    ixcore::Isam ix;
    for (const char* board : {"board-small", "board-medium"}) {
        resetLibrary(ix);
        TempDir dir;
        copyFixture(board, dir.path);
        ASSERT_EQ(startIsam(ix, boardNodeBuffers, boardFileNumbers, boardSectorsPerNode), 0);
        BoardSets sets;
        openBoard(ix, sets, dir.path);
        int nullKeys = 0;
        for (FileSetDef* set : {&sets.usersSet, &sets.memberSet}) {
            const FileNo n = set->assignedFileNo;
            const std::vector<RecordEntry> records = dataRecords(ix, n);
            ASSERT_FALSE(records.empty());
            for (int i = 0; i < set->indexCount; ++i) {
                const FileNo index = static_cast<FileNo>(n + 1 + i);
                std::vector<KeyEntry> expected;
                for (const RecordEntry& r : records) {
                    uint8_t k[maxKeyLength];
                    const uint16_t length = buildKey(ix, index, r.bytes.data(), k, r.pos);
                    if (length == 0) ++nullKeys;
                    else expected.push_back({Bytes(k, k + length), r.pos});
                }
                std::sort(expected.begin(), expected.end(),
                          [](const KeyEntry& a, const KeyEntry& b) { return a.key < b.key; });
                EXPECT_EQ(indexKeys(ix, index), expected) << board << " index " << index;
            }
        }
        // At least user 777 (level 24543, blank names) in user_index and
        // level_index, and the membership of user 0 in forum 0 in both.
        EXPECT_GE(nullKeys, 4) << board;
        resetLibrary(ix);
    }
}

}  // namespace
}  // namespace ixtest
