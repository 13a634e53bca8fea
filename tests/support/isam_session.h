// SPDX-License-Identifier: MIT
// Shared test helpers of the record layer: a started library that is closed
// again, the board's sets opened on a copy of a fixture, small sets of our
// own, and read-back snapshots of a data file and of every index.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "files/build.h"
#include "files/bytes.h"
#include "files/errors.h"
#include "files/file_control.h"
#include "files/file_io.h"
#include "index/search.h"
#include "isam/defs.h"
#include "isam/isam.h"
#include "isam/keys.h"
#include "isam/maintain.h"
#include "isam/retrieve.h"
#include "locks/lock_mode.h"
#include "pack/board.h"
#include "platform/dos.h"
#include "records/records.h"
#include "support/file_images.h"
#include "support/test_support.h"

namespace ixtest {


using namespace ixcore;

// Puts a handle back to "not started" whatever a test left in it.
inline void resetLibrary(Isam& ix) {
    clearDosFaults();
    setLockMode(ix, LOCK_OFF);
    ix.lockMode = LOCK_OFF;
    ix.lockSkipOnce = false;
    ix.keyTranslateTable = nullptr;
    if (ix.fileTable != nullptr) closeAllFiles(ix);
}

// One started library per test, in the test's own handle: 12 buffers, 22
// numbers, 1024-byte nodes unless asked otherwise.
struct IsamStarted : ::testing::Test {
    Isam ix;
    int16_t buffers = 12;
    void SetUp() override {
        resetLibrary(ix);
        ASSERT_EQ(startIsam(ix, buffers, boardFileNumbers, boardSectorsPerNode), 0);
    }
    void TearDown() override { resetLibrary(ix); }
};

inline void setName(char* area, const std::string& path) {
    ASSERT_LT(path.size(), setNameAreaSize);
    std::snprintf(area, setNameAreaSize, "%s", path.c_str());
}

// packnet puts every lock on file number 0: the lock file is opened first,
// created when missing, as the pack run does.
inline void openLockFile(Isam& ix, BoardSets& sets, const std::string& dir) {
    if constexpr (!multiUser) return;
    setName(sets.dummylokName, dir + "/DUMMYLOK");
    if (openFileSet(ix, &sets.dummylokSet) == 0) return;
    ASSERT_EQ(createFileSet(ix, &sets.dummylokSet), 0);
    ASSERT_EQ(closeFileSet(ix, &sets.dummylokSet), 0);
    ASSERT_EQ(openFileSet(ix, &sets.dummylokSet), 0);
}

// Opens the lock file (packnet), USERS and MEMBER of a board copied to dir,
// under their fixed numbers (usersData(), memberData()).
inline void openBoard(Isam& ix, BoardSets& sets, const std::string& dir) {
    openLockFile(ix, sets, dir + "/DATA");
    setName(sets.usersName, dir + "/DATA/USERS");
    setName(sets.memberName, dir + "/DATA/MEMBER");
    ASSERT_EQ(openFileSet(ix, &sets.usersSet), 0);
    ASSERT_EQ(openFileSet(ix, &sets.memberSet), 0);
    ASSERT_EQ(sets.usersSet.assignedFileNo, usersFileNo);
    ASSERT_EQ(sets.memberSet.assignedFileNo, memberFileNo);
}

inline FileNo usersData() { return usersFileNo; }
inline FileNo memberData() { return memberFileNo; }

// A set of our own: definitions held in vectors, name in a buffer.
struct TestSet {
    std::vector<std::vector<SegmentDef>> segments;
    std::vector<IndexDef> indexes;
    char name[setNameAreaSize] = {};
    FileSetDef def{};

