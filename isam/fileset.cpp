// SPDX-License-Identifier: MIT
// ISAM start-up and the file sets: numbering, opening, creating and closing a
// set, and the ISAM tables an open set fills for keys and record operations.
#include <cstring>

#include "files/build.h"
#include "files/create.h"
#include "files/errors.h"
#include "files/file_control.h"
#include "files/file_header.h"
#include "files/file_io.h"
#include "index/start_up.h"
#include "isam/isam.h"
#include "isam/keys.h"
#include "locks/lock_mode.h"
#include "platform/dos.h"
#include "platform/process.h"
#include "records/var_records.h"

namespace ixcore {

namespace {

// The set's path, cut to setNameChars, with room for the extension and NUL.
struct SetFileName {
    char text[setNameChars + 5];
};

SetFileName setFileName(const FileSetDef* def, const char* extension) {
    SetFileName name{};
    const size_t used = strnlen(def->setName, setNameChars);
    std::memcpy(name.text, def->setName, used);
    std::memcpy(name.text + used, extension, 5);   // ".DAT" or ".IDX" with its NUL
    return name;
}

// The undo of a failed open once both files are open: neither file stays open
// nor marked in the ISAM tables.
void closeBothFiles(Isam& ix, FileSetDef* def, FileNo n) {
    isamFile(ix, n).isamOpenState = isamFree;
    isamFile(ix, n + 1).isamOpenState = isamFree;
    def->assignedFileNo = -1;
    closeFile(ix, n, def->dataMode);
    closeFile(ix, n + 1, def->indexMode);
}

// The clean-up of a failed creation: whatever this creation left open is
// closed and its file deleted, so that no half-made set stays on disk.
int16_t removeCreatedSet(Isam& ix, FileSetDef* def, FileNo n, const SetFileName& dataName, const SetFileName& indexName,
                         bool indexCreated) {
    def->assignedFileNo = -1;
    isamFile(ix, n).isamOpenState = isamFree;
    closeFile(ix, n, def->dataMode);
    deleteFile(ix, dataName.text);
    if (indexCreated) {
        isamFile(ix, n + 1).isamOpenState = isamFree;
        closeFile(ix, n + 1, def->indexMode);
        deleteFile(ix, indexName.text);
        // Member slots that were reserved and never defined belong to no file
        // any more; closing the host keeps them reserved, which would keep the
        // numbers from every later set.
        for (int k = n + 2; k <= n + def->indexCount && k < ix.fileCount; ++k)
            if (ix.fileTable[k].state == stateReserved) ix.fileTable[k].state = stateFree;
    }
    return ix.isamError;
}

// A refusal of an open file's headers by the set's definition, kept as the
// open keeps its own, with the path of the file (entry `file`).
void noteSetRefusal(Isam& ix, int file, int16_t error, int16_t header, const char* field, unsigned offset,
                    uint32_t value) {
    ix.headerRefusal = HeaderRefusal{error, header, field, offset, value};
    std::memcpy(ix.headerRefusalFile, ix.fileTable[file].fileName, fileNameSize);
}

bool entryOpen(Isam& ix, FileNo fileNo) { return ix.fileTable != nullptr && ix.fileTable[fileNo].state == stateOpen; }

}  // namespace

int16_t startIsam(Isam& ix, int16_t buffers, int16_t files, int16_t sectors) {
    ix.isamError = 0;
    if (files > maxFiles) return setIsamError(ix, TOO_MANY_FILES, 0);
    if (initFileTables(ix, buffers, files, sectors) != 0) return setIsamError(ix, ix.ioError, 0);
    for (int i = 0; i < files; ++i) {
        IsamFile& entry = isamFile(ix, i);
        entry.isamOpenState = isamFree;
        entry.data.currentRecord = 0;
        entry.data.currentBuffer = nullptr;
        entry.index.dataFileOf = -1;
        entry.data.indexFilesOf[0] = -1;
    }
    clearLockTable(ix);
    return 0;
}

int16_t findFreeFileNumbers(Isam& ix, FileSetDef* def) {
    def->assignedFileNo = -1;
    // A negative count is refused by the caller (107); here it spans the data
    // file alone so that no entry outside the table is looked at.
    const int span = def->indexCount > 0 ? def->indexCount : 0;
    int first = 0;
    int last = ix.fileCount - def->indexCount;
    if (def->dataFileNo >= 0) first = last = def->dataFileNo;
    for (int n = first; n <= last; ++n) {
        if (n + span >= ix.fileCount) continue;
        bool allFree = true;
        for (int k = n; k <= n + span && allFree; ++k) allFree = ix.fileTable[k].state == stateFree;
        if (allFree) return static_cast<int16_t>(n);
    }
    setIsamError(ix, FILE_NUMBER_IN_USE, static_cast<FileNo>(last + 1));
    return -FILE_NUMBER_IN_USE;
}

int16_t registerIndex(Isam& ix, int16_t indexNo, FileSetDef* def) {
    const FileNo n = def->assignedFileNo;
    const IndexDef& d = def->indexList[indexNo];
    const FileNo x = static_cast<FileNo>(n + 1 + indexNo);

    if (d.segmentCount > maxSegments) return setIsamError(ix, TOO_MANY_SEGMENTS, x);
    // Checked before any table is touched, so a refused definition leaves
    // nothing of itself behind. A key is built into 64-byte buffers: a
    // definition whose segments could write beyond them is refused like any
    // other key-length mismatch.
    int remaining = d.keyLength;
    bool lengthsSound = d.keyLength >= 0 && d.keyLength <= static_cast<int>(maxKeyLength);
    for (int s = 0; s < d.segmentCount; ++s) {
        const SegmentDef& seg = d.segmentList[s];
        if ((seg.segmentMode & SEG_TRANSLATED) != 0 && ix.keyTranslateTable == nullptr)
            return setIsamError(ix, NO_TRANSLATE_TABLE, x);
        if (seg.segmentLength < 0) lengthsSound = false;
        remaining -= seg.segmentLength;
    }
    const bool duplicates = d.allowDuplicates == 1;
    if (!lengthsSound || remaining != (duplicates ? 4 : 0)) return setIsamError(ix, KEY_LENGTH_MISMATCH, x);
    // Keys are built and compared at the definition's length, and callers
    // pass targets of that length: an index file whose header says another
    // length, or another duplicates rule (which adds the 4-byte suffix), is
    // not this index.
    const FileHeader& h = ix.fileTable[x].header;
    if (h.keyLength != d.keyLength || h.duplicateFlag != (duplicates ? 1 : 0)) {
        noteSetRefusal(ix, n + 1, KEY_LENGTH_MISMATCH, indexNo,
                       h.keyLength != d.keyLength ? "keyLength" : "duplicateFlag",
                       h.keyLength != d.keyLength ? headerAtKeyLength : headerAtDuplicateFlag,
                       h.keyLength != d.keyLength ? static_cast<uint16_t>(h.keyLength) : h.duplicateFlag);
        return setIsamError(ix, KEY_LENGTH_MISMATCH, x);
    }

    dataState(ix, n).indexFilesOf[indexNo] = x;
    indexState(ix, x).dataFileOf = n;
    indexState(ix, x).emptyChar = static_cast<uint8_t>(d.fillChar & 0xFF);
    indexState(ix, x).nullKeyCheck = d.skipNullKeys == 1;
    indexState(ix, x).hasVarSegment = false;
    int s = 0;
    for (; s < d.segmentCount; ++s) {
        const SegmentDef& seg = d.segmentList[s];
        indexState(ix, x).segmentTable[s] = {seg.segmentOffset, seg.segmentLength, seg.segmentMode};
        const uint16_t mode = seg.segmentMode & segModeMask;
        if (mode == SEG_SERIAL) ix.fileTable[n].serialOffset = static_cast<int16_t>(seg.segmentOffset + 1);
        if (mode == SEG_VAR_FIELD || mode == SEG_VAR_FIELD_UPPER) indexState(ix, x).hasVarSegment = true;
    }
    if (s < maxSegments) indexState(ix, x).segmentTable[s].offset = -1;
    return 0;
}

int16_t openFileSet(Isam& ix, FileSetDef* def) {
    ix.isamError = 0;
    ix.headerRefusal = HeaderRefusal{};
    const int16_t n = findFreeFileNumbers(ix, def);
    if (n < 0) return FILE_NUMBER_IN_USE;
    if (def->indexCount > maxIndexes || def->indexCount < 0) return setIsamError(ix, TOO_MANY_INDEXES, n);

    const SetFileName dataName = setFileName(def, ".DAT");
    const int16_t dataError = openFile(ix, n, dataName.text, def->dataMode);
    if (dataError != 0) return setIsamError(ix, dataError, n);
    // Every transfer of a record moves the header's recordLength bytes into
    // the caller's buffer, which the definition sized: the data file must be
    // of the kind and record length its definition creates. A variable-length
    // file's space index keys are 6 bytes, the last 4 written as its position.
    if (dataHeaderRefusal(def, ix.fileTable[n].header, ix.headerRefusal) != 0) {
        std::memcpy(ix.headerRefusalFile, dataName.text, sizeof dataName.text);
        closeFile(ix, n, def->dataMode);
        return setIsamError(ix, DATA_FILE_MISMATCH, n);
    }

    if (def->indexCount > 0) {
        const SetFileName indexName = setFileName(def, ".IDX");
        const int16_t error = openFile(ix, static_cast<FileNo>(n + 1), indexName.text, def->indexMode);
        if (error != 0) {
            closeFile(ix, n, def->dataMode);
            return setIsamError(ix, error, static_cast<FileNo>(n + 1));
        }
        if (ix.fileTable[n + 1].header.fileKind != indexFile) {
            noteSetRefusal(ix, n + 1, BAD_FILE_KIND, 0, "fileKind", headerAtFileKind,
                           static_cast<uint16_t>(ix.fileTable[n + 1].header.fileKind));
            setIsamError(ix, BAD_FILE_KIND, static_cast<FileNo>(n + 1));
            closeBothFiles(ix, def, n);
            return BAD_FILE_KIND;
        }
        if (ix.fileTable[n + 1].header.memberCount != def->indexCount - 1) {
            noteSetRefusal(ix, n + 1, INDEX_COUNT_MISMATCH, 0, "memberCount", headerAtMemberCount,
                           static_cast<uint16_t>(ix.fileTable[n + 1].header.memberCount));
            setIsamError(ix, INDEX_COUNT_MISMATCH, n);
            closeBothFiles(ix, def, n);
            return INDEX_COUNT_MISMATCH;
        }
        isamFile(ix, n + 1).isamOpenState = isamOpen;
    }
    isamFile(ix, n).isamOpenState = isamOpen;
    def->assignedFileNo = n;

    for (int16_t i = 0; i < def->indexCount; ++i) {
        const int16_t error = registerIndex(ix, i, def);
        if (error != 0) {
            closeBothFiles(ix, def, n);
            return error;
        }
    }
    if (def->indexCount < maxIndexes) dataState(ix, n).indexFilesOf[def->indexCount] = -1;
    return 0;
}

int16_t dataHeaderRefusal(const FileSetDef* def, const FileHeader& data, HeaderRefusal& why) {
    why = HeaderRefusal{};
    // Every transfer of a record moves the header's recordLength bytes into
    // the caller's buffer, which the definition sized: the data file must be
    // of the kind and record length its definition creates. A variable-length
    // file's space index keys are 6 bytes, the last 4 written as its position.
    const bool variable = (def->dataMode & modeVariable) != 0;
    if (data.fileKind != (variable ? variableData : fixedData))
        why = HeaderRefusal{DATA_FILE_MISMATCH, 0, "fileKind", headerAtFileKind, static_cast<uint16_t>(data.fileKind)};
    else if (data.recordLength != def->dataRecordLength)
        why = HeaderRefusal{DATA_FILE_MISMATCH, 0, "recordLength", headerAtRecordLength, data.recordLength};
    else if (variable && data.keyLength != static_cast<int16_t>(spaceKeyLength))
        why = HeaderRefusal{DATA_FILE_MISMATCH, 0, "keyLength", headerAtKeyLength, static_cast<uint16_t>(data.keyLength)};
    return why.error;
}

int16_t indexHeadersRefusal(const FileSetDef* def, const FileHeader* images, HeaderRefusal& why) {
    why = HeaderRefusal{};
    if (images[0].fileKind != indexFile) {
        why = HeaderRefusal{BAD_FILE_KIND, 0, "fileKind", headerAtFileKind, static_cast<uint16_t>(images[0].fileKind)};
        return why.error;
    }
    if (images[0].memberCount != def->indexCount - 1) {
        why = HeaderRefusal{INDEX_COUNT_MISMATCH, 0, "memberCount", headerAtMemberCount,
                            static_cast<uint16_t>(images[0].memberCount)};
        return why.error;
    }
    for (int16_t i = 0; i < def->indexCount; ++i) {
        const IndexDef& d = def->indexList[i];
        const FileHeader& h = images[i];
        if (h.keyLength != d.keyLength)
            why = HeaderRefusal{KEY_LENGTH_MISMATCH, i, "keyLength", headerAtKeyLength, static_cast<uint16_t>(h.keyLength)};
        else if (h.duplicateFlag != (d.allowDuplicates == 1 ? 1 : 0))
            why = HeaderRefusal{KEY_LENGTH_MISMATCH, i, "duplicateFlag", headerAtDuplicateFlag, h.duplicateFlag};
        if (why.error != 0) return why.error;
    }
    return 0;
}

int16_t checkSetHeaderBytes(const FileSetDef* def, const uint8_t* data, size_t dataSize, const uint8_t* index,
                            size_t indexSize, int16_t sectorsPerNode, HeaderRefusal& why, bool& indexFile) {
    indexFile = false;
    if (checkHeaderBytes(data, dataSize, sectorsPerNode, why) != 0) return why.error;
    FileHeader dataHeader;
    decodeHeader(data, dataHeader);
    if (dataHeaderRefusal(def, dataHeader, why) != 0) return why.error;
    if (def->indexCount <= 0) return 0;
    indexFile = true;
    if (checkHeaderBytes(index, indexSize, sectorsPerNode, why) != 0) return why.error;
    FileHeader images[32];
    decodeHeader(index, images[0]);
    // The open checked the member count; each member header is in the bytes.
    for (int16_t k = 1; k <= images[0].memberCount; ++k) decodeHeader(index + fileHeaderSize * k, images[k]);
    return indexHeadersRefusal(def, images, why);
}

int16_t createFileSet(Isam& ix, FileSetDef* def) {
    ix.isamError = 0;
    const int16_t n = findFreeFileNumbers(ix, def);
    if (n < 0) return FILE_NUMBER_IN_USE;
    if (def->indexCount > maxIndexes || def->indexCount < 0) return setIsamError(ix, TOO_MANY_INDEXES, n);

    const SetFileName dataName = setFileName(def, ".DAT");
    const SetFileName indexName = setFileName(def, ".IDX");
    if (createDataFile(ix, n, dataName.text, def->dataRecordLength, def->dataExtension, def->dataMode) != 0) {
        setIsamError(ix, ix.ioError, n);
        // A file that exists already is never opened by the creation; one
        // that was made but whose headers could not be written is.
        if (entryOpen(ix, n)) {
            closeFile(ix, n, def->dataMode);
            deleteFile(ix, dataName.text);
        }
        return ix.isamError;
    }
    def->assignedFileNo = n;

    const FileNo host = static_cast<FileNo>(n + 1);
    if (def->indexCount > 0) {
        const IndexDef& first = def->indexList[0];
        if (createIndexFile(ix, host, indexName.text, first.keyLength, first.keyType, first.allowDuplicates,
                            static_cast<int16_t>(def->indexCount - 1), def->indexExtension, def->indexMode) != 0) {
            setIsamError(ix, ix.ioError, host);
            return removeCreatedSet(ix, def, n, dataName, indexName, entryOpen(ix, host));
        }
        if (registerIndex(ix, 0, def) != 0) return removeCreatedSet(ix, def, n, dataName, indexName, true);
        isamFile(ix, host).isamOpenState = isamOpen;
    } else {
        dataState(ix, n).indexFilesOf[0] = -1;
    }
    isamFile(ix, n).isamOpenState = isamOpen;

    for (int16_t i = 1; i < def->indexCount; ++i) {
        const IndexDef& d = def->indexList[i];
        if (addIndexMember(ix, host, d.keyLength, d.keyType, d.allowDuplicates, i) != 0) {
            setIsamError(ix, ix.ioError, static_cast<FileNo>(host + i));
            return removeCreatedSet(ix, def, n, dataName, indexName, true);
        }
        if (registerIndex(ix, i, def) != 0) return removeCreatedSet(ix, def, n, dataName, indexName, true);
    }
    if (def->indexCount < maxIndexes) dataState(ix, n).indexFilesOf[def->indexCount] = -1;
    return 0;
}

namespace {

// A temporary another process is making is looked at again every 50 ms for
// up to 10 s, the time a refused lock is tried for; its maker needs only a
// create, two writes and a sync.
constexpr unsigned temporaryPollMs = 50;
constexpr int temporaryWaits = 200;

// makeTemporary's answer when the new file's exclusive sharing was refused
// and its name is gone: another run opened it between our create and our
// lock, took it for a leftover and removed it.
constexpr int16_t temporaryTakenAway = -2;
// How often that may happen before the creation counts as failed; a
// directory we may not create in looks the same.
constexpr int temporaryLosses = 10;

// The data file made complete under its temporary name, durable and closed
// again: 0, DATA_EXISTS when the name is taken, temporaryTakenAway, or the
// failure (the file made here is then removed).
int16_t makeTemporary(Isam& ix, const FileSetDef* def, FileNo n, const SetFileName& temporary) {
    if (createDataFile(ix, n, temporary.text, def->dataRecordLength, def->dataExtension, def->dataMode) != 0) {
        const int16_t error = ix.ioError;
        if (entryOpen(ix, n)) {
            closeFile(ix, n, def->dataMode);
            deleteFile(ix, temporary.text);
            return error;
        }
        // The create and its lock are two steps: a file there now is one
        // another run holds, or ours, unlocked, for clearTemporary to judge.
        if (error == DATA_CREATE_FAILED) return dosExistsPath(temporary.text) ? DATA_EXISTS : temporaryTakenAway;
        return error;
    }
    const bool synced = dosSyncHandle(ix.fileTable[n].handle) == 0;
    // Closed before the link: the creating open's exclusive sharing would
    // otherwise lock the file out for every other run once it is in place.
    const bool closed = closeFile(ix, n, def->dataMode) == 0;
    if (synced && closed) return 0;
    deleteFile(ix, temporary.text);
    return DATA_CREATE_FAILED;
}

// Another process's temporary is in the way. While its maker has it open
// (exclusively, from the creating open) it is left alone: false, wait. One
// that no process is making was left by a run that stopped while making it,
// or its maker has closed it and is about to link it (that maker then finds
// it gone and starts again), or it is already a second name of the real
// file: its name is removed, true. The test takes a shared lock, so that on
// a second name of the real file it refuses no run's open.
bool clearTemporary(const SetFileName& temporary) {
    // Every temporary is made as a new regular file: a link, a FIFO or a
    // device under the name is none of ours. Its name alone goes (nothing
    // is opened through it, so a FIFO cannot block and a link leads nowhere).
    if (!dosNameIsRegularFile(temporary.text))
        return dosRemove(temporary.text) == 0 || !dosExistsPath(temporary.text);
    const int16_t handle = dosOpen(temporary.text, DosAccess::readOnly, DosSharing::denyNone);
    if (handle < 0) return !dosExistsPath(temporary.text);
    // The name may have moved on to another maker's file since the open.
    if (dosSameFile(handle, temporary.text)) dosRemove(temporary.text);
    dosClose(handle);
    return true;
}

}  // namespace

int16_t createFileSetWhole(Isam& ix, FileSetDef* def) {
    ix.isamError = 0;
    const int16_t n = findFreeFileNumbers(ix, def);
    if (n < 0) return FILE_NUMBER_IN_USE;
    // Two files cannot be linked into place as one.
    if (def->indexCount != 0) return setIsamError(ix, TOO_MANY_INDEXES, n);

    const SetFileName finalName = setFileName(def, ".DAT");
    const SetFileName temporary = setFileName(def, ".TMP");
    // Each round that does not end the creation counts, so that processes
    // that keep taking each other's temporaries away give up at last.
    int losses = 0;
    for (int round = 0; round <= temporaryWaits; ++round) {
        if (dosExistsPath(finalName.text)) return setIsamError(ix, 0, 0);
        const int16_t made = makeTemporary(ix, def, n, temporary);
        if (made == DATA_EXISTS) {
            if (!clearTemporary(temporary)) dosSleepMilliseconds(temporaryPollMs);
            continue;
        }
        if (made == temporaryTakenAway) {
            if (++losses > temporaryLosses) break;
            continue;
        }
        if (made != 0) return setIsamError(ix, made, n);
        const int16_t linked = dosLinkNew(temporary.text, finalName.text);
        // Taken for a leftover by another run between our close and the link.
        if (linked == dosMissing) continue;
        dosRemove(temporary.text);
        if (linked != 0 && linked != dosExists) return setIsamError(ix, DATA_CREATE_FAILED, n);
        // Made here, or another run's file got there first (ours is dropped):
        // either way the name holds a whole file. Its directory entry is made
        // durable; a failure there leaves the file usable.
        if (linked == 0) dosSyncDirectoryOf(finalName.text);
        return setIsamError(ix, 0, 0);
    }
    return setIsamError(ix, DATA_CREATE_FAILED, n);
}

int16_t closeFileSet(Isam& ix, FileSetDef* def) {
    const FileNo n = def->assignedFileNo;
    if (closeFile(ix, n, def->dataMode) != 0) return setIsamError(ix, ix.ioError, n);
    def->assignedFileNo = -1;
    isamFile(ix, n).isamOpenState = isamFree;
    dataState(ix, n).currentRecord = 0;
    if (def->indexCount > 0) {
        closeFile(ix, static_cast<FileNo>(n + 1), def->indexMode);
        isamFile(ix, n + 1).isamOpenState = isamFree;
    }
    return ix.ioError != 0 ? setIsamError(ix, ix.ioError, n) : setIsamError(ix, 0, 0);
}

int16_t closeAllFiles(Isam& ix) {
    if (ix.fileTable == nullptr) {
        ix.ioError = 0;
        return 0;
    }
    ix.isamError = 0;
    int16_t firstError = 0;
    FileNo firstErrorFile = 0;
    for (int i = 0; i < ix.fileCount; ++i) {
        if (isamFile(ix, i).isamOpenState == isamFree) continue;
        const int16_t error = closeFile(ix, static_cast<FileNo>(i), ix.fileTable[i].header.fileMode);
        if (error == 0) {
            isamFile(ix, i).isamOpenState = isamFree;
            isamFile(ix, i).data.currentRecord = 0;
        } else if (firstError == 0) {
            firstError = error;
            firstErrorFile = static_cast<FileNo>(i);
        }
    }
    releaseFileTables(ix);
    if (firstError != 0) return setIsamError(ix, firstError, firstErrorFile);
    return 0;
}

void abandonAllFiles(Isam& ix) {
    if (ix.fileTable != nullptr) {
        for (int16_t i = 0; i < ix.fileCount; ++i) {
            FileControl& e = ix.fileTable[i];
            if (e.state == stateOpen && e.handle >= 0) dosClose(e.handle);
            e.handle = -1;
        }
        releaseFileTables(ix);
    }
    ix.lockMode = LOCK_OFF;
    ix.lockSkipOnce = false;
    clearLockTable(ix);
    for (int i = 0; i < maxFiles; ++i) {
        isamFile(ix, i).isamOpenState = isamFree;
        isamFile(ix, i).data.currentRecord = 0;
    }
}

int16_t reserveFileNumber(Isam& ix, FileNo fileNo) {
    ix.isamError = 0;
    if (fileNo < 0 || fileNo >= ix.fileCount) return setIsamError(ix, BAD_FILE_NUMBER, fileNo);
    if (isamFile(ix, fileNo).isamOpenState != isamFree) return setIsamError(ix, FILE_NUMBER_IN_USE, fileNo);
    isamFile(ix, fileNo).isamOpenState = isamReserved;
    return 0;
}

}  // namespace ixcore
