// SPDX-License-Identifier: MIT
// The file table: one FileControl per file number, holding the header image
// of its file or index member and the run-time state of its handle.
#pragma once

#include <cstdint>

#include "files/errors.h"
#include "files/file_header.h"
#include "files/types.h"

namespace ixcore {

// The state of a file-table entry. Zero-filled tables read as free.
enum FileState : uint8_t {
    stateFree,
    stateOpen,                // the file or member is open; its header image is valid
    stateSuspended,           // handle closed by the open-handle limit; reopened on next use
    stateReserved,            // a member slot reserved by createIndexFile, not yet defined
    stateSuspendedReserved,   // a reserved member slot of a suspended file
};

inline constexpr unsigned fileNameSize = 64;

struct FileControl {
    FileHeader header;                 // as on disk (decoded)
    char fileName[fileNameSize];       // host entries: the path, NUL-terminated
    NodePos currentNode;               // index traversal: leaf of the current key
    FileNo fileNumber;                 // the entry's own number (low 8 bits name it in lock addresses)
    uint16_t lastUse;                  // use stamp; 0 = none
    int16_t currentSlot;               // index traversal: slot of the current key
    int16_t serialOffset;              // data files: offset + 1 of the serial-number field, 0 = none
    FileState state;
    int16_t handle;                    // host: the DOS handle; members: -1
};

// The files layer's state, the bottom of a library handle (Isam): the file
// table and its counters, from initFileTables to closeAllFiles. The handle
// owns the table's block; it is neither copied nor moved. Its destructor
// frees a block still allocated and makes no system call: closing files
// is the caller's job.
struct FileLayer : ErrorState {
    FileControl* fileTable = nullptr;  // fileCount entries; written by start-up, open, close
    int16_t fileCount = 0;             // entries in fileTable; 0 while not started
    int16_t sectorsPerNode = 0;        // node size / 128 of the indexes created
    int16_t bufferCount = 0;           // node buffers in the layer above's pool
    uint16_t openHandleCount = 0;      // operating-system handles open (at most maxOpenHandles)
    uint16_t fileUseCounter = 0;       // the last use stamp handed out (stampUse)
    // What the last refused open found in a file's headers, and its path:
    // the programs' reason for the refusal. Error 0 after an open that
    // failed for another cause (or none).
    HeaderRefusal headerRefusal;
    char headerRefusalFile[fileNameSize] = "";

    FileLayer() = default;
    FileLayer(const FileLayer&) = delete;
    FileLayer& operator=(const FileLayer&) = delete;
    virtual ~FileLayer();

    // Writes back and frees the pooled nodes of an index or variable-length
    // file before closeFile (and so the suspension of a file) closes its
    // handle. The node pool lies in the layer above, which overrides this
    // (IndexLayer); an open file of that kind means the pool was started, so
    // this layer's own version is never reached.
    virtual int16_t writeBackPooledNodes(FileControl* host);
};

// The host entry of an index member (the entry memberIndex slots before it);
// a data file or host is its own host.
FileControl* hostOf(FileLayer& ix, FileControl* entry);

FileControl* getFileControl(FileLayer& ix, FileNo fileNo);
uint16_t stampUse(FileLayer& ix, FileControl* entry);
int16_t readHeaders(FileLayer& ix, FileControl* host);
int16_t writeHeaders(FileLayer& ix, FileControl* entry);
int16_t markUpdated(FileLayer& ix, FileControl* entry);
int16_t checkWritable(FileLayer& ix, FileControl* entry);
uint32_t extendFile(FileLayer& ix, FileControl* entry, uint16_t length);
uint32_t fileSerialNumber(FileLayer& ix, FileNo fileNo);

}  // namespace ixcore
