// SPDX-License-Identifier: MIT
// The board's records as far as the pack run reads or keys them, and the
// three file-set definitions. Every other byte belongs to the board.
#pragma once

#include <cstdint>

#include "isam/defs.h"
#include "isam/library.h"

namespace ixcore {

// BoardConfig (VELMOR.CNF): the first 1860 bytes are read.
inline constexpr unsigned boardConfigLength = 1860;
inline constexpr unsigned configDataDirOffset = 232;   // NUL-terminated text
inline constexpr unsigned dataDirAreaSize = 82;        // at most 81 characters and a NUL

// ForumRecord (FORUM.DAT, no header; forum n at (n - 1) x 213).
inline constexpr unsigned forumRecordLength = 213;
inline constexpr unsigned forumActiveFlagOffset = 158;
inline constexpr uint8_t forumActive = 'Y';

// MemberRecord (MEMBER.DAT), 26 bytes.
inline constexpr unsigned memberRecordLength = 26;
inline constexpr unsigned memberUserNumberOffset = 1;   // 4 bytes, = the user's sequenceNumber
inline constexpr unsigned memberForumNumberOffset = 5;  // 16-bit unsigned
inline constexpr unsigned memberLastJoinedOffset = 14;  // signed 32-bit seconds since 1970; 0 = none

// UserRecord (USERS.DAT), 414 bytes.
inline constexpr unsigned userRecordLength = 414;
inline constexpr unsigned userFirstNameOffset = 0;      // 16 bytes
inline constexpr unsigned userLastNameOffset = 16;      // 16 bytes
inline constexpr unsigned userNameLength = 16;
inline constexpr unsigned userHandleOffset = 32;        // 15 bytes
inline constexpr unsigned userLevelOffset = 102;        // 16-bit signed
inline constexpr unsigned userSequenceOffset = 104;     // 32-bit unsigned serial number

// The board's three sets as one program opens them: their definitions and
// the name areas each definition's setName points into, where the path of
// the set is written before its open. The definitions' fixed file numbers
// and modes differ between the builds. An object is neither copied nor
// moved, since its definitions point into it; its owner passes it to what
// opens or reads the sets.
inline constexpr unsigned setNameAreaSize = 82 + 12;
struct BoardSets {
    char dummylokName[setNameAreaSize] = {};
    char usersName[setNameAreaSize] = {};
    char memberName[setNameAreaSize] = {};
    FileSetDef dummylokSet;
    FileSetDef usersSet;
    FileSetDef memberSet;

    BoardSets();   // the three definitions, no set opened, every name empty
    BoardSets(const BoardSets&) = delete;
    BoardSets& operator=(const BoardSets&) = delete;
};

// The fixed data file numbers of USERS and MEMBER (the lock file's is 0).
inline constexpr FileNo usersFileNo = multiUser ? 1 : 0;
inline constexpr FileNo memberFileNo = multiUser ? 11 : 10;

// Key numbers relative to the data file numbers.
inline constexpr int usernumIndexOffset = 1;    // "usernum_idx" = MEMBER + 1
inline constexpr int sequenceIndexOffset = 4;   // "sequence_index" = USERS + 4

}  // namespace ixcore
