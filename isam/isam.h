// SPDX-License-Identifier: MIT
// ISAM start-up, the ISAM tables an open file set fills, and opening,
// creating and closing file sets.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>

#include "files/file_control.h"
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

// What the ISAM tables keep for a data file.
struct DataFileState {
    const uint8_t* currentBuffer = nullptr;   // the caller's buffer the current record was last read into
    RecordPos currentRecord = 0;              // 0: none
    FileNo indexFilesOf[maxIndexes] = {};     // its indexes in definition order, -1 after the last
};

// What the ISAM tables keep for an index: how its keys are built.
struct IndexState {
    SegmentEntry segmentTable[maxSegments] = {};   // its key segments
    FileNo dataFileOf = 0;                         // the data file it indexes; startIsam: -1
    uint8_t emptyChar = 0;                         // the fill character of a null key
    bool nullKeyCheck = false;                     // keys made only of emptyChar are not entered
    bool hasVarSegment = false;                    // a segment reads a variable field
};

// One file number's entry. Both parts are kept for every number: the numbering
// of the set that holds it says which one it uses (a data file, an index); the
// other part means nothing for it (and a number that is no data file has no
// current record).
struct IsamFile {
    DataFileState data;
    IndexState index;
    IsamState isamOpenState = isamFree;
};

// The whole library's state: the ISAM tables over the record layer's and
// those below. A program owns one per independent use of the library and
// passes it to every call. Two handles share only what the process does (the
// DOS stand-in's handle table and block cache); each opens its own handles,
// and packnet's byte locks belong to the open lock file, so two handles on
// one board keep each other out as two processes do. Not copied or moved:
// the layers below own blocks. The per-file entries are reached through
// isamFile, dataState, indexState and dataFileOf below.
struct Isam : RecordLayer {
    // Indexed by file number, written by the set's open, create and close.
    IsamFile isamFiles[maxFiles] = {};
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

inline IsamFile& isamFile(Isam& ix, FileNo fileNo) {
    assert(fileNo >= 0 && fileNo < maxFiles);
    return ix.isamFiles[fileNo];
}
inline const IsamFile& isamFile(const Isam& ix, FileNo fileNo) {
    assert(fileNo >= 0 && fileNo < maxFiles);
    return ix.isamFiles[fileNo];
}
// True when fileNo is an index of a set that is open: its data file is open
// and lists it. A closed set's entries keep their old links, which the open
// data file's own list outvotes.
inline bool indexOfOpenSet(const Isam& ix, FileNo fileNo) {
    const FileNo dataFile = isamFile(ix, fileNo).index.dataFileOf;
    if (dataFile < 0 || dataFile >= maxFiles || ix.isamFiles[dataFile].isamOpenState != isamOpen) return false;
    for (const FileNo listed : ix.isamFiles[dataFile].data.indexFilesOf) {
        if (listed < 0) return false;
        if (listed == fileNo) return true;
    }
    return false;
}
// A data file's current record and indexes. Code that takes any number (every
// entry at a close, a caller's number that may be no data file, which then has
// no current record) reads isamFile(...).data instead.
inline DataFileState& dataState(Isam& ix, FileNo dataFile) {
    assert(dataFile >= 0 && dataFile < maxFiles && !indexOfOpenSet(ix, dataFile));
    return ix.isamFiles[dataFile].data;
}
inline const DataFileState& dataState(const Isam& ix, FileNo dataFile) {
    assert(dataFile >= 0 && dataFile < maxFiles && !indexOfOpenSet(ix, dataFile));
    return ix.isamFiles[dataFile].data;
}
inline IndexState& indexState(Isam& ix, FileNo index) { return isamFile(ix, index).index; }
inline const IndexState& indexState(const Isam& ix, FileNo index) { return isamFile(ix, index).index; }
// The data file of an index its set registered (registerIndex).
inline FileNo dataFileOf(const Isam& ix, FileNo index) {
    const FileNo dataFile = indexState(ix, index).dataFileOf;
    assert(dataFile >= 0 && dataFile < maxFiles);
    return dataFile;
}
// Its file-table entry.
inline FileControl& dataFileControl(Isam& ix, FileNo index) {
    const FileNo dataFile = dataFileOf(ix, index);
    assert(ix.fileTable != nullptr && dataFile < ix.fileCount);
    return ix.fileTable[dataFile];
}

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
