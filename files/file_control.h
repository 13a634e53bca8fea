// SPDX-License-Identifier: MIT
// The file table: one FileControl per file number, holding the header image
// of its file or index member and the run-time state of its handle.
#pragma once

#include <cstdint>

#include "files/file_header.h"
#include "files/types.h"

namespace ixcore {

// State letters of a file-table entry.
inline constexpr char stateFree = 'n';
inline constexpr char stateOpen = 'y';
inline constexpr char stateSuspended = 'v';
inline constexpr char stateReserved = 'm';
inline constexpr char stateSuspendedReserved = 'w';

inline constexpr unsigned fileNameSize = 64;

struct FileControl {
    FileHeader header;                 // as on disk (decoded)
    char fileName[fileNameSize];       // host entries: the path, NUL-terminated
    int32_t seekPosition;              // where seekTo last put the handle; -1 = unknown
    NodePos currentNode;               // index traversal: leaf of the current key
    FileNo fileNumber;                 // the entry's own number (low 8 bits name it in lock addresses)
    uint16_t lastUse;                  // use stamp; 0 = none
    int16_t currentSlot;               // index traversal: slot of the current key
    int16_t serialOffset;              // data files: offset + 1 of the serial-number field, 0 = none
    char state;                        // one of the state letters above
    int16_t handle;                    // host: the DOS handle; members: -1
};

// Library-wide file state; lives from initFileTables to closeAllFiles.
inline FileControl* fileTable = nullptr;
inline int16_t fileCount = 0;
inline int16_t sectorsPerNode = 0;
inline int16_t bufferCount = 0;
inline uint16_t openHandleCount = 0;
inline uint16_t fileUseCounter = 0;

// The host entry of an index member (the entry memberIndex slots before it);
// a data file or host is its own host.
FileControl* hostOf(FileControl* entry);

FileControl* getFileControl(FileNo fileNo);
uint16_t stampUse(FileControl* entry);
int16_t readHeaders(FileControl* host);
int16_t writeHeaders(FileControl* entry);
int16_t markUpdated(FileControl* entry);
int16_t checkWritable(FileControl* entry);
uint32_t extendFile(FileControl* entry, uint16_t length);
uint32_t fileSerialNumber(FileNo fileNo);

}  // namespace ixcore
