// SPDX-License-Identifier: MIT
// Shared test helpers of the pack tests: running the program under the fixtures' clock,
// reading MEMBER.DAT slots back, and building small boards with the library.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/build.h"
#include "files/bytes.h"
#include "files/errors.h"
#include "files/file_header.h"
#include "index/delete.h"
#include "index/insert.h"
#include "index/search.h"
#include "isam/isam.h"
#include "isam/keys.h"
#include "isam/maintain.h"
#include "isam/retrieve.h"
#include "pack/board.h"
#include "records/records.h"
#include "support/isam_session.h"
#include "support/test_support.h"

namespace ixtest {


// The clock every expected output is made for: 2026-12-22 12:00:00 UTC.
inline constexpr const char* frozenClock = "2026-12-22 12:00:00";
inline constexpr int32_t frozenNow = 1797940800;
inline constexpr uint16_t runMode = ixcore::multiUser ? 3 : 2;

inline const std::string red = "\033[1;31m";
inline const std::string yellow = "\033[1;33m";
inline const std::string white = "\033[1;37m";
inline const std::string reset = "\033[0m";

inline RunResult runPack(const std::string& dir, const std::vector<std::string>& args,
                                 bool frozen = true) {
    return runProgram(packPath(), args, dir, {"TZ=UTC"}, frozen ? frozenClock : "");
}

inline std::string timeLine(const std::string& text) { return white + "It is now " + text + "\n\n"; }
inline const std::string frozenTimeLine = timeLine("Tuesday, 12/22/126 - Time: 12:00:00");

inline std::string listingLine(const std::string& first, const std::string& last, unsigned forum,
                               const std::string& date) {
    return yellow + "User Name: " + red + first + " " + last + " " + yellow + "- Forum # " + red +
           std::to_string(forum) + " " + yellow + "- Last Date Joined: " + red + date + "\n";
}

inline std::string reportLine(long count) {
    return "\n" + yellow + "Number of records deleted: " + red + std::to_string(count) + reset + "\n";
}

inline std::string cantOpen(const std::string& path) { return red + "\nCan't open " + path + "!" + reset + "\n"; }

// One membership as the fixtures' lists give it.
struct Membership {
    uint32_t user = 0;
    uint16_t forum = 0;
    int32_t lastJoined = 0;
    uint32_t pos = 0;
    bool operator==(const Membership&) const = default;
};

inline std::vector<Membership> readList(const std::string& path) {
    std::vector<Membership> out;
    std::istringstream in(readText(path));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        long long user = 0, forum = 0, joined = 0, pos = 0;
        fields >> user >> forum >> joined >> pos;
        out.push_back({static_cast<uint32_t>(user), static_cast<uint16_t>(forum), static_cast<int32_t>(joined),
                       static_cast<uint32_t>(pos)});
    }
    return out;
}

inline constexpr uint32_t memberFirstSlot = 130;

inline Membership memberAt(const std::vector<uint8_t>& file, uint32_t pos) {
    const uint8_t* p = file.data() + pos;
    return {ixcore::get32le(p + 1), ixcore::get16le(p + 5), static_cast<int32_t>(ixcore::get32le(p + 14)), pos};
}

// The active slots of a MEMBER.DAT image, in slot order.
inline std::vector<Membership> activeMemberships(const std::vector<uint8_t>& file) {
    std::vector<Membership> out;
    ixcore::FileHeader h;
    ixcore::decodeHeader(file.data(), h);
    for (uint32_t pos = memberFirstSlot; pos + ixcore::memberRecordLength - 1 <= h.logicalEnd &&
                                         pos + ixcore::memberRecordLength <= file.size();
         pos += ixcore::memberRecordLength)
        if (file[pos] != ixcore::deletedMark) out.push_back(memberAt(file, pos));
    return out;
}

// The active memberships of the board in dir, in slot order.
inline std::vector<Membership> activeOf(const std::string& dir) {
    return activeMemberships(readFile(dir + "/DATA/MEMBER.DAT"));
}

// For the runs that wait on a lock, and so run under the real clock: the
// clock now, a last-joined date 100 days before it, and that date as a
// listing line prints it.
struct RealClockDates {
    int32_t now = 0;
    int32_t old = 0;
    std::string oldListed;
};

inline RealClockDates realClockDates() {
    RealClockDates d;
    d.now = static_cast<int32_t>(std::time(nullptr));
    d.old = d.now - 100 * 86400;
    const time_t t = d.old;
    struct tm tmv;
    gmtime_r(&t, &tmv);
    char listed[40];
    std::snprintf(listed, sizeof listed, "%02d/%02d/%02d", tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_year);
    d.oldListed = listed;
    return d;
}

