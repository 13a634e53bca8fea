// SPDX-License-Identifier: MIT
// The board's records as far as the pack run reads or keys them, and the
// three file-set definitions. Every other byte belongs to the board.
#pragma once

#include <cstdint>

#include "isam/defs.h"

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

// Name areas the run writes the sets' paths into before each open.
inline constexpr unsigned setNameAreaSize = 82 + 12;
inline char dummylokName[setNameAreaSize] = {};
inline char usersName[setNameAreaSize] = {};
inline char memberName[setNameAreaSize] = {};

// The definitions; dataFileNo and modes differ between the builds.
extern FileSetDef dummylokSet;
extern FileSetDef usersSet;
extern FileSetDef memberSet;

// Key numbers relative to the data file numbers.
inline constexpr int usernumIndexOffset = 1;    // "usernum_idx" = MEMBER + 1
inline constexpr int sequenceIndexOffset = 4;   // "sequence_index" = USERS + 4

}  // namespace ixcore