    TestSet(const std::string& path, uint16_t recordLength, std::vector<std::vector<SegmentDef>> segs,
            std::vector<IndexDef> idx)
        : segments(std::move(segs)), indexes(std::move(idx)) {
        std::snprintf(name, sizeof name, "%s", path.c_str());
        for (size_t i = 0; i < indexes.size(); ++i) indexes[i].segmentList = segments[i].data();
        const uint16_t mode = multiUser ? 3 : 2;
        def = FileSetDef{name, -1, recordLength, 4096, mode, static_cast<int16_t>(indexes.size()), 4096, mode,
                         indexes.empty() ? nullptr : indexes.data(), "first", "last", -1};
    }
    TestSet(const TestSet&) = delete;
    TestSet& operator=(const TestSet&) = delete;
};

// An index definition whose key length is worked out from its segments.
inline IndexDef indexOf(const std::vector<SegmentDef>& segs, bool duplicates, bool skipNull, uint8_t fill) {
    int16_t length = 0;
    for (const SegmentDef& s : segs) length = static_cast<int16_t>(length + s.segmentLength);
    if (duplicates) length = static_cast<int16_t>(length + 4);
    return IndexDef{length, 0, static_cast<uint16_t>(duplicates ? 1 : 0), static_cast<uint16_t>(skipNull ? 1 : 0),
                    fill, static_cast<int16_t>(segs.size()), nullptr, "idx"};
}

struct KeyEntry {
    Bytes key;
    RecordPos pos;
    bool operator==(const KeyEntry&) const = default;
};

// Every key of an index with its record position, in index order, walked
// with the library's own key steps.
inline std::vector<KeyEntry> indexKeys(Isam& ix, FileNo index) {
    std::vector<KeyEntry> out;
    const FileControl* entry = getFileControl(ix, index);
    if (entry == nullptr) {
        ADD_FAILURE() << "index " << index << " not open";
        return out;
    }
    const size_t length = static_cast<size_t>(entry->header.keyLength);
    uint8_t key[maxKeyLength];
    for (RecordPos pos = firstKey(ix, index, key); pos != 0; pos = nextKey(ix, index, key)) {
        out.push_back({Bytes(key, key + length), pos});
        if (out.size() > 100000) break;
    }
    EXPECT_EQ(ix.ioError, 0) << "walking index " << index;
    return out;
}

struct RecordEntry {
    RecordPos pos;
    Bytes bytes;
    bool operator==(const RecordEntry&) const = default;
};

// Every active record of a fixed-length data file, in slot order, read slot
// by slot below the record level, so that the current record stays as it is.
inline std::vector<RecordEntry> dataRecords(Isam& ix, FileNo data) {
    std::vector<RecordEntry> out;
    const FileControl* entry = getFileControl(ix, data);
    if (entry == nullptr) {
        ADD_FAILURE() << "data file " << data << " not open";
        return out;
    }
    const uint16_t length = entry->header.recordLength;
    Bytes buffer(length);
    for (uint32_t pos = firstSlotOf(length); pos + length - 1 <= entry->header.logicalEnd; pos += length) {
        if (readRecord(ix, data, pos, buffer.data()) != 0) {
            ADD_FAILURE() << "reading slot " << pos << ": " << ix.ioError;
            break;
        }
        if (buffer[0] != deletedMark) out.push_back({pos, buffer});
    }
    return out;
}

// What a set holds, read back through the library.
struct SetState {
    std::vector<RecordEntry> records;
    uint32_t activeCount = 0;
    std::vector<std::vector<KeyEntry>> keys;
    bool operator==(const SetState&) const = default;
};

// Readable failure output: counts, then every record and key that differ
// from nothing in particular (positions and key bytes in hex).
inline void PrintTo(const KeyEntry& k, std::ostream* os) {
    char hex[4];
    for (uint8_t b : k.key) {
        std::snprintf(hex, sizeof hex, "%02X", b);
        *os << hex;
    }
    *os << "@" << k.pos;
}
inline void PrintTo(const RecordEntry& r, std::ostream* os) { *os << "record@" << r.pos; }
inline void PrintTo(const SetState& s, std::ostream* os) {
    *os << s.records.size() << " records (count " << s.activeCount << "):";
    for (const RecordEntry& r : s.records) *os << " " << r.pos;
    for (size_t i = 0; i < s.keys.size(); ++i) {
        *os << "\n  index " << i << ":";
        for (const KeyEntry& k : s.keys[i]) {
            *os << " ";
            PrintTo(k, os);
        }
    }
}

inline SetState setState(Isam& ix, const FileSetDef& def) {
    SetState s;
    const FileNo n = def.assignedFileNo;
    s.records = dataRecords(ix, n);
    s.activeCount = activeRecordCount(ix, n);
    for (int i = 0; i < def.indexCount; ++i) s.keys.push_back(indexKeys(ix, static_cast<FileNo>(n + 1 + i)));
    return s;
}

inline bool hasKeyFor(const std::vector<KeyEntry>& keys, RecordPos pos) {
    for (const KeyEntry& k : keys)
        if (k.pos == pos) return true;
    return false;
}

// The usernum_idx key of a membership: user number then forum number, as stored.
inline Bytes memberKey(uint32_t user, uint16_t forum) {
    Bytes k(6);
    put32le(k.data(), user);
    put16le(k.data() + 4, forum);
    return k;
}

}  // namespace ixtest