inline ixcore::FileHeader headerOf(const std::vector<uint8_t>& file, unsigned offset = 0) {
    ixcore::FileHeader h;
    ixcore::decodeHeader(file.data() + offset, h);
    return h;
}

// A hand-made board, built through the library itself.
struct BoardUser {
    std::string firstName;   // exactly the 16 bytes of the field (padded with NULs when shorter)
    std::string lastName;
};

struct BoardMember {
    uint32_t user;
    uint16_t forum;
    int32_t lastJoined;
};

struct BuiltBoard {
    std::vector<uint32_t> memberPos;   // slot of each membership, in the order given
    ixcore::FileNo memberFile = -1;    // MEMBER's data file, while the sets are kept open
};

inline void writeConfig(const std::string& dir, const std::string& dataDir) {
    std::vector<uint8_t> cnf(ixcore::boardConfigLength, 0xA5);
    std::memcpy(cnf.data() + ixcore::configDataDirOffset, dataDir.data(), dataDir.size());
    cnf[ixcore::configDataDirOffset + dataDir.size()] = 0;
    writeFile(dir + "/VELMOR.CNF", cnf);
}

// forumFlags: the activeFlag byte of forum 1, 2, ...; forumTail: bytes of a
// partial record after the last whole one.
inline void writeForums(const std::string& dataDir, const std::string& forumFlags,
                        const std::vector<uint8_t>& forumTail = {}) {
    std::vector<uint8_t> forum;
    for (char flag : forumFlags) {
        std::vector<uint8_t> rec(ixcore::forumRecordLength, 0x20);
        rec[ixcore::forumActiveFlagOffset] = static_cast<uint8_t>(flag);
        forum.insert(forum.end(), rec.begin(), rec.end());
    }
    forum.insert(forum.end(), forumTail.begin(), forumTail.end());
    writeFile(dataDir + "/FORUM.DAT", forum);
}

// Opens (or creates) the board's sets in dir/DATA from the test process, in
// the order and with the file numbers the programs use.
inline void openBoardSets(ixcore::Isam& ix, ixcore::BoardSets& sets, const std::string& dataDir, bool create) {
    using namespace ixcore;
    ASSERT_EQ(startIsam(ix, boardNodeBuffers, boardFileNumbers, boardSectorsPerNode), 0);
    if constexpr (multiUser) {
        setName(sets.dummylokName, dataDir + "/DUMMYLOK");
        if (create)
            ASSERT_EQ(createFileSet(ix, &sets.dummylokSet), 0) << ix.isamError;
        else
            ASSERT_EQ(openFileSet(ix, &sets.dummylokSet), 0) << ix.isamError;
        ASSERT_EQ(sets.dummylokSet.assignedFileNo, 0);
    }
    setName(sets.memberName, dataDir + "/MEMBER");
    setName(sets.usersName, dataDir + "/USERS");
    for (FileSetDef* def : {&sets.memberSet, &sets.usersSet}) {
        if (create)
            ASSERT_EQ(createFileSet(ix, def), 0) << ix.isamError;
        else
            ASSERT_EQ(openFileSet(ix, def), 0) << ix.isamError;
    }
}

inline std::vector<uint8_t> memberRecord(const BoardMember& m) {
    std::vector<uint8_t> rec(ixcore::memberRecordLength, 0x3C);
    rec[0] = 'M';
    ixcore::put32le(rec.data() + 1, m.user);
    ixcore::put16le(rec.data() + 5, m.forum);
    ixcore::put32le(rec.data() + 14, static_cast<uint32_t>(m.lastJoined));
    return rec;
}

