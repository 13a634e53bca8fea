// SPDX-License-Identifier: MIT
// ISAM start-up, the ISAM tables an open file set fills, and opening,
// creating and closing file sets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "files/file_header.h"
#include "files/types.h"
#include "isam/defs.h"
#include "records/records.h"

namespace ixcore {

inline constexpr int maxFiles = 32;
inline constexpr int maxIndexes = 10;
inline constexpr int maxSegments = 5;
inline constexpr unsigned setNameChars = 59;   // name characters used before the extension

// What the ISAM tables hold for a file number: nothing, a number taken by
// reserveFileNumber for a set not yet opened, or a file of an open set.
enum IsamState : uint8_t { isamFree, isamReserved, isamOpen };

// The board's start-up: node buffers in the pool, file numbers in the file
// table, and 128-byte sectors per index node (1024-byte nodes).
inline constexpr int16_t boardNodeBuffers = 12;
inline constexpr int16_t boardFileNumbers = 22;
inline constexpr int16_t boardSectorsPerNode = 8;

struct SegmentEntry {
    int16_t offset;    // -1 after the last segment (no marker when there are 5)
    int16_t length;
    uint16_t mode;
};

// The whole library's state: the ISAM tables over the record layer's and
// those below. A program owns one per independent use of the library and
// passes it to every call. Two handles share only what the process does (the
// DOS stand-in's handle table and block cache); each opens its own handles,
// and packnet's byte locks belong to the open lock file, so two handles on
// one board keep each other out as two processes do. Not copied or moved:
// the layers below own blocks.
struct Isam : RecordLayer {
    // Indexed by file number, written by the set's open, create and close.
    IsamState isamOpenState[maxFiles] = {};
    RecordPos currentRecord[maxFiles] = {};          // a data file's current record; 0 none
    const uint8_t* currentBuffer[maxFiles] = {};     // the caller's buffer it was last read into
    FileNo indexFilesOf[maxFiles][maxIndexes] = {};  // a data file's indexes, -1 after the last
    FileNo dataFileOf[maxFiles] = {};                // an index's data file (a data file: itself); -1 free
    uint8_t emptyChar[maxFiles] = {};                // an index's fill character (null keys)
    int16_t nullKeyCheck[maxFiles] = {};             // an index: 1 = keys made only of emptyChar are not entered
    uint8_t hasVarSegment[maxFiles] = {};            // an index: 1 = a segment reads a variable field
    SegmentEntry segmentTable[maxFiles][maxSegments] = {};  // an index's key segments
    // The key an index search last found (firstRecord, lastRecord, atLeast,
    // atMost, the steps), written by retrieve and read by the verified read.
    uint8_t foundKey[maxKeyLength] = {};
    // No table is installed by this system; while there is none, a segment with
    // the translate flag is refused when its set is opened or created (110).
    const uint16_t* keyTranslateTable = nullptr;
    // Searches of the first, last, next or previous record made again because
    // the record found changed before it was read (packnet); for tests and the
    // benchmark's accounting.
    uint64_t changedRecordSearches = 0;
    // Of those, the ones that first waited for another process's change of the
    // record (its lock byte held) to end.
    uint64_t changedRecordWaits = 0;
};

int16_t startIsam(Isam& ix, int16_t buffers, int16_t files, int16_t sectors);
int16_t openFileSet(Isam& ix, FileSetDef* def);
int16_t createFileSet(Isam& ix, FileSetDef* def);
// A set of one data file (no indexes) made whole or not at all: built under
// the extension .TMP, synced, closed and linked to .DAT without replacing
// anything. 0 once the .DAT file is there, made here or by another process
// meanwhile; the set is left closed, for openFileSet.
int16_t createFileSetWhole(Isam& ix, FileSetDef* def);
int16_t closeFileSet(Isam& ix, FileSetDef* def);
int16_t closeAllFiles(Isam& ix);
// After a fatal stop that a tool caught: every handle closed without writing
// anything (the stop promises nothing more reaches the files), the tables
// released, the ISAM and lock state as at a process's start.
void abandonAllFiles(Isam& ix);
int16_t findFreeFileNumbers(Isam& ix, FileSetDef* def);
int16_t registerIndex(Isam& ix, int16_t indexNo, FileSetDef* def);
int16_t reserveFileNumber(Isam& ix, FileNo fileNo);

// The headers of a set's files checked against its definition as
// openFileSet checks them: the data file of the definition's kind and
// record length (116), the index file with its number of indexes (124) and
// each index with the definition's key length and duplicates rule (115).
// 0 when they match, else the error with the field in why.
int16_t dataHeaderRefusal(const FileSetDef* def, const FileHeader& data, HeaderRefusal& why);
int16_t indexHeadersRefusal(const FileSetDef* def, const FileHeader* images, HeaderRefusal& why);
// Every header check an open of the set makes, on the files' first bytes
// (an index file only when the definition has indexes); indexFile tells
// which file refused. For the tools, which must call a set sound only when
// the programs would open it.
int16_t checkSetHeaderBytes(const FileSetDef* def, const uint8_t* data, size_t dataSize, const uint8_t* index,
                            size_t indexSize, int16_t sectorsPerNode, HeaderRefusal& why, bool& indexFile);

}  // namespace ixcore
