// SPDX-License-Identifier: MIT
// What the harnesses share: the input container that carries a board's files,
// the per-process directory they are written to, and the catching of fatal stops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "isam/isam.h"

namespace ixfuzz {

// The parts an input can carry. Absent parts are absent files.
enum Part : uint8_t {
    partMemberDat,
    partMemberIdx,
    partUsersDat,
    partUsersIdx,
    partForumDat,
    partParams,   // harness options and search keys, not a file
    partCount
};

// File name of a part inside the board's data directory; nullptr for params.
const char* partFileName(Part part);

// An input is a run of records, each
//
// | Offset | Size | Meaning                                                  |
// |--------|------|----------------------------------------------------------|
// | 0      | 1    | part (value mod 8; 6 and 7 are ignored records)           |
// | 1      | 3    | n, bytes of the encoded part that follow, little-endian   |
// | 4      | n    | the part, encoded as below                               |
//
// The encoding is a run of operations: a byte c below 0x80 is followed by
// c + 1 literal bytes; a byte c from 0x80 and the next byte d give a run of
// ((c & 0x7F) << 8 | d) + 1 copies of the byte after them. Node slack and
// pre-allocated 0xFF tails thus stay out of the corpus while the files keep
// their length on the board. Whatever is cut short by the end of the input
// keeps what is there; a part decodes to at most maxPartBytes, and a later
// record of a part replaces an earlier one.
inline constexpr size_t maxPartBytes = 1u << 20;

struct Board {
    bool present[partCount] = {};
    std::vector<uint8_t> bytes[partCount];
};

Board splitInput(const uint8_t* data, size_t size);
// The container of a board; runs of at least 4 equal bytes are encoded as runs.
std::vector<uint8_t> joinInput(const Board& board);

// A directory of this process's own, made once (under $TMPDIR when that is
// short enough for the library's 59-character set names, else /tmp) and
// removed at exit.
const std::string& workDir();

// Writes the present file parts into dir and removes the absent ones, so
// that nothing of the previous input survives.
void writeBoard(const Board& board, const std::string& dir);

// A fatal stop, thrown by the hook instead of ending the process.
struct FatalStopped {
    int number;
};

// Makes every fatalStop throw FatalStopped.
void catchFatalStops();

// After a stop was caught the library is half-way through an operation:
// closes every handle its file table still holds and releases its blocks,
// so that the next input starts from nothing, as a new process would.
void resetLibrary(ixcore::Isam& ix);

// With IXFUZZ_VERBOSE set, tells on standard error which fatal stop an input
// met (to see what a corpus entry or a former finding does now).
void tellStop(int number);

// Standard output of the library (fatal messages, the pack run's lines) is
// discarded while fuzzing; set IXFUZZ_VERBOSE to keep it.
void quietStdout();

// The bytes of a sound DUMMYLOK.DAT as file creation makes it; packnet's lock
// file, never taken from the input.
const std::vector<uint8_t>& soundLockFile();

}  // namespace ixfuzz