// Writes VELMOR.CNF, DATA/FORUM.DAT and the USERS and MEMBER sets (and the
// lock file in packnet). Users get sequence numbers 1, 2, ... in order.
// The sets are left open in ix when keepOpen is set, for further changes.
inline BuiltBoard buildBoard(ixcore::Isam& ix, const std::string& dir, const std::vector<BoardUser>& users,
                             const std::vector<BoardMember>& members, const std::string& forumFlags,
                             const std::vector<uint8_t>& forumTail = {}, bool keepOpen = false) {
    using namespace ixcore;
    BuiltBoard built;
    std::filesystem::create_directories(dir + "/DATA");
    writeConfig(dir, "DATA");
    writeForums(dir + "/DATA", forumFlags, forumTail);
    BoardSets sets;
    openBoardSets(ix, sets, dir + "/DATA", true);
    if (::testing::Test::HasFatalFailure()) return built;
    built.memberFile = sets.memberSet.assignedFileNo;
    // The library keeps the address of the last buffer written from.
    static uint8_t userRec[userRecordLength];
    unsigned i = 0;
    for (const BoardUser& u : users) {
        std::memset(userRec, 0, sizeof userRec);
        std::memcpy(userRec + userFirstNameOffset, u.firstName.data(), std::min<size_t>(16, u.firstName.size()));
        std::memcpy(userRec + userLastNameOffset, u.lastName.data(), std::min<size_t>(16, u.lastName.size()));
        const std::string handle = "HANDLE" + std::to_string(++i);
        std::memset(userRec + userHandleOffset, ' ', 15);
        std::memcpy(userRec + userHandleOffset, handle.data(), handle.size());
        put16le(userRec + userLevelOffset, static_cast<uint16_t>(10 * i));
        EXPECT_EQ(addRecord(ix, sets.usersSet.assignedFileNo, userRec), 0) << ix.isamError;
        EXPECT_EQ(get32le(userRec + userSequenceOffset), i);
    }
    static uint8_t record[memberRecordLength];
    for (const BoardMember& m : members) {
        const std::vector<uint8_t> rec = memberRecord(m);
        std::memcpy(record, rec.data(), rec.size());
        EXPECT_EQ(addRecord(ix, built.memberFile, record), 0) << ix.isamError;
        built.memberPos.push_back(dataState(ix, built.memberFile).currentRecord);
    }
    if (!keepOpen) {
        EXPECT_EQ(closeAllFiles(ix), 0);
    }
    return built;
}

// The entries of usernum_idx and forum_idx of the board in dataDir (opened
// from a copy, so that the open leaves the board as it is).
struct MemberIndexes {
    std::vector<KeyEntry> usernum;
    std::vector<KeyEntry> forum;
};

inline MemberIndexes readMemberIndexes(const std::string& dataDir) {
    MemberIndexes out;
    TempDir copy;
    copyTree(dataDir, copy / "DATA");
    const std::string lockFile = copy / "DATA/DUMMYLOK.DAT";
    ixcore::Isam ix;
    ixcore::BoardSets sets;
    if (ixcore::multiUser && !fileExists(lockFile)) {
        // A packsolo board may have no lock file; the walk in packnet needs one.
        ixcore::startIsam(ix, ixcore::boardNodeBuffers, ixcore::boardFileNumbers, ixcore::boardSectorsPerNode);
        setName(sets.dummylokName, copy / "DATA/DUMMYLOK");
        EXPECT_EQ(ixcore::createFileSet(ix, &sets.dummylokSet), 0);
        ixcore::closeAllFiles(ix);
    }
    openBoardSets(ix, sets, copy / "DATA", false);
    if (::testing::Test::HasFatalFailure()) return out;
    const ixcore::FileNo m = sets.memberSet.assignedFileNo;
    out.usernum = indexKeys(ix, static_cast<ixcore::FileNo>(m + 1));
    out.forum = indexKeys(ix, static_cast<ixcore::FileNo>(m + 2));
    ixcore::closeAllFiles(ix);
    return out;
}

// board-small's USERS.IDX with handle_index's root leaf (trail-compressed)
// broken as no writer leaves it: its fifth entry takes 6 leading bytes from
// an entry that left out 10 of its 15 as padding. The library stops (256)
// wherever it reads that leaf. Writes the file; returns its new bytes.
inline std::vector<uint8_t> breakTrailingPadRule(const std::string& usersIdx) {
    const std::vector<uint8_t> b = readFile(usersIdx);
    constexpr uint32_t leaf = 1024, prev = 1101, entry = 1112;   // entries 4 and 5 of the root leaf
    const uint16_t used = ixcore::get16le(b.data() + leaf + 10);
    EXPECT_EQ(used, 150u);
    EXPECT_EQ(b[prev + 5], 10u);                     // "EVA47" and 10 pad bytes left out
    EXPECT_EQ(b[entry + 4] + b[entry + 5], 0);       // no lead, no trail: 15 bytes of text
    std::vector<uint8_t> patched(b.begin(), b.begin() + entry + 4);
    patched.push_back(6);   // leadCount
    patched.push_back(0);   // trailCount
    patched.insert(patched.end(), b.begin() + entry + 6 + 6, b.begin() + entry + 6 + 15);
    patched.insert(patched.end(), b.begin() + entry + 21, b.begin() + leaf + 14 + used);
    patched.insert(patched.end(), b.begin() + leaf + 14 + used - 6, b.end());
    EXPECT_EQ(patched.size(), b.size());
    ixcore::put16le(patched.data() + leaf + 10, static_cast<uint16_t>(used - 6));
    writeFile(usersIdx, patched);
    return patched;
}

}  // namespace ixtest
