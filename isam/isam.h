// ISAM start-up, the ISAM tables an open file set fills, and opening,
// creating and closing file sets.
#pragma once

#include <cstdint>

#include "files/types.h"
#include "isam/defs.h"

namespace ixcore {

inline constexpr int maxFiles = 32;
inline constexpr int maxIndexes = 10;
inline constexpr int maxSegments = 5;
inline constexpr unsigned setNameChars = 59;   // name characters used before the extension

inline constexpr int16_t isamFree = 0;
inline constexpr int16_t isamReserved = 1;
inline constexpr int16_t isamOpen = 3;

struct SegmentEntry {
    int16_t offset;    // -1 after the last segment (no marker when there are 5)
    int16_t length;
    uint16_t mode;
};

// All indexed by file number.
inline int16_t isamOpenState[maxFiles] = {};
inline RecordPos currentRecord[maxFiles] = {};
inline const uint8_t* currentBuffer[maxFiles] = {};
inline FileNo indexFilesOf[maxFiles][maxIndexes] = {};
inline FileNo dataFileOf[maxFiles] = {};
inline uint8_t emptyChar[maxFiles] = {};
inline int16_t nullKeyCheck[maxFiles] = {};
inline uint8_t hasVarSegment[maxFiles] = {};
inline SegmentEntry segmentTable[maxFiles][maxSegments] = {};

int16_t startIsam(int16_t bufferCount, int16_t fileCount, int16_t sectorsPerNode);
int16_t openFileSet(FileSetDef* def);
int16_t createFileSet(FileSetDef* def);
// A set of one data file (no indexes) made whole or not at all: built under
// the extension .TMP, synced, closed and linked to .DAT without replacing
// anything. 0 once the .DAT file is there, made here or by another process
// meanwhile; the set is left closed, for openFileSet.
int16_t createFileSetWhole(FileSetDef* def);
int16_t closeFileSet(FileSetDef* def);
int16_t closeAllFiles();
// After a fatal stop that a tool caught: every handle closed without writing
// anything (the stop promises nothing more reaches the files), the tables
// released, the ISAM and lock state as at a process's start.
void abandonAllFiles();
int16_t findFreeFileNumbers(FileSetDef* def);
int16_t registerIndex(int16_t indexNo, FileSetDef* def);
int16_t reserveFileNumber(FileNo fileNo);

}  // namespace ixcore
