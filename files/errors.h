// SPDX-License-Identifier: MIT
// Error numbers, the error globals and their setters, the fatal stop, and
// the zero-filled allocation every library block comes from.
#pragma once

#include <cstddef>
#include <cstdint>

#include "files/types.h"

namespace ixcore {

// The error numbers the programs read after a call: the base of every
// library handle (FileLayer and the layers above it).
struct ErrorState {
    int16_t ioError = 0;         // the last file-, index-, slot- or lock-level failure; 0 = success
    int16_t isamError = 0;       // the last record-level (ISAM) failure ...
    FileNo isamErrorFile = 0;    // ... and the file it concerns
};

int16_t setIoError(ErrorState& ix, int16_t error);
int16_t setIsamError(ErrorState& ix, int16_t error, FileNo file);

// Prints "\nixcore fatal error #n.\n" and 14 bells on standard output and
// the number's meaning on standard error, exits with code 1.
[[noreturn]] void fatalStop(int number);

// fatalStop first calls the process's stop hook, when one is set
// (dosSetFatalStopHook, platform/process.h): the tools and the fuzz
// harnesses turn a stop into an outcome there. The pack programs set none.

// What a fatal stop number means, in a few words ("" for a number the
// library never uses).
const char* fatalStopMeaning(int number);

// count x size zero-filled bytes; a 0 argument counts as 1; none when the
// product reaches 65536 or memory is exhausted.
void* zeroAlloc(uint16_t count, uint16_t size);
void releaseBlock(void* block);
void reverseBytes(uint8_t* bytes, size_t length);

// --- Numbers in ioError (and passed up into isamError) ---------------------
inline constexpr int16_t KEY_EXISTS = 2;
inline constexpr int16_t KEY_OTHER_RECORD = 3;
inline constexpr int16_t KEY_NOT_FOUND = 4;
inline constexpr int16_t KEY_NOT_UNIQUE = 5;
inline constexpr int16_t NO_MEMORY = 10;
inline constexpr int16_t BAD_START_ARGS = 11;
inline constexpr int16_t OPEN_FAILED = 12;
inline constexpr int16_t BAD_FILE_KIND = 13;
inline constexpr int16_t FILE_NOT_CLEAN = 14;
inline constexpr int16_t FILE_FLAGGED = 15;
inline constexpr int16_t INDEX_CREATE_FAILED = 16;
inline constexpr int16_t DATA_CREATE_FAILED = 17;
inline constexpr int16_t INDEX_EXISTS = 18;
inline constexpr int16_t DATA_EXISTS = 19;
inline constexpr int16_t NODE_TOO_SMALL = 20;
inline constexpr int16_t RECORD_TOO_SHORT = 21;
inline constexpr int16_t BAD_FILE_NUMBER = 22;
inline constexpr int16_t BAD_MEMBER = 23;
inline constexpr int16_t CLOSE_FAILED = 24;
inline constexpr int16_t FILE_NOT_OPEN = 26;
inline constexpr int16_t BEFORE_FIRST_SLOT = 27;  // internal to the physical scan
inline constexpr int16_t KEY_POSITION_ZERO = 28;
inline constexpr int16_t POSITION_ZERO = 29;
inline constexpr int16_t BEYOND_END = 30;
inline constexpr int16_t CHAIN_DAMAGED = 31;
inline constexpr int16_t ALREADY_RELEASED = 32;
inline constexpr int16_t NO_BUFFER = 33;
inline constexpr int16_t LEFT_LINK_LOST = 34;
inline constexpr int16_t SEEK_FAILED = 35;
inline constexpr int16_t READ_SHORT = 36;
inline constexpr int16_t WRITE_SHORT = 37;
inline constexpr int16_t REOPEN_FAILED = 38;
inline constexpr int16_t FILE_TOO_LARGE = 39;
inline constexpr int16_t NODE_SIZE_TOO_BIG = 40;
inline constexpr int16_t UNLOCK_RECORD_FAILED = 41;
inline constexpr int16_t LOCK_RECORD_FAILED = 42;
inline constexpr int16_t BAD_FORMAT_MARKER = 43;
inline constexpr int16_t SERIAL_EXHAUSTED = 44;
inline constexpr int16_t KEY_TOO_LONG = 45;
inline constexpr int16_t FILE_NUMBER_IN_USE = 46;
inline constexpr int16_t NOT_STARTED = 47;
inline constexpr int16_t WRONG_FILE_KIND = 48;
inline constexpr int16_t HANDLE_REOPEN_FAILED = 49;
inline constexpr int16_t LOCK_NODE_FAILED = 50;
inline constexpr int16_t UNLOCK_NODE_FAILED = 51;
inline constexpr int16_t BAD_KEY_TYPE = 52;
inline constexpr int16_t READ_ONLY = 54;
inline constexpr int16_t DELETE_FAILED = 55;
// Our own: a header field holds a value no creation writes and the library
// cannot work with (a data file's node size, key type or key length not 0,
// a duplicateFlag other than 0 or 1, an index node size that is no multiple
// of 128, node limits other than those the node size and key give).
inline constexpr int16_t BAD_HEADER_FIELD = 117;
inline constexpr int16_t BAD_SPACE_MARK = 123;
inline constexpr int16_t ALREADY_STARTED = 125;
inline constexpr int16_t VAR_TOO_LONG = 140;
inline constexpr int16_t SPACE_INDEX_FAILED = 146;
inline constexpr int16_t SPACE_NOT_FREE = 147;
inline constexpr int16_t SPACE_TOO_SMALL = 148;
inline constexpr int16_t BUFFER_TOO_SHORT = 153;
inline constexpr int16_t NOT_A_RECORD = 158;
inline constexpr int16_t VAR_POSITION_ZERO = 159;
// A variable-length record of length 0: 160 in packnet, 154 in packsolo.
inline constexpr int16_t EMPTY_VAR_RECORD_NET = 160;
inline constexpr int16_t EMPTY_VAR_RECORD_SOLO = 154;
inline constexpr int16_t FREE_NODE_DAMAGED = 301;
// Internal: packnet's new root lost the race to another process.
inline constexpr int16_t ROOT_MADE_ELSEWHERE = -1;

// --- Numbers of isamError's own ---------------------------------------------
inline constexpr int16_t NO_CURRENT_RECORD = 100;
inline constexpr int16_t NO_RECORD = 101;
inline constexpr int16_t TOO_MANY_FILES = 104;
inline constexpr int16_t ROLLBACK_FAILED = 105;
inline constexpr int16_t TOO_MANY_INDEXES = 107;
inline constexpr int16_t TOO_MANY_SEGMENTS = 109;
// Our own: a key segment asks for translation (mode flag 0x20) and no
// translation table is installed.
inline constexpr int16_t NO_TRANSLATE_TABLE = 110;
inline constexpr int16_t LOCKS_HELD = 112;
inline constexpr int16_t LOCK_TABLE_FULL = 113;
inline constexpr int16_t RECORD_DELETED = 114;     // packsolo
inline constexpr int16_t KEY_LENGTH_MISMATCH = 115;
// Our own: a set's data file is not of the kind (fixed or variable length) or
// the record length its definition describes.
inline constexpr int16_t DATA_FILE_MISMATCH = 116;
inline constexpr int16_t INDEX_COUNT_MISMATCH = 124;
inline constexpr int16_t RECORD_CHANGED = 160;     // packnet

// --- Fatal stops --------------------------------------------------------------
inline constexpr int FATAL_DIRTY_AT_CLOSE = 206;
inline constexpr int FATAL_SEARCH_RANGE = 207;
inline constexpr int FATAL_DIRTY_HIT = 208;
inline constexpr int FATAL_NO_POINTER = 209;
inline constexpr int FATAL_KEY_TYPE = 210;
inline constexpr int FATAL_PREV_NEGATIVE_COUNT = 211;
inline constexpr int FATAL_FIRST_KEY_ZERO = 212;
inline constexpr int FATAL_LAST_KEY_ZERO = 213;
inline constexpr int FATAL_DESCENT_NO_ENTRY = 214;
inline constexpr int FATAL_DESCENT_ZERO = 215;
inline constexpr int FATAL_NEGATIVE_COUNT = 216;
inline constexpr int FATAL_INSERT_NO_ENTRY = 218;
inline constexpr int FATAL_INSERT_ZERO = 219;
inline constexpr int FATAL_DELETE_NO_ENTRY = 220;
inline constexpr int FATAL_DELETE_ZERO = 221;
inline constexpr int FATAL_BAD_STATE = 222;
inline constexpr int FATAL_SEGMENT_MODE = 226;
inline constexpr int FATAL_WRITE_OWNER = 230;
inline constexpr int FATAL_READ_OWNER = 231;
inline constexpr int FATAL_ENTRY_NUMBER = 232;
inline constexpr int FATAL_COMPRESSION_COUNTS = 233;
inline constexpr int FATAL_INSERT_POSITION = 235;
inline constexpr int FATAL_REENCODE = 236;
inline constexpr int FATAL_NODE_ZERO = 237;
inline constexpr int FATAL_REPAIR_EMPTY = 238;
inline constexpr int FATAL_TOO_DEEP = 240;
inline constexpr int FATAL_NO_PARENT = 241;
inline constexpr int FATAL_LEAF_NO_PARENT = 242;
inline constexpr int FATAL_COLLAPSE_NOT_FIRST = 243;
inline constexpr int FATAL_COLLAPSE_NO_RIGHT = 244;
inline constexpr int FATAL_SEPARATOR_NO_PARENT = 245;
inline constexpr int FATAL_SEPARATOR_OVERFLOW = 246;
// Our own stops for damaged files (numbers unused by the format's list).
inline constexpr int FATAL_NODE_COUNTS = 250;     // keyCount or bytesUsed beyond what the node can hold
inline constexpr int FATAL_NODE_LINK = 251;       // a node link into the header area or past the file's end
inline constexpr int FATAL_CHAIN_CYCLE = 252;     // a chain or level walk that does not end
inline constexpr int FATAL_ENTRY_BOUNDS = 253;    // an entry that runs past the node's entry area
inline constexpr int FATAL_RECORD_KEY = 254;      // packsolo: a step through an index reaches a record that lacks the key it was found by
inline constexpr int FATAL_KEY_ORDER = 255;       // a step to the next or previous key does not move past the key it started from
inline constexpr int FATAL_LEAD_COUNT = 256;      // a compressed entry takes leading bytes its predecessor does not store

}  // namespace ixcore
